/*
 * Turns an address inside a loaded object into a range of the file behind it, then reads that
 * range through a descriptor. Opening walks the loaded objects with find_segment, which fills a
 * Found with a path and a file offset; that path is opened, and its device and inode must match
 * those the kernel lists for the address. The resulting span owns the descriptor until it is
 * destroyed, and each read adds the caller's position to the stored offset.
 */
#include "platform/mapped_file.h"

#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace kd {

namespace {

// Carries the query into find_segment and its answer back, since dl_iterate_phdr passes on a
// single pointer. path and offset mean something once ok is true.
struct Found {
    const void* data = nullptr;
    std::size_t size = 0;
    std::string path;
    std::uint64_t offset = 0;
    bool ok = false;
};

int find_segment(dl_phdr_info* info, std::size_t, void* arg) {
    auto* f = static_cast<Found*>(arg);
    auto at = reinterpret_cast<std::uintptr_t>(f->data);
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
        // Only the part the file holds (p_filesz); the rest is zero-filled memory.
        if (at < start || at + f->size > start + ph.p_filesz) continue;
        // The main program is reported with an empty name, so its file is reached through
        // /proc/self/exe.
        f->path = info->dlpi_name && *info->dlpi_name ? info->dlpi_name : "/proc/self/exe";
        // For a segment loaded at 0x7000 from file offset 0x1000, data at 0x7200 gives 0x1000 +
        // 0x200 = 0x1200.
        f->offset = ph.p_offset + (at - start);
        f->ok = true;
        return 1;
    }
    return 0;
}

// The device and inode of the mapping holding `data`, from /proc/self/maps.
bool mapping_identity(const void* data, dev_t& dev, ino_t& ino) {
    std::FILE* maps = std::fopen("/proc/self/maps", "re");
    if (!maps) return false;
    auto at = reinterpret_cast<std::uintptr_t>(data);
    char line[4096];
    bool found = false;
    while (std::fgets(line, sizeof line, maps)) {
        std::uintptr_t lo = 0, hi = 0;
        unsigned major_no = 0, minor_no = 0;
        unsigned long long offset = 0, inode = 0;
        char perms[8];
        if (std::sscanf(line, "%" SCNxPTR "-%" SCNxPTR " %7s %llx %x:%x %llu", &lo, &hi, perms, &offset, &major_no,
                        &minor_no, &inode) != 7)
            continue;
        if (at < lo || at >= hi) continue;
        dev = makedev(major_no, minor_no);
        ino = static_cast<ino_t>(inode);
        // Inode 0 marks a mapping with no file behind it, such as anonymous memory.
        found = inode != 0;
        break;
    }
    std::fclose(maps);
    return found;
}

}  // namespace

Result<std::unique_ptr<MappedFileSpan>> MappedFileSpan::open(const void* data, std::size_t size) {
    Found f;
    f.data = data;
    f.size = size;
    dl_iterate_phdr(&find_segment, &f);
    if (!f.ok) return Error("not the file-backed data of a loaded object");
    int fd = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error("cannot open " + f.path + ": " + std::strerror(errno));
    struct stat st{};
    dev_t dev = 0;
    ino_t ino = 0;
    if (::fstat(fd, &st) != 0 || !mapping_identity(data, dev, ino) || st.st_dev != dev || st.st_ino != ino) {
        ::close(fd);
        return Error(f.path + " is no longer the file that is mapped");
    }
    return std::unique_ptr<MappedFileSpan>(new MappedFileSpan(fd, f.offset, size));
}

MappedFileSpan::~MappedFileSpan() { ::close(m_fd); }

Result<std::string> MappedFileSpan::read(std::size_t at, std::size_t n) const {
    // Comparing n with what remains, not at + n with the size, keeps a huge n from wrapping. In a
    // span of 100, at = 90 leaves 10, so n = 11 is refused.
    if (at > m_size || n > m_size - at) return Error("read past the end of the span");
    std::string out(n, '\0');
    std::size_t done = 0;
    while (done < n) {
        ssize_t got = ::pread(m_fd, out.data() + done, n - done, static_cast<off_t>(m_offset + at + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return Error(std::string("cannot read the mapped file: ") + (got < 0 ? std::strerror(errno) : "it is shorter"));
        done += static_cast<std::size_t>(got);
    }
    return out;
}

}  // namespace kd
