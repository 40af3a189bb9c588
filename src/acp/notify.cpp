/*
 * Turns the agent's notifications into typed UI events, and those events into messages for the
 * front end. handle_agent_notification is the entry: metering data goes into the metering slot,
 * and a session/update passes through session_update_events. During a replay the resulting events
 * are emitted at once and their cache rows collected under the replay's mutex; otherwise they go
 * in order into the updates channel. emit_ui_event gives a UiEvent its event name and JSON
 * payload.
 */
#include "acp/notify.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>

#include "lib/app.h"

namespace kd {

// The environment is read on each call, so the name isn't fixed at startup. A variable set to an
// empty text counts as unset.
std::string kiro_metadata_method() {
    const char* v = std::getenv("KD_KIRO_METADATA_METHOD");
    return (v && *v) ? std::string(v) : std::string("kiro.dev/metadata");
}

namespace {

// Blocks of another type, and malformed ones, give an empty text, which emit_ui_event later drops
// instead of sending.
std::string block_text(const Json& update) {
    auto c = update.find("content");
    if (c == update.end() || !c->is_object()) return {};
    auto type = c->find("type");
    if (type == c->end() || *type != "text") return {};
    auto t = c->find("text");
    return (t != c->end() && t->is_string()) ? t->get<std::string>() : std::string();
}

// Tool call ids are texts; a number is kept as its digits, anything else is absent.
std::string id_text(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number()) return v.dump();
    return {};
}

// A member of the wrong type reads as absent (`fallback`).
Json member_of(const Json& obj, const char* key, bool (Json::*is_type)() const noexcept, Json fallback) {
    // `is_type` points to one of Json's own test methods, so the caller picks the type allowed:
    // with &Json::is_string and "other", a kind of 5 yields "other".
    auto it = obj.find(key);
    if (it == obj.end() || !((*it).*is_type)()) return fallback;
    return *it;
}

std::string text_member(const Json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// A malformed message is reported and gives no events; a well-formed one gives its cache row and
// at most one more event. A kind not handled below is no fault: it gives the row alone.
std::vector<UiEvent> session_update_events(const Json& params, const std::function<void(const std::string&)>& fault) {
    std::vector<UiEvent> out;
    // `fault` may be empty, and calling an empty std::function throws.
    auto report = [&](const std::string& what) {
        if (fault) fault(what);
    };
    if (!params.is_object()) {
        report("session/update without an object of params");
        return out;
    }
    auto up = params.find("update");
    if (up == params.end() || !up->is_object()) {
        report("session/update without an update object");
        return out;
    }
    const Json& u = *up;
    auto kind_it = u.find("sessionUpdate");
    if (kind_it == u.end() || !kind_it->is_string()) {
        report("session/update whose sessionUpdate is not a text");
        return out;
    }
    const std::string& kind = kind_it->get_ref<const std::string&>();
    // The cache row goes ahead of the event it shows: the actor serves them in
    // order, so whoever has seen the event (a view reading the cache as it
    // attaches to the turn) finds the row already taken in. Behind it, the row
    // could still be on its way from the reader thread.
    Json row = Json::object();
    auto sid = params.find("sessionId");
    row["sessionId"] = sid != params.end() && sid->is_string() ? *sid : Json("");
    row["update"] = u;
    if (auto meta = params.find("_meta"); meta != params.end() && !meta->is_null()) row["_meta"] = *meta;
    out.emplace_back(UiCacheRow{std::move(row)});
    // Marks a field the update did not mention; emit_ui_event tests for this null to leave the
    // field out.
    const Json none = nullptr;
    auto tool_call_id = [&] {
        auto it = u.find("toolCallId");
        return it == u.end() ? std::string() : id_text(*it);
    };

    if (kind == "user_message_chunk") {
        out.emplace_back(UiUserChunk{block_text(u)});
    } else if (kind == "agent_message_chunk") {
        out.emplace_back(UiChunk{block_text(u)});
    } else if (kind == "tool_call") {
        // Absent optional fields take the protocol's defaults, as its types write them.
        out.emplace_back(UiToolCall{tool_call_id(), text_member(u, "title"),
                                    member_of(u, "kind", &Json::is_string, "other"),
                                    member_of(u, "status", &Json::is_string, "pending"),
                                    member_of(u, "locations", &Json::is_array, Json::array())});
    } else if (kind == "tool_call_update") {
        // No defaults here: filling in "pending" for a missing status would overwrite the status
        // the receiver already has.
        out.emplace_back(UiToolCallUpdate{tool_call_id(), member_of(u, "title", &Json::is_string, none),
                                          member_of(u, "kind", &Json::is_string, none),
                                          member_of(u, "status", &Json::is_string, none),
                                          member_of(u, "locations", &Json::is_array, none),
                                          member_of(u, "content", &Json::is_array, none)});
    } else if (kind == "plan") {
        out.emplace_back(UiPlan{member_of(u, "entries", &Json::is_array, Json::array())});
    }
    return out;
}

// Adds up the credit entries and ignores the rest: credits of 0.5 and 0.25 beside an entry in
// another unit give 0.75. With no usable entry the result is nullopt, and the caller leaves the
// slot as it was.
std::optional<Metering> parse_metering(const Json& params) {
    if (!params.is_object()) return std::nullopt;
    auto mu = params.find("meteringUsage");
    if (mu == params.end() || !mu->is_array() || mu->empty()) return std::nullopt;
    double sum = 0;
    // Kept apart from the sum, since credits adding up to 0 are still a reading.
    bool counted = false;
    for (const auto& e : *mu) {
        if (!e.is_object()) continue;
        auto unit = e.find("unit");
        auto value = e.find("value");
        if (unit == e.end() || *unit != "credit" || value == e.end() || !value->is_number()) continue;
        sum += value->get<double>();
        counted = true;
    }
    if (!counted) return std::nullopt;
    Metering m{sum, std::nullopt};
    auto d = params.find("turnDurationMs");
    // The sign is checked on a signed value before the unsigned read, which would turn -1 into a
    // huge number. A negative or fractional duration is left out, but the credits still count.
    if (d != params.end() && d->is_number_integer() && d->get<std::int64_t>() >= 0)
        m.duration_ms = d->get<std::uint64_t>();
    return m;
}

void handle_agent_notification(NotificationContext& ctx, const std::string& method, const Json& params) {
    if (method != "session/update") {
        // Extension notifications travel with a leading "_" on the wire.
        std::string_view name = method;
        // Takes off one underscore at most, so "_kiro.dev/metadata" and "kiro.dev/metadata" both
        // match the default name.
        if (!name.empty() && name.front() == '_') name.remove_prefix(1);
        if (name == kiro_metadata_method()) {
            if (auto m = parse_metering(params)) ctx.metering->put(*m);
        }
        return;
    }
    auto events = session_update_events(params, ctx.fault);
    // A null `replay` means live delivery. The flag is read anew for each notification, so
    // delivery changes over once it is cleared.
    if (ctx.replay && ctx.replay->replaying.load()) {
        std::size_t count = 0;
        bool added = false;
        {
            // The lock covers only the shared row list and its size. It is released before any
            // event is emitted, so no other thread waits for the rows during those calls.
            std::lock_guard l(ctx.replay->m);
            for (auto& e : events)
                if (auto* row = std::get_if<UiCacheRow>(&e)) {
                    ctx.replay->rows.push_back(row->notification);
                    added = true;
                }
            count = ctx.replay->rows.size();
        }
        // Without an app the rows are still collected; only the events and the progress are left
        // out.
        if (ctx.app) {
            for (auto& e : events) emit_ui_event(*ctx.app, ctx.cwd, ctx.session_id, e);
            // Progress goes out at rows 1, 25, 50 and so on. `added` keeps a malformed message,
            // which adds no row, from repeating the report while the count stands at such a
            // number.
            if (added && (count == 1 || count % 25 == 0)) {
                Json p = Json::object();
                p["cwd"] = ctx.cwd;
                p["sessionId"] = ctx.session_id;
                p["count"] = count;
                ctx.app->emit_event("agent://resume_progress", p);
            }
        }
        return;
    }
    // Sending in list order keeps the cache row first. A failed send drops the remaining events,
    // as they have no receiver either.
    for (auto& e : events)
        if (!ctx.updates.send(std::move(e))) return;  // the actor has ended
}

namespace {

// A tool call's event leads with the call's own members, then cwd and sessionId.
Json tool_payload(const UiToolCall& c, const std::string& cwd, const std::string& sid) {
    // No null checks are needed as in the update's payload, since session_update_events gives a
    // new call's absent fields defaults.
    Json p = Json::object();
    p["toolCallId"] = c.tool_call_id;
    p["title"] = c.title;
    p["kind"] = c.kind;
    p["status"] = c.status;
    p["locations"] = c.locations;
    p["cwd"] = cwd;
    p["sessionId"] = sid;
    return p;
}

}  // namespace

void emit_ui_event(AppHandle& app, const std::string& cwd, const std::string& session_id, const UiEvent& ev) {
    // Starts a fresh payload with the session's identity. The tool call events don't use it,
    // because they put their own members first.
    auto base = [&] {
        Json p = Json::object();
        p["cwd"] = cwd;
        p["sessionId"] = session_id;
        return p;
    };
    struct V {
        AppHandle& app;
        const std::string& cwd;
        const std::string& sid;
        decltype(base)& make;
        void operator()(const UiChunk& c) {
            // block_text gives an empty text for an image, for example, so such a chunk makes no
            // message.
            if (c.text.empty()) return;
            Json p = make();
            p["text"] = c.text;
            app.emit_event("agent://chunk", p);
        }
        void operator()(const UiUserChunk& c) {
            if (c.text.empty()) return;
            Json p = make();
            p["text"] = c.text;
            app.emit_event("agent://user_chunk", p);
        }
        void operator()(const UiPlan& c) {
            Json p = make();
            p["entries"] = c.entries;
            app.emit_event("agent://plan", p);
        }
        void operator()(const UiToolCall& c) { app.emit_event("agent://tool_call", tool_payload(c, cwd, sid)); }
        void operator()(const UiToolCallUpdate& c) {
            // An update names only what changed; a field it leaves out keeps
            // its value at the receiver, so it is left out here too, not sent as null.
            Json p = Json::object();
            p["toolCallId"] = c.tool_call_id;
            // An update with only a status, say "completed", is sent as toolCallId, status, cwd
            // and sessionId.
            if (!c.title.is_null()) p["title"] = c.title;
            if (!c.kind.is_null()) p["kind"] = c.kind;
            if (!c.status.is_null()) p["status"] = c.status;
            if (!c.locations.is_null()) p["locations"] = c.locations;
            p["cwd"] = cwd;
            p["sessionId"] = sid;
            if (!c.content.is_null()) p["content"] = c.content;
            app.emit_event("agent://tool_call_update", p);
        }
        void operator()(const UiPermissionRequest& c) {
            Json p = make();
            p["requestId"] = c.request_id;
            p["toolCallId"] = c.tool_call_id;
            p["title"] = c.title;
            p["kind"] = c.kind;
            p["options"] = c.options;
            p["raw"] = c.raw;
            app.emit_event("agent://permission_request", p);
        }
        // A row has nothing to show in the front end, but the overload must exist because
        // std::visit needs one for each alternative of UiEvent.
        void operator()(const UiCacheRow&) {}
    };
    std::visit(V{app, cwd, session_id, base}, ev);
}

// The payload has no cwd or sessionId, so a log line isn't tied to a session.
void emit_agent_log(AppHandle& app, const std::string& line) {
    Json p = Json::object();
    p["line"] = line;
    app.emit_event("agent://log", p);
}

void emit_agent_status(AppHandle& app, const std::string& cwd, const std::string& session_id, std::string_view status) {
    Json p = Json::object();
    p["cwd"] = cwd;
    p["sessionId"] = session_id;
    p["status"] = status;
    app.emit_event("agent://status", p);
}

}  // namespace kd
