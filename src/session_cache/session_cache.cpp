/*
 * Stores each session's events as JSON rows in one SQLite file, keyed by a hash of the working
 * folder and the session id, and reads them back page by page. Streamed chunks are first merged
 * into whole messages by coalesce_chunk_events; the caller keeps the pending state and stores the
 * rows it gets back. Methods of EventsCache hash the folder, take the one recursive lock, then use
 * the shared connection and its prepared statements. Triggers keep row counts in step with the
 * rows. The free functions at the end share one process-wide cache, opened on first use, and do
 * nothing or return empty values without it.
 */
#include "session_cache/session_cache.h"

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>

#include "lib/setup_hooks.h"
#include "platform/paths.h"

namespace kd {

// ---------------------------------------------------------------------------
// Hash and clock

namespace {

// b must lie between 1 and 63: a shift of a 64-bit value by 64 is undefined. The callers pass 13
// to 32.
inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
    std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
                  v3 = 0x7465646279746573ULL;
    void round() {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    }
    // The word goes into v3 before the round and into v0 after it. Both halves and their order are
    // part of the algorithm; changing either gives other hashes.
    void block(std::uint64_t m) {
        v3 ^= m;
        round();  // one compression round (SipHash-1-3)
        v0 ^= m;
    }
};

// The result is the key under which rows are stored on disk. Any change to the constants,
// rotations or round counts would leave the rows of existing files unreachable.
std::uint64_t siphash13_zero_key(const std::string& bytes) {
    SipState s;
    std::size_t n = bytes.size(), full = n / 8 * 8;
    // The step through unsigned char matters: where char is signed, a byte such as 0xff would
    // otherwise widen to all ones and overwrite the other bytes of the word.
    auto u = [&](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i])); };
    for (std::size_t i = 0; i < full; i += 8) {
        std::uint64_t m = 0;
        // Words are assembled low byte first by shifting, so the hash does not depend on the byte
        // order of the machine.
        for (int k = 0; k < 8; ++k) m |= u(i + k) << (8 * k);
        s.block(m);
    }
    // The last word holds the length modulo 256 in its top byte and the 0 to 7 leftover bytes
    // below it. For the path "/a" plus its terminator n is 3 and full is 0, which gives
    // 0x0300000000ff612f. It is mixed in even when no bytes are left over.
    std::uint64_t last = static_cast<std::uint64_t>(n & 0xff) << 56;
    for (std::size_t i = full; i < n; ++i) last |= u(i) << (8 * (i - full));
    s.block(last);
    // Marks the end of the input before the three closing rounds, the 3 in SipHash-1-3.
    s.v2 ^= 0xff;
    for (int k = 0; k < 3; ++k) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace

// The path is hashed byte for byte, with no normalising: "/a" and "/a/" are different inputs, so
// callers must spell a folder the same way each time to find its rows again.
std::string cwd_hash(std::string_view path) {
    std::string bytes(path);
    bytes.push_back(static_cast<char>(0xff));  // the terminator a string hash appends
    // Sixteen hex digits, padded with leading zeros, and the closing null. The fixed width gives
    // keys of equal length.
    char out[17];
    std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(siphash13_zero_key(bytes)));
    return out;
}

std::int64_t now_ms() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    // A clock set before 1970 gives 0 rather than a negative time.
    return ms < 0 ? 0 : ms;
}

// ---------------------------------------------------------------------------
// Coalescing

namespace {

// Accepts three shapes of content: a plain string, an object with "text", and an object whose own
// "content" object has "text". The outer "text" wins when both are present. Anything else gives an
// empty string, not an error.
std::string chunk_text(const Json& update) {
    auto c = update.find("content");
    if (c == update.end()) return {};
    if (c->is_string()) return c->get<std::string>();
    if (!c->is_object()) return {};
    auto t = c->find("text");
    if (t != c->end() && t->is_string()) return t->get<std::string>();
    auto inner = c->find("content");
    if (inner != c->end() && inner->is_object()) {
        auto it = inner->find("text");
        if (it != inner->end() && it->is_string()) return it->get<std::string>();
    }
    return {};
}

Json text_content(std::string text) {
    Json c = Json::object();
    c["type"] = "text";
    c["text"] = std::move(text);
    return c;
}

}  // namespace

// Hands over the finished run and leaves pending with no kind and a null event, ready for the next
// run. Callers also need it once at the end of a stream, since coalesce_chunk_events gives out a
// run only when a later event ends it.
std::optional<Json> take_pending_row(PendingChunk& pending) {
    if (pending.empty()) return std::nullopt;
    pending.kind.reset();
    return std::exchange(pending.event, Json());
}

// Builds a row in the same outer shape as an agent event, sessionId beside update, so that readers
// can treat both alike. Fields that are not an object are ignored.
Json turn_row(std::string_view session_id, std::string_view kind, Json fields) {
    Json update = Json::object();
    update["sessionUpdate"] = kind;
    // Copied after the kind, so a "sessionUpdate" key among the fields would replace it. The
    // values can be moved out because fields was taken by value.
    if (fields.is_object())
        for (auto& [k, v] : fields.items()) update[k] = std::move(v);
    Json row = Json::object();
    row["sessionId"] = session_id;
    row["update"] = std::move(update);
    return row;
}

// Each level is checked for presence and type first, so any JSON value may be passed, including
// null or an array. Only an exact match with one of the two turn kinds counts.
bool is_own_row(const Json& event) {
    if (!event.is_object()) return false;
    auto up = event.find("update");
    if (up == event.end() || !up->is_object()) return false;
    auto k = up->find("sessionUpdate");
    return k != up->end() && k->is_string() && (*k == k_turn_start_kind || *k == k_turn_end_kind);
}

