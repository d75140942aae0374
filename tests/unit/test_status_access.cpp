// Shared and exclusive access to the server data, and the operations that
// mark servers up or down or replace a section's addresses.
#include "test_status_env.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <type_traits>

#include "base/log.h"

using namespace std::chrono;

using StatusAccess = StatusEnv;

// The reader stays on the test's own thread while both writers run on others. The first writer has
// a limit of one second and must come back empty; the second has twenty and must get in once the
// reader lets go.
TEST_F(StatusAccess, ExclusiveWaitsForReadersAndTimesOut)
{
    server_read_guard reading = servers_read();
    auto t0 = steady_clock::now();
    bool got = true;
    // got starts as true, so only an empty result from the call can clear it; the join makes the
    // plain bool fit to read here.
    std::thread([&] { got = servers_exclusive_begin(1).has_value(); }).join();
    EXPECT_FALSE(got);
    // The lower bound proves that the writer really waited instead of failing at once, with 100 ms
    // of slack.
    EXPECT_GE(steady_clock::now() - t0, milliseconds(900));

    // A reader leaving during the wait lets the writer in at once.
    std::atomic<bool> in{false};
    std::thread writer([&] {
        if (auto held = servers_exclusive_begin(20)) {
            in = true;
            servers_exclusive_end(std::move(*held), false);
        }
    });
    // Gives the writer time to reach its wait, so that the check below means it is being held
    // back.
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_FALSE(in);
    t0 = steady_clock::now();
    reading.held.unlock();
    writer.join();
    EXPECT_TRUE(in);
    // Far below the limit of twenty seconds, so a writer that noticed the free lock only when its
    // time ran out would fail here.
    EXPECT_LT(steady_clock::now() - t0, seconds(2));
    EXPECT_TRUE(no_reader_left());
}

// A shared access ends once: its guard is not copied.
static_assert(!std::is_copy_constructible_v<server_read_guard> && std::is_move_constructible_v<server_read_guard>);

// A writer waiting for the readers (a reload, up to a minute) holds back no
// new reader: queries go on choosing servers meanwhile.
TEST_F(StatusAccess, WaitingWriterHoldsBackNoReader)
{
    server_read_guard first = servers_read();
    std::atomic<bool> in{false};
    std::thread writer([&] {
        if (auto held = servers_exclusive_begin(20)) {
            in = true;
            servers_exclusive_end(std::move(*held), false);
        }
    });
    // The waiter count shows that the writer has announced itself, which a fixed sleep alone could
    // not prove.
    ASSERT_TRUE(wait_until([](const server_table_t &t) { return t.exclusive_waiters > 0; }, 5));
    std::this_thread::sleep_for(milliseconds(50)); // the writer is inside its wait for the lock
    auto t0 = steady_clock::now();
    // first is still held, so if a waiting writer blocked new readers, this join would last until
    // the writer gave up, well past the 500 ms allowed below.
    std::thread([] { server_read_guard second = servers_read(); }).join();
    EXPECT_LT(steady_clock::now() - t0, milliseconds(500));
    EXPECT_FALSE(in);
    first.held.unlock();
    writer.join();
    EXPECT_TRUE(in);
}

TEST_F(StatusAccess, MarkServerReachesEveryCopyOfTheAddress)
{
    add_section({"192.0.2.1", "192.0.2.2"});
    add_section({"192.0.2.9", "192.0.2.1"});
    in_addr a = ip("192.0.2.1");

    mark_server({&a, 1}, 0);
    int32_t now = status_now();
    for (auto [j, k] : {std::pair{0, 0}, {1, 1}}) {
        EXPECT_FALSE(snapshot(j, k).is_up);
        // One second of tolerance, because the clock may tick between the marking and status_now.
        EXPECT_NEAR(snapshot(j, k).last_test, now, 1);
    }
    EXPECT_TRUE(snapshot(0, 1).is_up);
    EXPECT_EQ(snapshot(0, 1).last_test, 0);

    mark_server({&a, 1}, 1);
    EXPECT_TRUE(snapshot(1, 1).is_up);

    // A retest only zeroes tested addresses and leaves the state alone.
    addr(0, 1).last_test = 0;
    // Both copies carry a test time from the marking above, so both are zeroed, while is_up keeps
    // the 1 set there.
    mark_server({&a, 1}, -1);
    EXPECT_EQ(snapshot(0, 0).last_test, 0);
    EXPECT_EQ(snapshot(1, 1).last_test, 0);
    EXPECT_TRUE(snapshot(1, 1).is_up);
    EXPECT_FALSE(status_running()); // mark_server never starts the thread
}

