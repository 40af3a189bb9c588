// The hosted-services MCP bridge: an MCP server on standard input and output
// that presents the tools of the hosted MCP services as one server, with each
// tool renamed "<service>__<tool>", and forwards calls to the owning service.
//
// Tool lists live in a cache file shared by every bridge process of the user
// and by the desktop program's prewarm; it is answered from at once and
// refreshed in the background. `fetch_all_tools` and `write_cache` are what
// the prewarm reuses; both block and may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_util.h"

namespace kd::dunvikai_mcp {

inline constexpr std::string_view version = "1.0.0";
inline constexpr std::string_view protocol_version = "2024-11-05";
inline constexpr std::string_view tool_separator = "__";
inline constexpr std::uint64_t cache_max_age_secs = 28800;
inline constexpr int fetch_wait_secs = 10;

// One hosted MCP service: its name prefixes its tools; `url` is its endpoint.
struct Service {
    std::string name;
    std::string url;
};

// "dunvikai-mcp 1.0.0", what `--version` prints.
std::string expected_version_line();

// The services of a DUNVIKAI_MCP_SERVICES text: a JSON array of objects with
// string "name" and "url"; other elements are skipped, anything else is none.
std::vector<Service> services_from_json(std::string_view text);
std::vector<Service> services_from_env();

// Namespaced tool names.
std::string namespaced_tool(std::string_view service, std::string_view tool);
// The text before the first "__" of the tool's "name", when not empty.
std::optional<std::string> tool_service(const Json& tool);
// A copy of the tool with its "name" namespaced; none without a string name.
std::optional<Json> namespace_tool(std::string_view service, const Json& tool);

// The cache file: one compact object {"tools": [...], "fetched_at": secs}.
struct CacheEntry {
    std::vector<Json> tools;
    std::optional<std::uint64_t> fetched_at;
};
// Any file reads: missing, unreadable or damaged reads as no tools, no time.
CacheEntry read_cache(const std::string& path);
// Replaces the file whole through a unique temporary file beside it, stamped
// with the current time. Failures leave the old file; nothing is reported.
void write_cache(const std::string& path, const std::vector<Json>& tools);

// Asks every service for its tools in parallel (one thread each) and returns
// the namespaced tools of those that answered within `fetch_wait_secs`, in
// order of arrival. Failing services contribute nothing.
std::vector<Json> fetch_all_tools(const std::vector<Service>& services, const std::string& bearer);
// Fetches, then rewrites the cache with the fetched services' tools replaced
// and everything else kept. Returns what was fetched; writes nothing when
// nothing arrived.
std::vector<Json> refetch_and_merge(const std::vector<Service>& services, const std::string& bearer,
                                    const std::string& cache_path);

std::uint64_t now_unix_secs();

// The bridge's entry: reads the command line and the environment itself,
// serves until standard input ends and ends the process with status 0.
[[noreturn]] void main();

}  // namespace kd::dunvikai_mcp
