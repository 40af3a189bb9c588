/*
 * Gathers the MCP servers a session offers and turns them into the JSON list sent to the agent.
 * Front-end records come in through read_office_bridge_launches, which is strict: the first bad
 * value fails the whole list. compose_launch_servers appends the bridge server to such records,
 * while load_config_servers reads the agent's settings on the target, where problems just mean
 * fewer servers. mcp_servers_param then joins both lists.
 */
#include "acp/mcp_servers.h"

#include <nlohmann/json.hpp>

#include <filesystem>

#include "acp/tool_services.h"
#include "dunvikai_config/dunvikai_config.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/runtime.h"

namespace kd {

// ---------------------------------------------------------------------------
// Records from the front end

namespace {

constexpr const char* k_record = "struct OfficeBridgeLaunch";

Result<std::string> read_string(const Json& v) {
    if (!v.is_string()) return Error(invalid_type(v, "a string"));
    return v.get<std::string>();
}

// Accepts an object with named fields or an array in the fixed order name, command, args, env,
// forward. The branches only locate the fields, so both forms share the checks after them, which
// stop at the first error.
Result<OfficeBridgeLaunch> read_record(const Json& e) {
    // Only `forward` needs a start value: a four-element array leaves it unset, while the other
    // four are assigned on each path that gets past the branches.
    const Json *name, *command, *args, *env, *forward = nullptr;
    Json none;  // null
    if (e.is_object()) {
        // An absent key is reported as missing, while a key holding JSON null is found here and
        // fails its type check later.
        auto need = [&](const char* k) -> const Json* {
            auto it = e.find(k);
            return it == e.end() ? nullptr : &*it;
        };
        name = need("name");
        if (!name) return Error(missing_field("name"));
        command = need("command");
        if (!command) return Error(missing_field("command"));
        args = need("args");
        if (!args) return Error(missing_field("args"));
        env = need("env");
        if (!env) return Error(missing_field("env"));
        forward = need("reverseForward");
    } else if (e.is_array() && e.size() >= 4 && e.size() <= 5) {
        name = &e[0];
        command = &e[1];
        args = &e[2];
        env = &e[3];
        if (e.size() == 5) forward = &e[4];
    } else {
        return Error(invalid_type(e, k_record));
    }
    OfficeBridgeLaunch r;
    auto n = read_string(*name);
    if (!n) return std::move(n).error();
    r.name = std::move(*n);
    auto c = read_string(*command);
    if (!c) return std::move(c).error();
    r.command = std::move(*c);
    if (!args->is_array()) return Error(invalid_type(*args, "a sequence"));
    for (const auto& a : *args) {
        auto s = read_string(a);
        if (!s) return std::move(s).error();
        r.args.push_back(std::move(*s));
    }
    if (!env->is_array()) return Error(invalid_type(*env, "a sequence"));
    for (const auto& p : *env) {
        // Each variable is a two-element array such as ["LANG", "C"], the shape
        // office_bridge_launch_json writes, not the name/value objects of pairs_json.
        if (!p.is_array() || p.size() != 2) return Error(invalid_type(p, "a tuple of size 2"));
        auto k = read_string(p[0]);
        if (!k) return std::move(k).error();
        auto v = read_string(p[1]);
        if (!v) return std::move(v).error();
        r.env.emplace_back(std::move(*k), std::move(*v));
    }
    if (forward && !forward->is_null()) {
        if (!forward->is_array() || forward->size() != 2) return Error(invalid_type(*forward, "a tuple of size 2"));
        std::uint16_t ports[2];
        for (int i = 0; i < 2; ++i) {
            const Json& p = (*forward)[i];
            // The range check comes before the narrowing cast, which would turn 65536 into 0. So 0
            // and 65535 pass, 65536 and -1 are invalid values, and 80.5 or "80" is an invalid
            // type.
            if (!p.is_number_integer() || p.get<std::int64_t>() < 0 || p.get<std::int64_t>() > 65535)
                return Error(p.is_number_integer() ? invalid_value(p, "u16") : invalid_type(p, "u16"));
            ports[i] = static_cast<std::uint16_t>(p.get<std::int64_t>());
        }
        r.reverse_forward = std::make_pair(ports[0], ports[1]);
    }
    return r;
}

// A list of objects rather than one object, so order and repeated names survive: A=1 gives
// [{"name":"A","value":"1"}]. No pairs give an empty array, not null.
Json pairs_json(const StringPairs& pairs) {
    Json out = Json::array();
    for (auto& [k, v] : pairs) {
        Json p = Json::object();
        p["name"] = k;
        p["value"] = v;
        out.push_back(std::move(p));
    }
    return out;
}

}  // namespace

// Null counts as an empty list. One bad record discards those already read, so the caller gets
// either the full list or an error.
Result<std::vector<OfficeBridgeLaunch>> read_office_bridge_launches(const Json& list) {
    std::vector<OfficeBridgeLaunch> out;
    if (list.is_null()) return out;
    if (!list.is_array()) return Error(invalid_type(list, "a sequence"));
    for (const auto& e : list) {
        auto r = read_record(e);
        if (!r) return std::move(r).error();
        out.push_back(std::move(*r));
    }
    return out;
}

// The counterpart of read_record's object form: key names and the two-element env and forward
// arrays must match on both sides for a record to read back the same.
Json office_bridge_launch_json(const OfficeBridgeLaunch& r) {
    Json o = Json::object();
    o["name"] = r.name;
    o["command"] = r.command;
    o["args"] = r.args;
    Json env = Json::array();
    for (auto& [k, v] : r.env) env.push_back(Json::array({k, v}));
    o["env"] = std::move(env);
    o["reverseForward"] = r.reverse_forward ? Json::array({r.reverse_forward->first, r.reverse_forward->second})
                                            : Json(nullptr);
    return o;
}

// ---------------------------------------------------------------------------
// JSON helpers

StringPairs json_string_pairs(const Json* value) {
    // A null pointer stands for an absent member and gives no pairs. Values that are not texts are
    // dropped one by one: {"A":"1","B":2} gives only A.
    StringPairs out;
    if (!value || !value->is_object()) return out;
    for (auto it = value->begin(); it != value->end(); ++it)
        if (it.value().is_string()) out.emplace_back(it.key(), it.value().get<std::string>());
    return out;
}

std::optional<std::string> json_string(const Json& value) {
    if (!value.is_string()) return std::nullopt;
    return value.get<std::string>();
}

std::optional<std::pair<std::string, std::string>> json_string_pair(const std::string& name, const Json& value) {
    if (!value.is_string()) return std::nullopt;
    return std::make_pair(name, value.get<std::string>());
}

// ---------------------------------------------------------------------------
// The agent's configuration

std::vector<SessionMcpServer> parse_session_mcp_servers(std::string_view text) {
    // Lenient throughout: text that can't be parsed or lacks an mcpServers object gives an empty
    // list, and an unusable entry is skipped without touching its neighbours.
    std::vector<SessionMcpServer> out;
    if (trim(text).empty()) return out;
    auto parsed = parse_json(strip_json_comments(text));
    if (!parsed || !parsed->is_object()) return out;
    const Json& doc = *parsed;
    auto servers = doc.find("mcpServers");
    if (servers == doc.end() || !servers->is_object()) return out;
    for (auto it = servers->begin(); it != servers->end(); ++it) {
        const Json& e = it.value();
        if (!e.is_object()) continue;
        auto url = e.find("url");
        // The hosted services reach the agent through the bridge server instead.
        if (url != e.end() && is_hosted_service_url(&*url)) continue;
        // Only a real boolean true turns a server off; the text "true" or the number 1 leaves it
        // in the list.
        if (auto d = e.find("disabled"); d != e.end() && d->is_boolean() && d->get<bool>()) continue;
        // A text url makes the server a remote one even if a command is present too; a url of
        // another type falls through to the command check.
        if (url != e.end() && url->is_string()) {
            const Json* headers = e.contains("headers") ? &e["headers"] : nullptr;
            auto type = e.find("type");
            // Anything but the exact text "sse", a missing type included, makes it an HTTP server.
            bool sse = type != e.end() && type->is_string() && *type == "sse";
            if (sse) out.emplace_back(SessionMcpSse{it.key(), url->get<std::string>(), json_string_pairs(headers)});
            else out.emplace_back(SessionMcpHttp{it.key(), url->get<std::string>(), json_string_pairs(headers)});
            continue;
        }
        auto command = e.find("command");
        if (command == e.end() || !command->is_string()) continue;
        SessionMcpStdio s{it.key(), command->get<std::string>(), {}, {}};
        if (auto a = e.find("args"); a != e.end() && a->is_array())
            for (const auto& v : *a)
                if (auto t = json_string(v)) s.args.push_back(std::move(*t));
        const Json* env = e.contains("env") ? &e["env"] : nullptr;
        s.env = json_string_pairs(env);
        out.emplace_back(std::move(s));
    }
    return out;
}

std::vector<SessionMcpServer> read_session_mcp_servers(const Target& target, const std::string& cwd) {
    std::string text;
    if (target.is_local()) {
        // Only one file is read: the workspace's when it is there, even if it
        // then cannot be read, else the user's.
        std::string file = join_path(cwd, ".kiro/settings/mcp.json");
        // The error_code overload does not throw; a failed lookup returns false and so leads to
        // the user's file.
        std::error_code ec;
        if (!std::filesystem::exists(file, ec)) {
            auto home = profile_dir();
            if (!home) return {};
            file = join_path(*home, ".kiro/settings/mcp.json");
        }
        auto r = read_file(file);
        if (!r) return {};
        text = std::move(*r);
    } else {
        // The workspace path is quoted because it becomes part of a shell line and may hold
        // spaces. $HOME stays in double quotes so that the target's shell expands it to the home
        // directory there.
        std::string own = shell_quote(cwd + "/.kiro/settings/mcp.json");
        std::string line = "if [ -f " + own + " ]; then cat " + own + "; else cat \"$HOME/.kiro/settings/mcp.json\"; fi";
        auto cmd = target_command(target, line);
        if (!cmd) return {};
        auto r = run_with_timeout(std::move(*cmd), 120);
        if (!r) return {};
        text = std::move(*r);
    }
    return parse_session_mcp_servers(text);
}

std::vector<OfficeBridgeLaunch> compose_launch_servers(std::vector<OfficeBridgeLaunch> extra, const std::string& cwd,
                                                       const Target& target) {
    auto bridge = tool_services().bridge_server;
    if (!bridge) return extra;
    // The callable and both arguments are captured by value, so the task works on its own copies.
    auto r = run_blocking("bridge server", [bridge, cwd, target]() -> Result<std::optional<OfficeBridgeLaunch>> {
        return bridge(cwd, target);
    });
    // The call must have succeeded and also have produced a server. Otherwise the given records
    // are returned without one, and the error goes no further.
    if (r && *r) extra.push_back(std::move(**r));
    return extra;
}

// An error from the blocking run itself also becomes an empty list, so callers have no failure to
// handle.
std::vector<SessionMcpServer> load_config_servers(const std::string& cwd, const Target& target) {
    auto r = run_blocking("session mcp servers", [cwd, target]() -> Result<std::vector<SessionMcpServer>> {
        return read_session_mcp_servers(target, cwd);
    });
    return r ? std::move(*r) : std::vector<SessionMcpServer>{};
}

// Names are not compared across the lists, so a launch record and a configured server with the
// same name both appear.
Json mcp_servers_param(const std::vector<OfficeBridgeLaunch>& launch, const std::vector<SessionMcpServer>& config) {
    Json out = Json::array();
    for (const auto& r : launch) {
        Json s = Json::object();
        s["name"] = r.name;
        s["command"] = r.command;
        s["args"] = r.args;
        s["env"] = pairs_json(r.env);
        out.push_back(std::move(s));
    }
    // One overload for each alternative of SessionMcpServer; std::visit won't compile if an
    // alternative is added without one. Stdio entries carry no "type", like the launch records
    // above, while remote ones do.
    struct V {
        Json operator()(const SessionMcpStdio& s) {
            Json o = Json::object();
            o["name"] = s.name;
            o["command"] = s.command;
            o["args"] = s.args;
            o["env"] = pairs_json(s.env);
            return o;
        }
        Json operator()(const SessionMcpHttp& s) { return remote("http", s.name, s.url, s.headers); }
        Json operator()(const SessionMcpSse& s) { return remote("sse", s.name, s.url, s.headers); }
        // HTTP and SSE servers differ only in their "type".
        static Json remote(const char* type, const std::string& name, const std::string& url,
                           const StringPairs& headers) {
            Json o = Json::object();
            o["type"] = type;
            o["name"] = name;
            o["url"] = url;
            o["headers"] = pairs_json(headers);
            return o;
        }
    };
    for (const auto& s : config) out.push_back(std::visit(V{}, s));
    return out;
}

}  // namespace kd
