// The bridge's entry, its stdio line loop, method dispatch, the tools/list
// handler over the cache and the routing of tools/call.
#include "dunvikai_mcp/server.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "lib/entry.h"
#include "platform/process.h"

namespace kd::dunvikai_mcp {

namespace {

// At most one refresh started by tools/list per process.
std::atomic<bool> refresh_in_flight{false};

// An unset variable and one that is not UTF-8 both read as empty text, so callers have a single
// "not configured" case to handle.
std::string env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !is_valid_utf8(v)) return {};
    return v;
}

// Without indentation the dump is a single line, and line breaks inside strings come out escaped,
// which the one-message-per-line protocol relies on. The replace handler substitutes invalid UTF-8
// where the default one would throw.
std::string compact(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

void write_stdout(std::string_view line) {
    // One reply per lock, so a line is never interleaved; failures are ignored.
    std::FILE* out = stdout;
    flockfile(out);
    std::fwrite(line.data(), 1, line.size(), out);
    std::fputc('\n', out);
    // Output to a pipe is normally fully buffered, so without the flush a client waiting for its
    // reply could wait forever.
    std::fflush(out);
    funlockfile(out);
}

Json envelope_result(const Json& id, Json result) {
    Json m = Json::object();
    m["jsonrpc"] = "2.0";
    m["id"] = id;
    m["result"] = std::move(result);
    return m;
}

Json envelope_error(const Json& id, int code, std::string_view message) {
    Json m = Json::object();
    m["jsonrpc"] = "2.0";
    m["id"] = id;
    Json e = Json::object();
    e["code"] = code;
    e["message"] = message;
    m["error"] = std::move(e);
    return m;
}

// The client's own params play no part here: whatever protocol version it asked for, it is told
// the bridge's.
Json initialize_result() {
    Json r = Json::object();
    r["protocolVersion"] = protocol_version;
    r["capabilities"] = Json{{"tools", Json{{"listChanged", true}}}};
    r["serverInfo"] = Json::object();
    r["serverInfo"]["name"] = "dunvikai";
    r["serverInfo"]["version"] = version;
    return r;
}

Json tools_object(std::vector<Json> tools) {
    Json r = Json::object();
    // Created as an array up front, so that an empty list is sent as [] and not as null.
    r["tools"] = Json::array();
    for (auto& t : tools) r["tools"].push_back(std::move(t));
    return r;
}

}  // namespace

std::string expected_version_line() { return "dunvikai-mcp " + std::string(version); }

// Configuration order is kept because route() takes the first match. Empty strings and repeated
// names pass through unchanged.
std::vector<Service> services_from_json(std::string_view text) {
    std::vector<Service> out;
    auto v = parse_json(text);
    if (!v || !v->is_array()) return out;
    for (const auto& e : *v) {
        if (!e.is_object()) continue;
        auto name = e.find("name");
        auto url = e.find("url");
        if (name == e.end() || url == e.end() || !name->is_string() || !url->is_string()) continue;
        out.push_back({name->get<std::string>(), url->get<std::string>()});
    }
    return out;
}

std::vector<Service> services_from_env() { return services_from_json(env_text("DUNVIKAI_MCP_SERVICES")); }

// This is a successful JSON-RPC result that describes a failure, so handle_line sends it in a
// "result" envelope and not as a protocol error.
Json tool_error(std::string_view message) {
    Json item = Json::object();
    item["type"] = "text";
    item["text"] = message;
    Json r = Json::object();
    r["content"] = Json::array({item});
    r["isError"] = true;
    return r;
}

std::optional<std::pair<Service, std::string>> route(const std::vector<Service>& services, std::string_view name) {
    for (const auto& s : services) {
        // The separator is part of the prefix, so a service "git" does not claim "github__search".
        // Only the prefix is cut off: with a service "docs", "docs__a__b" gives the tool "a__b".
        std::string prefix = s.name + std::string(tool_separator);
        if (name.starts_with(prefix)) return std::pair{s, std::string(name.substr(prefix.size()))};
    }
    return std::nullopt;
}

