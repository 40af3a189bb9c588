/*
 * Carries a named command to its handler and brings back one answer. dispatch passes a Call to
 * invoke_handler, which looks up the spec and has run_body execute it, inline or as a runtime
 * task. The Reply travels inside the Call, so whoever holds it last owes the answer.
 * invoke_and_wait takes the same path and blocks until the answer comes.
 */
#include "lib/dispatcher.h"

#include <nlohmann/json.hpp>

#include <unordered_map>

#include "session/session.h"

namespace kd {

Reply& Reply::operator=(Reply&& o) noexcept {
    if (this != &o) {
        if (m_fn) m_fn(false, Json("command dropped without an answer"));
        m_fn = std::move(o.m_fn);
        // A moved-from std::function has an unspecified value, so it is cleared by hand; otherwise
        // o's destructor could answer the same call again.
        o.m_fn = nullptr;
    }
    return *this;
}

Reply::~Reply() {
    if (m_fn) m_fn(false, Json("command dropped without an answer"));
}

void Reply::resolve(const Json& value) {
    if (!m_fn) return;
    // The callback leaves the member before it runs, so a second answer, even one made from inside
    // the callback, finds m_fn empty.
    auto fn = std::move(m_fn);
    m_fn = nullptr;
    fn(true, value);
}

void Reply::reject(const std::string& text) {
    if (!m_fn) return;
    auto fn = std::move(m_fn);
    m_fn = nullptr;
    fn(false, Json(text));
}

const CommandSpec* find_command(std::string_view name) {
    // Built once, on first use. Keys and values point into the command table, which must outlive
    // them; a duplicate name keeps its first entry.
    static const auto index = [] {
        std::unordered_map<std::string_view, const CommandSpec*> m;
        for (const auto& c : command_table()) m.emplace(c.name, &c);
        return m;
    }();
    auto it = index.find(name);
    return it == index.end() ? nullptr : it->second;
}

namespace {

void run_body(const CommandSpec& spec, Call& call) {
    try {
        auto args = Args::read(spec.name, spec.args, call.args, call.bytes_payload);
        if (!args) {
            call.reply.reject(args.error().text);
            return;
        }
        Invocation inv{spec.name, *args, *call.app, call.app};
        auto out = spec.handler(inv);
        if (out) call.reply.resolve(*out);
        else call.reply.reject(out.error().text);
    } catch (...) {
        // The last-chance catch: a command never leaves its caller waiting.
        call.reply.reject(std::string(spec.name) + " failed: " + describe_exception(std::current_exception()));
    }
}

}  // namespace

bool invoke_handler(Call& call) {
    const CommandSpec* spec = find_command(call.name);
    if (!spec) return false;
    if (spec->run == Run::async) {
        // Reply is move-only, so the Call goes behind a shared_ptr to make the lambda copyable.
        // The caller's Reply is empty after this move.
        auto moved = std::make_shared<Call>(std::move(call));
        spawn_task([spec, moved] { run_body(*spec, *moved); });
    } else {
        run_body(*spec, call);
    }
    return true;
}

void dispatch(Call call) {
    if (!invoke_handler(call)) call.reply.reject("Command " + call.name + " not found");
}

Result<Json> invoke_and_wait(const std::string& name, const Json& args, AppHandlePtr app) {
    auto [tx, rx] = oneshot<Result<Json>>();
    auto shared_tx = std::make_shared<OneshotSender<Result<Json>>>(std::move(tx));
    Call call{name, args, false, std::move(app), Reply([shared_tx](bool ok, const Json& v) {
                  // A string error is unwrapped to plain text; dump would add JSON quotes.
                  if (ok) shared_tx->send(Result<Json>(v));
                  else shared_tx->send(Result<Json>(Error(v.is_string() ? v.get<std::string>() : v.dump())));
              })};
    dispatch(std::move(call));
    auto out = rx.recv();
    if (!out) return Error("command dropped without an answer");
    return std::move(*out);
}

Target choose_target(AppHandle& app, const std::optional<Target>& arg) {
    if (arg) return *arg;
    return app.session_state().session_target_and_key().target;
}

Result<Json> resolve_target(AppHandle& app, const std::optional<Target>& arg,
                            std::function<Result<Json>(const Target&)> op) {
    Target t = choose_target(app, arg);
    // The closure owns the target and op, so the job borrows nothing from this frame.
    return run_blocking("target", [t = std::move(t), op = std::move(op)] { return op(t); });
}

}  // namespace kd
