// libcrypto's functions the program uses (see lazy_libs.h).
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "lazy_libs/bind.h"
#include "lazy_libs/lazy_libs.h"

#ifndef KD_CRYPTO_SONAME
#error "KD_CRYPTO_SONAME names the libcrypto to load"
#endif

namespace kd::lazy_libs {
// The macro comes from the build, and the #error above stops a build that does not set it.
const char* const crypto_soname = KD_CRYPTO_SONAME;
}

namespace {
// A compile-time constant, so it is ready even if a function here is called during static
// initialization.
constexpr const char* lib = KD_CRYPTO_SONAME;
}

extern "C" {

// Returning the result of a void call is legal C++, so one macro serves functions with and without
// a result.
void ERR_clear_error(void) { KD_LAZY_CALL(lib, ERR_clear_error); }
void ERR_error_string_n(unsigned long e, char* buf, size_t len) { KD_LAZY_CALL(lib, ERR_error_string_n, e, buf, len); }
unsigned long ERR_get_error(void) { KD_LAZY_CALL(lib, ERR_get_error); }
// For AES-GCM, callers set or read the authentication tag through this call.
int EVP_CIPHER_CTX_ctrl(EVP_CIPHER_CTX* ctx, int type, int arg, void* ptr) {
    KD_LAZY_CALL(lib, EVP_CIPHER_CTX_ctrl, ctx, type, arg, ptr);
}
void EVP_CIPHER_CTX_free(EVP_CIPHER_CTX* c) { KD_LAZY_CALL(lib, EVP_CIPHER_CTX_free, c); }
EVP_CIPHER_CTX* EVP_CIPHER_CTX_new(void) { KD_LAZY_CALL(lib, EVP_CIPHER_CTX_new); }
// With GCM this is where the tag is checked, so output from EVP_DecryptUpdate must not be trusted
// until this succeeds.
int EVP_DecryptFinal_ex(EVP_CIPHER_CTX* ctx, unsigned char* outm, int* outl) {
    KD_LAZY_CALL(lib, EVP_DecryptFinal_ex, ctx, outm, outl);
}
int EVP_DecryptInit_ex(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, ENGINE* impl, const unsigned char* key,
                       const unsigned char* iv) {
    KD_LAZY_CALL(lib, EVP_DecryptInit_ex, ctx, cipher, impl, key, iv);
}
int EVP_DecryptUpdate(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl, const unsigned char* in, int inl) {
    KD_LAZY_CALL(lib, EVP_DecryptUpdate, ctx, out, outl, in, inl);
}
int EVP_Digest(const void* data, size_t count, unsigned char* md, unsigned int* size, const EVP_MD* type,
               ENGINE* impl) {
    KD_LAZY_CALL(lib, EVP_Digest, data, count, md, size, type, impl);
}
// With GCM the tag can be read only after this call.
int EVP_EncryptFinal_ex(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl) {
    KD_LAZY_CALL(lib, EVP_EncryptFinal_ex, ctx, out, outl);
}
int EVP_EncryptInit_ex(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, ENGINE* impl, const unsigned char* key,
                       const unsigned char* iv) {
    KD_LAZY_CALL(lib, EVP_EncryptInit_ex, ctx, cipher, impl, key, iv);
}
int EVP_EncryptUpdate(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl, const unsigned char* in, int inl) {
    KD_LAZY_CALL(lib, EVP_EncryptUpdate, ctx, out, outl, in, inl);
}
// The returned object belongs to the loaded library. It must go back to functions of that same
// library, which holds here because every forwarder uses lib.
const EVP_CIPHER* EVP_aes_256_gcm(void) { KD_LAZY_CALL(lib, EVP_aes_256_gcm); }
const EVP_MD* EVP_sha256(void) { KD_LAZY_CALL(lib, EVP_sha256); }
// Unlike a plain memset, this wipe is not dropped by the optimizer when the buffer is not read
// again.
void OPENSSL_cleanse(void* ptr, size_t len) { KD_LAZY_CALL(lib, OPENSSL_cleanse, ptr, len); }
int PKCS5_PBKDF2_HMAC(const char* pass, int passlen, const unsigned char* salt, int saltlen, int iter,
                      const EVP_MD* digest, int keylen, unsigned char* out) {
    KD_LAZY_CALL(lib, PKCS5_PBKDF2_HMAC, pass, passlen, salt, saltlen, iter, digest, keylen, out);
}

}  // extern "C"
