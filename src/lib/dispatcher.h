// The one gate of the front end's named commands. `invoke_handler` matches the
// name against the command table, reads the arguments in the table's order,
// and runs the handler: synchronous commands at once on the calling (main)
// thread, asynchronous ones as tasks on the runtime. Every call is answered
// exactly once through its Reply; an unknown name is left unanswered and
// reported by `dispatch` as "Command {name} not found".
//
// Handlers are thin: read Args, call a typed core, shape the reply JSON. An
// exception escaping a handler is caught here and becomes an error reply.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "lib/app.h"
#include "lib/args.h"
#include "platform/runtime.h"

namespace kd {

// Answers a call once. Dropped unanswered, it rejects the call, so a caller is
// never left waiting.
class Reply {
public:
    using Fn = std::function<void(bool ok, const Json& value)>;
    Reply() = default;
    explicit Reply(Fn fn) : m_fn(std::move(fn)) {}
    Reply(Reply&& o) noexcept : m_fn(std::move(o.m_fn)) { o.m_fn = nullptr; }
    Reply& operator=(Reply&& o) noexcept;
    Reply(const Reply&) = delete;
    ~Reply();

    void resolve(const Json& value);
    void reject(const std::string& text);
    bool answered() const { return !m_fn; }

private:
    Fn m_fn;
};

struct Call {
    std::string name;
    Json args;                    // the named arguments (an object)
    bool bytes_payload = false;   // the shell carried a raw body instead
    AppHandlePtr app;
    Reply reply;
};

// What a handler receives.
struct Invocation {
    std::string_view command;
    const Args& args;
    AppHandle& app;
    AppHandlePtr app_ptr;  // a share to keep in background work
};

using Handler = Result<Json> (*)(Invocation&);

enum class Run {
    sync,        // on the main thread, inside invoke_handler
    dispatcher,  // sync, carried out by the dispatcher itself
    async,       // a task on the runtime
};

struct CommandSpec {
    std::string_view name;
    Run run;
    std::initializer_list<ArgSpec> args;
    Handler handler;
};

std::span<const CommandSpec> command_table();
const CommandSpec* find_command(std::string_view name);

// False only for a name outside the table; the call is then left unanswered.
bool invoke_handler(Call& call);
// invoke_handler, answering an unknown name with "Command {name} not found".
void dispatch(Call call);

// Runs a handler's body the same way invoke_handler would and waits for the
// answer (tests and in-process callers).
Result<Json> invoke_and_wait(const std::string& name, const Json& args, AppHandlePtr app);

// The target step: the command's own target wins, else the session's current
// one; `op` then runs on the blocking pool ("target task failed: ..." when the
// blocking job itself fails).
Result<Json> resolve_target(AppHandle& app, const std::optional<Target>& arg,
                            std::function<Result<Json>(const Target&)> op);
Target choose_target(AppHandle& app, const std::optional<Target>& arg);

}  // namespace kd
