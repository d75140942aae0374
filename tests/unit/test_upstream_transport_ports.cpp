// Source ports of upstream queries: no bind without a range, ports drawn
// within the range, the exhausted and the illegal range.
#include <set>

#include "test_upstream_reply_msg.h"
#include "test_config_change.h"

namespace {

// Captures standard error around fn.
template <class F> std::string capture_stderr(F fn)
{
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

uint16_t local_port(int sock)
{
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(sock, reinterpret_cast<sockaddr *>(&sa), &len);
    return ntohs(sa.sin_port);
}

// A port free for UDP on every address right now.
uint16_t free_udp_port()
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    uint16_t port = local_port(s);
    close(s);
    return port;
}

struct Ports : ::testing::Test {
    std::vector<int> socks;
    void TearDown() override
    {
        for (int s : socks)
            close(s);
    }
    int udp_socket()
    {
        socks.push_back(socket(AF_INET, SOCK_DGRAM, 0));
        return socks.back();
    }
};

TEST_F(Ports, NegativeStartLeavesThePortToTheSystem)
{
    config_change()->query_port_start = -1;
    config_change()->query_port_end = 10;
    int s = udp_socket();
    EXPECT_TRUE(bind_query_port(s));
    EXPECT_EQ(local_port(s), 0) << "not bound";
}

TEST_F(Ports, PortsAreDrawnWithinTheRange)
{
    uint16_t base = free_udp_port();
    if (base > 65000)
        base = 40000;
    config_change()->query_port_start = base;
    config_change()->query_port_end = base + 99;
    std::set<uint16_t> seen;
    for (int i = 0; i < 40; ++i) {
        int s = udp_socket();
        ASSERT_TRUE(bind_query_port(s));
        uint16_t p = local_port(s);
        EXPECT_GE(p, base);
        EXPECT_LE(p, base + 99);
        seen.insert(p);
    }
    EXPECT_EQ(seen.size(), 40u) << "every socket got a port of its own";
}

// A range of one port: the first socket takes it; the second tries it twice,
// then the walk comes straight back to it.
TEST_F(Ports, OnePortRangeRunsOut)
{
    uint16_t port = free_udp_port();
    config_change()->query_port_start = port;
    config_change()->query_port_end = port;
    int first = udp_socket();
    ASSERT_TRUE(bind_query_port(first));
    EXPECT_EQ(local_port(first), port);
    int second = udp_socket();
    bool ok = true;
    std::string err = capture_stderr([&] { ok = bind_query_port(second); });
    EXPECT_FALSE(ok);
    std::string want = "Out of ports in the range " + std::to_string(port) + "-" + std::to_string(port) +
                       ", dropping query!";
    EXPECT_NE(err.find(want), std::string::npos) << err;
    EXPECT_NE(err.find("rilvo: warning: "), std::string::npos);
}

TEST_F(Ports, EndBelowStartIsIllegal)
{
    config_change()->query_port_start = 5000;
    config_change()->query_port_end = 4999;
    int s = udp_socket();
    bool ok = true;
    std::string err = capture_stderr([&] { ok = bind_query_port(s); });
    EXPECT_FALSE(ok);
    EXPECT_NE(err.find("Illegal port range in dns_query line "), std::string::npos) << err;
    EXPECT_EQ(local_port(s), 0);
}

// The range applies to real queries, and a query that cannot get a port
// fails at once.
TEST_F(Ports, QueriesUseTheRange)
{
    loopback_responder srv(false);
    uint16_t port = free_udp_port();
    config_change()->query_port_start = port;
    config_change()->query_port_end = port;
    config_change()->query_method = CW_UDP_ONLY;
    qserv_list list;
    bytes name = wire_name("a.example.");
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(add_qserv(&list, loopback(), srv.port, 5, 0, 0, 1, 0, AUTHMODE_FORWARD, 0, 1, nullptr, nullptr), 1);
    cent_t *cent = nullptr;
    ASSERT_EQ(qserv_step(&cent, name.data(), T_A, &list[0], nullptr, nullptr), QUERY_PENDING);
    sockaddr_in from{};
    ASSERT_FALSE(srv.udp_query(&from).empty());
    EXPECT_EQ(ntohs(from.sin_port), port);
    query_result rc = QUERY_PENDING;
    capture_stderr([&] { rc = qserv_step(&cent, name.data(), T_A, &list[1], nullptr, nullptr); });
    EXPECT_EQ(rc, QUERY_SERVFAIL);
    EXPECT_EQ(list[1].state, QSTATE_FINISHED);
    list.clear();
}

} // namespace
