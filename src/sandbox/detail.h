// Helpers the sandbox files share; not part of the module's interface.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sandbox/sandbox.h"

namespace kd::sandbox_detail {

// Runs a program with a time-out that ends its whole process tree.
Result<ProcessOutput> run_program(const std::string& program, const std::vector<std::string>& args,
                                  unsigned limit_secs);
std::string join_args(const std::vector<std::string>& args);
std::string ascii_lower(std::string_view s);

}  // namespace kd::sandbox_detail
