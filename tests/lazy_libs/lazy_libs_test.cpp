/*
 * Checks that the crypto, sodium and archive libraries stay out of the process until one of their
 * functions is called, and that those calls then give known answers. The loaded state belongs to
 * the whole process, so a check for absence has to come before the first call into that library.
 * The single test therefore visits the libraries in turn, checking digests, error returns and the
 * loaded state as it goes.
 */
#include "lazy_libs/lazy_libs.h"

#include <archive.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <string>

#include "platform/lazy_library.h"

namespace kd {
namespace {

std::string hex(const unsigned char* p, std::size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

// One test, in this order: nothing is loaded until its first call.
TEST(LazyLibs, each_library_loads_on_its_first_call_and_answers_as_itself) {
    for (const char* so : {lazy_libs::crypto_soname, lazy_libs::sodium_soname, lazy_libs::archive_soname})
        EXPECT_FALSE(library_loaded(so)) << so << " is loaded before its first use";

    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // Returns 1 on success and sets len to 32 for SHA-256, so hex reads only the filled part of
    // md.
    ASSERT_EQ(EVP_Digest("abc", 3, md, &len, EVP_sha256(), nullptr), 1);
    EXPECT_EQ(hex(md, len), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_TRUE(library_loaded(lazy_libs::crypto_soname));
    EXPECT_FALSE(library_loaded(lazy_libs::sodium_soname));

    // 0 means initialised now and 1 means already initialised; only -1 is a failure.
    ASSERT_GE(sodium_init(), 0);
    unsigned char h[32];
    ASSERT_EQ(crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char*>("abc"), 3, nullptr, 0), 0);
    // BLAKE2b-256 of "abc".
    EXPECT_EQ(hex(h, sizeof h), "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319");
    EXPECT_TRUE(library_loaded(lazy_libs::sodium_soname));

    EXPECT_FALSE(library_loaded(lazy_libs::archive_soname));
    struct archive* a = archive_read_new();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(archive_read_support_format_tar(a), ARCHIVE_OK);
    // Not a tar: the library's own error comes back through the forwarders.
    static const char junk[1024] = "not an archive";
    EXPECT_EQ(archive_read_open_memory(a, junk, sizeof junk), ARCHIVE_FATAL);
    EXPECT_NE(archive_error_string(a), nullptr);
    EXPECT_EQ(archive_read_free(a), ARCHIVE_OK);
    EXPECT_TRUE(library_loaded(lazy_libs::archive_soname));
}

}  // namespace
}  // namespace kd