// Returns the rows that are ready to store, oldest first, and keeps the unfinished run in pending.
// Agent chunks "Hel" and "lo" return nothing; a tool_call after them returns two rows, the message
// "Hello" and then the call itself. Malformed events return nothing and leave the run as it was.
std::vector<Json> coalesce_chunk_events(PendingChunk& pending, const Json& event) {
    std::vector<Json> out;
    if (!event.is_object()) return out;
    auto up = event.find("update");
    if (up == event.end() || !up->is_object()) return out;
    auto k = up->find("sessionUpdate");
    if (k == up->end() || !k->is_string()) return out;
    const std::string& kind = k->get_ref<const std::string&>();

    if (kind == "plan" || kind == "tool_call" || kind == "tool_call_update") {
        // The pending message came before this event, so it has to go out first to keep the stored
        // order.
        if (auto row = take_pending_row(pending)) out.push_back(std::move(*row));
        out.push_back(event);
        return out;
    }
    if (kind == "user_message_chunk" || kind == "agent_message_chunk") {
        std::string text = chunk_text(*up);
        if (pending.kind && *pending.kind == kind) {
            // Text is appended to the stored first chunk, and other fields of later chunks are
            // dropped. The shape is checked first because get_ref throws when the value is not a
            // string.
            Json& content = pending.event["update"]["content"];
            if (!content.is_object() || !content.contains("text") || !content["text"].is_string())
                content = text_content("");
            // Appending in place keeps a long run of chunks linear in its length.
            content["text"].get_ref<std::string&>() += text;
            return out;
        }
        // Here the other speaker begins, or nothing was pending. The old run goes out and this
        // event becomes the base of the new one, with its content rewritten to the plain text
        // shape whichever shape it came in.
        if (auto row = take_pending_row(pending)) out.push_back(std::move(*row));
        pending.kind = kind;
        pending.event = event;
        pending.event["update"]["content"] = text_content(std::move(text));
        return out;
    }
    return out;  // thoughts and other kinds are not cached and do not end a run
}

// ---------------------------------------------------------------------------
// The database

namespace {

constexpr const char* k_insert_sql =
    "INSERT INTO events (cwd_hash, session_id, event_json, ts) VALUES (?1, ?2, ?3, ?4)";

// Owns one prepared statement and finalizes it on every way out of a scope, early returns
// included. Copying is deleted since two owners would finalize the same statement twice.
struct Stmt {
    sqlite3_stmt* s = nullptr;
    Stmt() = default;
    Stmt(const Stmt&) = delete;
    ~Stmt() { if (s) sqlite3_finalize(s); }
};

// SQLite leaves the handle null when it cannot allocate it, and then only the code is left to
// describe the error.
std::string db_error(sqlite3* db, int rc) {
    const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    return std::string(msg ? msg : sqlite3_errstr(rc));
}

// Indexes start at 1. SQLITE_TRANSIENT makes SQLite take its own copy, so the view needs to live
// only for this call.
void bind_text(sqlite3_stmt* s, int i, std::string_view v) {
    sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

}  // namespace

// One connection with its reusable statements. The connection is opened without SQLite's own
// mutex, so lock must be held around every use of db and of the statements; the methods ending in
// _locked expect the caller to hold it.
struct EventsCache::Impl {
    std::recursive_mutex lock;  // recursive: a holder's own calls go on (hold())
    sqlite3* db = nullptr;
    sqlite3_stmt* insert = nullptr;
    sqlite3_stmt* count = nullptr;  // reads session_counts: no page ever counts rows
    sqlite3_stmt* update = nullptr;
    // Each member may still be null, because open_impl drops a half-built Impl when a step fails.
    // Statements are finalized before the connection that owns them is closed.
    ~Impl() {
        if (insert) sqlite3_finalize(insert);
        if (update) sqlite3_finalize(update);
        if (count) sqlite3_finalize(count);
        if (db) sqlite3_close_v2(db);
    }

