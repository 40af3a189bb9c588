#include "commands_agent/agent_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "lib/dispatcher.h"
#include "session_cache/session_cache.h"

namespace kd::test {

// The static local runs the set-up on the first call and hands the same object to later callers.
// The world, its directory and the scoped HOME are allocated and not freed, so no destructor
// restores HOME or removes the directory between tests.
AgentWorld& AgentWorld::get() {
    static AgentWorld* w = [] {
        auto* world = new AgentWorld();
        static TempDir* dir = new TempDir();  // kept for the process
        world->home = dir->path() + "/home";
        std::filesystem::create_directories(world->home);
        static ScopedHome* scoped = new ScopedHome(world->home);
        (void)scoped;
        std::string path = source_dir() + "/peers/kiro-cli:" + (std::getenv("PATH") ? std::getenv("PATH") : "");
        ::setenv("PATH", path.c_str(), 1);
        ::unsetenv("KIRO_STANDIN_ACP_SCENARIO");
        ::unsetenv("KIRO_STANDIN_ACP_RECORD");
        // Opened here, after HOME has moved, so that the cache lands in the temporary home.
        session_cache_connection();
        return world;
    }();
    return *w;
}

void write_scenario(const std::string& home, const Json& scenario) {
    std::string dir = home + "/.local/share/kiro-cli";
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/acp-scenario.json") << scenario.dump();
    // Records of an earlier agent go away with the old scenario, so the counts a test makes start
    // from zero. With ec, a failed removal does not throw.
    std::error_code ec;
    std::filesystem::remove(dir + "/acp-received.jsonl", ec);
}

std::vector<Json> received(const std::string& home, const std::string& method) {
    std::vector<Json> out;
    std::ifstream in(home + "/.local/share/kiro-cli/acp-received.jsonl");
    std::string line;
    while (std::getline(in, line)) {
        // Parsing without exceptions lets a line that is not whole JSON, such as one caught half
        // written, be skipped.
        Json j = Json::parse(line, nullptr, false);
        if (j.is_discarded()) continue;
        if (method.empty() || j.value("method", "") == method) out.push_back(std::move(j));
    }
    return out;
}

std::shared_ptr<RecordingApp> new_app() { return std::make_shared<RecordingApp>(); }

Result<Json> call(const std::shared_ptr<RecordingApp>& app, const std::string& name, const Json& args) {
    return invoke_and_wait(name, args, app);
}

bool wait_event(const RecordingApp& app, const std::string& name, const std::function<bool(const Json&)>& pred,
                int timeout_ms) {
    return app.wait_for(
        [&](const std::vector<RecordedEvent>& evs) {
            // An empty pred counts as true, so the name alone decides.
            for (auto& e : evs)
                if (e.name == name && (!pred || pred(e.payload))) return true;
            return false;
        },
        timeout_ms);
}

std::vector<Json> payloads(const RecordingApp& app, const std::string& name) {
    std::vector<Json> out;
    for (auto& e : app.events_named(name)) out.push_back(e.payload);
    return out;
}

std::vector<std::string> names_without(const RecordingApp& app, const std::vector<std::string>& skip) {
    std::vector<std::string> out;
    for (auto& e : app.events())
        if (std::find(skip.begin(), skip.end(), e.name) == skip.end()) out.push_back(e.name);
    return out;
}

std::string fresh_workspace(const std::string& under, const std::string& name) {
    std::string p = under + "/" + name;
    std::filesystem::create_directories(p);
    return p;
}

Result<Child> spawn_helper(const std::string& program, const std::string& home, const std::string& ws) {
    ProcessCommand cmd;
    cmd.program = binary_dir() + "/tests/commands_agent/" + program;
    cmd.args = {home, ws};
    cmd.set_env("PATH", source_dir() + "/peers/kiro-cli:" + std::getenv("PATH"));
    cmd.out = Stdio::null;
    return Child::spawn(cmd);
}

// ADD_FAILURE does not leave the test. The empty object lets the caller index on and get null, so
// its own comparison fails too instead of crashing.
Json nth(const std::vector<Json>& v, std::size_t i, const std::string& what) {
    if (i < v.size()) return v[i];
    ADD_FAILURE() << what << ": no element " << i << " among " << v.size();
    return Json::object();
}

Json last(const std::vector<Json>& v, const std::string& what) {
    if (!v.empty()) return v.back();
    ADD_FAILURE() << what << ": none at all";
    return Json::object();
}

}  // namespace kd::test
