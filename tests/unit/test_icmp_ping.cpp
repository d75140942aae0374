// Pings over the raw socket: to loopback, and inside a network namespace made
// by the test (a peer that answers, an address that is silently dropped and
// one that is reported unreachable), including the interrupt of a ping to a
// dead server by change_servers.
#include "test_netns.h"
#include "test_status_env.h"

#include <csignal>
#include <dirent.h>
#include <sched.h>
#include <string>
#include <unistd.h>

#include "status/icmp.h"

using namespace std::chrono;

static double seconds_since(steady_clock::time_point t0)
{
    return duration<double>(steady_clock::now() - t0).count();
}

using IcmpPing = StatusEnv;

TEST_F(IcmpPing, WithoutSocketEveryPingFails)
{
    ASSERT_EQ(ping_socket, -1);
    EXPECT_EQ(ping_server(ip("127.0.0.1"), 10, 2), -1);
    add_section({"127.0.0.1"}, CW_PING);
    {
        auto g = server_table.lock();
        test_section(g, 0, -1);
    }
    EXPECT_FALSE(snapshot(0, 0).is_up);
}

TEST_F(IcmpPing, LoopbackAnswers)
{
    open_ping_socket();
    if (ping_socket < 0)
        GTEST_SKIP() << "raw ICMP sockets need root (CAP_NET_RAW)";
    EXPECT_GE(ping_server(ip("127.0.0.1"), 10, 2), 0);
    close_ping_socket();
}

// The test's thread moves into a network namespace of its own, linked by a
// veth pair to a peer namespace that routes 192.0.2.0/25 into a black hole
// and reports 192.0.2.128/25 unreachable.
struct IcmpNetns : StatusEnv {
    test_netns netns; // the thread's own namespace for the test
    std::string peer;
    static constexpr const char *PEER_ADDR = "198.51.100.2";
    static constexpr const char *DROPPED = "192.0.2.1";
    static constexpr const char *UNREACHABLE = "192.0.2.200";

    void SetUp() override
    {
        StatusEnv::SetUp();
        if (geteuid() != 0)
            GTEST_SKIP() << "network namespaces and raw sockets need root";
        if (!netns.enter())
            GTEST_SKIP() << "cannot create a network namespace: " << strerror(errno);
        remove_stale_namespaces();
        std::string name = "rilvo_ping_" + std::to_string(getpid());
        std::string script = "set -e; ip link set lo up; ip netns add " + name +
                             "; ip link add rv0 type veth peer name rv1; ip link set rv1 netns " + name +
                             "; ip addr add 198.51.100.1/24 dev rv0; ip link set rv0 up; ip netns exec " + name +
                             " sh -c 'set -e; ip link set lo up; ip addr add 198.51.100.2/24 dev rv1;"
                             " ip link set rv1 up; sysctl -qw net.ipv4.ip_forward=1;"
                             " ip route add unreachable 192.0.2.128/25; ip route add blackhole 192.0.2.0/25';"
                             " ip route add 192.0.2.0/24 via 198.51.100.2";
        int rc = system(("(" + script + ") >/dev/null 2>&1").c_str());
        peer = name;
        if (rc != 0)
            GTEST_SKIP() << "cannot set up the test namespaces with ip(8) (iproute2)";
        open_ping_socket();
        if (ping_socket < 0)
            GTEST_SKIP() << "cannot open a raw ICMP socket";
        // The first packet waits for neighbour resolution; let that happen now.
        ping4(ip(PEER_ADDR), 2, 1);
    }

    // Peers left behind by test processes that were killed.
    static void remove_stale_namespaces()
    {
        DIR *d = opendir("/run/netns");
        if (!d)
            return;
        while (dirent *e = readdir(d)) {
            int pid = 0;
            bool stale = sscanf(e->d_name, "rilvo_ping_%d", &pid) == 1 && pid > 0 && kill(pid, 0) != 0 && errno == ESRCH;
            if (stale && system(("ip netns del " + std::string(e->d_name) + " 2>/dev/null").c_str()) != 0)
                ADD_FAILURE() << "cannot remove the stale namespace " << e->d_name;
        }
        closedir(d);
    }

