// Reading the arguments of a facility call, with the dispatcher's error form
// ("invalid args `{key}` for command `{command}`: {detail}"). GTK-free.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/json_util.h"
#include "platform/result.h"

namespace kd::shell {

struct DialogFilter {
    std::string name;
    std::vector<std::string> extensions;
};

class FacilityArgs {
public:
    FacilityArgs(std::string command, const Json& args) : m_command(std::move(command)), m_args(args) {}
    const std::string& command() const { return m_command; }

    Result<std::string> text(const char* key) const;
    Result<std::optional<std::string>> optional_text(const char* key) const;
    // Absent or null reads as false.
    Result<bool> flag(const char* key) const;
    Result<double> number(const char* key) const;
    Result<std::vector<std::string>> texts(const char* key) const;
    // Absent or null reads as none.
    Result<std::vector<DialogFilter>> filters(const char* key) const;

private:
    std::string m_command;
    const Json& m_args;
};

}  // namespace kd::shell
