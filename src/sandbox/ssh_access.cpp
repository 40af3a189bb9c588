/*
 * Gives an SSH client access to a sandbox through four things: a key pair in the home folder, the
 * public half inside the container, the container's host key in a separate known-hosts file, and a
 * Host block in the user's configuration. Work inside the container goes through the engine's exec
 * command, while edits below ~/.ssh go through edit_ssh_file, which holds one lock from read to
 * replace. The text rewriting is kept in functions that take and return strings and touch no file.
 * The Host block demands strict host key checking against the pinned file, so an alias connects
 * only once pin_host_key has run for it.
 */
#include "sandbox/sandbox.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <thread>

#include "platform/exec.h"
#include "platform/file_lock.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/tcp.h"
#include "sandbox/detail.h"

namespace kd {

namespace {

namespace fs = std::filesystem;
using sandbox_detail::ascii_lower;
using sandbox_detail::run_program;

// Both names appear again as literals in ssh_host_block, and config_sandbox_aliases looks for the
// key name in IdentityFile lines. Change them together, or written blocks point at missing files
// and existing sandboxes are no longer recognised.
constexpr std::string_view k_key_name = "kelvra_dunvik";
constexpr std::string_view k_known_hosts_name = "kelvra_dunvik_known_hosts";

// An empty profile folder counts as a failure, since appending "/.ssh" to it would name a folder
// at the file system root.
Result<std::string> home() {
    auto h = profile_dir();
    if (!h || h->empty()) return Error("could not resolve home directory");
    return *h;
}

// A failed lookup answers false, so a path that can't be examined is treated like a missing file.
bool is_regular(const std::string& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// One line of a configuration text: its content and the line end it had, so
// lines we do not own go back byte for byte (CRLF included).
struct Line {
    std::string text;
    // "\n", "\r\n", or empty for a last line that had no line end.
    std::string end;
};

// Joining the result with join_lines gives back the input exactly. "a\r\nb" becomes {"a", "\r\n"}
// and {"b", ""}; a final newline adds no extra empty line, and an empty text gives no lines.
std::vector<Line> split_lines(std::string_view s) {
    std::vector<Line> out;
    std::size_t i = 0;
    while (i < s.size()) {
        auto nl = s.find('\n', i);
        if (nl == std::string_view::npos) {
            out.push_back({std::string(s.substr(i)), ""});
            break;
        }
        std::string_view body = s.substr(i, nl - i);
        if (!body.empty() && body.back() == '\r') out.push_back({std::string(body.substr(0, body.size() - 1)), "\r\n"});
        else out.push_back({std::string(body), "\n"});
        i = nl + 1;
    }
    return out;
}

std::string join_lines(const std::vector<Line>& lines) {
    std::string s;
    for (const auto& l : lines) s += l.text + l.end;
    return s;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Splits on white space alone; quotes have no meaning here, so a quoted path with a space comes
// back as two words.
std::vector<std::string> words(std::string_view line) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_space(line[i])) ++i;
        std::size_t j = i;
        while (j < line.size() && !is_space(line[j])) ++j;
        if (j > i) out.emplace_back(line.substr(i, j - i));
        i = j;
    }
    return out;
}

std::string keyword(std::string_view line) {
    auto w = words(line);
    return w.empty() ? std::string() : ascii_lower(w[0]);
}

// A block has no end mark in this format: it runs until the next Host or Match line, or the end of
// the text. The editing functions below depend on this test to know where one stops.
bool is_block_start(std::string_view line) {
    auto k = keyword(line);
    return k == "host" || k == "match";
}

// A block is ours when its Host line names the alias and nothing else; a Host
// line listing other patterns too belongs to the user and stays as it is.
bool is_own_host_line(std::string_view line, std::string_view alias) {
    // The keyword is compared without regard to case, the alias exactly. For alias "box", "host
    // box" is ours, while "Host box other" and "Host Box" are not.
    auto w = words(line);
    return w.size() == 2 && ascii_lower(w[0]) == "host" && w[1] == alias;
}

bool is_blank(const Line& l) { return trim(l.text).empty(); }

// Removes every block of ours; `first` is where the first one stood.
std::vector<Line> without_own_blocks(const std::vector<Line>& lines, std::string_view alias,
                                     std::optional<std::size_t>* first) {
    std::vector<Line> kept;
    bool dropping = false;
    for (const auto& l : lines) {
        // The decision is made anew at every Host or Match line and holds for the lines after it,
        // so blank lines between our block and the next one go with ours. Lines before the first
        // block are kept.
        if (is_block_start(l.text)) {
            dropping = is_own_host_line(l.text, alias);
            // The position is an index into `kept`, not into the input, so the caller can split
            // the returned lines there. Further blocks of ours are removed without moving it.
            if (dropping && first && !*first) *first = kept.size();
        }
        if (!dropping) kept.push_back(l);
    }
    return kept;
}

std::string ssh_dir_path(const std::string& h) { return h + "/.ssh"; }

// Reads, rewrites and replaces a file below ~/.ssh under one lock shared with
// every other editor of the program's SSH files, in this process or another.
// The previous content is kept as "<file>.kelvra-dunvik.bak" before the new one
// replaces it atomically. `edit` answers none to leave the file alone.
Result<void> edit_ssh_file(const std::string& name, const std::function<std::optional<std::string>(const std::string&)>& edit,
                           bool create_dir) {
    auto h = home();
    if (!h) return std::move(h).error();
    std::string dir = ssh_dir_path(*h);
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        if (!create_dir) return Error("no folder " + dir);
        if (auto r = create_dirs(dir, 0700); !r) return Error("could not create " + dir + ": " + r.error().text);
    }
    // The lock file lives in the folder, so the folder has to exist first. The file is read only
    // after the lock is held; reading earlier could overwrite what another editor wrote in
    // between.
    auto lock = FileLock::acquire(dir + "/.kelvra-dunvik.lock");
    if (!lock) return Error("could not lock " + dir + ": " + lock.error().text);
    std::string path = dir + "/" + name;
    // Edit the file a symlinked configuration points at, not the link.
    if (fs::is_symlink(path, ec)) {
        // When the link can't be resolved the path stays as it was. The backup name is built from
        // the resolved path, so the backup lands beside the real file.
        auto real = fs::canonical(path, ec);
        if (!ec) path = real.string();
    }
    std::string old;
    bool existed = fs::exists(path, ec);
    if (existed) {
        auto r = read_file(path);
        if (!r) return Error("could not read " + path + ": " + r.error().text);
        old = std::move(*r);
    }
    auto next = edit(old);
    // Unchanged text ends here, before the backup is written; otherwise an edit that changes
    // nothing would replace the last useful backup with a copy of the current file.
    if (!next || (*next == old && existed)) return {};
    // A new file is private to the user; an existing one keeps its permission bits, and its backup
    // gets the same ones, so a private configuration doesn't become readable through its copy.
    unsigned mode = 0600;
    if (existed) {
        auto st = fs::status(path, ec);
        if (!ec) mode = static_cast<unsigned>(st.permissions()) & 0777;
        // A failed backup stops the edit while the original is still untouched.
        if (auto b = write_file_atomic(path + ".kelvra-dunvik.bak", old, mode); !b)
            return Error("could not write " + path + ".kelvra-dunvik.bak: " + b.error().text);
    }
    if (auto w = write_file_atomic(path, *next, mode); !w) return Error("could not write " + path + ": " + w.error().text);
    return {};
}

}  // namespace

