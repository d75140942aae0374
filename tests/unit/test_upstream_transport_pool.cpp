// UDP sockets of upstream queries opened ahead: every query still goes out
// from a socket of its own with a random port of the configured range (also
// right after the range changed), and a datagram that reached the socket
// from anywhere but the server is never taken as the reply.
#include <map>

#include "test_config_change.h"
#include "test_upstream_reply_msg.h"
#include "upstream/transport_internal.h"
#include "upstream/transport_pool.h"

using namespace reply_msg_test;

namespace {

struct Pool : ::testing::Test {
    bytes qname = wire_name("www.example.com.");
    void SetUp() override
    {
        config_change()->query_method = CW_UDP_ONLY;
        udp_socket_pool_enable(true);
    }
    void TearDown() override
    {
        udp_socket_pool_enable(false);
        cache_renew(process_cache()); // the accepted replies went to the cache
    }
    // One query answered by srv; the source port it came from (0 on failure).
    uint16_t one_query(loopback_responder &srv)
    {
        qserv_list list;
        EXPECT_EQ(add_qserv(&list, loopback(), srv.port, 5, 0, 0, 1, 0, AUTHMODE_FORWARD, 0, 1, nullptr, nullptr), 1);
        qserv_t &q = list[0];
        cent_t *cent = nullptr;
        uint16_t port = 0;
        if (qserv_step(&cent, qname.data(), T_A, &q, nullptr, nullptr) == QUERY_PENDING) {
            sockaddr_in from{};
            bytes query = srv.udp_query(&from);
            srv.udp_send(reply_to(query, reply_flags(DNS_RA)).rr(DNS_ANCOUNT, "www.example.com.", T_A, 300,
                                                                a_data(192, 0, 2, 1)).b,
                         from);
            EXPECT_TRUE(wait_fd(q.sock.get(), POLLIN));
            if (qserv_step(&cent, qname.data(), T_A, &q, nullptr, nullptr) == query_done(dns_rcode::ok))
                port = ntohs(from.sin_port);
        }
        if (cent)
            cent_free(cent);
        list.clear();
        return port;
    }
};

// Sockets taken ready and opened on the way alike: a port of the range each,
// hardly ever one seen before (a socket used twice would repeat its port
// every few queries), and a new range applies at once.
TEST_F(Pool, EveryQueryHasAPortOfItsOwn)
{
    constexpr int QUERIES = 300;
    struct {
        const char *what;
        int32_t start;   // query_port_start, -1 = the kernel's choice
        int32_t changed; // the start of the range the test changes to afterwards
    } cases[] = {{"the kernel's ports", -1, 30000}, {"a range of 4096 ports", 20000, 40000}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        loopback_responder srv(false);
        config_change()->query_port_start = c.start;
        config_change()->query_port_end = c.start + 4095;
        pool_counts before = udp_socket_pool_counts();
        std::map<uint16_t, int> seen;
        for (int i = 0; i < QUERIES; ++i) {
            uint16_t port = one_query(srv);
            ASSERT_NE(port, 0) << "query " << i;
            if (c.start >= 0) {
                EXPECT_GE(port, c.start);
                EXPECT_LE(port, c.start + 4095);
            }
            seen[port]++;
        }
        // 300 random draws of 4096 ports repeat about 11 times.
        EXPECT_GE(seen.size(), size_t(QUERIES - 40));
        EXPECT_GT(udp_socket_pool_counts().ready, before.ready) << "the pool served some";
        config_change()->query_port_start = c.changed;
        config_change()->query_port_end = c.changed + 4095;
        for (int i = 0; i < 20; ++i) {
            uint16_t port = one_query(srv);
            EXPECT_GE(port, c.changed) << "query " << i << " after the change";
            EXPECT_LE(port, c.changed + 4095);
        }
    }
}

// A datagram from another port or address that reached the socket (before
// it was connected) is ignored, whatever it says; the server's is taken.
TEST_F(Pool, OnlyTheServersDatagramIsTheReply)
{
    loopback_responder srv(false);
    loopback_responder other_port(false);
    int other_addr = loopback_responder::bound_socket(SOCK_DGRAM, "127.0.0.2", srv.port);
    ASSERT_GE(other_addr, 0);
    qserv_list list;
    ASSERT_EQ(add_qserv(&list, loopback(), srv.port, 5, 0, 0, 1, 0, AUTHMODE_FORWARD, 0, 1, nullptr, nullptr), 1);
    qserv_t &q = list[0];
    ASSERT_EQ(qserv_build_query(&q, qname.data(), T_A).kind, step_kind::next);
    // The query's socket as it is before its connect: bound, open to anyone.
    q.sock.reset(loopback_responder::bound_socket(SOCK_DGRAM, "127.0.0.1", 0));
    q.state = QSTATE_UDP_RECEIVE;
    sockaddr_in to{};
    socklen_t len = sizeof to;
    getsockname(q.sock.get(), reinterpret_cast<sockaddr *>(&to), &len);
    bytes query(q.query_msg.get() + MSGBUF_PREFIX, q.query_msg.get() + MSGBUF_PREFIX + q.query_len);
    bytes reply = reply_to(query, reply_flags(DNS_RA)).rr(DNS_ANCOUNT, "www.example.com.", T_A, 300,
                                                          a_data(192, 0, 2, 1)).b;
    struct {
        const char *what;
        int from; // the sending socket
        step_kind want; // what udp_receive_step asks for next
    } cases[] = {{"the server's address, another port", other_port.udp, step_kind::end},
                 {"the server's port, another address", other_addr, step_kind::end},
                 {"the server", srv.udp, step_kind::reply}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        sendto(c.from, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
        ASSERT_TRUE(wait_fd(q.sock.get(), POLLIN));
        step_result r = udp_receive_step(&q);
        EXPECT_EQ(r.kind, c.want);
        if (r.kind == step_kind::end) {
            EXPECT_EQ(r.result, QUERY_PENDING) << "a foreign datagram is ignored";
        }
    }
    close(other_addr);
    list.clear();
}

} // namespace
