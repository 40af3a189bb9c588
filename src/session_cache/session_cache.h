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

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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

// The system's own rows, which no agent sends: where a turn began and how it
// ended ({"sessionId", "update": {"sessionUpdate": "turn_start" | "turn_end", ...}}).
inline constexpr std::string_view k_turn_start_kind = "turn_start";
inline constexpr std::string_view k_turn_end_kind = "turn_end";
Json turn_row(std::string_view session_id, std::string_view kind, Json fields);
bool is_own_row(const Json& event);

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
    // insert_event, giving the new row's seq; none when nothing was stored.
    std::optional<std::int64_t> insert_event_seq(std::string_view cwd, std::string_view session_id, const Json& event);
    // Replaces the event of the session's row `seq`; its place and time stay.
    bool update_event(std::string_view cwd, std::string_view session_id, std::int64_t seq, const Json& event);
    // While held, no other thread reads or writes the cache; the holder's own
    // calls go on.
    std::unique_lock<std::recursive_mutex> hold();
    // The lines the page showed at a turn's end go into the newest turn_end row
    // of that turn (turn ids restart with each agent process); with no such
    // row, or no turn id, into a new turn_end row at the end.
    void record_turn_lines(std::string_view cwd, std::string_view session_id, std::optional<std::uint64_t> turn_id,
                           const Json& lines);
    // Stores the turn_end row unless the session's newest own row already
    // ends that turn (the page may have recorded its lines first).
    void insert_turn_end_once(std::string_view cwd, std::string_view session_id, std::uint64_t turn_id, const Json& row);
    // Many rows in one transaction (bulk loads of tests and benchmarks).
    void insert_events(std::string_view cwd, std::string_view session_id, const std::vector<Json>& events);
    // Replaces the session's rows with an agent's replay, keeping the old
    // timestamps by position. The system's own rows (turn starts and ends)
    // stay, each after as many replayed rows as it followed before. A failure
    // rolls back and leaves the old rows.
    void rewrite_session_events(std::string_view cwd, std::string_view session_id, const std::vector<Json>& events);
    std::int64_t count_events(std::string_view cwd, std::string_view session_id);
    // Whether the session's newest turn began and never ended (its newest own
    // row is a turn_start), looked for among its newest rows; none when they
    // hold no own row (a record from before turns were kept, or a long turn).
    std::optional<bool> last_turn_open(std::string_view cwd, std::string_view session_id);
    // The rows an agent could have sent: all but the system's own.
    std::int64_t count_agent_events(std::string_view cwd, std::string_view session_id);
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
std::int64_t count_cached_agent_events(std::string_view cwd, std::string_view session_id);
std::optional<bool> cached_last_turn_open(std::string_view cwd, std::string_view session_id);
Json read_cache_page(std::string_view cwd, std::string_view session_id, std::optional<std::int64_t> before_seq,
                     std::uint32_t limit);
Json empty_cache_page();
void record_turn_lines(std::string_view cwd, std::string_view session_id, std::optional<std::uint64_t> turn_id,
                       const Json& lines);

// The record of one session as it streams, kept by its session actor. A run of
// chunks is one row, inserted with its first chunk and rewritten in place as it
// grows, at most `write_behind` after a chunk was taken, and whenever the run
// ends (a tool call, a turn's end, a crash, the actor's end, the program's
// exit): a killed program loses at most that last moment of an answer. Rows
// other than chunks are stored at once. Thread-safe: the program's exit writes
// every open run from the main thread.
class SessionRecord {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    static constexpr std::chrono::milliseconds write_behind{250};

    // `cache` for tests; the process-wide cache otherwise.
    SessionRecord(std::string cwd, std::string session_id, EventsCache* cache = nullptr);
    ~SessionRecord();  // writes the open run
    SessionRecord(const SessionRecord&) = delete;
    SessionRecord& operator=(const SessionRecord&) = delete;

    // One cache row of the session (an agent's update or the user's message).
    void add(const Json& row);
    // A turn begins: the run before it ends and a turn_start row is stored.
    void turn_started(std::uint64_t turn_id);
    // A turn ended: the run ends, then a turn_end row with `end`'s members
    // ("turnId", "stopReason", ...). Nothing once the program is exiting: a
    // turn its exit cut short reads as cut short. `tell` (the news of it) is
    // called with the cache held, before the rows are written: whatever is
    // asked of the cache on that news waits for both, and the news does not
    // wait for a long answer's row (a 1 MB answer: 20-60 ms).
    void turn_ended(const Json& end, const std::function<void()>& tell = {});
    // A turn the actor's own end cut short (Stop, or no sender left): recorded
    // as stopped unless its end is in the record already.
    void turn_stopped(std::uint64_t turn_id);
    // The run in progress is written now and ends (the next chunk starts a row).
    void end_run();
    // The run in progress is written now and goes on in the same row.
    void write_open_run();
    // When the open run must next be written; none when it is written.
    std::optional<TimePoint> due() const;
    void write_if_due(TimePoint now);

    struct State;

private:
    std::unique_ptr<State> m;
};

// At the program's exit: every open run is written, and no turn end is recorded
// from then on.
void end_recording_at_exit();

}  // namespace kd
