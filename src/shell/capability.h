// What the page may ask of the shell itself ("plugin:<facility>|<operation>").
// The system's own commands never pass through here. Checked in this order:
// the caller is one of our pages, its window label matches a pattern, the
// operation is granted; then, for opening a URL, the URL scope. GTK-free.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace kd::shell {

struct Capability {
    std::vector<std::string> windows;    // glob patterns: "main", "win-*"
    std::vector<std::string> granted;    // full names, "plugin:dialog|open"
    std::vector<std::string> url_scope;  // allowed URL patterns of the opener
};

// The capability the front end is granted: only the operations it uses.
Capability default_capability();

// `*` matches any run of characters, everything else itself.
bool glob_match(std::string_view pattern, std::string_view text);

Result<void> check_facility(const Capability& cap, std::string_view operation, std::string_view window_label,
                            bool own_page);
Result<void> check_url_scope(const Capability& cap, std::string_view url);

}  // namespace kd::shell
