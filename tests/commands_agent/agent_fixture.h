// Shared set-up of the agent command tests: one temporary HOME for the whole
// test binary (the events cache opens once per process), the stand-in agent CLI
// on PATH, and helpers to script it and read what it received.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "platform/process.h"
#include "support/support.h"

namespace kd::test {

struct AgentWorld {
    std::string home;  // also where the local stand-in reads its scenario
    static AgentWorld& get();
};

// <home>/.local/share/kiro-cli/acp-scenario.json; clears what was received.
void write_scenario(const std::string& home, const Json& scenario);
// The {"method", "params"} lines the stand-in recorded under <home>.
std::vector<Json> received(const std::string& home, const std::string& method = "");

std::shared_ptr<RecordingApp> new_app();
Result<Json> call(const std::shared_ptr<RecordingApp>& app, const std::string& name, const Json& args);

// Waits until an event named `name` satisfies `pred` (any payload when empty).
bool wait_event(const RecordingApp& app, const std::string& name,
                const std::function<bool(const Json&)>& pred = nullptr, int timeout_ms = 15000);
// The events named `name`, in order.
std::vector<Json> payloads(const RecordingApp& app, const std::string& name);
// Event names in order, leaving out the given ones.
std::vector<std::string> names_without(const RecordingApp& app, const std::vector<std::string>& skip);

std::string fresh_workspace(const std::string& under, const std::string& name);
// One of this suite's helper programs (agent_stream_writer, agent_exit_helper)
// started with HOME and a workspace, the stand-in agent first on PATH.
Result<Child> spawn_helper(const std::string& program, const std::string& home, const std::string& ws);

// The element at `i` (the last one for `last`), or, with a test failure that
// names `what`, an empty object when there is none: a missing record fails the
// test instead of reading past the end.
Json nth(const std::vector<Json>& v, std::size_t i, const std::string& what);
Json last(const std::vector<Json>& v, const std::string& what);

}  // namespace kd::test
