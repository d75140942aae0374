// Closing the ping sockets at shutdown while a ping still waits for its
// answer: the socket of that ping must stay open (its number must not be
// handed to another descriptor under the ping) and is closed when the ping
// ends; idle sockets are closed at once.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <sched.h>
#include <thread>
#include <unistd.h>

#include "base/process.h"
#include "status/icmp.h"
#include "test_netns.h"

static bool fd_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(IcmpClose, BusySocketOutlivesTheCloseUntilItsPingEnds)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "network namespaces and raw sockets need root";
    test_netns netns;
    if (!netns.enter())
        GTEST_SKIP() << "cannot create a network namespace: " << strerror(errno);
    // Nobody answers the address resolution for 10.213.9.2 on this link, so
    // the echo request waits (for 3 seconds) in the neighbour queue and the
    // one-second ping gets no answer.
    if (system("(set -e; ip link add rst0 type veth peer name rst1; ip addr add 10.213.9.1/24 dev rst0;"
               " ip link set rst0 up; ip link set rst1 up) >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "cannot set up a veth pair with ip(8) (iproute2)";
    main_thread_id = pthread_self();
    servstat_thread_id = main_thread_id;
    open_ping_socket();
    ASSERT_GE(ping_socket.load(), 0);
    int busy = ping_socket; // the first free pool socket, taken by the ping below
    int idle = busy + 1;    // the next pool socket, opened right after it
    ASSERT_TRUE(fd_open(idle));

    in_addr silent{};
    inet_pton(AF_INET, "10.213.9.2", &silent);
    int result = 0;
    std::thread pinger([&] { result = ping4(silent, 1, 1); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    close_ping_socket();
    EXPECT_EQ(ping_socket.load(), -1);
    EXPECT_FALSE(fd_open(idle)) << "an idle socket is closed at once";
    EXPECT_TRUE(fd_open(busy)) << "the socket of a running ping stays open";
    EXPECT_EQ(ping_server(silent, 20, 1), -1) << "no new ping after the close";
    pinger.join();
    EXPECT_EQ(result, -1);
    EXPECT_FALSE(fd_open(busy)) << "the ping closed its socket when it ended";
}
