/*
 * Exercises the runtime's message passing and thread pools under real threads, with short sleeps
 * to provoke blocking and races. Senders and receivers come in pairs, and dropping the senders or
 * closing the receiver is what ends the other side's wait. Select waits over several receivers and
 * yields the index of a ready one. The pool tests check that exceptions come back as errors and
 * that blocked tasks do not keep others from running.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/runtime.h"

using namespace kd;
using namespace std::chrono_literals;

TEST(Channel, full_channel_makes_sender_wait_and_keeps_order_under_contention) {
    auto [tx, rx] = channel<int>(4);
    constexpr int producers = 8, per = 5000;
    std::vector<std::jthread> threads;
    for (int p = 0; p < producers; ++p)
        threads.emplace_back([tx = tx, p]() mutable {
            // Each value carries its producer and index: p = 2, i = 7 gives 10007, which the
            // receiver splits by 5000 into 2 and 7 again.
            for (int i = 0; i < per; ++i) ASSERT_TRUE(tx.send(p * per + i));
        });
    // The threads hold copies. Unless this one goes too, the channel stays open and the recv loop
    // below never ends.
    tx.reset();
    // Starts at -1 so that index 0 passes the strictly-greater check.
    std::vector<int> last(producers, -1);
    int count = 0;
    while (auto v = rx.recv()) {
        int p = *v / per, i = *v % per;
        EXPECT_GT(i, last[p]) << "per-sender order must hold";
        last[p] = i;
        ++count;
    }
    EXPECT_EQ(count, producers * per);
}

TEST(Channel, send_waits_while_full_and_fails_once_receiver_is_gone) {
    auto [tx, rx] = channel<int>(1);
    ASSERT_TRUE(tx.send(1));
    EXPECT_EQ(tx.send_for(2, 30ms), RecvStatus::timed_out);
    std::atomic<bool> returned{false};
    std::jthread t([&, tx = tx]() mutable {
        EXPECT_FALSE(tx.send(3));  // blocked until the receiver closes
        returned = true;
    });
    std::this_thread::sleep_for(50ms);
    // The single slot still holds 1, so a send that did not wait would have set the flag by now.
    EXPECT_FALSE(returned.load());
    rx.close();
    t.join();
    EXPECT_TRUE(returned.load());
}

TEST(Channel, recv_for_tells_timeout_from_end) {
    auto [tx, rx] = channel<int>(2);
    RecvStatus st;
    EXPECT_FALSE(rx.recv_for(10ms, &st));
    EXPECT_EQ(st, RecvStatus::timed_out);
    // Both cases return no value; only the status shows that the last sender is gone.
    tx.reset();
    EXPECT_FALSE(rx.recv_for(10ms, &st));
    EXPECT_EQ(st, RecvStatus::closed);
}

TEST(Oneshot, dropped_sender_ends_the_wait) {
    auto [tx, rx] = oneshot<int>();
    // The closure owns the sender and sends nothing, so the sender is destroyed with it when the
    // thread ends.
    std::jthread t([tx = std::move(tx)]() mutable { std::this_thread::sleep_for(20ms); });
    t.join();
    EXPECT_FALSE(rx.recv().has_value());
    auto [tx2, rx2] = oneshot<std::string>();
    EXPECT_TRUE(tx2.send("x"));
    EXPECT_EQ(*rx2.recv(), "x");
}

TEST(Select, wakes_on_whichever_receiver_is_ready) {
    auto [tx1, rx1] = channel<int>(1);
    auto [tx2, rx2] = oneshot<int>();
    Select sel;
    sel.add(rx1);
    sel.add(rx2);
    // Both senders are still alive and silent, so neither a value nor a close can make a receiver
    // ready.
    EXPECT_FALSE(sel.wait_for(20ms).has_value());
    std::jthread t([tx2 = std::move(tx2)]() mutable {
        std::this_thread::sleep_for(20ms);
        tx2.send(7);
    });
    auto idx = sel.wait_for(2s);
    ASSERT_TRUE(idx.has_value());
    // Indexes follow the order of add: rx1 is 0, rx2 is 1.
    EXPECT_EQ(*idx, 1u);
    EXPECT_EQ(*rx2.try_recv(), 7);
}

TEST(Select, many_threads_racing_never_lose_a_wakeup) {
    for (int round = 0; round < 200; ++round) {
        auto [tx, rx] = channel<int>(1);
        auto [otx, orx] = oneshot<int>();
        // The send may land before, during or after the two add calls. A missed wakeup would show
        // as a 5 s timeout, since otx lives on and never sends.
        std::jthread t([tx = tx]() mutable { tx.send(1); });
        Select sel;
        sel.add(rx);
        sel.add(orx);
        ASSERT_TRUE(sel.wait_for(5s).has_value()) << "round " << round;
    }
}

TEST(Pools, blocking_jobs_report_exceptions_as_task_failures) {
    auto ok = spawn_blocking([] { return 41 + 1; }).join();
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(*ok, 42);
    auto r = run_blocking("sandbox list", []() -> Result<int> { throw std::runtime_error("boom"); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "sandbox list task failed: task panicked: boom");
}

TEST(Pools, tasks_waiting_on_each_other_never_starve) {
    // More waiting tasks than the floor of the pool: the pool must grow.
    constexpr int n = 64;
    auto [tx, rx] = channel<int>(n);
    std::atomic<int> done{0};
    auto gate = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    auto open = std::make_shared<bool>(false);
    for (int i = 0; i < n; ++i)
        spawn_task([gate, open, &done] {
            std::unique_lock l(gate->first);
            // The predicate lets a task that starts after notify_all pass without waiting.
            gate->second.wait(l, [&] { return *open; });
            ++done;
        });
    // Queued behind 64 tasks that wait for it, so it runs only if the pool adds threads while they
    // block.
    spawn_task([gate, open] {
        std::lock_guard l(gate->first);
        *open = true;
        gate->second.notify_all();
    });
    for (int i = 0; i < 500 && done < n; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(done.load(), n);
}
