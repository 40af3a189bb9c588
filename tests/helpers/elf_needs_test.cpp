// Every built helper program needs nothing on an SSH host but the kernel and,
// at most, the C library: no other shared library and no C library symbol
// newer than 2.28 (the oldest hosts still in service: Debian 10, RHEL 8).
#include <elf.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace stdfs = std::filesystem;

struct Needs {
    std::string error;                 // the file is no ELF program we can read
    bool interpreter = false;          // asks for a program loader
    std::vector<std::string> libraries;
    std::set<std::string> versions;    // every required symbol version
};

// Reads the dynamic section of a 64-bit little-endian ELF file (both of our
// machine words), mapping addresses to file offsets through its load segments.
Needs read_needs(const std::string& path) {
    Needs out;
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto at = [&](std::uint64_t off, std::size_t n) { return off <= bytes.size() && n <= bytes.size() - off; };
    if (!at(0, sizeof(Elf64_Ehdr)) || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0 ||
        bytes[EI_CLASS] != ELFCLASS64 || bytes[EI_DATA] != ELFDATA2LSB) {
        out.error = "not a 64-bit little-endian ELF file";
        return out;
    }
    Elf64_Ehdr eh;
    std::memcpy(&eh, bytes.data(), sizeof eh);
    std::vector<Elf64_Phdr> loads;
    std::optional<Elf64_Phdr> dynamic;
    for (unsigned i = 0; i < eh.e_phnum; ++i) {
        std::uint64_t off = eh.e_phoff + std::uint64_t(i) * eh.e_phentsize;
        if (!at(off, sizeof(Elf64_Phdr))) {
            out.error = "program headers cut short";
            return out;
        }
        Elf64_Phdr ph;
        std::memcpy(&ph, bytes.data() + off, sizeof ph);
        if (ph.p_type == PT_INTERP) out.interpreter = true;
        if (ph.p_type == PT_LOAD) loads.push_back(ph);
        if (ph.p_type == PT_DYNAMIC) dynamic = ph;
    }
    if (!dynamic) return out;
    auto file_offset = [&](std::uint64_t addr) -> std::optional<std::uint64_t> {
        for (auto& l : loads)
            if (addr >= l.p_vaddr && addr < l.p_vaddr + l.p_filesz) return l.p_offset + (addr - l.p_vaddr);
        return std::nullopt;
    };
    std::vector<std::uint64_t> needed;
    std::uint64_t strtab = 0, verneed = 0, verneednum = 0;
    for (std::uint64_t off = dynamic->p_offset; at(off, sizeof(Elf64_Dyn)); off += sizeof(Elf64_Dyn)) {
        Elf64_Dyn d;
        std::memcpy(&d, bytes.data() + off, sizeof d);
        if (d.d_tag == DT_NULL) break;
        if (d.d_tag == DT_NEEDED) needed.push_back(d.d_un.d_val);
        if (d.d_tag == DT_STRTAB) strtab = d.d_un.d_ptr;
        if (d.d_tag == DT_VERNEED) verneed = d.d_un.d_ptr;
        if (d.d_tag == DT_VERNEEDNUM) verneednum = d.d_un.d_val;
    }
    auto str_off = file_offset(strtab);
    auto text = [&](std::uint64_t i) -> std::string {
        if (!str_off || !at(*str_off + i, 1)) return "?";
        return std::string(bytes.c_str() + *str_off + i);
    };
    for (auto i : needed) out.libraries.push_back(text(i));
    auto vn = verneed ? file_offset(verneed) : std::nullopt;
    for (std::uint64_t n = 0; vn && n < verneednum && at(*vn, sizeof(Elf64_Verneed)); ++n) {
        Elf64_Verneed v;
        std::memcpy(&v, bytes.data() + *vn, sizeof v);
        std::uint64_t a = *vn + v.vn_aux;
        for (unsigned k = 0; k < v.vn_cnt && at(a, sizeof(Elf64_Vernaux)); ++k) {
            Elf64_Vernaux x;
            std::memcpy(&x, bytes.data() + a, sizeof x);
            out.versions.insert(text(x.vna_name));
            if (!x.vna_next) break;
            a += x.vna_next;
        }
        if (!v.vn_next) break;
        *vn += v.vn_next;
    }
    return out;
}

// "GLIBC_2.28" is within the bound; "GLIBC_2.34" and "GLIBC_PRIVATE" are not.
bool within_bound(const std::string& version) {
    if (version.rfind("GLIBC_", 0) != 0) return true;  // another library's, judged by its name
    int major = 0, minor = 0;
    if (std::sscanf(version.c_str(), "GLIBC_%d.%d", &major, &minor) < 1) return false;
    return major < 2 || (major == 2 && minor <= 28);
}

const std::set<std::string> c_library = {"libc.so.6", "ld-linux-x86-64.so.2", "ld-linux-aarch64.so.1"};

TEST(HelperPrograms, each_triple_needs_at_most_the_c_library_up_to_2_28) {
    const std::string build = std::getenv("KD_BINARY_DIR");
    for (const std::string name : {"dunvikai-mcp", "office-mcp"}) {
        for (const std::string triple : {"x86_64-unknown-linux-gnu", "aarch64-unknown-linux-gnu"}) {
            const std::string path = build + "/" + name + "-helpers/" + name + "-" + triple;
            SCOPED_TRACE(path);
            ASSERT_TRUE(stdfs::is_regular_file(path)) << "not built";
            auto needs = read_needs(path);
            ASSERT_EQ(needs.error, "");
            for (auto& lib : needs.libraries) EXPECT_TRUE(c_library.count(lib)) << "needs " << lib;
            for (auto& v : needs.versions) EXPECT_TRUE(within_bound(v)) << "needs symbol version " << v;
            // A program that asks for a loader names it among its libraries.
            if (needs.interpreter) {
                EXPECT_FALSE(needs.libraries.empty());
            }
        }
    }
}

TEST(HelperPrograms, the_reader_sees_what_a_dynamic_program_needs) {
    // The test program itself is linked dynamically against the C++ runtime.
    auto self = read_needs("/proc/self/exe");
    ASSERT_EQ(self.error, "");
    EXPECT_TRUE(self.interpreter);
    std::set<std::string> libs(self.libraries.begin(), self.libraries.end());
    EXPECT_TRUE(libs.count("libstdc++.so.6"));
    EXPECT_TRUE(libs.count("libc.so.6"));
    EXPECT_TRUE(self.versions.count("GLIBCXX_3.4"));
    struct Case {
        const char* version;
        bool ok;
    } cases[] = {{"GLIBC_2.2.5", true}, {"GLIBC_2.17", true}, {"GLIBC_2.28", true},
                 {"GLIBC_2.29", false}, {"GLIBC_2.34", false}, {"GLIBC_PRIVATE", false}};
    for (auto& c : cases) EXPECT_EQ(within_bound(c.version), c.ok) << c.version;
}

}  // namespace
