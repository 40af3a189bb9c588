// The writer for the user's files on any target.
#include "remote/remote.h"

#include "platform/paths.h"
#include "platform/random.h"

namespace kd {

namespace {

constexpr std::uint64_t k_step_seconds = 120;

std::string tmp_name() {
    static constexpr char k_chars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char b[12] = {};
    (void)os_random_bytes(b, sizeof b);
    std::string out = ".kd-tmp-";
    for (unsigned char c : b) out.push_back(k_chars[c % 36]);
    return out;
}

bool home_relative(std::string_view path) { return path.size() > 2 && path.substr(0, 2) == "~/"; }

// The path as a shell word: a home-relative one expands $HOME, the rest is quoted.
std::string path_word(const std::string& path) {
    if (home_relative(path)) return "\"$HOME\"/" + shell_quote(path.substr(2));
    return shell_quote(path);
}

Result<std::string> local_path(const std::string& path) {
    if (!home_relative(path)) return path;
    auto home = profile_dir();
    if (!home) return Error("could not resolve home directory");
    return join_path(*home, path.substr(2));
}

// The bits a file may keep at most, as a chmod operand removing the others.
std::string chmod_clear(unsigned max_mode) {
    std::string u, g, o;
    if (!(max_mode & 0400)) u += 'r';
    if (!(max_mode & 0200)) u += 'w';
    if (!(max_mode & 0100)) u += 'x';
    if (!(max_mode & 04000)) u += 's';
    if (!(max_mode & 0040)) g += 'r';
    if (!(max_mode & 0020)) g += 'w';
    if (!(max_mode & 0010)) g += 'x';
    if (!(max_mode & 02000)) g += 's';
    if (!(max_mode & 0004)) o += 'r';
    if (!(max_mode & 0002)) o += 'w';
    if (!(max_mode & 0001)) o += 'x';
    if (!(max_mode & 01000)) o += 't';
    std::string out;
    auto add = [&](char who, const std::string& bits) {
        if (bits.empty()) return;
        if (!out.empty()) out += ',';
        out += who;
        out += '-';
        out += bits;
    };
    add('u', u);
    add('g', g);
    add('o', o);
    return out;
}

// `sink` turns the standard input into the file's bytes and must produce
// exactly `expected` of them: a transfer cut short (the connection dropped)
// ends the input early, and a plain "cat > tmp && mv" would then install the
// torn file. The temporary file starts as a copy of the file it replaces (or of
// `mode_of`), so mode and owner carry over; `m` carries a refusal text to the
// end, printed after the clean-up.
std::string write_line(const std::string& path, std::string_view sink, std::uint64_t expected,
                       const UserFileOptions& opts) {
    const std::string tmp = tmp_name();
    std::string line = "t=; m=; p=" + path_word(path);
    if (opts.make_parents) line += " && case $p in */*) d=${p%/*}; test -z \"$d\" || mkdir -p -- \"$d\";; esac";
    line += " && { test ! -L \"$p\" || p=$(readlink -f -- \"$p\"); }"
                       // mv onto a folder would move the file into it instead.
                       " && { test ! -d \"$p\" || { m=\"$p: Is a directory\"; false; }; }";
    if (opts.exclusive) line += " && { test ! -e \"$p\" || { m=\"$p: File exists\"; false; }; }";
    line += " && case $p in */*) t=\"${p%/*}/" + tmp + "\";; *) t=" + tmp + ";; esac && r=\"$p\"";
    if (!opts.mode_of.empty()) line += " && { test -f \"$r\" || r=" + path_word(opts.mode_of) + "; }";
    line += " && { if test -f \"$r\"; then cp -p -- \"$r\" \"$t\"; else : > \"$t\"; fi; }";
    // Narrowed before any new byte is in it.
    if (auto clear = chmod_clear(opts.max_mode); !clear.empty()) line += " && chmod " + clear + " -- \"$t\"";
    line += " && " + std::string(sink) + " > \"$t\"" +
            " && { test $(wc -c < \"$t\") -eq " + std::to_string(expected) +
            " || { m='write incomplete: the file was left unchanged'; false; }; }";
    // ln refuses an existing name where mv would replace it.
    line += opts.exclusive ? " && ln -- \"$t\" \"$p\" && rm -f -- \"$t\"" : " && mv -f -- \"$t\" \"$p\"";
    line += " || { test -z \"$t\" || rm -f -- \"$t\"; test -z \"$m\" || echo \"$m\" >&2; exit 1; }";
    return line;
}

// Writes have no fixed limit, but a stalled one must end: two minutes plus a
// second for every 128 KiB of payload.
std::uint64_t write_seconds(std::size_t payload) { return k_step_seconds + payload / (128 * 1024); }

}  // namespace

Result<void> write_user_file(const Target& t, const std::string& path, std::string_view bytes,
                             const UserFileOptions& opts) {
    if (t.is_local()) {
        auto p = local_path(path);
        if (!p) return std::move(p).error();
        UserFileOptions o = opts;
        if (!o.mode_of.empty()) {
            auto m = local_path(o.mode_of);
            if (!m) return std::move(m).error();
            o.mode_of = std::move(*m);
        }
        return write_user_file_local(*p, bytes, o);
    }
    return run_with_stdin_limited(t, write_line(path, "cat", bytes.size(), opts), bytes, write_seconds(bytes.size()));
}

Result<void> write_user_file_base64_remote(const Target& t, const std::string& path, std::string_view base64,
                                           std::uint64_t decoded_size, const UserFileOptions& opts) {
    return run_with_stdin_limited(t, write_line(path, "base64 -d", decoded_size, opts), base64,
                                  write_seconds(base64.size()));
}

}  // namespace kd