std::string ssh_config_path_or_empty() {
    auto h = home();
    return h ? ssh_dir_path(*h) + "/config" : std::string();
}

// ---- key pair ----

Result<bool> ensure_sandbox_keypair() {
    // Answers true only when a new pair was generated. An existing private key gives false, also
    // when its public half had to be derived again, because the key itself is still the same one.
    auto h = home();
    if (!h) return std::move(h).error();
    std::string priv = *h + "/" + std::string(k_key_name);
    std::string pub = priv + ".pub";
    std::error_code ec;
    std::string keygen = which_program("ssh-keygen").value_or("ssh-keygen");
    // ssh refuses a private key that other accounts can read, so the mode is set again on each
    // call that finds the key.
    if (is_regular(priv)) {
        // The private half is the key; keep it private whatever happened to it.
        fs::permissions(priv, fs::perms::owner_read | fs::perms::owner_write, ec);
        if (is_regular(pub)) return false;
        // A lost public half is derived again instead of failing for ever.
        auto r = run_program(keygen, {"-y", "-f", priv}, 20);
        if (!r) return std::move(r).error();
        if (!r->success()) return Error("ssh-keygen failed: " + trim(lossy_utf8(r->err)));
        // With -y, ssh-keygen prints the public key to standard output instead of writing a file,
        // so it is saved here.
        if (auto w = write_file_atomic(pub, trim(r->out) + "\n", 0644); !w)
            return Error("could not write " + pub + ": " + w.error().text);
        return false;
    }
    // A public half without its private key is of no use and would make
    // ssh-keygen ask whether to overwrite it.
    fs::remove(pub, ec);
    auto r = run_program(keygen, {"-q", "-t", "ed25519", "-N", "", "-C", "kelvra-dunvik sandbox", "-f", priv}, 20);
    if (!r) return std::move(r).error();
    if (!r->success()) return Error("ssh-keygen failed: " + trim(lossy_utf8(r->err)));
    fs::permissions(priv, fs::perms::owner_read | fs::perms::owner_write, ec);
    return true;
}

