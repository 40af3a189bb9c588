/*
 * Unpacks an update archive held in memory and returns two of its members, the program and the
 * window module. It walks the archive once, skips other names, and fills one slot for each wanted
 * member. Nothing is written to disk, and a package is returned only if both members are present
 * and not empty.
 */
#include "commands/update/package.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <optional>

#include "lib/entry.h"

namespace kd {

namespace {

constexpr std::string_view program_member = "kelvra-dunvik";

// Tar tools often store "./name", so leading "./" parts are removed, repeated ones too. The result
// is a view into the given path, and a null path becomes an empty name.
std::string_view member_name(const char* path) {
    std::string_view p = path ? path : "";
    while (p.starts_with("./")) p.remove_prefix(2);
    return p;
}

}  // namespace

Result<UpdatePackage> read_update_package(std::string_view bytes, std::size_t limit) {
    // The deleter frees the reader on each of the many early returns.
    std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
    if (!a) return Error("the update package cannot be read: out of memory");
    archive_read_support_format_tar(a.get());
    archive_read_support_filter_all(a.get());
    // libarchive reads straight from these bytes without copying them, so they must outlive the
    // reader.
    if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
        return Error("the update package is not an archive of the program: " +
                     std::string(archive_error_string(a.get()) ? archive_error_string(a.get()) : "unknown format"));
    std::optional<std::string> program, module;
    std::size_t total = 0;
    archive_entry* entry = nullptr;
    auto why = [&](const char* fallback) {
        const char* e = archive_error_string(a.get());
        return std::string(e ? e : fallback);
    };
    for (bool first = true;; first = false) {
        int r = archive_read_next_header(a.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        // The format is recognised while the first header is read, so a failure there means that
        // this is no such archive; a later one means that it is broken.
        if (r != ARCHIVE_OK && first) return Error("the update package is not an archive of the program: " + why("unknown format"));
        if (r != ARCHIVE_OK) return Error("the update package cannot be read: " + why("broken archive"));
        std::string_view name = member_name(archive_entry_pathname(entry));
        std::optional<std::string>* slot = name == program_member                   ? &program
                                           : name == std::string_view(window_module_file) ? &module
                                                                                          : nullptr;
        if (!slot) continue;
        if (archive_entry_filetype(entry) != AE_IFREG)
            return Error("the update package's " + std::string(name) + " is not a plain file");
        // Names are compared after the "./" is removed, so "./x" and "x" count as the same member.
        if (*slot) return Error("the update package holds " + std::string(name) + " twice");
        std::string data;
        char buf[1 << 16];
        for (;;) {
            la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
            if (n < 0) return Error("the update package cannot be read: " + why("broken member"));
            if (n == 0) break;
            total += static_cast<std::size_t>(n);
            // The total runs over both members and is checked before the block is stored, so no
            // more than the limit is kept. With a limit of 100, members of 70 and 40 bytes fail at
            // 110, while exactly 100 passes. Skipped members do not count.
            if (total > limit) return Error("the update package unpacks to more than any build of this program");
            data.append(buf, static_cast<std::size_t>(n));
        }
        *slot = std::move(data);
    }
    // An archive with no entries ends the loop at once and is refused here.
    if (!program || program->empty())
        return Error("the update package does not hold the program (" + std::string(program_member) + ")");
    if (!module || module->empty())
        return Error("the update package does not hold the window module (" + std::string(window_module_file) + ")");
    return UpdatePackage{std::move(*program), std::move(*module)};
}

}  // namespace kd