// The acquire load pairs with the release store made after a refresh, so a caller that sees the
// flag drop also sees that refresh's cache write finished. The flag is up during a waiting fetch
// in tools_list() too, not just a background one.
bool background_refresh_running() { return refresh_in_flight.load(std::memory_order_acquire); }

Server Server::from_env() {
    return Server(services_from_env(), env_text("DUNVIKAI_MCP_BEARER"), env_text("DUNVIKAI_MCP_CACHE"));
}

Server::Server(std::vector<Service> services, std::string bearer, std::string cache_path, LineWriter out)
    : m_services(std::move(services)), m_bearer(std::move(bearer)), m_cache_path(std::move(cache_path)),
      m_out(out ? std::move(out) : LineWriter(write_stdout)), m_clock(now_unix_secs) {}

void Server::set_clock(UnixClock clock) { m_clock = clock ? std::move(clock) : UnixClock(now_unix_secs); }

void Server::write(const Json& message) { m_out(compact(message)); }

void Server::run() {
    char* buf = nullptr;
    std::size_t cap = 0;
    for (;;) {
        // getline allocates and grows the buffer and reuses it for the next line, so `raw` is
        // valid only within one pass and the buffer is freed once, after the loop.
        ssize_t n = ::getline(&buf, &cap, stdin);
        if (n <= 0) break;
        std::string_view raw(buf, static_cast<std::size_t>(n));
        // A line that is not UTF-8 cannot be a message; say so and go on
        // rather than leaving the agent without its tools.
        if (!is_valid_utf8(raw)) {
            // No id can be read from such a line, so the reply carries a null id with JSON-RPC's
            // parse error code.
            write(envelope_error(Json(), -32700, invalid_utf8_message));
            continue;
        }
        std::string line = trim(raw);
        if (line.empty()) continue;
        handle_line(line);
    }
    std::free(buf);
}

void Server::handle_line(std::string_view line) {
    // Too deep counts as not JSON: the line is dropped like any other parse
    // error, before a copy or a reply could recurse through it.
    auto parsed = parse_json(line);
    if (!parsed) return;
    Json& msg = *parsed;
    if (!msg.is_object() || !msg.contains("id")) return;  // notifications, batches
    // The id is echoed back with whatever JSON type it has; only its presence marks the message as
    // one that expects a reply.
    Json id = msg["id"];
    // A missing or non-string method stays empty and is then refused by handle_request() as not
    // found.
    std::string method;
    if (auto it = msg.find("method"); it != msg.end() && it->is_string()) method = it->get<std::string>();
    Json params = Json::object();
    if (auto it = msg.find("params"); it != msg.end()) params = *it;
    auto result = handle_request(method, params);
    // The "method not found" code fits every error here, because handle_request() fails only for
    // an unknown method; tool failures arrive as results.
    if (result.ok()) write(envelope_result(id, std::move(*result)));
    else write(envelope_error(id, -32601, result.error().text));
}

Result<Json> Server::handle_request(std::string_view method, const Json& params) {
    if (method == "initialize") return initialize_result();
    if (method == "tools/list") return tools_list();
    if (method == "tools/call") {
        // A missing name stays empty. It matches no service, since each prefix holds at least the
        // separator, and so ends as an "unknown tool" result.
        std::string name;
        Json arguments = Json::object();
        if (params.is_object()) {
            if (auto it = params.find("name"); it != params.end() && it->is_string()) name = it->get<std::string>();
            if (auto it = params.find("arguments"); it != params.end()) arguments = *it;
        }
        return tools_call(name, std::move(arguments));
    }
    if (method == "ping") return Json::object();
    return Error("method not found: " + std::string(method));
}

