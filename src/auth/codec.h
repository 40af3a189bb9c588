// Small encodings the portal requests need: strict standard Base64 and
// URL form encoding. Private to the auth module.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace kd::auth_detail {

// Standard alphabet, "=" padding required and canonical (unused bits zero).
Result<std::string> base64_decode_strict(std::string_view text);
std::string base64_encode(std::string_view bytes);
// application/x-www-form-urlencoded, members in the given order.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace kd::auth_detail