// Index and label must both match where given, and -1 or a null label leaves that side open. Index
// 0 with label "other" therefore marks nothing, as section 0 is labelled "home".
TEST_F(StatusAccess, MarkSectionChoosesByIndexAndLabel)
{
    add_section({"192.0.2.1"}, CW_NONE, 900, [](server_section &s) { s.label = "home"; });
    add_section({"192.0.2.2"});
    add_section({"192.0.2.3"}, CW_NONE, 900, [](server_section &s) { s.label = "home"; });
    struct Case {
        int index;
        const char *label;
        std::vector<int> down; // sections marked down
    };
    for (const Case &c : {Case{1, nullptr, {1}}, Case{-1, "home", {0, 2}}, Case{0, "other", {}},
                          Case{7, nullptr, {}}, Case{-1, nullptr, {0, 1, 2}}}) {
        // Every section starts each case up, so a section marked down by an earlier case cannot
        // pass for a result of this one.
        for (int j = 0; j < 3; j++)
            addr(j, 0).is_up = 1;
        // The result is 0 even when no section matches, as with index 7.
        EXPECT_EQ(mark_section(c.index, c.label, 0), 0);
        for (int j = 0; j < 3; j++) {
            bool want_down = std::find(c.down.begin(), c.down.end(), j) != c.down.end();
            EXPECT_EQ(snapshot(j, 0).is_up, !want_down) << "index " << c.index << " section " << j;
        }
    }
    EXPECT_FALSE(status_running());
}

TEST_F(StatusAccess, MarkSectionRetestStartsTheStatusThread)
{
    add_section({"192.0.2.1"});
    // The stamp must not be zero, since a retest passes over addresses that were never tested.
    addr(0, 0).last_test = 12345;
    EXPECT_EQ(mark_section(-1, nullptr, -1), 0);
    // The thread tests the zeroed address (uptest none: only the time) and,
    // with nothing to test periodically, ends again.
    EXPECT_TRUE(wait_until([] { return addr(0, 0).last_test >= status_now() - 1; }, 10));
    EXPECT_TRUE(wait_until([] { return !status_running(); }, 10));
}

TEST_F(StatusAccess, ChangeServersKeepsOrReplacesTheList)
{
    add_section({"192.0.2.1", "192.0.2.2"}, CW_NONE, 900);
    std::vector<in_addr> same = {ip("192.0.2.1"), ip("192.0.2.2")};
    // The list's own pointer tells a kept list from a new one with equal contents.
    auto *list = server_list[0].addresses.get();

    EXPECT_EQ(change_servers(0, same, 0), 0);
    EXPECT_EQ(server_list[0].addresses.get(), list) << "same addresses: list kept";
    EXPECT_FALSE(snapshot(0, 0).is_up);
    EXPECT_FALSE(snapshot(0, 1).is_up);

    std::vector<in_addr> swapped = {same[1], same[0]};
    EXPECT_EQ(change_servers(0, swapped, 1), 0);
    ASSERT_EQ(ga_count(server_list[0].addresses), 2u);
    EXPECT_EQ(snapshot(0, 0).address.s_addr, same[1].s_addr);
    EXPECT_TRUE(snapshot(0, 0).is_up);
    EXPECT_NEAR(snapshot(0, 0).last_test, status_now(), 1);

    std::vector<in_addr> three = {ip("192.0.2.7"), ip("192.0.2.8"), ip("192.0.2.9")};
    // With preset 0 the new addresses start down, and the thread's test under uptest none only
    // sets the time, so the check holds whether or not it has run yet.
    server_list[0].preset = 0;
    EXPECT_EQ(change_servers(0, three, -1), 0);
    ASSERT_EQ(ga_count(server_list[0].addresses), 3u);
    EXPECT_FALSE(snapshot(0, 2).is_up) << "retest: preset state";
    EXPECT_TRUE(wait_until([] { return addr(0, 2).last_test != 0; }, 10)) << "retest: the thread tests them";

    // Only section 0 exists, so an index just past the end and a negative one are both refused.
    EXPECT_EQ(change_servers(1, three, 1), EINVAL);
    EXPECT_EQ(change_servers(-1, three, 1), EINVAL);
}

// The address given is the one already there, which would normally keep the list; root_server 2
// forces a new list and drops to 1.
TEST_F(StatusAccess, ChangeServersTurnsDiscoverIntoRootServers)
{
    add_section({"192.0.2.1"}, CW_NONE, 900, [](server_section &s) { s.root_server = 2; });
    in_addr a = ip("192.0.2.1");
    auto *list = server_list[0].addresses.get();
    EXPECT_EQ(change_servers(0, {&a, 1}, 1), 0);
    EXPECT_NE(server_list[0].addresses.get(), list);
    EXPECT_EQ(server_list[0].root_server, 1);
}

TEST_F(StatusAccess, ChangeServersWaitsForReaders)
{
    add_section({"192.0.2.1"});
    in_addr a = ip("192.0.2.5");
    server_read_guard reading = servers_read();
    // -1 stands for "not returned yet", as change_servers answers 0 or a positive error number
    // here.
    std::atomic<int> rc{-1};
    std::thread changer([&] { rc = change_servers(0, {&a, 1}, 1); });
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(rc, -1);
    // snapshot takes the table's lock, so this also shows that the waiting changer does not keep
    // that lock.
    EXPECT_EQ(snapshot(0, 0).address.s_addr, ip("192.0.2.1").s_addr);
    reading.held.unlock();
    changer.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(snapshot(0, 0).address.s_addr, a.s_addr);
}

TEST_F(StatusAccess, ExclusiveEndWithWakeStartsTheThread)
{
    add_section({"192.0.2.1"});
    auto held = servers_exclusive_begin(5);
    ASSERT_TRUE(held);
    // The address begins with last_test 0, so a nonzero time can only come from the thread that
    // the true argument starts.
    EXPECT_EQ(servers_exclusive_end(std::move(*held), true), 0);
    EXPECT_TRUE(wait_until([] { return addr(0, 0).last_test != 0; }, 10));
}
