// The libcurl functions the HTTP client calls, by libcurl's own names. The
// desktop program opens libcurl at first use (curl_dynamic.cpp); the helper
// programs copied to SSH hosts link it in (curl_linked.cpp), so that a host
// needs no libcurl of its own.
#pragma once

#include <curl/curl.h>

namespace kd {

struct CurlApi {
    CURLcode (*global_init)(long) = nullptr;
    CURL* (*easy_init)() = nullptr;
    void (*easy_cleanup)(CURL*) = nullptr;
    void (*easy_reset)(CURL*) = nullptr;
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
    CURLcode (*easy_perform)(CURL*) = nullptr;
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
    const char* (*easy_strerror)(CURLcode) = nullptr;
    curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
    void (*slist_free_all)(curl_slist*) = nullptr;
    // The roots to trust when none is configured: null keeps libcurl's own
    // default, which only fits the system libcurl was built for.
    const char* ca_file = nullptr;
    const char* ca_path = nullptr;
    bool ok = false;
};

// Exactly one of the two loaders is linked into a program.
const CurlApi& curl_api();

}  // namespace kd
