// The program's exit ends every agent session's process group, also agents
// that ignore the end of their input, a parked pre-started one and those still
// in their handshake.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include "commands_agent/agent_fixture.h"
#include "session_cache/session_cache.h"

namespace kd::test {
namespace {

bool process_gone(int pid, int timeout_ms) {
    for (int waited = 0; waited < timeout_ms; waited += 20) {
        if (!std::filesystem::exists("/proc/" + std::to_string(pid))) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TEST(ProgramExit, every_agent_session_ends_with_the_program) {
    TempDir dir;
    std::string home = dir / "home";
    std::string ws = fresh_workspace(dir.path(), "ws");
    fresh_workspace(ws, "running");
    fresh_workspace(ws, "handshake");
    fresh_workspace(ws, "warm");
    fresh_workspace(ws, "warming");
    write_scenario(home, Json::object());

    auto child = spawn_helper("agent_exit_helper", home, ws);
    ASSERT_TRUE(child.ok()) << child.error().text;
    auto status = child->wait();
    ASSERT_TRUE(status.ok());
    EXPECT_TRUE(status->success());

    // The answer that streamed when the program exited is on disk as far as it
    // came, and its turn is still open there: it reads as cut short.
    auto cache = EventsCache::open(home + "/.config/kelvra-dunvik/session_cache.sqlite3");
    ASSERT_TRUE(cache.ok());
    Json page = (*cache)->read_page(ws + "/running", "sess-1", std::nullopt, 100);
    std::vector<std::string> rows;
    for (auto& e : page["events"]) rows.push_back(e["update"].value("sessionUpdate", "") + ":" +
                                                  e["update"].value("content", Json::object()).value("text", ""));
    EXPECT_EQ(rows, (std::vector<std::string>{"turn_start:", "user_message_chunk:go", "agent_message_chunk:ab"}));

    std::vector<int> pids;
    for (auto& r : received(home, "initialize")) pids.push_back(r["params"].value("pid", -1));
    ASSERT_EQ(pids.size(), 4u);
    for (int pid : pids) {
        EXPECT_TRUE(process_gone(pid, 3000)) << "agent " << pid << " outlived the program";
        if (pid > 0) ::kill(pid, SIGKILL);  // never left behind by a failed run
    }
}

}  // namespace
}  // namespace kd::test
