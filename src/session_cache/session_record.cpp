// The record of one streaming session: runs of chunks kept in one row each,
// written as they grow so that a killed program keeps what the page was shown.
#include "session_cache/session_cache.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <set>

namespace kd {

EventsCache* process_cache();  // session_cache.cpp: the process-wide cache, or none

namespace {

struct Registry {
    std::mutex lock;
    std::set<SessionRecord::State*> open;
    std::atomic<bool> exiting{false};
};

Registry& registry() {
    static Registry* r = new Registry();  // outlives every actor at exit
    return *r;
}

}  // namespace

struct SessionRecord::State {
    std::mutex lock;
    std::string cwd, session_id;
    EventsCache* own_cache = nullptr;
    PendingChunk run;
    std::optional<std::int64_t> run_seq;  // the open run's row, once stored
    std::optional<TimePoint> dirty_since;  // the open run grew after its last write

    EventsCache* cache() const { return own_cache ? own_cache : process_cache(); }

    void store(const Json& row) {
        if (auto* c = cache()) c->insert_event(cwd, session_id, row);
    }

    // The open run's row as it stands now; stored when it was not yet.
    void write_run() {
        if (run.empty()) return;
        auto* c = cache();
        if (!c) return;
        if (!run_seq) run_seq = c->insert_event_seq(cwd, session_id, run.event);
        else if (dirty_since) (void)c->update_event(cwd, session_id, *run_seq, run.event);
        dirty_since.reset();
    }

    void end_run() {
        write_run();
        (void)take_pending_row(run);
        run_seq.reset();
        dirty_since.reset();
    }

    void add(const Json& row) {
        bool had = !run.empty();
        auto out = coalesce_chunk_events(run, row);
        std::size_t i = 0;
        if (had && !out.empty()) {
            // The run ended with this row: its row gets its last text.
            auto* c = cache();
            if (c && run_seq) (void)c->update_event(cwd, session_id, *run_seq, out[0]);
            else store(out[0]);
            run_seq.reset();
            dirty_since.reset();
            i = 1;
        }
        for (; i < out.size(); ++i) store(out[i]);
        if (run.empty()) return;
        if (!run_seq) {
            // A new run takes its place in the session at once.
            dirty_since = std::chrono::steady_clock::now();
            write_run();
        } else if (!dirty_since) {
            dirty_since = std::chrono::steady_clock::now();
        }
    }
};

SessionRecord::SessionRecord(std::string cwd, std::string session_id, EventsCache* cache)
    : m(std::make_unique<State>()) {
    m->cwd = std::move(cwd);
    m->session_id = std::move(session_id);
    m->own_cache = cache;
    auto& r = registry();
    std::lock_guard g(r.lock);
    r.open.insert(m.get());
}

SessionRecord::~SessionRecord() {
    auto& r = registry();
    std::lock_guard g(r.lock);
    r.open.erase(m.get());
    std::lock_guard l(m->lock);
    m->write_run();
}

void SessionRecord::add(const Json& row) {
    std::lock_guard l(m->lock);
    m->add(row);
}

void SessionRecord::turn_started(std::uint64_t turn_id) {
    std::lock_guard l(m->lock);
    m->end_run();
    Json fields = Json::object();
    fields["turnId"] = turn_id;
    m->store(turn_row(m->session_id, k_turn_start_kind, std::move(fields)));
}

void SessionRecord::turn_ended(const Json& end, const std::function<void()>& tell) {
    std::lock_guard l(m->lock);
    std::unique_lock<std::recursive_mutex> held;
    if (auto* c = m->cache()) held = c->hold();
    if (tell) tell();
    m->end_run();
    if (registry().exiting.load()) return;
    Json fields = Json::object();
    if (end.is_object())
        for (auto& [k, v] : end.items())
            if (k != "cwd" && k != "sessionId") fields[k] = v;
    m->store(turn_row(m->session_id, k_turn_end_kind, std::move(fields)));
}

void SessionRecord::turn_stopped(std::uint64_t turn_id) {
    std::lock_guard l(m->lock);
    m->end_run();
    if (registry().exiting.load()) return;
    Json fields = Json::object();
    fields["turnId"] = turn_id;
    fields["stopReason"] = "stopped";
    if (auto* c = m->cache())
        c->insert_turn_end_once(m->cwd, m->session_id, turn_id, turn_row(m->session_id, k_turn_end_kind, std::move(fields)));
}

void SessionRecord::end_run() {
    std::lock_guard l(m->lock);
    m->end_run();
}

void SessionRecord::write_open_run() {
    std::lock_guard l(m->lock);
    m->write_run();
}

std::optional<SessionRecord::TimePoint> SessionRecord::due() const {
    std::lock_guard l(m->lock);
    if (!m->dirty_since) return std::nullopt;
    return *m->dirty_since + write_behind;
}

void SessionRecord::write_if_due(TimePoint now) {
    std::lock_guard l(m->lock);
    if (m->dirty_since && now >= *m->dirty_since + write_behind) m->write_run();
}

void record_turn_lines(std::string_view cwd, std::string_view session_id, std::optional<std::uint64_t> turn_id,
                       const Json& lines) {
    if (registry().exiting.load()) return;  // a turn the exit ended reads as cut short
    if (auto* c = process_cache()) c->record_turn_lines(cwd, session_id, turn_id, lines);
}

void end_recording_at_exit() {
    auto& r = registry();
    r.exiting.store(true);
    std::lock_guard g(r.lock);
    for (auto* s : r.open) {
        std::lock_guard l(s->lock);
        s->write_run();
    }
}

}  // namespace kd
