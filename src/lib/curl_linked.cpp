// The helper programs' libcurl: linked in, static, with everything it needs,
// so that an SSH host needs nothing but its kernel.
#include <unistd.h>

#include <initializer_list>

#include "lib/curl_api.h"

namespace kd {

namespace {

// The roots where each family of distributions keeps them; the path built
// into libcurl is Debian's and would leave TLS failing elsewhere.
const char* first_existing(std::initializer_list<const char*> paths) {
    for (const char* p : paths)
        if (::access(p, R_OK) == 0) return p;
    return nullptr;
}

}  // namespace

const CurlApi& curl_api() {
    static const CurlApi api = [] {
        CurlApi a;
        a.global_init = curl_global_init;
        a.easy_init = curl_easy_init;
        a.easy_cleanup = curl_easy_cleanup;
        a.easy_reset = curl_easy_reset;
        a.easy_setopt = curl_easy_setopt;
        a.easy_perform = curl_easy_perform;
        a.easy_getinfo = curl_easy_getinfo;
        a.easy_strerror = curl_easy_strerror;
        a.slist_append = curl_slist_append;
        a.slist_free_all = curl_slist_free_all;
        a.ca_file = first_existing({"/etc/ssl/certs/ca-certificates.crt",       // Debian, Ubuntu, Arch, Gentoo
                                    "/etc/pki/tls/certs/ca-bundle.crt",         // RHEL, Fedora, CentOS
                                    "/etc/ssl/ca-bundle.pem",                   // openSUSE, SLES
                                    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
                                    "/etc/ssl/cert.pem"});                      // Alpine
        a.ca_path = first_existing({"/etc/ssl/certs", "/etc/pki/tls/certs"});
        a.ok = a.global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
        return a;
    }();
    return api;
}

}  // namespace kd
