// The local stand-ins of the portal, the release channel and the agent CLI,
// started from peers/ for the tests of the account and CLI modules.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/json_util.h"
#include "platform/process.h"
#include "support/support.h"

namespace kd::test {

// A node server from peers/ that writes its URL to a port file.
class NodeServer {
public:
    NodeServer(const std::string& script, std::vector<std::string> args);
    ~NodeServer();
    const std::string& url() const { return m_url; }

private:
    TempDir m_dir;
    Child m_child;
    std::string m_url;
};

class PortalStandin {
public:
    PortalStandin();
    const std::string& url() const { return m_server.url(); }
    Json requests() const;
    void reset_requests() const;
    Json mail() const;
    void set_account(const std::string& email, const Json& set) const;

private:
    NodeServer m_server;
};

// The release channel over HTTPS with a throw-away CA; sets the settings that
// point the native side at it (and trusts the CA) for its lifetime.
class ReleaseStandin {
public:
    explicit ReleaseStandin(std::vector<std::string> flags = {});
    ~ReleaseStandin();
    const std::string& url() const { return m_server->url(); }
    const std::string& ca_file() const { return m_ca; }
    Json requests() const;

private:
    TempDir m_certs;
    std::string m_ca;
    std::unique_ptr<NodeServer> m_server;
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
public:
    ScopedEnv(const std::string& name, const std::optional<std::string>& value);
    ~ScopedEnv();

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

std::string kiro_cli_standin_path();
// Writes HOME/.local/bin/kiro-cli starting the stand-in, as its installer does.
void install_cli_standin(const std::string& home);
// The stand-in's run log below a home folder (one JSON object per run).
std::vector<Json> cli_runs(const std::string& home);
void write_cli_state(const std::string& home, const Json& state);
Json read_cli_state(const std::string& home);
std::string sha256_hex(const std::string& s);
std::string read_text(const std::string& path);
unsigned file_mode(const std::string& path);

}  // namespace kd::test
