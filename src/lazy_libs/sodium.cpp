// libsodium's functions the program uses (see lazy_libs.h).
#include <sodium.h>

#include "lazy_libs/bind.h"
#include "lazy_libs/lazy_libs.h"

#ifndef KD_SODIUM_SONAME
#error "KD_SODIUM_SONAME names the libsodium to load"
#endif

namespace kd::lazy_libs {
// The build has to define KD_SODIUM_SONAME, or the #error above stops compilation. This pointer
// and `lib` below expand the same macro, so both name one library.
const char* const sodium_soname = KD_SODIUM_SONAME;
}

namespace {
constexpr const char* lib = KD_SODIUM_SONAME;
}

extern "C" {

// Each definition repeats the prototype that sodium.h declares; including that header lets the
// compiler refuse a signature that differs from it.
int sodium_init(void) { KD_LAZY_CALL(lib, sodium_init); }
int crypto_generichash(unsigned char* out, size_t outlen, const unsigned char* in, unsigned long long inlen,
                       const unsigned char* key, size_t keylen) {
    KD_LAZY_CALL(lib, crypto_generichash, out, outlen, in, inlen, key, keylen);
}
int crypto_sign_verify_detached(const unsigned char* sig, const unsigned char* m, unsigned long long mlen,
                                const unsigned char* pk) {
    KD_LAZY_CALL(lib, crypto_sign_verify_detached, sig, m, mlen, pk);
}

}  // extern "C"
