// URL form encoding for the portal requests. Private to the auth module.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace kd::auth_detail {

// application/x-www-form-urlencoded, members in the given order.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace kd::auth_detail
