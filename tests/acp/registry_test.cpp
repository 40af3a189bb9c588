// The agent registry: model preferences and their file, warm slots, the
// active-agents snapshot and stopping every agent.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "acp/agent_state.h"
#include "platform/paths.h"
#include "support/support.h"

namespace kd {
namespace {

// An agent without a running actor: the test holds the receiving end, so commands stay in the
// channel until inspected. Closing rx makes the agent look dead to the registry.
struct FakeActor {
    AgentHandle handle;
    Receiver<SessionCommand> rx;
};

FakeActor fake(const std::string& cwd, const std::string& sid) {
    auto [tx, rx] = channel<SessionCommand>(COMMAND_CHANNEL_CAPACITY);
    return {AgentHandle{cwd, sid, std::nullopt, std::move(tx)}, std::move(rx)};
}

// Takes one command off the channel without waiting, so the Stop must already be queued, and ahead
// of anything else.
bool got_stop(Receiver<SessionCommand>& rx) {
    auto c = rx.try_recv();
    return c && std::holds_alternative<StopCommand>(*c);
}

// A preference that changes nothing must neither write the file nor disturb a warm agent. A real
// change writes the file, stops and unregisters the warm agent, empties its slot and raises the
// slot's generation.
TEST(ModelPrefs, only_an_effective_change_rewrites_the_file_and_drops_the_warm_agent) {
    test::TempDir home;
    test::ScopedHome scoped(home.path());
    AgentState state;
    auto path = *model_prefs_path();

    ASSERT_TRUE(state.set_model_pref("/never-seen", std::nullopt).ok());
    EXPECT_FALSE(read_file(path).ok());  // nothing changed: nothing written

    auto warm = fake("/w", "warm-1");
    state.register_agent(warm.handle);
    // The slot refers to the agent by session id only, so the same id has to be registered under
    // the same directory.
    state.with_warm_slots([](auto& slots) { slots["/w"].session_id = "warm-1"; });
    ASSERT_TRUE(state.set_model_pref("/w", std::string("m1")).ok());
    // The earlier null entry was kept in memory, and this first write brings it to the file
    // together with the new one.
    EXPECT_EQ(*read_file(path), R"({"/never-seen":null,"/w":"m1"})");
    EXPECT_TRUE(got_stop(warm.rx));
    EXPECT_FALSE(state.find_agent("/w", "warm-1"));
    std::uint64_t generation = 0;
    state.with_warm_slots([&](auto& slots) {
        generation = slots["/w"].generation;
        EXPECT_FALSE(slots["/w"].session_id);
    });
    EXPECT_EQ(generation, 1u);

    ASSERT_TRUE(state.set_model_pref("/w", std::string("m1")).ok());  // the same model: no discard
    state.with_warm_slots([&](auto& slots) { EXPECT_EQ(slots["/w"].generation, 1u); });
    EXPECT_EQ(state.model_pref_for("/w"), "m1");
    EXPECT_EQ(state.model_pref_for("/never-seen"), std::nullopt);
}

// Five agents are registered; the one with a closed channel and the one held in a warm slot are
// left out, giving 2 + 1 = 3.
TEST(Registry, the_snapshot_counts_live_agents_that_are_not_pre_started) {
    AgentState state;
    EXPECT_EQ(active_agents_json(state.active_agents_snapshot()).dump(), R"({"total":0,"byCwd":{}})");
    auto a = fake("/a", "1"), b = fake("/a", "2"), c = fake("/b", "3"), dead = fake("/c", "4"), warm = fake("/d", "5");
    for (auto* f : {&a, &b, &c, &dead, &warm}) state.register_agent(f->handle);
    dead.rx.close();
    state.with_warm_slots([](auto& slots) { slots["/d"].session_id = "5"; });
    EXPECT_EQ(active_agents_json(state.active_agents_snapshot()).dump(), R"({"total":3,"byCwd":{"/a":2,"/b":1}})");

    // A path holding U+001F is found by its full key but counted by what precedes it.
    auto odd = fake("/x\x1fy", "6");
    state.register_agent(odd.handle);
    EXPECT_TRUE(state.find_agent("/x\x1fy", "6"));
    EXPECT_EQ(state.active_agents_snapshot().by_cwd.count("/x"), 1u);
}

// A claim empties the slot, so a session is handed out once. If its actor is gone, the claim
// yields nothing, removes the registry entry and raises the generation from 0 to 1.
TEST(Registry, claiming_a_warm_session_needs_its_actor_alive) {
    AgentState state;
    auto live = fake("/w", "s1");
    state.register_agent(live.handle);
    state.with_warm_slots([](auto& slots) { slots["/w"].session_id = "s1"; });
    EXPECT_EQ(state.claim_warm_session("/w"), "s1");
    EXPECT_EQ(state.claim_warm_session("/w"), std::nullopt);  // taken

    auto gone = fake("/v", "s2");
    state.register_agent(gone.handle);
    gone.rx.close();
    state.with_warm_slots([](auto& slots) { slots["/v"].session_id = "s2"; });
    EXPECT_EQ(state.claim_warm_session("/v"), std::nullopt);
    EXPECT_FALSE(state.find_agent("/v", "s2"));  // the stale entry is removed
    state.with_warm_slots([](auto& slots) { EXPECT_EQ(slots["/v"].generation, 1u); });
    EXPECT_EQ(state.claim_warm_session("/none"), std::nullopt);
}

// Each agent is sent Stop and reported, the warm one included, and a single event with a total of
// 0 follows once they are all out of the registry.
TEST(Registry, stop_all_agents_stops_each_and_reports_it) {
    test::RecordingApp app;
    AgentState& state = app.agent_state();
    auto a = fake("/w", "1"), b = fake("/w", "2");
    state.register_agent(a.handle);
    state.register_agent(b.handle);
    // Starts at generation 4 with a spawn under way, so the checks below can see the generation
    // move to 5 and the spawning flag and session id cleared.
    state.with_warm_slots([](auto& slots) { slots["/w"] = WarmSlot{std::string("2"), 4, true}; });
    state.stop_all_agents(app);
    EXPECT_TRUE(got_stop(a.rx));
    EXPECT_TRUE(got_stop(b.rx));
    auto events = app.events();
    // Stops the test here if the count is wrong, since the events are indexed below.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].payload.dump(), R"({"cwd":"/w","sessionId":"1","status":"stopped"})");
    EXPECT_EQ(events[1].payload.dump(), R"({"cwd":"/w","sessionId":"2","status":"stopped"})");
    EXPECT_EQ(events[2].name, "agent://active_agents");
    EXPECT_EQ(events[2].payload["total"], 0);
    EXPECT_FALSE(state.find_agent("/w", "1"));
    state.with_warm_slots([](auto& slots) {
        EXPECT_EQ(slots["/w"].generation, 5u);
        EXPECT_FALSE(slots["/w"].spawning);
        EXPECT_FALSE(slots["/w"].session_id);
    });
}

// rx stays open but is never read, so a send that waited for room would hang this test. The agent
// must leave the registry even though its Stop could not be queued.
TEST(Registry, discarding_a_warm_slot_offers_stop_without_waiting) {
    AgentState state;
    auto [tx, rx] = channel<SessionCommand>(1);
    ASSERT_TRUE(tx.send(CancelCommand{}));  // the channel is full
    state.register_agent(AgentHandle{"/w", "s", std::nullopt, tx});
    state.with_warm_slots([](auto& slots) { slots["/w"].session_id = "s"; });
    state.discard_warm("/w");  // returns at once although Stop cannot be queued
    EXPECT_FALSE(state.find_agent("/w", "s"));
    // A directory with neither slot nor agent must be accepted as well.
    state.discard_warm("/nothing");
}

}  // namespace
}  // namespace kd