Result<std::string> read_sandbox_public_key() {
    auto h = home();
    if (!h) return std::move(h).error();
    std::string pub = *h + "/" + std::string(k_key_name) + ".pub";
    auto r = read_file(pub);
    if (!r) return Error("could not read " + pub + ": " + r.error().text);
    std::string key = trim(*r);
    // An empty key is an error here, before install_authorized_key could append a blank line in
    // its place.
    if (key.empty()) return Error("public key at " + pub + " is empty");
    return key;
}

Result<void> install_authorized_key(const std::string& name, const std::string& public_key) {
    // The key travels as an environment value, never inside the script; it is
    // added once and nothing else in the file is lost.
    static const std::string script =
        "set -e; mkdir -p /home/ubuntu/.ssh; touch /home/ubuntu/.ssh/authorized_keys; "
        "grep -qxF -- \"$AUTHORIZED_KEY\" /home/ubuntu/.ssh/authorized_keys || "
        "printf '%s\\n' \"$AUTHORIZED_KEY\" >> /home/ubuntu/.ssh/authorized_keys; "
        "chmod 700 /home/ubuntu/.ssh; chmod 600 /home/ubuntu/.ssh/authorized_keys; "
        "chown ubuntu:ubuntu /home/ubuntu/.ssh /home/ubuntu/.ssh/authorized_keys";
    // grep compares whole lines as fixed text (-x, -F), so running this again adds no second copy.
    // By default sshd ignores an authorized_keys file whose owner or mode is too loose, which is
    // why the script ends by setting both.
    auto r = run_engine_output({"exec", "-e", "AUTHORIZED_KEY=" + public_key, name, "sh", "-c", script}, 90);
    if (!r) return std::move(r).error();
    if (!r->success()) return Error(engine_program() + " exec failed: " + trim(lossy_utf8(r->err)));
    return {};
}

std::optional<std::uint16_t> parse_port_output(std::string_view out) {
    for (const auto& l : split_lines(out)) {
        std::string line = trim(l.text);
        auto colon = line.rfind(':');
        if (colon == std::string::npos) continue;
        std::string num = trim(line.substr(colon + 1));
        if (!num.empty() && num[0] == '+') num.erase(0, 1);
        // At most five digits get through, which keeps the conversion below from overflowing;
        // 65536 to 99999 are then turned away by the range check.
        if (num.empty() || num.size() > 5) continue;
        bool digits = true;
        for (char c : num) digits = digits && c >= '0' && c <= '9';
        if (!digits) continue;
        unsigned long v = std::stoul(num);
        if (v <= 65535) return static_cast<std::uint16_t>(v);
    }
    return std::nullopt;
}

// No value covers both a failed engine command and output without a port; callers can't tell the
// two apart.
std::optional<std::uint16_t> sandbox_ssh_port(const std::string& name) {
    auto r = run_engine_output({"port", name, "22/tcp"}, 20);
    if (!r || !r->success()) return std::nullopt;
    return parse_port_output(lossy_utf8(r->out));
}

