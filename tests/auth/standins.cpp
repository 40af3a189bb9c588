/*
 * Runs the peers that the account and CLI tests talk to, and reads back what those peers recorded.
 * NodeServer starts a script as a child process and learns its address from a port file; the
 * portal and release classes build on it and drive the server through its /__standin paths. The
 * CLI helpers work on files instead: they install a wrapper script, write a state file and parse a
 * run log, all below a home folder the caller passes. ScopedEnv and ReleaseStandin change the
 * process environment and put it back when destroyed, so such objects must end in the reverse
 * order of their creation.
 */
#include "auth/standins.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>

#include "lib/http.h"
#include "platform/paths.h"

namespace kd::test {

NodeServer::NodeServer(const std::string& script, std::vector<std::string> args) {
    std::string port_file = m_dir / "url";
    ProcessCommand cmd;
    cmd.program = "node";
    cmd.args.push_back(source_dir() + "/peers/" + script);
    for (auto& a : args) cmd.args.push_back(a);
    cmd.args.push_back("--port-file");
    cmd.args.push_back(port_file);
    cmd.in = Stdio::null;
    cmd.out = Stdio::null;
    auto c = Child::spawn(cmd);
    if (!c) throw std::runtime_error("cannot start " + script + ": " + c.error().text);
    m_child = std::move(*c);
    // Polls up to 200 times at 25 ms, so a server gets about five seconds to come up. The file
    // counts only once it ends in a line feed; without that check a half-written URL could be
    // taken.
    for (int i = 0; i < 200 && m_url.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        auto t = read_file(port_file);
        if (t && !t->empty() && t->back() == '\n') m_url = trim(*t);
    }
    if (m_url.empty()) throw std::runtime_error(script + " did not start");
}

NodeServer::~NodeServer() {
    // The kill comes before the wait, which would otherwise block for as long as the server runs.
    m_child.kill_group();
    (void)m_child.wait();
}

namespace {
Json get_json(const std::string& url) {
    auto r = http_agent(10).send({"GET", url, {}, {}});
    // Throws only when the request itself fails; the status is not looked at, and a body that is
    // not JSON throws from the parser.
    if (!r) throw std::runtime_error(r.error().text);
    return Json::parse(r->body);
}
void post_json(const std::string& url, const Json& body) {
    auto r = http_agent(10).send({"POST", url, {{"Content-Type", "application/json"}}, body.dump()});
    if (!r || r->status >= 400) throw std::runtime_error("stand-in control failed: " + url);
}
}  // namespace

PortalStandin::PortalStandin() : m_server("portal/server.mjs", {}) {}
Json PortalStandin::requests() const { return get_json(url() + "/__standin/requests"); }
void PortalStandin::reset_requests() const { post_json(url() + "/__standin/reset-requests", Json::object()); }
Json PortalStandin::mail() const { return get_json(url() + "/__standin/mail"); }
void PortalStandin::set_account(const std::string& email, const Json& set) const {
    post_json(url() + "/__standin/account", Json{{"email", email}, {"set", set}});
}

ScopedEnv::ScopedEnv(const std::string& name, const std::optional<std::string>& value) : m_name(name) {
    // The old value is copied at once, because setenv may invalidate the pointer getenv returned.
    // A variable that was unset leaves m_old empty, and the destructor then unsets it again
    // instead of setting it to an empty string.
    if (const char* v = std::getenv(name.c_str())) m_old = v;
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
}
ScopedEnv::~ScopedEnv() {
    if (m_old) ::setenv(m_name.c_str(), m_old->c_str(), 1);
    else ::unsetenv(m_name.c_str());
}

// The certificates must exist before the server starts, since it gets their paths as arguments.
// The environment is changed last: if an earlier step throws, the destructor does not run, and
// there is nothing to restore.
ReleaseStandin::ReleaseStandin(std::vector<std::string> flags) {
    int st = 0;
    std::string out = sh("'" + source_dir() + "/peers/kiro-release/make-ca.sh' '" + m_certs.path() + "' 2>&1", &st);
    if (st != 0) throw std::runtime_error("make-ca failed: " + out);
    m_ca = m_certs / "ca.pem";
    std::vector<std::string> args = {"--cert", m_certs / "server.pem", "--key", m_certs / "server-key.pem"};
    for (auto& f : flags) args.push_back(f);
    m_server = std::make_unique<NodeServer>("kiro-release/server.mjs", args);
    // Saves the three values before the first setenv below; a name that was unset is kept as
    // nullopt.
    for (const char* k : {"KELVRA_DUNVIK_CA_FILE", "KIRO_RELEASE_BASE_URL", "KIRO_INSTALL_BASE_URL"}) {
        const char* v = std::getenv(k);
        m_saved.emplace_back(k, v ? std::optional<std::string>(v) : std::nullopt);
    }
    ::setenv("KELVRA_DUNVIK_CA_FILE", m_ca.c_str(), 1);
    ::setenv("KIRO_RELEASE_BASE_URL", url().c_str(), 1);
    ::setenv("KIRO_INSTALL_BASE_URL", url().c_str(), 1);
}

// This body runs before the members are destroyed, so the settings stop pointing at the server
// before it goes down.
ReleaseStandin::~ReleaseStandin() {
    for (auto& [k, v] : m_saved) {
        if (v) ::setenv(k.c_str(), v->c_str(), 1);
        else ::unsetenv(k.c_str());
    }
}

Json ReleaseStandin::requests() const {
    auto r = http_agent(10).send({"GET", url() + "/__standin/requests", {}, {}});
    if (!r) throw std::runtime_error(r.error().text);
    return Json::parse(r->body);
}

std::string kiro_cli_standin_path() { return source_dir() + "/peers/kiro-cli/kiro-cli.mjs"; }

void install_cli_standin(const std::string& home) {
    std::string bin = home + "/.local/bin";
    (void)create_dirs(bin);
    // The path of node is fixed now, so the wrapper also works where the caller's PATH lacks node.
    std::string node = trim(sh("command -v node"));
    (void)write_file_atomic(bin + "/kiro-cli",
                            "#!/bin/sh\nexec '" + node + "' '" + kiro_cli_standin_path() + "' \"$@\"\n", 0755);
}

// Keeps the order of the log, oldest run first. A missing log reads as empty text and gives no
// runs.
std::vector<Json> cli_runs(const std::string& home) {
    std::vector<Json> out;
    std::istringstream in(read_text(home + "/.local/share/kiro-cli/runs.jsonl"));
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) out.push_back(Json::parse(line));
    return out;
}

