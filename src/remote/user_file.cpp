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
// end, printed after the clean-up. A save (expect_identity) prints the written
// file's identity (kd_id) once it is in place.
std::string write_line(const std::string& path, std::string_view sink, std::uint64_t expected,
                       const UserFileOptions& opts) {
    const bool identify = opts.expect_identity.has_value();
    const std::string tmp = tmp_name();
    std::string line = "t=; m=; p=" + path_word(path);
    if (opts.expect_identity)
        line += " && case $p in */*) d=${p%/*}; test -z \"$d\" || test -d \"$d\" || { m=" +
                shell_quote(folder_missing_text) + "; false; };; esac";
    else if (opts.make_parents)
        line += " && case $p in */*) d=${p%/*}; test -z \"$d\" || mkdir -p -- \"$d\";; esac";
    line += " && { test ! -L \"$p\" || p=$(readlink -f -- \"$p\"); }"
                       // mv onto a folder would move the file into it instead.
                       " && { test ! -d \"$p\" || { m=\"$p: Is a directory\"; false; }; }"
                       // nor is a FIFO or device replaced by a regular file.
                       " && { test ! -e \"$p\" || test -f \"$p\" || { m=" + shell_quote(not_regular_file_text) +
            "; false; }; }";
    if (opts.exclusive) line += " && { test ! -e \"$p\" || { m=\"$p: File exists\"; false; }; }";
    if (opts.expect_identity && *opts.expect_identity != any_identity)
        line += " && { c=$(kd_id \"$p\"); test \"$c\" != '?' && test \"$c\" = " + shell_quote(*opts.expect_identity) +
                " || { m=" + shell_quote(file_changed_text) + "; false; }; }";
    line += " && case $p in */*) t=\"${p%/*}/" + tmp + "\";; *) t=" + tmp + ";; esac && r=\"$p\"";
    if (!opts.mode_of.empty()) line += " && { test -f \"$r\" || r=" + path_word(opts.mode_of) + "; }";
    line += " && { if test -f \"$r\"; then cp -p -- \"$r\" \"$t\"; else : > \"$t\"; fi; }";
    // Narrowed before any new byte is in it.
    if (auto clear = chmod_clear(opts.max_mode); !clear.empty()) line += " && chmod " + clear + " -- \"$t\"";
    line += " && " + std::string(sink) + " > \"$t\"" +
            " && { test $(wc -c < \"$t\") -eq " + std::to_string(expected) +
            " || { m='write incomplete: the file was left unchanged'; false; }; }";
    if (identify) line += " && i=$(kd_id \"$t\")";
    // ln refuses an existing name where mv would replace it.
    line += opts.exclusive ? " && ln -- \"$t\" \"$p\" && rm -f -- \"$t\"" : " && mv -f -- \"$t\" \"$p\"";
    if (identify) line += " && printf '%s\\n' \"$i\"";
    line += " || { test -z \"$t\" || rm -f -- \"$t\"; test -z \"$m\" || echo \"$m\" >&2; exit 1; }";
    if (identify) line = remote_file_functions() + line;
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
        auto w = write_user_file_local(*p, bytes, o);
        if (!w) return std::move(w).error();
        return {};
    }
    return run_with_stdin_limited(t, write_line(path, "cat", bytes.size(), opts), bytes,
                                  write_seconds(bytes.size()));
}

Result<void> write_user_file_base64_remote(const Target& t, const std::string& path, std::string_view base64,
                                           std::uint64_t decoded_size, const UserFileOptions& opts) {
    return run_with_stdin_limited(t, write_line(path, "base64 -d", decoded_size, opts), base64,
                                  write_seconds(base64.size()));
}

Result<std::string> save_user_file(const Target& t, const std::string& path, std::string_view bytes,
                                   const std::string& expected) {
    UserFileOptions opts;
    opts.expect_identity = expected;  // which also keeps the folder from being made
    if (t.is_local()) {
        auto p = local_path(path);
        if (!p) return std::move(p).error();
        return write_user_file_local(*p, bytes, opts);
    }
    auto out = run_with_stdin_output(t, write_line(path, "cat", bytes.size(), opts), bytes,
                                     write_seconds(bytes.size()));
    if (!out) return std::move(out).error();
    auto word = trim(*out);
    if (auto nl = word.rfind('\n'); nl != std::string::npos) word = word.substr(nl + 1);
    return remote_identity(word);
}

const std::string& remote_file_functions() {
    static const std::string text =
        // GNU and BusyBox stat, else the BSD one; %y and %Fm carry nanoseconds.
        // One line a file, for every file named; one that is gone prints none.
        "kd_stat() { kd_o=$(stat -L -c '%s %y %i %d' -- \"$@\" 2>/dev/null); "
        "test -n \"$kd_o\" || kd_o=$(stat -L -f '%z %Fm %i %d' -- \"$@\" 2>/dev/null); printf '%s\\n' \"$kd_o\"; }; "
        "kd_id() { if test -d \"$1\"; then echo d; elif test -f \"$1\"; then set -- $(kd_stat \"$1\"); "
        "if test $# -ge 4; then kd_w=f; for kd_p; do kd_w=$kd_w:$kd_p; done; echo \"$kd_w\"; else echo '?'; fi; "
        "elif test -e \"$1\"; then echo x; else echo " + shell_quote(absent_identity) + "; fi; }; "
        "kd_regular() { if test -e \"$1\" && ! test -f \"$1\" && ! test -d \"$1\"; then echo " +
        shell_quote(not_regular_file_text) + " >&2; exit 1; fi; }; ";
    return text;
}

Result<std::string> remote_identity(std::string_view word) {
    if (word == "d") return Error("Is a directory (os error 21)");  // as the local side words EISDIR
    if (word == "x") return Error(std::string(not_regular_file_text));
    if (word == absent_identity || word == "?" || (word.size() > 2 && word.substr(0, 2) == "f:")) return std::string(word);
    return Error("unexpected identity reply: " + std::string(word));
}

}  // namespace kd
