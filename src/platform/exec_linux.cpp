/*
 * Replaces the running process by another program, and separately looks a program up on PATH
 * without starting it. The environment is changed before execvp, so a PATH set in cmd.env also
 * steers its search.
 */
#include "platform/exec.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace kd {

// Folders can carry execute permission too, hence the regular file test.
static bool is_executable_file(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

Result<void> exec_replace(const ProcessCommand& cmd) {
    for (const auto& [k, v] : cmd.env) {
        // An entry without a value removes the variable.
        if (v) ::setenv(k.c_str(), v->c_str(), 1);
        else ::unsetenv(k.c_str());
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(cmd.program.c_str()));
    for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(cmd.program.c_str(), argv.data());
    // Reached only when execvp failed; the environment changes remain in force.
    return make_error(std::strerror(errno));
}

std::optional<std::string> which_program(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        if (is_executable_file(name)) return name;
        return std::nullopt;
    }
    const char* path = std::getenv("PATH");
    std::string p = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    // "<=" lets a trailing colon count: "/bin:" ends with an empty entry, which means the current
    // folder.
    while (start <= p.size()) {
        auto end = p.find(':', start);
        if (end == std::string::npos) end = p.size();
        std::string dir = p.substr(start, end - start);
        if (dir.empty()) dir = ".";
        std::string full = dir + "/" + name;
        if (is_executable_file(full)) return full;
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace kd
