// The events cache: a local SQLite copy of every agent conversation, paged back
// to the front end without asking the agent.
//
// `EventsCache` is one open database (pimpl over the SQLite handle) whose
// operations each hold its lock for their whole run. The process has one of them,
// opened once (`session_cache_connection`), by the set-up work that follows the
// page's first answered command or by the first free function below that needs
// it; they work on that one and behave as "cache off" (no-op writes, empty
// pages) when it could not be opened. Tests and benchmarks may open
// their own instances. Every operation may be called from any thread and never
// reports a failure to the front end.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_util.h"
#include "platform/result.h"

namespace kd {

// SipHash-1-3 (zero keys) of the path's bytes and one 0xFF byte, as 16 hex digits.
std::string cwd_hash(std::string_view path);
// Milliseconds since the Unix epoch from the wall clock; 0 before the epoch.
std::int64_t now_ms();

// Merge buffer of coalesce_chunk_events; one per session actor and per resume.
struct PendingChunk {
    std::optional<std::string> kind;
    Json event;
    bool empty() const { return !kind.has_value(); }
};

// Merges runs of message chunks of one kind into a single row. Returns the rows
// (0, 1 or 2) the caller stores now, in order.
std::vector<Json> coalesce_chunk_events(PendingChunk& pending, const Json& event);
// Takes the buffered row out, if any.
std::optional<Json> take_pending_row(PendingChunk& pending);

enum class CacheOpenFailure {
    none,
    damaged,    // SQLite says corrupt or not a database: moved aside and recreated
    kept,       // busy, locked, read-only and the like: the file is left as it is
};

class EventsCache {
public:
    // Opens and prepares the database (WAL, schema, index).
    static Result<std::unique_ptr<EventsCache>> open(const std::string& path);
    // open(), moving a file aside only when SQLite reports it damaged; messages
    // go to standard error. None when the cache stays off.
    static std::unique_ptr<EventsCache> open_with_recovery(const std::string& path,
                                                           CacheOpenFailure* failure = nullptr);
    ~EventsCache();
    EventsCache(const EventsCache&) = delete;
    EventsCache& operator=(const EventsCache&) = delete;

    void insert_event(std::string_view cwd, std::string_view session_id, const Json& event);
    // Many rows in one transaction (bulk loads of tests and benchmarks).
    void insert_events(std::string_view cwd, std::string_view session_id, const std::vector<Json>& events);
    // Replaces the session's rows, keeping the old timestamps by position; a
    // failure rolls back and leaves the old rows.
    void rewrite_session_events(std::string_view cwd, std::string_view session_id, const std::vector<Json>& events);
    std::int64_t count_events(std::string_view cwd, std::string_view session_id);
    // {"events", "startSeq", "total", "hasMore"}, oldest first.
    Json read_page(std::string_view cwd, std::string_view session_id, std::optional<std::int64_t> before_seq,
                   std::uint32_t limit);

    struct Impl;

private:
    explicit EventsCache(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m;
};

// session_cache.sqlite3 in ~/.config/kelvra-dunvik (the roaming application-data
// folder); "./session_cache.sqlite3" when that folder cannot be found.
std::string session_cache_path();

// The process-wide cache. The first call opens it (with recovery); later calls
// do nothing.
void session_cache_connection();
bool cache_available();
void cache_insert_event(std::string_view cwd, std::string_view session_id, const Json& event);
void rewrite_session_events(std::string_view cwd, std::string_view session_id, const std::vector<Json>& events);
std::int64_t count_cached_events(std::string_view cwd, std::string_view session_id);
Json read_cache_page(std::string_view cwd, std::string_view session_id, std::optional<std::int64_t> before_seq,
                     std::uint32_t limit);
Json empty_cache_page();

}  // namespace kd
