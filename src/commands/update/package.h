// The update package: a tar archive (plain or compressed) holding the program
// and its window module under their installed names, both required. Other
// members are ignored and never written anywhere. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace kd {

struct UpdatePackage {
    std::string program;
    std::string window_module;
};

// `limit` bounds the bytes the two members may unpack to together.
Result<UpdatePackage> read_update_package(std::string_view archive, std::size_t limit);

}  // namespace kd
