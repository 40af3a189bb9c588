#include "platform/module.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/paths.h"

namespace kd {

namespace {

std::string sys_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

std::string base_name(const std::string& path) {
    auto pos = path.find_last_of('/');
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

// The staged module's name: hidden, and tied to the executable it belongs to.
std::string staged_prefix(const std::string& module_file) { return "." + module_file + ".for-"; }
std::string staged_exe_prefix(const std::string& exe) { return "." + base_name(exe) + ".update-"; }

Result<ino_t> identity(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Error(sys_error(errno));
    return st.st_ino;
}

void sync_dir(const std::string& dir) {
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Writes `bytes` to a new file made from `tmpl` (mkostemp's XXXXXX at its end).
Result<std::string> write_new(std::string tmpl, std::string_view bytes, unsigned mode, ino_t* ino) {
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return Error(sys_error(errno));
    auto fail = [&](int e) -> Result<std::string> {
        ::close(fd);
        ::unlink(name.data());
        return Error(sys_error(e));
    };
    if (::fchmod(fd, mode) != 0) return fail(errno);
    for (std::size_t off = 0; off < bytes.size();) {
        ssize_t w = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (w < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        off += static_cast<std::size_t>(w);
    }
    struct stat st {};
    if (::fsync(fd) != 0 || ::fstat(fd, &st) != 0) return fail(errno);
    if (::close(fd) != 0) {
        int e = errno;
        ::unlink(name.data());
        return Error(sys_error(e));
    }
    if (ino) *ino = st.st_ino;
    return std::string(name.data());
}

// What an interrupted update left: staged executables, and staged modules for
// any executable but the installed one (whose module the next start finishes).
void remove_leftovers(const std::string& exe, const std::string& module_file) {
    std::string dir = parent_path(exe);
    auto keep = identity(exe);
    std::string keep_name = keep ? staged_prefix(module_file) + std::to_string(*keep) : std::string();
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (!d) return;
    std::vector<std::string> doomed;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if ((n.starts_with(staged_prefix(module_file)) && n != keep_name) || n.starts_with(staged_exe_prefix(exe)))
            doomed.push_back(join_path(dir, n));
    }
    ::closedir(d);
    for (const auto& p : doomed) ::unlink(p.c_str());
}

}  // namespace

std::string module_path_for(const std::string& exe, const std::string& file_name) {
    std::string dir = parent_path(exe);
    std::string path = join_path(dir, file_name);
    auto ino = identity(exe);
    if (!ino) return path;
    std::string staged = join_path(dir, staged_prefix(file_name) + std::to_string(*ino));
    if (::access(staged.c_str(), F_OK) != 0) return path;
    // An update switched executables and stopped before the module followed.
    if (::rename(staged.c_str(), path.c_str()) == 0) {
        sync_dir(dir);
        return path;
    }
    return staged;  // the folder is read-only to us now: load it where it waits
}

Result<void*> load_module_entry(const std::string& file_name, const char* symbol) {
    auto exe = current_exe();
    if (!exe) return Error("cannot tell where the program is");
    std::string path = module_path_for(*exe, file_name);
    // Lazy binding: most of GTK's functions are never called by a given start.
    void* handle = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        return Error(why ? why : "cannot load " + path);
    }
    void* entry = ::dlsym(handle, symbol);
    if (!entry) return Error(path + " has no entry " + symbol);
    return entry;
}

Result<StagedModulePair> stage_module_pair(const std::string& exe, std::string_view exe_bytes,
                                           const std::string& module_file, std::string_view module_bytes) {
    std::string dir = parent_path(exe);
    remove_leftovers(exe, module_file);
    StagedModulePair s;
    s.exe = exe;
    s.module = join_path(dir, module_file);
    ino_t ino = 0;
    auto staged_exe = write_new(join_path(dir, staged_exe_prefix(exe) + "XXXXXX"), exe_bytes, 0755, &ino);
    if (!staged_exe) return std::move(staged_exe).error();
    s.exe_staged = *staged_exe;
    auto staged_module = write_new(join_path(dir, staged_prefix(module_file) + "tmp-XXXXXX"), module_bytes, 0755, nullptr);
    if (!staged_module) {
        ::unlink(s.exe_staged.c_str());
        return std::move(staged_module).error();
    }
    // Named for its executable only once it is whole.
    s.module_staged = join_path(dir, staged_prefix(module_file) + std::to_string(ino));
    if (::rename(staged_module->c_str(), s.module_staged.c_str()) != 0) {
        int e = errno;
        ::unlink(staged_module->c_str());
        ::unlink(s.exe_staged.c_str());
        return Error(sys_error(e));
    }
    sync_dir(dir);
    return s;
}

Result<void> commit_module_pair(const StagedModulePair& s) {
    if (::rename(s.exe_staged.c_str(), s.exe.c_str()) != 0) {
        int e = errno;
        discard_module_pair(s);
        return Error(sys_error(e));
    }
    std::string dir = parent_path(s.exe);
    sync_dir(dir);
    // From here on the new pair is the installed one: the next start finishes
    // this rename should it not happen now.
    if (::rename(s.module_staged.c_str(), s.module.c_str()) == 0) sync_dir(dir);
    return {};
}

void discard_module_pair(const StagedModulePair& s) {
    ::unlink(s.exe_staged.c_str());
    ::unlink(s.module_staged.c_str());
}

}  // namespace kd