    bool exec(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

    // Returns true only when the row was stored. The seq is chosen by SQLite, and the insert
    // trigger raises the session's count in the same statement.
    bool insert_locked(const std::string& hash, std::string_view sid, const Json& event, std::int64_t ts) {
        std::string text;
        try {
            text = event.dump();
        } catch (...) {
            return false;  // invalid UTF-8 in a text: nothing stored
        }
        sqlite3_reset(insert);
        sqlite3_clear_bindings(insert);
        bind_text(insert, 1, hash);
        bind_text(insert, 2, sid);
        bind_text(insert, 3, text);
        sqlite3_bind_int64(insert, 4, ts);
        int rc = sqlite3_step(insert);
        // Resetting at once keeps the shared statement from staying active between calls; the
        // result of the step is already in rc.
        sqlite3_reset(insert);
        return rc == SQLITE_DONE;
    }

    // The same statement shape as the insert: the event's text, where, then run.
    bool update_locked(const std::string& hash, std::string_view sid, std::int64_t seq, const Json& event) {
        std::string text;
        try {
            text = event.dump();
        } catch (...) {
            return false;  // as insert_locked
        }
        sqlite3_reset(update);
        // Bindings need no clearing, because all four are set again on each call.
        bind_text(update, 1, text);
        sqlite3_bind_int64(update, 2, seq);
        bind_text(update, 3, hash);
        bind_text(update, 4, sid);
        // The hash and session id in the WHERE clause stop a seq from another session being
        // overwritten. An update that matches no row still ends in SQLITE_DONE, so the change
        // count is what tells a missing row from a replaced one. The row keeps its seq and ts.
        bool done = sqlite3_step(update) == SQLITE_DONE && sqlite3_changes(db) == 1;
        sqlite3_reset(update);
        return done;
    }

    // A session without a counter row gives 0, and so does a failed read.
    std::int64_t count_locked(const std::string& hash, std::string_view sid) {
        sqlite3_reset(count);
        bind_text(count, 1, hash);
        bind_text(count, 2, sid);
        std::int64_t n = 0;
        if (sqlite3_step(count) == SQLITE_ROW) n = sqlite3_column_int64(count, 0);
        sqlite3_reset(count);
        return n;
    }
};

EventsCache::EventsCache(std::unique_ptr<Impl> impl) : m(std::move(impl)) {}
EventsCache::~EventsCache() = default;

namespace {

struct OpenError {
    std::string text;
    int code = SQLITE_ERROR;
};

// Version 1 keeps each session's row count in session_counts, maintained by
// triggers inside the very statement (so the very transaction) that adds or
// removes rows, whoever writes them: counting a long session on every page
// read walks its whole index. An older file gains the table and its counts
// once, in one transaction.
constexpr int schema_version = 1;
// An insert adds 1, creating the counter row if needed; a delete takes 1 away; a changed key moves
// 1 from the old session to the new. The counter row stays when it reaches 0: after three inserts
// and three deletes n is 0, and the next insert makes it 1. The IF NOT EXISTS clauses let the
// script run again over an existing schema.
constexpr const char* k_counts_schema =
    "CREATE TABLE IF NOT EXISTS session_counts (cwd_hash TEXT NOT NULL, session_id TEXT NOT NULL, "
    "n INTEGER NOT NULL, PRIMARY KEY (cwd_hash, session_id)) WITHOUT ROWID;"
    "CREATE TRIGGER IF NOT EXISTS events_count_insert AFTER INSERT ON events BEGIN "
    "INSERT INTO session_counts (cwd_hash, session_id, n) VALUES (NEW.cwd_hash, NEW.session_id, 1) "
    "ON CONFLICT (cwd_hash, session_id) DO UPDATE SET n = n + 1; END;"
    "CREATE TRIGGER IF NOT EXISTS events_count_delete AFTER DELETE ON events BEGIN "
    "UPDATE session_counts SET n = n - 1 WHERE cwd_hash = OLD.cwd_hash AND session_id = OLD.session_id; END;"
    "CREATE TRIGGER IF NOT EXISTS events_count_update AFTER UPDATE OF cwd_hash, session_id ON events BEGIN "
    "UPDATE session_counts SET n = n - 1 WHERE cwd_hash = OLD.cwd_hash AND session_id = OLD.session_id; "
    "INSERT INTO session_counts (cwd_hash, session_id, n) VALUES (NEW.cwd_hash, NEW.session_id, 1) "
    "ON CONFLICT (cwd_hash, session_id) DO UPDATE SET n = n + 1; END;";

// A new file reads as 0. A failed read gives -1, which is also below schema_version, so the
// migration is then tried and reports the error itself.
int read_user_version(sqlite3* db) {
    sqlite3_stmt* s = nullptr;
    int v = -1;
    if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
        v = sqlite3_column_int(s, 0);
    if (s) sqlite3_finalize(s);
    return v;
}

int migrate_counts(sqlite3* db) {
    // The usual case ends here without taking a write lock.
    if (read_user_version(db) >= schema_version) return SQLITE_OK;
    // IMMEDIATE: two programs opening an old file at once migrate it once.
    int rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return rc;
    // Asked again under the write lock: another program may have finished the migration while this
    // one waited for BEGIN IMMEDIATE.
    if (read_user_version(db) < schema_version) {
        // The table is emptied before it is filled, so counts left from earlier cannot clash with
        // the new ones. The version is set inside the same transaction, so a rollback takes it
        // back too and the next open tries again.
        std::string sql = std::string(k_counts_schema) +
                          "DELETE FROM session_counts;"
                          "INSERT INTO session_counts (cwd_hash, session_id, n) "
                          "SELECT cwd_hash, session_id, COUNT(*) FROM events GROUP BY cwd_hash, session_id;"
                          "PRAGMA user_version = " + std::to_string(schema_version) + ";";
        rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) {
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            return rc;
        }
    }
    // Also ends the empty transaction when the other program had already done the work.
    return sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
}

Result<std::unique_ptr<EventsCache::Impl>> open_impl(const std::string& path, OpenError& err) {
    (void)create_dirs(parent_path(path));
    auto impl = std::make_unique<EventsCache::Impl>();
    // With SQLITE_OPEN_URI a path that begins with "file:" is read as a URI. SQLITE_OPEN_NOMUTEX
    // leaves all locking to Impl::lock.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
#ifdef SQLITE_OPEN_EXRESCODE
    flags |= SQLITE_OPEN_EXRESCODE;
#endif
    int rc = sqlite3_open_v2(path.c_str(), &impl->db, flags, nullptr);
    // The message is copied while the connection is still open, since SQLite owns the text that
    // db_error reads.
    auto fail = [&](int code) -> Result<std::unique_ptr<EventsCache::Impl>> {
        err.code = code;
        err.text = db_error(impl->db, code);
        return Error(err.text);
    };
    if (rc != SQLITE_OK) return fail(rc);
    sqlite3_extended_result_codes(impl->db, 1);
    // Set before the first statement, because the switch to WAL can already meet another program's
    // lock. It then waits up to five seconds instead of failing at once.
    sqlite3_busy_timeout(impl->db, 5000);
    rc = sqlite3_exec(impl->db,
                      "PRAGMA journal_mode = WAL;PRAGMA synchronous = NORMAL;PRAGMA busy_timeout = 5000;"
                      "PRAGMA foreign_keys = OFF;",
                      nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return fail(rc);
    // AUTOINCREMENT means a seq is not given out again after its row is deleted, so a higher seq
    // is a later row. Paging and rewrite_session_events both rest on this.
    rc = sqlite3_exec(impl->db,
                      "CREATE TABLE IF NOT EXISTS events (seq INTEGER PRIMARY KEY AUTOINCREMENT, "
                      "cwd_hash TEXT NOT NULL, session_id TEXT NOT NULL, event_json TEXT NOT NULL, ts INTEGER)",
                      nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return fail(rc);
    // Databases made before the ts column existed gain it; "duplicate column" is expected.
    (void)sqlite3_exec(impl->db, "ALTER TABLE events ADD COLUMN ts INTEGER", nullptr, nullptr, nullptr);
    // Holds the key columns first and seq last, so one session's rows can be read in seq order,
    // from either end, without a sort.
    rc = sqlite3_exec(impl->db,
                      "CREATE INDEX IF NOT EXISTS idx_events_session ON events (cwd_hash, session_id, seq)",
                      nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return fail(rc);
    // Must run before the count statement is prepared: preparing it fails while session_counts
    // does not exist.
    rc = migrate_counts(impl->db);
    if (rc != SQLITE_OK) return fail(rc);
    rc = sqlite3_prepare_v2(impl->db, k_insert_sql, -1, &impl->insert, nullptr);
    if (rc != SQLITE_OK) return fail(rc);
    rc = sqlite3_prepare_v2(impl->db, "SELECT n FROM session_counts WHERE cwd_hash = ?1 AND session_id = ?2", -1,
                            &impl->count, nullptr);
    if (rc != SQLITE_OK) return fail(rc);
    rc = sqlite3_prepare_v2(impl->db,
                            "UPDATE events SET event_json = ?1 WHERE seq = ?2 AND cwd_hash = ?3 AND session_id = ?4", -1,
                            &impl->update, nullptr);
    if (rc != SQLITE_OK) return fail(rc);
    return impl;
}

// The low byte of an extended code is its primary code. SQLITE_CORRUPT_VTAB is 267, and 267 & 0xff
// is 11, which is SQLITE_CORRUPT.
bool is_damage(int code) {
    int primary = code & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

}  // namespace

// A single attempt: on failure the file stays where it is and the caller gets the error text.
Result<std::unique_ptr<EventsCache>> EventsCache::open(const std::string& path) {
    OpenError err;
    auto impl = open_impl(path, err);
    if (!impl) return std::move(impl).error();
    return std::unique_ptr<EventsCache>(new EventsCache(std::move(impl).value()));
}

// Returns null when no cache can be used; callers then go on without one. On damage, failure is
// set to damaged even if the second attempt succeeds, so a non-null result with damaged means that
// the cache was started anew.
std::unique_ptr<EventsCache> EventsCache::open_with_recovery(const std::string& path, CacheOpenFailure* failure) {
    if (failure) *failure = CacheOpenFailure::none;
    OpenError err;
    auto first = open_impl(path, err);
    if (first) return std::unique_ptr<EventsCache>(new EventsCache(std::move(first).value()));

    // Only a file SQLite itself calls damaged is moved aside. A busy, locked or
    // read-only database belongs to someone else right now: moving it (or its
    // journal) would lose their committed rows.
    if (!is_damage(err.code)) {
        std::fprintf(stderr, "[session_cache] open failed (%s); file kept, cache disabled for this run.\n",
                     err.text.c_str());
        if (failure) *failure = CacheOpenFailure::kept;
        return nullptr;
    }
    if (failure) *failure = CacheOpenFailure::damaged;
    std::fprintf(stderr, "[session_cache] open failed (%s), attempting recovery...\n", err.text.c_str());
    auto t = std::time(nullptr);
    // The time in seconds gives each set-aside file its own name, for example
    // session_cache.sqlite3.corrupt.1000. The first connection is closed by now, which a rename on
    // Windows generally needs.
    std::string suffix = ".corrupt." + std::to_string(t < 0 ? 0 : static_cast<long long>(t));
    std::error_code ec;
    std::filesystem::rename(path, path + suffix, ec);
    if (ec)
        std::fprintf(stderr, "[session_cache] failed to rename corrupt file to %s: %s\n", (path + suffix).c_str(),
                     ec.message().c_str());
    // The write-ahead log and its index belong to the old file, so they move away with it and the
    // new database starts without them.
    for (const char* side : {"-wal", "-shm"}) {
        std::string p = path + side;
        if (std::filesystem::exists(p, ec)) std::filesystem::rename(p, p + suffix, ec);
    }
    OpenError err2;
    // Normally creates an empty database at the old path. If the rename failed, it meets the same
    // file again and most likely ends in the null return below.
    auto second = open_impl(path, err2);
    if (second) return std::unique_ptr<EventsCache>(new EventsCache(std::move(second).value()));
    std::fprintf(stderr, "[session_cache] second open failed after recovery (%s); disabling cache.\n",
                 err2.text.c_str());
    return nullptr;
}

// The result is dropped: an event that cannot be stored is lost without a sign to the caller.
// insert_event_seq reports it.
void EventsCache::insert_event(std::string_view cwd, std::string_view session_id, const Json& event) {
    std::string hash = cwd_hash(cwd);
    std::lock_guard l(m->lock);
    (void)m->insert_locked(hash, session_id, event, now_ms());
}

std::optional<std::int64_t> EventsCache::insert_event_seq(std::string_view cwd, std::string_view session_id,
                                                          const Json& event) {
    std::string hash = cwd_hash(cwd);
    std::lock_guard l(m->lock);
    if (!m->insert_locked(hash, session_id, event, now_ms())) return std::nullopt;
    // Read under the same lock as the insert, so no other thread's row can come between. The
    // counting trigger does not disturb the value, as SQLite restores it when a trigger ends.
    return sqlite3_last_insert_rowid(m->db);
}

// False means that nothing was changed: no such seq in this session, text that cannot be written
// as JSON, or a database error.
bool EventsCache::update_event(std::string_view cwd, std::string_view session_id, std::int64_t seq, const Json& event) {
    std::string hash = cwd_hash(cwd);
    std::lock_guard l(m->lock);
    return m->update_locked(hash, session_id, seq, event);
}

// Lets a caller keep several calls together, such as insert_event_seq and a later update_event,
// with no other thread in between. The same thread may go on calling methods, as the mutex is
// recursive, and must also be the one to release it. This is a lock only, not a transaction.
std::unique_lock<std::recursive_mutex> EventsCache::hold() {
    return std::unique_lock(m->lock);
}

namespace {

// Only a row whose text names one of the system's own kinds is parsed to be sure.
bool own_row_text(const char* text) {
    std::string_view t(text);
    // A cheap test on the raw text. It counts on the compact form that dump() writes, with no
    // space after the colon, and on both turn kinds beginning with "turn_". Quotes inside a
    // message are escaped and do not match, but a nested object could, hence the parse that
    // follows.
    if (t.find("\"sessionUpdate\":\"turn_") == std::string_view::npos) return false;
    auto parsed = parse_json(t, JsonLimits{json_max_depth + 16, false});
    return parsed && is_own_row(*parsed);
}

}  // namespace

namespace {

// The session's newest own rows, newest first, among its last 64 rows: a turn's
// end is looked for a moment after it was stored.
std::vector<std::pair<std::int64_t, Json>> newest_own_rows(sqlite3* db, const std::string& hash,
                                                          std::string_view session_id) {
    // A failed query returns the same empty list as a session without own rows. The 64 rows
    // counted include the agent's, so an own row further back is not found.
    std::vector<std::pair<std::int64_t, Json>> out;
    Stmt q;
    if (sqlite3_prepare_v2(db,
                           "SELECT seq, event_json FROM events WHERE cwd_hash = ?1 AND session_id = ?2 "
                           "ORDER BY seq DESC LIMIT 64",
                           -1, &q.s, nullptr) != SQLITE_OK)
        return out;
    bind_text(q.s, 1, hash);
    bind_text(q.s, 2, session_id);
    while (sqlite3_step(q.s) == SQLITE_ROW) {
        auto text = reinterpret_cast<const char*>(sqlite3_column_text(q.s, 1));
        // The text belongs to the statement and is valid only until the next step; the parsed copy
        // is what leaves the loop.
        if (!text || !own_row_text(text)) continue;
        if (auto row = parse_json(text, JsonLimits{json_max_depth + 16, false}))
            out.emplace_back(sqlite3_column_int64(q.s, 0), std::move(*row));
    }
    return out;
}

bool ends_turn(const Json& row, std::uint64_t turn_id) {
    // The row must have passed is_own_row, since reading a missing key of a const Json is
    // undefined. The id must be an unsigned number, which is how the parser stores 7; a negative
    // number or a string does not match.
    const Json& up = row["update"];
    auto id = up.find("turnId");
    return up.value("sessionUpdate", "") == k_turn_end_kind && id != up.end() && id->is_number_unsigned() &&
           id->get<std::uint64_t>() == turn_id;
}

}  // namespace

void EventsCache::insert_turn_end_once(std::string_view cwd, std::string_view session_id, std::uint64_t turn_id,
                                       const Json& row) {
    std::string hash = cwd_hash(cwd);
    std::lock_guard l(m->lock);
    // Only the newest own row is compared. With the start of turn 7 in front, its end is stored; a
    // second call finds that end in front and returns. Look-up and insert share one lock, so two
    // threads cannot both store it.
    auto own = newest_own_rows(m->db, hash, session_id);
    if (!own.empty() && ends_turn(own.front().second, turn_id)) return;
    (void)m->insert_locked(hash, session_id, row, now_ms());
}

// Adds lines to the stored end of the turn if one is among the recent own rows, and otherwise
// stores a turn end that carries them. Without a turn id there is nothing to match, so a new row
// is added each time.
void EventsCache::record_turn_lines(std::string_view cwd, std::string_view session_id,
                                    std::optional<std::uint64_t> turn_id, const Json& lines) {
    std::string hash = cwd_hash(cwd);
    std::lock_guard l(m->lock);
    if (turn_id) {
        for (auto& [seq, row] : newest_own_rows(m->db, hash, session_id)) {
            if (!ends_turn(row, *turn_id)) continue;
            // Replaces lines recorded earlier for this turn. The row is updated in place, so it
            // keeps its seq and its position in the history.
            row["update"]["lines"] = lines;
            (void)m->update_locked(hash, session_id, seq, row);
            return;
        }
    }
    Json fields = Json::object();
    if (turn_id) fields["turnId"] = *turn_id;
    fields["lines"] = lines;
    (void)m->insert_locked(hash, session_id, turn_row(session_id, k_turn_end_kind, std::move(fields)), now_ms());
}

// One transaction for the whole batch saves a commit for each row, and the rows share one
// timestamp. An event that cannot be stored is skipped while the others go in.
void EventsCache::insert_events(std::string_view cwd, std::string_view session_id, const std::vector<Json>& events) {
    std::string hash = cwd_hash(cwd);
    std::lock_guard l(m->lock);
    if (!m->exec("BEGIN")) return;
    auto ts = now_ms();
    for (auto& e : events) (void)m->insert_locked(hash, session_id, e, ts);
    // A failed COMMIT can leave the transaction open, and the next BEGIN on this connection would
    // then fail.
    if (!m->exec("COMMIT")) m->exec("ROLLBACK");
}

// Replaces the agent's events of a session and keeps the system's own turn rows between them. It
// is all or nothing: any failed step rolls back to the old rows, and the caller is not told.
void EventsCache::rewrite_session_events(std::string_view cwd, std::string_view session_id,
                                         const std::vector<Json>& events) {
    std::string hash = cwd_hash(cwd);
    std::lock_guard l(m->lock);
    // The write lock is requested only at the DELETE. If another program has written since the
    // SELECT took its snapshot, the DELETE fails and the rewrite is rolled back, instead of
    // overwriting from an outdated reading.
    if (!m->exec("BEGIN DEFERRED")) return;
    auto rollback = [&] { m->exec("ROLLBACK"); };

    // Each new row takes the place (seq and time) of the old row at its
    // position, so a view paging older rows from a seq it holds still finds
    // them before that seq, in order; rows beyond the old count are newer.
    struct Old {
        std::int64_t seq;
        std::optional<std::int64_t> ts;
    };
    std::vector<Old> old;
    // The system's own rows, with how many agent rows stood before each.
    std::vector<std::pair<std::size_t, Json>> own;
    {
        Stmt sel;
        if (sqlite3_prepare_v2(m->db,
                               "SELECT seq, ts, event_json FROM events WHERE cwd_hash = ?1 AND session_id = ?2 "
                               "ORDER BY seq ASC",
                               -1, &sel.s, nullptr) != SQLITE_OK)
            return rollback();
        bind_text(sel.s, 1, hash);
        bind_text(sel.s, 2, session_id);
        int rc;
        while ((rc = sqlite3_step(sel.s)) == SQLITE_ROW) {
            Old o{sqlite3_column_int64(sel.s, 0), std::nullopt};
            if (sqlite3_column_type(sel.s, 1) != SQLITE_NULL) o.ts = sqlite3_column_int64(sel.s, 1);
            old.push_back(o);
            // old already includes this row, so old.size() - 1 rows precede it, and own.size() of
            // those are own rows. For A S B C E, with S and E own, S gets 2 - 1 - 0 = 1 and E gets
            // 5 - 1 - 1 = 3.
            auto text = reinterpret_cast<const char*>(sqlite3_column_text(sel.s, 2));
            if (text && own_row_text(text))
                own.emplace_back(old.size() - 1 - own.size(), *parse_json(text, JsonLimits{json_max_depth + 16, false}));
        }
        // A reading cut short by an error would miss rows that the DELETE then removes for good.
        if (rc != SQLITE_DONE) return rollback();
    }
    std::vector<const Json*> merged;
    merged.reserve(events.size() + own.size());
    std::size_t next_own = 0;
    // An own row goes in once as many agent events stand before it as did in the old history. With
    // new events X and Y, S at 1 and E at 3, the result is X S Y E: the extra pass at i ==
    // events.size() places own rows whose position lies past the shorter list. merged only points
    // into own and events, so neither may change from here on.
    for (std::size_t i = 0; i <= events.size(); ++i) {
        while (next_own < own.size() && (own[next_own].first <= i || i == events.size()))
            merged.push_back(&own[next_own++].second);
        if (i < events.size()) merged.push_back(&events[i]);
    }
    {
        Stmt del;
        if (sqlite3_prepare_v2(m->db, "DELETE FROM events WHERE cwd_hash = ?1 AND session_id = ?2", -1, &del.s,
                               nullptr) != SQLITE_OK)
            return rollback();
        bind_text(del.s, 1, hash);
        bind_text(del.s, 2, session_id);
        if (sqlite3_step(del.s) != SQLITE_DONE) return rollback();
    }
    Stmt in_place;
    if (sqlite3_prepare_v2(m->db,
                           "INSERT INTO events (seq, cwd_hash, session_id, event_json, ts) VALUES (?1, ?2, ?3, ?4, ?5)",
                           -1, &in_place.s, nullptr) != SQLITE_OK)
        return rollback();
    auto now = now_ms();
    // Seq and time go by position, not by content. If the old rows had seqs 10 to 14 and four rows
    // are merged, they take 10 to 13 and 14 disappears.
    for (std::size_t i = 0; i < merged.size(); ++i) {
        // Past the old count SQLite picks the seq, which is above every one used before, so these
        // rows sort last.
        if (i >= old.size()) {
            if (!m->insert_locked(hash, session_id, *merged[i], now)) return rollback();
            continue;
        }
        std::string text;
        try {
            text = merged[i]->dump();
        } catch (...) {
            // Stricter than insert_events: one event that cannot be written gives up the whole
            // rewrite, as the old rows are already deleted in this transaction.
            return rollback();  // invalid UTF-8 in a text, as insert_locked refuses it
        }
        sqlite3_reset(in_place.s);
        sqlite3_clear_bindings(in_place.s);
        sqlite3_bind_int64(in_place.s, 1, old[i].seq);
        bind_text(in_place.s, 2, hash);
        bind_text(in_place.s, 3, session_id);
        bind_text(in_place.s, 4, text);
        // Rows from before the ts column have no time and get the current one here.
        sqlite3_bind_int64(in_place.s, 5, old[i].ts ? *old[i].ts : now);
        if (sqlite3_step(in_place.s) != SQLITE_DONE) return rollback();
    }
    if (!m->exec("COMMIT")) rollback();
}

// True if the deciding turn row is a start, false if it is an end. Nullopt covers both a failed
// query and no turn row among the last 2000 rows.
std::optional<bool> EventsCache::last_turn_open(std::string_view cwd, std::string_view session_id) {
    std::string hash = cwd_hash(cwd);
    std::lock_guard l(m->lock);
    Stmt q;
    if (sqlite3_prepare_v2(m->db,
                           "SELECT event_json FROM (SELECT event_json FROM events WHERE cwd_hash = ?1 AND "
                           "session_id = ?2 ORDER BY seq DESC LIMIT 2000) WHERE "
                           "instr(event_json, '\"sessionUpdate\":\"turn_') > 0",
                           -1, &q.s, nullptr) != SQLITE_OK)
        return std::nullopt;
    bind_text(q.s, 1, hash);
    bind_text(q.s, 2, session_id);
    while (sqlite3_step(q.s) == SQLITE_ROW) {
        auto text = reinterpret_cast<const char*>(sqlite3_column_text(q.s, 0));
        if (!text || !own_row_text(text)) continue;
        auto row = parse_json(text, JsonLimits{json_max_depth + 16, false});
        // Needs no check of row: own_row_text has just parsed the same text with the same limits.
        return (*row)["update"].value("sessionUpdate", "") == k_turn_start_kind;
    }
    return std::nullopt;
}

std::int64_t EventsCache::count_agent_events(std::string_view cwd, std::string_view session_id) {
    std::string hash = cwd_hash(cwd);
    std::lock_guard l(m->lock);
    // The counter includes the system's own rows, so they are counted here and taken off: 5 rows
    // with 2 own give 3. Unlike count_events, this scans the texts of the whole session. If the
    // query fails, nothing is taken off.
    std::int64_t own = 0;
    Stmt q;
    if (sqlite3_prepare_v2(m->db,
                           "SELECT event_json FROM events WHERE cwd_hash = ?1 AND session_id = ?2 AND "
                           "instr(event_json, '\"sessionUpdate\":\"turn_') > 0",
                           -1, &q.s, nullptr) == SQLITE_OK) {
        bind_text(q.s, 1, hash);
        bind_text(q.s, 2, session_id);
        while (sqlite3_step(q.s) == SQLITE_ROW) {
            auto text = reinterpret_cast<const char*>(sqlite3_column_text(q.s, 0));
            own += text && own_row_text(text);
        }
    }
    return m->count_locked(hash, session_id) - own;
}

std::int64_t EventsCache::count_events(std::string_view cwd, std::string_view session_id) {
    std::string hash = cwd_hash(cwd);
    std::lock_guard l(m->lock);
    return m->count_locked(hash, session_id);
}

// Has the same four keys as a page from read_page, so callers need no special case when there is
// no cache or the query fails.
Json empty_cache_page() {
    Json page = Json::object();
    page["events"] = Json::array();
    page["startSeq"] = nullptr;
    page["total"] = 0;
    page["hasMore"] = false;
    return page;
}

// Pages backwards through a session, each page in oldest-first order. With seqs 1 to 10 and limit
// 3, the first call gives 8, 9, 10 with startSeq 8 and hasMore true; passing 8 as before_seq then
// gives 5, 6, 7. total counts the whole session, own rows included.
Json EventsCache::read_page(std::string_view cwd, std::string_view session_id, std::optional<std::int64_t> before_seq,
                            std::uint32_t limit) {
    std::string hash = cwd_hash(cwd);
    std::lock_guard l(m->lock);
    Stmt q;
    // Descending order with a limit picks the rows nearest to before_seq, which itself is
    // excluded, so pages do not overlap. The limit is parameter 4 or 3 depending on the query.
    const char* sql = before_seq
                          ? "SELECT seq, event_json, ts FROM events WHERE cwd_hash = ?1 AND session_id = ?2 AND "
                            "seq < ?3 ORDER BY seq DESC LIMIT ?4"
                          : "SELECT seq, event_json, ts FROM events WHERE cwd_hash = ?1 AND session_id = ?2 "
                            "ORDER BY seq DESC LIMIT ?3";
    if (sqlite3_prepare_v2(m->db, sql, -1, &q.s, nullptr) != SQLITE_OK) return empty_cache_page();
    bind_text(q.s, 1, hash);
    bind_text(q.s, 2, session_id);
    if (before_seq) {
        sqlite3_bind_int64(q.s, 3, *before_seq);
        sqlite3_bind_int64(q.s, 4, limit);
    } else {
        sqlite3_bind_int64(q.s, 3, limit);
    }
    struct Row {
        std::int64_t seq;
        Json event;
        std::optional<std::int64_t> ts;
    };
    std::vector<Row> rows;
    while (sqlite3_step(q.s) == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(q.s, 1);
        if (!text) continue;
        // A row wraps what the agent sent (itself at most json_max_depth deep)
        // in a few levels of its own.
        auto parsed = parse_json(reinterpret_cast<const char*>(text), JsonLimits{json_max_depth + 16, false});
        // A row that does not parse is left out, so a page can hold fewer events than the limit
        // even when older rows exist.
        if (!parsed) continue;
        Json ev = std::move(*parsed);
        std::optional<std::int64_t> ts;
        if (sqlite3_column_type(q.s, 2) != SQLITE_NULL) ts = sqlite3_column_int64(q.s, 2);
        rows.push_back({sqlite3_column_int64(q.s, 0), std::move(ev), ts});
    }
    Json page = Json::object();
    Json events = Json::array();
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        // Added only to the returned copy; the stored text stays without it. Rows with no time, or
        // whose JSON is not an object, come back without "_ts".
        if (it->event.is_object() && it->ts) it->event["_ts"] = *it->ts;
        events.push_back(std::move(it->event));
    }
    std::int64_t total = m->count_locked(hash, session_id);
    bool has_more = false;
    Json start = nullptr;
    if (!rows.empty()) {
        // Rows were read newest first, so the last one is the oldest. Its event has been moved out
        // above, but its seq is still valid.
        std::int64_t first = rows.back().seq;
        start = first;
        Stmt ex;
        // EXISTS stops at the first older row, so the answer does not require counting them.
        if (sqlite3_prepare_v2(m->db,
                               "SELECT EXISTS(SELECT 1 FROM events WHERE cwd_hash = ?1 AND session_id = ?2 AND seq < ?3)",
                               -1, &ex.s, nullptr) == SQLITE_OK) {
            bind_text(ex.s, 1, hash);
            bind_text(ex.s, 2, session_id);
            sqlite3_bind_int64(ex.s, 3, first);
            if (sqlite3_step(ex.s) == SQLITE_ROW) has_more = sqlite3_column_int64(ex.s, 0) != 0;
        }
    }
    page["events"] = std::move(events);
    page["startSeq"] = std::move(start);
    page["total"] = total;
    page["hasMore"] = has_more;
    return page;
}

// ---------------------------------------------------------------------------
// The process-wide cache

namespace {

struct Global {
    std::once_flag once;
    std::atomic<EventsCache*> cache{nullptr};  // set once, never freed
};
Global& global() {
    // Allocated and never deleted, so threads still running while the process exits do not meet a
    // destroyed object.
    static Global* g = new Global();
    return *g;
}

}  // namespace

std::string session_cache_path() {
    auto dir = roaming_data_dir();
    // The Windows build falls back to the current folder when the roaming folder is
    // unknown; so does this one.
    std::string base = dir ? *dir + "/kelvra-dunvik" : std::string(".");
    return base + "/session_cache.sqlite3";
}

// Concurrent first callers wait until the one open attempt is over. A null result counts as done
// too: after a failed open the cache stays off for the rest of the run.
void session_cache_connection() {
    auto& g = global();
    std::call_once(g.once, [&] {
        auto c = EventsCache::open_with_recovery(session_cache_path());
        // Ownership passes to the global pointer, which keeps the cache for the life of the
        // process.
        g.cache.store(c.release());
    });
}

namespace {

// The cache, opened by its first user should the deferred set-up not have run yet.
EventsCache* open_cache() {
    session_cache_connection();
    return global().cache.load();
}

}  // namespace

// Opens the cache if that has not happened yet, so the first call may touch the disk and wait on a
// locked file.
bool cache_available() { return open_cache() != nullptr; }

void cache_insert_event(std::string_view cwd, std::string_view session_id, const Json& event) {
    if (auto* c = open_cache()) c->insert_event(cwd, session_id, event);
}

void rewrite_session_events(std::string_view cwd, std::string_view session_id, const std::vector<Json>& events) {
    if (auto* c = open_cache()) c->rewrite_session_events(cwd, session_id, events);
}

// 0 can mean an empty session or no cache; cache_available tells them apart.
std::int64_t count_cached_events(std::string_view cwd, std::string_view session_id) {
    auto* c = open_cache();
    return c ? c->count_events(cwd, session_id) : 0;
}

std::optional<bool> cached_last_turn_open(std::string_view cwd, std::string_view session_id) {
    auto* c = open_cache();
    return c ? c->last_turn_open(cwd, session_id) : std::nullopt;
}

std::int64_t count_cached_agent_events(std::string_view cwd, std::string_view session_id) {
    auto* c = open_cache();
    return c ? c->count_agent_events(cwd, session_id) : 0;
}

Json read_cache_page(std::string_view cwd, std::string_view session_id, std::optional<std::int64_t> before_seq,
                     std::uint32_t limit) {
    auto* c = open_cache();
    return c ? c->read_page(cwd, session_id, before_seq, limit) : empty_cache_page();
}

// May be null. The pointer is borrowed: callers must not delete it, and it stays valid until the
// process ends. It gives access to methods with no wrapper here, such as hold and
// insert_turn_end_once.
EventsCache* process_cache() { return open_cache(); }

// Opens the file ahead of the first request. If a request came first, this does nothing.
void open_session_cache_at_setup() { session_cache_connection(); }

}  // namespace kd
