/*
 * Turns each sandbox request into a job for the blocking pool and answers with that job's result.
 * The arguments are read in the lambda captures, before the job is handed over, so the job owns
 * its values and does not touch the invocation. Creation alone also reports back while it runs,
 * through events.
 */
#include "commands/sandbox/sandbox_commands.h"

#include <nlohmann/json.hpp>

#include "lib/dispatcher.h"
#include "sandbox/sandbox.h"

namespace kd::commands {

namespace {

// Takes the callable by value and moves it on, so the job keeps its captures. The words go into
// the job's label and from there into the failure text.
template <typename F>
Result<Json> blocking(const char* words, F f) {
    return run_blocking(std::string("sandbox ") + words, std::move(f));
}

}  // namespace

Result<Json> sandbox_engine_status(Invocation&) {
    // The spelled-out return type makes the lambda yield Result<Json> even where the body returns
    // another type that converts to it.
    return blocking("engine-status", []() -> Result<Json> { return sandbox_engine_status_body(); });
}

Result<Json> sandbox_detect(Invocation& inv) {
    return blocking("detect", [h = inv.args.text("host")]() -> Result<Json> { return sandbox_detect_body(h); });
}

Result<Json> sandbox_list(Invocation&) {
    return blocking("list", []() { return list_sandboxes(); });
}

Result<Json> sandbox_propose_name(Invocation&) {
    return blocking("propose-name", []() { return sandbox_propose_name_body(); });
}

Result<Json> sandbox_create(Invocation& inv) {
    // The card shows each slow step (a first create may make the base image).
    return blocking("create", [n = inv.args.text("name"), app = inv.app_ptr]() {
        // This callback borrows the name and the app from the enclosing job, so it may be called
        // only while sandbox_create_body runs.
        return sandbox_create_body(n, [&](std::string_view step) {
            Json p = Json::object();
            // The name travels with each step so that a listener can tell which sandbox the event
            // is about.
            p["name"] = n;
            p["step"] = step;
            app->emit_event("sandbox://progress", p);
        });
    });
}

Result<Json> sandbox_start(Invocation& inv) {
    return blocking("start", [h = inv.args.text("host")]() { return sandbox_start_body(h); });
}

Result<Json> sandbox_stop(Invocation& inv) {
    return blocking("stop", [h = inv.args.text("host")]() { return sandbox_stop_body(h); });
}

Result<Json> sandbox_delete(Invocation& inv) {
    return blocking("delete", [h = inv.args.text("host")]() { return sandbox_delete_body(h); });
}

Result<Json> sandbox_list_mounts(Invocation& inv) {
    return blocking("list-mounts", [h = inv.args.text("host")]() { return sandbox_list_mounts_body(h); });
}

Result<Json> sandbox_add_mount(Invocation& inv) {
    // An absent vmPath is passed on as absent, which leaves the case to the body function.
    return blocking("add-mount", [h = inv.args.text("host"), p = inv.args.text("hostPath"),
                                  v = inv.args.opt_text("vmPath")]() { return sandbox_add_mount_body(h, p, v); });
}

Result<Json> sandbox_remove_mount(Invocation& inv) {
    return blocking("remove-mount", [h = inv.args.text("host"), v = inv.args.text("vmPath")]() {
        return sandbox_remove_mount_body(h, v);
    });
}

Result<Json> sandbox_config_aliases(Invocation&) {
    return blocking("config-aliases", []() -> Result<Json> {
        Json out = Json::array();
        // The kd:: qualifier is needed: inside this namespace the bare name would find the command
        // itself.
        for (auto& a : kd::sandbox_config_aliases()) out.push_back(a);
        return out;
    });
}

}  // namespace kd::commands
