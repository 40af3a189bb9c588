#include <dlfcn.h>

#include <type_traits>

#include "lib/curl_api.h"

namespace kd {

// libcurl is loaded on first use rather than linked: it drags some thirty
// libraries into every start, and the bridge answers a cached tool list without
// any network at all.
const CurlApi& curl_api() {
    static const CurlApi api = [] {
        CurlApi a;
        void* h = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (!h) return a;
        auto load = [&](auto& fn, const char* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(h, name));
            return fn != nullptr;
        };
        a.ok = load(a.global_init, "curl_global_init") && load(a.easy_init, "curl_easy_init") &&
               load(a.easy_cleanup, "curl_easy_cleanup") && load(a.easy_reset, "curl_easy_reset") &&
               load(a.easy_setopt, "curl_easy_setopt") && load(a.easy_perform, "curl_easy_perform") &&
               load(a.easy_getinfo, "curl_easy_getinfo") && load(a.easy_strerror, "curl_easy_strerror") &&
               load(a.slist_append, "curl_slist_append") && load(a.slist_free_all, "curl_slist_free_all");
        if (a.ok) a.global_init(CURL_GLOBAL_DEFAULT);
        return a;
    }();
    return api;
}

}  // namespace kd
