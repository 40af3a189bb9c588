// URL form encoding and Unicode trimming for the portal requests. Private to
// the auth module.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace kd::auth_detail {

// application/x-www-form-urlencoded, members in the given order.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

// `s` without Unicode white space (the White_Space property: ASCII blanks,
// U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000) at either end. Bytes that are not UTF-8 are kept.
std::string trim_unicode(std::string_view s);

}  // namespace kd::auth_detail