void write_cli_state(const std::string& home, const Json& state) {
    (void)create_dirs(home + "/.local/share/kiro-cli");
    (void)write_file_atomic(home + "/.local/share/kiro-cli/state.json", state.dump());
}

// A missing state file gives an empty object, so callers can test for a key without a check of
// their own.
Json read_cli_state(const std::string& home) {
    auto t = read_file(home + "/.local/share/kiro-cli/state.json");
    return t ? Json::parse(*t) : Json::object();
}

std::string sha256_hex(const std::string& s) {
    unsigned char md[32];
    unsigned len = 0;
    EVP_Digest(s.data(), s.size(), md, &len, EVP_sha256(), nullptr);
    std::string out;
    // Each byte gives two lowercase digits, high half first: 0xa7 gives 10 and 7, so "a7". The 32
    // bytes make 64 characters.
    for (unsigned i = 0; i < len; ++i) {
        out.push_back("0123456789abcdef"[md[i] >> 4]);
        out.push_back("0123456789abcdef"[md[i] & 15]);
    }
    return out;
}

// A file that cannot be read gives the same empty string as an empty file.
std::string read_text(const std::string& path) {
    auto t = read_file(path);
    return t ? *t : std::string();
}

unsigned file_mode(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    // Drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100600
    // becomes 0600. A failed stat returned 0 above.
    return st.st_mode & 07777;
}

}  // namespace kd::test