    void TearDown() override
    {
        StatusEnv::TearDown();
        close_ping_socket();
        if (!peer.empty()) {
            EXPECT_EQ(system(("ip netns del " + peer + " >/dev/null 2>&1").c_str()), 0);
        }
    }
};

TEST_F(IcmpNetns, AnsweredDroppedAndUnreachable)
{
    EXPECT_GE(ping4(ip(PEER_ADDR), 2, 2), 0);

    auto t0 = steady_clock::now();
    EXPECT_EQ(ping4(ip(DROPPED), 1, 2), -1);
    EXPECT_GE(seconds_since(t0), 1.9) << "both requests wait their full time";

    t0 = steady_clock::now();
    EXPECT_EQ(ping4(ip(UNREACHABLE), 10, 2), -1);
    EXPECT_LT(seconds_since(t0), 2.0) << "destination unreachable ends the ping at once";
}

// Pings of different threads must not read away each other's replies.
TEST_F(IcmpNetns, ConcurrentPingsEachGetTheirReplies)
{
    std::atomic<int> failures{0}, ready{0};
    std::vector<std::thread> pingers;
    for (int t = 0; t < 4; t++)
        pingers.emplace_back([&] {
            for (ready++; ready < 4;)
                std::this_thread::yield();
            // Few enough that no socket's receive queue can overflow.
            for (int i = 0; i < 60; i++)
                if (ping4(ip(PEER_ADDR), 2, 1) < 0)
                    failures++;
        });
    for (auto &p : pingers)
        p.join();
    EXPECT_EQ(failures, 0);
}

TEST_F(IcmpNetns, StatusThreadPingsEveryAddress)
{
    add_section({PEER_ADDR, UNREACHABLE}, CW_PING, 900, [](server_section &s) { s.ping_timeout = 30; });
    add_section({DROPPED}, CW_PING, 900, [](server_section &s) {
        s.ping_ip = ip(PEER_ADDR); // one ping of ping_ip decides for the section
        s.preset = 0;
    });
    addr(1, 0).is_up = 0;
    ASSERT_EQ(launch_status_thread(), 0);
    ASSERT_TRUE(wait_until([] { return addr(0, 1).last_test != 0 && addr(1, 0).last_test != 0; }, 20));
    EXPECT_TRUE(snapshot(0, 0).is_up);
    EXPECT_FALSE(snapshot(0, 1).is_up);
    EXPECT_TRUE(snapshot(1, 0).is_up);
}

TEST_F(IcmpNetns, ChangeServersInterruptsAPingToADeadServer)
{
    add_section({DROPPED}, CW_PING, 900, [](server_section &s) { s.ping_timeout = 200; }); // 2 x 20 s
    int32_t before = addr(0, 0).last_test;
    ASSERT_EQ(launch_status_thread(), 0);
    ASSERT_TRUE(wait_until([](const server_table_t &t) { return t.net_tests > 0; }, 5));
    std::this_thread::sleep_for(milliseconds(200)); // well inside the wait for the reply

    auto t0 = steady_clock::now();
    std::vector<in_addr> fresh = {ip(PEER_ADDR)};
    EXPECT_EQ(change_servers(0, fresh, 1), 0);
    EXPECT_LT(seconds_since(t0), 2.0);
    EXPECT_EQ(snapshot(0, 0).address.s_addr, fresh[0].s_addr);
    EXPECT_TRUE(snapshot(0, 0).is_up);
    EXPECT_NE(snapshot(0, 0).last_test, before);

    // The same holds for a reload's exclusive access.
    EXPECT_EQ(change_servers(0, std::vector<in_addr>{ip(DROPPED)}, -1), 0);
    ASSERT_TRUE(wait_until([](const server_table_t &t) { return t.net_tests > 0; }, 5));
    t0 = steady_clock::now();
    auto held = servers_exclusive_begin(60);
    ASSERT_TRUE(held);
    EXPECT_LT(seconds_since(t0), 2.0);
    EXPECT_EQ(addr(0, 0).last_test, 0) << "an interrupted ping leaves the address untested";
    servers_exclusive_end(std::move(*held), false);
}