// A refused connection costs about the one-second pause, a silent one up to two seconds more, so
// 30 attempts can take well over a minute.
Result<void> wait_for_sshd(std::uint16_t port, int attempts) {
    // An engine's port forwarder may accept a connection before sshd listens
    // behind it: only the server's banner counts.
    for (int attempt = 0; attempt < attempts; ++attempt) {
        auto s = TcpStream::connect_loopback(port);
        if (s) {
            std::string got;
            char buf[256];
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            // Eight bytes are the length of "SSH-2.0-", so reading stops as soon as the comparison
            // is possible, even if the banner arrives in pieces.
            while (got.size() < 8 && std::chrono::steady_clock::now() < until) {
                long n = s->read_some_for(buf, sizeof buf, std::chrono::milliseconds(200));
                // A result of -2 keeps the connection and reads again until the two seconds are
                // over; zero or another negative value gives up on this attempt.
                if (n == -2) continue;
                if (n <= 0) break;
                got.append(buf, static_cast<std::size_t>(n));
            }
            if (got.rfind("SSH-2.0-", 0) == 0) return {};
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return Error("sshd didn't respond on port " + std::to_string(port) + " after recreating the sandbox");
}

// ---- host key pinning ----

namespace {

// The known-hosts text without the lines pinned for `name`, line ends kept.
std::string without_pinned(const std::string& old, const std::string& name) {
    std::string out;
    for (const auto& l : split_lines(old)) {
        auto lw = words(l.text);
        if (!lw.empty() && lw[0] == name) continue;
        out += l.text + l.end;
    }
    return out;
}

}  // namespace

// The key is read through the engine, not from the SSH port, so it doesn't depend on who answers
// there. That also lets the first connection succeed under strict checking, with no question to
// the user.
Result<void> pin_host_key(const std::string& name) {
    auto r = run_engine_output({"exec", name, "cat", "/etc/ssh/host_keys/ssh_host_ed25519_key.pub"}, 90);
    if (!r) return std::move(r).error();
    if (!r->success()) return Error(engine_program() + " exec failed: " + trim(lossy_utf8(r->err)));
    auto w = words(lossy_utf8(r->out));
    if (w.size() < 2 || w[0] != "ssh-ed25519") return Error("the sandbox's host key could not be read");
    // The entry is filed under the alias, matching HostKeyAlias in the Host block, so it still
    // applies when the port changes. A comment after the key is left out.
    std::string entry = name + " " + w[0] + " " + w[1];
    return edit_ssh_file(std::string(k_known_hosts_name), [&](const std::string& old) -> std::optional<std::string> {
        // Older entries for the name go first: a re-created container may have a new host key, and
        // pinning again must not pile up lines. A missing final newline is added so the entry
        // doesn't join the line before it.
        std::string out = without_pinned(old, name);
        if (!out.empty() && out.back() != '\n') out += '\n';
        return out + entry + "\n";
    }, true);
}

// Best effort: the result is dropped, and a missing ~/.ssh folder is not created just to remove
// something from it.
void unpin_host_key(const std::string& name) {
    (void)edit_ssh_file(std::string(k_known_hosts_name),
                        [&](const std::string& old) -> std::optional<std::string> { return without_pinned(old, name); },
                        false);
}

// ---- the configuration file ----

std::string ssh_host_block(std::string_view alias, std::uint16_t port) {
    std::string a(alias);
    return "Host " + a + "\n  HostName 127.0.0.1\n  Port " + std::to_string(port) +
           "\n  User ubuntu\n  IdentityFile \"~/kelvra_dunvik\"\n  IdentitiesOnly yes\n  HostKeyAlias " + a +
           "\n  UserKnownHostsFile \"~/.ssh/kelvra_dunvik_known_hosts\"\n  StrictHostKeyChecking yes\n";
}

std::string upsert_ssh_host_block(std::string_view text, std::string_view alias, std::uint16_t port) {
    std::optional<std::size_t> first;
    auto kept = without_own_blocks(split_lines(text), alias, &first);
    // A replaced block returns to where the first one stood; a new one goes to the end. Position
    // matters because ssh keeps the first value it finds for most options.
    std::size_t at = first.value_or(kept.size());
    std::vector<Line> head(kept.begin(), kept.begin() + static_cast<long>(at));
    std::vector<Line> tail(kept.begin() + static_cast<long>(at), kept.end());
    while (!head.empty() && is_blank(head.back())) head.pop_back();
    while (!tail.empty() && is_blank(tail.front())) tail.erase(tail.begin());
    std::string out = join_lines(head);
    if (!head.empty()) {
        // A last line without a line end is closed first; then one blank line separates it from
        // our block.
        if (head.back().end.empty()) out += "\n";
        out += "\n";
    }
    out += ssh_host_block(alias, port);
    if (!tail.empty()) out += "\n" + join_lines(tail);
    return out;
}

std::string refresh_ssh_host_port(std::string_view text, std::string_view alias, std::uint16_t port) {
    auto lines = split_lines(text);
    bool any = false;
    // With no block of ours there is no port to refresh, so the whole block is added instead.
    for (const auto& l : lines) any = any || (is_block_start(l.text) && is_own_host_line(l.text, alias));
    if (!any) return upsert_ssh_host_block(text, alias, port);
    std::vector<Line> out;
    bool in_block = false, written = false;
    auto port_line = Line{"  Port " + std::to_string(port), "\n"};
    for (const auto& l : lines) {
        if (is_block_start(l.text)) {
            // Our block ended without a Port line, so one is added before the next block begins;
            // after that line it would belong to the other block.
            if (in_block && !written) out.push_back(port_line);
            in_block = is_own_host_line(l.text, alias);
            // Reset for each block of ours, so if the alias appears twice both blocks get the new
            // port.
            if (in_block) written = false;
            out.push_back(l);
            continue;
        }
        if (in_block && keyword(l.text) == "port") {
            // Further Port lines in the same block are dropped, leaving a single one with the new
            // value.
            if (written) continue;
            std::size_t lead = 0;
            while (lead < l.text.size() && is_space(l.text[lead])) ++lead;
            // Indentation and line end are kept, so "\tport 2201" with CRLF becomes "\tPort 2202"
            // with CRLF.
            out.push_back({l.text.substr(0, lead) + "Port " + std::to_string(port), l.end.empty() ? "\n" : l.end});
            written = true;
            continue;
        }
        out.push_back(l);
    }
    // Same case at the end of the text, where no following block triggers the insertion.
    if (in_block && !written) {
        if (!out.empty() && out.back().end.empty()) out.back().end = "\n";
        out.push_back(port_line);
    }
    return join_lines(out);
}

std::string drop_ssh_host_block(std::string_view text, std::string_view alias) {
    std::vector<Line> out;
    bool dropping = false, any = false, after_drop = false;
    for (const auto& l : split_lines(text)) {
        if (is_block_start(l.text)) dropping = is_own_host_line(l.text, alias);
        if (dropping) {
            any = after_drop = true;
            continue;
        }
        // Only the blank lines where a block was taken out shrink to one.
        if (after_drop && is_blank(l) && (out.empty() || is_blank(out.back()))) continue;
        if (!is_blank(l)) after_drop = false;
        out.push_back(l);
    }
    // Without a block of ours the input goes back unchanged, so edit_ssh_file sees equal text and
    // writes nothing.
    if (!any) return std::string(text);
    // Still set here only when the removed block was the last one; the blank lines that separated
    // it from the text before are then trimmed.
    if (after_drop)
        while (!out.empty() && is_blank(out.back())) out.pop_back();
    return join_lines(out);
}

// A block counts as a sandbox's when an IdentityFile line names our key, whatever its aliases look
// like. The aliases are held in `group` until the block ends, because that line comes after the
// Host line.
std::vector<std::string> config_sandbox_aliases(std::string_view text) {
    std::vector<std::string> result, group;
    bool matched = false;
    auto close = [&] {
        if (matched) result.insert(result.end(), group.begin(), group.end());
        group.clear();
        matched = false;
    };
    for (const auto& l : split_lines(text)) {
        std::string t = trim(l.text);
        if (t.empty() || t[0] == '#') continue;
        auto w = words(t);
        std::string k = ascii_lower(w[0]);
        if (k == "host") {
            close();
            for (std::size_t i = 1; i < w.size(); ++i)
                if (w[i].find_first_of("*?") == std::string::npos) group.push_back(w[i]);
        } else if (k == "match") {
            // Match has no aliases, so the group stays empty and an IdentityFile below it adds
            // nothing.
            close();
        } else if (k == "identityfile") {
            std::string v;
            for (std::size_t i = 1; i < w.size(); ++i) v += (i > 1 ? " " : "") + w[i];
            v = trim(v);
            while (!v.empty() && v.front() == '"') v.erase(0, 1);
            while (!v.empty() && v.back() == '"') v.pop_back();
            if (v.find("kelvra_dunvik") != std::string::npos) matched = true;
        }
    }
    close();
    return result;
}

Result<void> write_ssh_host_entry(const std::string& alias, std::uint16_t port) {
    return edit_ssh_file("config", [&](const std::string& old) -> std::optional<std::string> {
        return upsert_ssh_host_block(old, alias, port);
    }, true);
}

// Best effort, and not limited to the port: if the block is gone from the configuration,
// refresh_ssh_host_port writes it anew.
void update_ssh_config_port(const std::string& alias, std::uint16_t port) {
    (void)edit_ssh_file("config", [&](const std::string& old) -> std::optional<std::string> {
        return refresh_ssh_host_port(old, alias, port);
    }, false);
}

void remove_ssh_host_block(const std::string& alias) {
    (void)edit_ssh_file("config", [&](const std::string& old) -> std::optional<std::string> {
        // Returning the empty text for a file that doesn't exist would make edit_ssh_file create
        // an empty configuration.
        if (old.empty()) return std::nullopt;
        return drop_ssh_host_block(old, alias);
    }, false);
}

// Reads without the lock; the file is replaced atomically, so a reader sees the old or the new
// content. An unreadable file gives an empty list.
std::vector<std::string> sandbox_config_aliases() {
    std::string path = ssh_config_path_or_empty();
    if (path.empty()) return {};
    auto r = read_file(path);
    if (!r) return {};
    return config_sandbox_aliases(*r);
}

}  // namespace kd