// Answers from the cache when it can. Fresh and complete means no fetch; some usable tools mean an
// immediate answer with a refresh behind it; none at all means the caller waits for the services.
Json Server::tools_list() {
    std::set<std::string> enabled;
    for (const auto& s : m_services) enabled.insert(s.name);
    CacheEntry cache = read_cache(m_cache_path);
    std::vector<Json> tools;
    std::set<std::string> have;
    for (auto& t : cache.tools) {
        auto s = tool_service(t);
        // The cache file is shared, so it may hold tools of services this process was not
        // configured with; they are left out of the answer but stay in the file.
        if (!s || !enabled.contains(*s)) continue;
        have.insert(*s);
        tools.push_back(std::move(t));
    }
    // A cache without a readable time counts as stale, though its tools are still usable.
    bool stale = true;
    if (cache.fetched_at) {
        auto now = m_clock();
        // A time in the future, as after the clock was set back, counts as age 0; the unsigned
        // subtraction would otherwise wrap to a huge age. An age of exactly 28800 is still fresh,
        // 28801 is stale.
        std::uint64_t age = now > *cache.fetched_at ? now - *cache.fetched_at : 0;
        stale = age > cache_max_age_secs;
    }
    std::vector<Service> to_fetch;
    // A stale cache means asking every service. A fresh one means asking only those without a
    // cached tool, such as a service just added to the configuration.
    for (const auto& s : m_services)
        if (stale || !have.contains(s.name)) to_fetch.push_back(s);
    if (to_fetch.empty()) return tools_object(std::move(tools));

    if (!tools.empty()) {
        // Stale while revalidating: answer now, refresh behind the answer.
        if (!refresh_in_flight.exchange(true, std::memory_order_acq_rel)) {
            // The thread captures copies and not `this`, because it is detached and outlives this
            // call.
            std::thread([to_fetch, bearer = m_bearer, path = m_cache_path] {
                (void)refetch_and_merge(to_fetch, bearer, path);
                refresh_in_flight.store(false, std::memory_order_release);
            }).detach();
        }
        return tools_object(std::move(tools));
    }
    // With nothing to show, this call does the fetch itself and waits up to fetch_wait_secs for
    // answers.
    if (!refresh_in_flight.exchange(true, std::memory_order_acq_rel)) {
        auto fetched = refetch_and_merge(to_fetch, m_bearer, m_cache_path);
        refresh_in_flight.store(false, std::memory_order_release);
        return tools_object(std::move(fetched));
    }
    // Another refresh holds the flag, so this call fetches for its own answer only and leaves the
    // cache file to that refresh.
    return tools_object(fetch_all_tools(to_fetch, m_bearer));
}

Json Server::tools_call(const std::string& name, Json arguments) {
    auto routed = route(m_services, name);
    if (!routed) return tool_error("unknown tool: " + name);
    auto& [service, tool] = *routed;
    // The first call to a service creates its client, which is then kept by name so that the
    // session and the request ids carry over to later calls.
    auto& upstream = m_upstreams[service.name];
    if (!upstream) upstream = std::make_unique<Upstream>(service.url, m_bearer);
    // This blocks the stdio loop: no further line is read until the service answers or the call
    // fails.
    auto result = upstream->call_tool(tool, std::move(arguments));
    if (!result.ok()) return tool_error(result.error().text);
    return std::move(*result);
}

void main() {
    auto args = process_arguments();
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--version" || args[i] == "-V") {
            std::string line = expected_version_line() + "\n";
            std::fwrite(line.data(), 1, line.size(), stdout);
            // _Exit does not flush stdio buffers, so the line must be flushed by hand.
            std::fflush(stdout);
            std::_Exit(0);
        }
    }
    // A closed output must not end the bridge; writes just fail.
    std::signal(SIGPIPE, SIG_IGN);
    Server server = Server::from_env();
    server.run();
    std::fflush(stdout);
    // Background refreshes end with the process; no destructors race them.
    std::_Exit(0);
}

}  // namespace kd::dunvikai_mcp

namespace kd {

void dunvikai_mcp_main() { dunvikai_mcp::main(); }

}  // namespace kd
