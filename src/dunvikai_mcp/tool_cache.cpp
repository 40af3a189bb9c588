// Namespaced tool names, the tool-list cache file and the parallel fetch.
#include "dunvikai_mcp/dunvikai_mcp.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "dunvikai_mcp/upstream.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/runtime.h"

namespace kd::dunvikai_mcp {

std::string namespaced_tool(std::string_view service, std::string_view tool) {
    std::string name(service);
    name += tool_separator;
    name += tool;
    return name;
}

std::optional<std::string> tool_service(const Json& tool) {
    if (!tool.is_object()) return std::nullopt;
    auto it = tool.find("name");
    if (it == tool.end() || !it->is_string()) return std::nullopt;
    const auto& name = it->get_ref<const std::string&>();
    // Splitting at the first separator undoes namespaced_tool() even when the tool's own name
    // contains one: "docs__a__b" belongs to "docs". A name that starts with the separator has no
    // service.
    auto sep = name.find(tool_separator);
    if (sep == std::string::npos || sep == 0) return std::nullopt;
    return name.substr(0, sep);
}

std::optional<Json> namespace_tool(std::string_view service, const Json& tool) {
    if (!tool.is_object()) return std::nullopt;
    auto it = tool.find("name");
    if (it == tool.end() || !it->is_string()) return std::nullopt;
    // Only the name changes; the description, schema and other fields pass through as the service
    // sent them.
    Json copy = tool;
    copy["name"] = namespaced_tool(service, it->get_ref<const std::string&>());
    return copy;
}

std::uint64_t now_unix_secs() {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // A clock set before 1970 gives a negative count, which the unsigned cast would turn into an
    // enormous time.
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

CacheEntry read_cache(const std::string& path) {
    CacheEntry entry;
    if (path.empty()) return entry;
    auto text = read_file(path);
    if (!text.ok() || !is_valid_utf8(*text)) return entry;
    auto parsed = parse_json(*text);
    if (!parsed || !parsed->is_object()) return entry;
    const Json& doc = *parsed;
    // Tools and time are read independently, so a file with a bad time still yields its tools,
    // which tools_list() then treats as stale.
    if (auto it = doc.find("tools"); it != doc.end() && it->is_array()) entry.tools.assign(it->begin(), it->end());
    // Only an integer written without sign, fraction or exponent is a time.
    if (auto it = doc.find("fetched_at"); it != doc.end() && it->is_number_unsigned())
        entry.fetched_at = it->get<std::uint64_t>();
    return entry;
}

void write_cache(const std::string& path, const std::vector<Json>& tools) {
    if (path.empty()) return;
    Json doc = Json::object();
    doc["tools"] = Json::array();
    for (const auto& t : tools) doc["tools"].push_back(t);
    doc["fetched_at"] = now_unix_secs();
    std::string text = doc.dump(-1, ' ', false, Json::error_handler_t::replace);
    // The directory may not exist before the first write.
    if (auto parent = parent_path(path); !parent.empty()) (void)create_dirs(parent);
    // A unique temporary name per writer: several bridges and the prewarm
    // (threads of one process included) may rewrite the file at once.
    (void)write_file_atomic(path, text, 0644, Durability::plain);
}

std::vector<Json> fetch_all_tools(const std::vector<Service>& services, const std::string& bearer) {
    std::vector<Json> result;
    if (services.empty()) return result;
    auto ch = channel<std::vector<Json>>(services.size());
    auto& tx = ch.first;
    auto& rx = ch.second;
    for (const auto& service : services) {
        // Detached: a service slower than the wait is left behind, and its
        // late answer finds the receiver gone.
        std::thread([service, bearer, tx]() mutable {
            // A service that fails still sends this list, empty, so the receiving loop can count
            // it as answered and need not sit out the full wait.
            std::vector<Json> tools;
            Upstream upstream(service.url, bearer);
            if (auto listed = upstream.list_tools(); listed.ok()) {
                for (const auto& tool : *listed)
                    if (auto named = namespace_tool(service.name, tool)) tools.push_back(std::move(*named));
            }
            (void)tx.send(std::move(tools));
        }).detach();
    }
    tx = Sender<std::vector<Json>>();  // closure once every thread has sent
    // One deadline covers all the services together: if the first list takes 4 of the 10 seconds,
    // 6 remain for all the others.
    const auto deadline = Clock::now() + std::chrono::seconds(fetch_wait_secs);
    for (std::size_t received = 0; received < services.size(); ++received) {
        auto now = Clock::now();
        if (now >= deadline) break;
        auto list = rx.recv_for(deadline - now);
        // No list means that the time ran out or that the channel closed; what has arrived so far
        // is still returned.
        if (!list) break;
        for (auto& t : *list) result.push_back(std::move(t));
    }
    return result;
}

std::vector<Json> refetch_and_merge(const std::vector<Service>& services, const std::string& bearer,
                                    const std::string& cache_path) {
    auto fetched = fetch_all_tools(services, bearer);
    // Leaving the file alone also keeps its old time, so a stale cache stays stale and a later
    // tools/list tries again.
    if (fetched.empty()) return fetched;
    // Replacement goes by the services that actually delivered tools, not by those asked, so a
    // service that failed or was late keeps its cached tools.
    std::set<std::string> refetched;
    for (const auto& t : fetched)
        if (auto s = tool_service(t)) refetched.insert(*s);
    std::vector<Json> merged;
    // The file is read after the fetch, not before, so that what other processes wrote during the
    // wait is merged too. With a__x and b__y cached and a__z fetched, the result is b__y, a__z.
    for (auto& t : read_cache(cache_path).tools) {
        auto s = tool_service(t);
        // Entries without a recognisable service prefix are kept as well.
        if (!s || !refetched.contains(*s)) merged.push_back(std::move(t));
    }
    merged.insert(merged.end(), fetched.begin(), fetched.end());
    write_cache(cache_path, merged);
    return fetched;
}

}  // namespace kd::dunvikai_mcp
