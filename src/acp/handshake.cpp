/*
 * Starts the kiro-cli agent, on this machine or on a host through ssh, and takes it through the
 * opening exchange of the Agent Client Protocol. The spawn half builds the command, starts it with
 * its streams piped and hands over the pipe ends and the process. The handshake half gives those
 * descriptors to a Connection, sends initialize, then loads the named session or creates a new
 * one. Notifications and permission requests reach the session through two bounded channels whose
 * receiving ends are returned. A failed step kills the process and closes the connection.
 */
#include "acp/handshake.h"

#include <nlohmann/json.hpp>

#include <cstring>

#include "acp/permission.h"
#include "acp/tool_services.h"
#include "auth/portal.h"
#include "cli/cli.h"
#include "lib/app.h"
#include "platform/pipe/pipe.h"

namespace kd {

// ---------------------------------------------------------------------------
// Spawn

std::string trusted_tools_list(const std::optional<std::string>& workspace) {
    // Gives a comma-separated list, the built-in names first and then the hosted ones for the
    // workspace, if that service is installed. The ssh branch passes no workspace.
    std::string out;
    for (const char* t : BUILTIN_TRUSTED_TOOLS) {
        if (!out.empty()) out += ",";
        out += t;
    }
    if (auto hosted = tool_services().hosted_trusted_tools)
        for (const auto& t : hosted(workspace)) out += "," + t;
    return out;
}

Result<ProcessCommand> agent_command(const AgentSpawnRequest& req) {
    auto services = tool_services();
    std::optional<std::string> product_key = services.hosted_services_key ? services.hosted_services_key() : std::nullopt;
    ProcessCommand cmd;
    if (req.target.is_local()) {
        auto exe = find_kiro_cli();
        if (!exe) return Error(std::string(k_kiro_not_found_text), ErrorKind::not_found);
        cmd.program = *exe;
        cmd.arg("acp").arg("--trust-tools=" + trusted_tools_list(req.cwd));
        if (req.model) cmd.arg("--model=" + *req.model);
        cmd.cwd = req.cwd;
        // Keys travel in the child's environment, never on its command line.
        cmd.set_env("NO_COLOR", "1");
        if (req.agent_key) cmd.set_env("KIRO_API_KEY", *req.agent_key);
        if (product_key) cmd.set_env("KELVRA_DUNVIK_API_KEY", *product_key);
    } else {
        if (auto ok = check_ssh_host(req.target.host); !ok)
            return Error("failed to spawn kiro-cli: " + ok.error().text);
        // On the host the agent key is read from the 0600 key file by the remote
        // shell, so it never stands in a command line here or there. The product
        // key has no such file and is left out rather than put on the line.
        std::string line(REMOTE_PATH_EXPORT);
        // This text is parsed by the shell on the host, so folder and model are quoted. With &&
        // the agent does not start when the folder cannot be entered, and NO_COLOR=1 in front of
        // the command sets the variable for that command alone.
        line += "cd " + shell_quote(req.cwd) + " && NO_COLOR=1 ";
        if (req.agent_key) line += remote_key_env_prefix();
        line += "kiro-cli acp --trust-tools=" + trusted_tools_list(std::nullopt);
        if (req.model) line += " --model=" + shell_quote(*req.model);
        cmd.program = "ssh";
        for (auto a : ssh_args) cmd.arg(std::string(a));
        for (const auto& s : req.servers)
            if (s.reverse_forward)
                cmd.arg("-R").arg(std::to_string(s.reverse_forward->first) + ":127.0.0.1:" +
                                  std::to_string(s.reverse_forward->second));
        cmd.arg(req.target.host).arg(line);
    }
    cmd.in = cmd.out = cmd.err = Stdio::piped;
    return cmd;
}

Result<SpawnedAgent> spawn_agent_cli(const AgentSpawnRequest& req) {
    auto cmd = agent_command(req);
    if (!cmd) return std::move(cmd).error();
    // The agent on a host reads its key from the key file: it must hold this
    // session's key, whatever an earlier session or account left there.
    if (req.target.is_ssh() && req.agent_key)
        if (auto w = write_remote_key_file(req.target, *req.agent_key); !w)
            return Error("failed to spawn kiro-cli: " + w.error().text);
    // Comes after the key file is written, because the remote shell reads that file as soon as the
    // command starts.
    auto child = Child::spawn(*cmd);
    if (!child) {
        // A missing file is recognised by its error text, as the system words ENOENT. The found
        // program path is dropped only for a local agent; over ssh the error would concern the ssh
        // program instead.
        if (req.target.is_local() && child.error().text == std::strerror(ENOENT)) forget_kiro_cli();
        return Error("failed to spawn kiro-cli: " + child.error().text);
    }
    SpawnedAgent out;
    // The pipe ends are taken out before the child is moved into its process handle below.
    out.stdin_fd = child->take_stdin();
    out.stdout_fd = child->take_stdout();
    if (out.stdin_fd < 0 || out.stdout_fd < 0) {
        // When both ends are missing, the error names stdin.
        bool no_in = out.stdin_fd < 0;
        pipe_close(out.stdin_fd);
        pipe_close(out.stdout_fd);
        return Error(std::string("failed to set up transport: ") +
                     (no_in ? "child process stdin not piped" : "child process stdout not piped"));
    }
    out.process = AgentProcess::adopt(std::move(*child));
    return out;
}

void kill_agent_process(const AgentProcessPtr& process) {
    if (process) process->kill();
}

// ---------------------------------------------------------------------------
// Handshake

namespace {

// Offers the agent neither file access nor a terminal, which matches the request handler below: it
// refuses everything but permission requests.
Json initialize_params() {
    Json fs = Json::object();
    fs["readTextFile"] = false;
    fs["writeTextFile"] = false;
    Json caps = Json::object();
    caps["fs"] = std::move(fs);
    caps["terminal"] = false;
    Json p = Json::object();
    p["protocolVersion"] = 1;
    p["clientCapabilities"] = std::move(caps);
    return p;
}

// A plain end of the connection gets a fixed text; other errors keep their own, so an oversized
// line reads "protocol error: message too large".
std::string protocol_error(const Error& e) {
    if (e.kind == ErrorKind::closed) return "protocol error: connection closed before handshake completed";
    return "protocol error: " + e.text;
}

}  // namespace

Result<HandshakeResult> run_handshake(HandshakeRequest req, HandshakeTimeouts timeouts) {
    auto [updates_tx, updates_rx] = channel<UiEvent>(UPDATE_CHANNEL_CAPACITY);
    auto [perm_tx, perm_rx] = channel<PermissionEnvelope>(PERMISSION_CHANNEL_CAPACITY);
    auto metering = std::make_shared<MeteringSlot>();
    auto replay = std::make_shared<ReplayState>();
    // Set before the connection starts. While an existing session loads, the agent sends its
    // history as notifications, and this flag marks them as replay; a new session has none.
    replay->replaying = req.session_id.has_value();

    auto ctx = std::make_shared<NotificationContext>();
    ctx->updates = std::move(updates_tx);
    ctx->metering = metering;
    ctx->replay = replay;
    ctx->app = req.session_id ? req.app : nullptr;
    ctx->cwd = req.cwd;
    // Empty for a new session, whose id is not known until the agent has answered session/new.
    ctx->session_id = req.session_id.value_or("");
    // Shared, so that the handler holding it can be copied, as std::function requires.
    auto perms = std::make_shared<Sender<PermissionEnvelope>>(std::move(perm_tx));

    Connection::Handlers h;
    h.notification = [ctx](const std::string& method, const Json& params) {
        handle_agent_notification(*ctx, method, params);
    };
    h.request = [perms](const std::string& method, const Json& params, IncomingRequest request) {
        if (method == "session/request_permission") {
            handle_request_permission(*perms, params, std::move(request));
            return;
        }
        // An unknown method is answered at once, so the agent is not left waiting for it.
        request.respond_error(k_rpc_method_not_found, rpc_standard_message(k_rpc_method_not_found));
    };
    // From here on the descriptors belong to the connection, and the handlers may already be
    // running on its reader thread.
    auto conn = Connection::start(req.agent.stdin_fd, req.agent.stdout_fd, std::move(h));
    auto process = req.agent.process;

    // Killing the agent ends its output, which lets the reader thread finish; closing lets the
    // writer thread finish.
    auto fail = [&](std::string text) -> Result<HandshakeResult> {
        kill_agent_process(process);
        conn->close();
        return Error(std::move(text));
    };

    auto init = conn->request("initialize", initialize_params(), timeouts.initialize);
    if (!init) {
        if (init.error().kind == ErrorKind::timed_out) return fail("initialize request timed out after 60s");
        return fail(protocol_error(init.error()));
    }
    // Stays false unless the agent states a real boolean. Each level is checked for its type
    // first, so "image": "yes" or a capability list that is not an object counts as no support
    // rather than an error.
    bool image = false;
    if (init->is_object()) {
        auto caps = init->value("agentCapabilities", Json::object());
        if (caps.is_object()) {
            auto pc = caps.value("promptCapabilities", Json::object());
            if (pc.is_object() && pc.contains("image") && pc["image"].is_boolean()) image = pc["image"].get<bool>();
        }
    }

    Json servers = mcp_servers_param(req.launch_servers, req.config_servers);
    std::string session_id;
    if (req.session_id) {
        Json p = Json::object();
        p["sessionId"] = *req.session_id;
        p["cwd"] = req.cwd;
        p["mcpServers"] = std::move(servers);
        // The history arrives during this call. Notifications and the answer pass through the same
        // reader thread in order, so what the agent sent before its answer has been handled when
        // this returns.
        auto r = conn->request("session/load", std::move(p), timeouts.load);
        if (!r) {
            if (r.error().kind == ErrorKind::timed_out) return fail("session request timed out");
            // The error carries no protocol code, so this case is found by its text, which may
            // stand anywhere in it, for example in the appended data.
            if (r.error().text.find("Session not found") != std::string::npos)
                return fail("session not found: " + *req.session_id);
            return fail(protocol_error(r.error()));
        }
        // The answer's content is not needed: the session keeps the id that was asked for.
        session_id = *req.session_id;
    } else {
        Json p = Json::object();
        p["cwd"] = req.cwd;
        p["mcpServers"] = std::move(servers);
        auto r = conn->request("session/new", std::move(p), timeouts.create);
        if (!r) {
            if (r.error().kind == ErrorKind::timed_out) return fail("session request timed out");
            return fail(protocol_error(r.error()));
        }
        // Checked before it is read, since reading a text from another JSON type would throw.
        if (!r->is_object() || !(*r).contains("sessionId") || !(*r)["sessionId"].is_string())
            return fail("protocol error: session/new answered without a sessionId");
        session_id = (*r)["sessionId"].get<std::string>();
    }

    HandshakeResult out;
    // Cleared before the rows are taken: a later update goes to the actor instead.
    replay->replaying = false;
    {
        // The reader thread may be handling another notification at this moment, so the rows are
        // taken under their lock.
        std::lock_guard l(replay->m);
        out.replayed_events = std::move(replay->rows);
        // A moved-from container has no promised content, so it is emptied explicitly.
        replay->rows.clear();
    }
    out.process = process;
    out.session_id = std::move(session_id);
    out.updates = std::move(updates_rx);
    out.permissions = std::move(perm_rx);
    out.metering = metering;
    out.connection = conn;
    out.image_prompts = image;
    return out;
}

}  // namespace kd
