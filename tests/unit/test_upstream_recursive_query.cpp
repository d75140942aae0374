// The recursive query engine against scripted servers on loopback ports:
// accepting a final reply at once, moving the window on after a time-out,
// NXDOMAIN ending the call, the truncation retry over TCP, the UDP retry of
// a timed-out TCP query, and a weak best reply marked not to be cached.
#include "test_cache_util.h"
#include "test_upstream_fake_server.h"

#include <chrono>
#include <memory>

#include "upstream/resolve.h"
#include "test_config_change.h"

namespace {

struct RecursiveQuery : cache_store_test {
    RecursiveQuery() : cache_store_test(process_cache()) {}
    qserv_list list;
    cent_t *cent = nullptr;
    test_name name{"host.example.tst."};
    double seconds = 0; // duration of the last query()

    void SetUp() override
    {
        cache_store_test::SetUp();
        config_change()->query_method = CW_UDP_ONLY;
        config_change()->par_queries = 2;
        config_change()->timeout = 0;
    }
    void TearDown() override
    {
        list.clear();
        if (cent)
            cent_free(cent);
        cache_store_test::TearDown();
    }
    void add(const fake_server &s, int timeout = 1, int mark_on_reply = 0, int auth_mode = AUTHMODE_FORWARD)
    {
        ASSERT_TRUE(add_qserv(&list, s.addr(), s.port(), timeout, 0, 0, 1, 0, auth_mode, mark_on_reply, 1, nullptr,
                              nullptr));
    }
    int query(int qtype = T_A)
    {
        auto start = std::chrono::steady_clock::now();
        unsigned char soa = LABELS_UNKNOWN;
        int rc = rcode_wire(p_recursive_query(&list, name, qtype, &cent, nullptr, 3, nullptr, nullptr, &soa));
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return rc;
    }
    std::string answer_address()
    {
        const rrset_t *set = set_of(cent, T_A);
        if (!set || !set->rrs || set->rrs->len != 4)
            return "";
        char buf[32];
        in_addr a;
        memcpy(&a, rr_data(set->rrs), 4);
        return ipv4_to_text(a, buf, sizeof buf);
    }
};

} // namespace

TEST_F(RecursiveQuery, FinalReplyIsAcceptedAtOnce)
{
    fake_server silent(fake_mode::silent), good(fake_mode::answer, "192.0.2.77");
    add(silent, 3);
    add(good, 3);
    EXPECT_EQ(query(), RC_OK);
    EXPECT_EQ(answer_address(), "192.0.2.77");
    EXPECT_LT(seconds, 1.5);
    EXPECT_EQ(list[0].state, QSTATE_ABORTED); // the pending query was cancelled
    EXPECT_FALSE(list[0].sock);
}

TEST_F(RecursiveQuery, NextWindowStartsAfterATimeOut)
{
    fake_server s1(fake_mode::silent), s2(fake_mode::silent), good(fake_mode::answer, "192.0.2.78");
    add(s1);
    add(s2);
    add(good);
    EXPECT_EQ(query(), RC_OK);
    EXPECT_EQ(answer_address(), "192.0.2.78");
    EXPECT_GE(seconds, 0.9);
    EXPECT_LT(seconds, 2.5);
    EXPECT_EQ(s1.udp_queries(), 1);
    EXPECT_EQ(good.udp_queries(), 1);
}

TEST_F(RecursiveQuery, AllSilentIsServfailAndTimedOutServersAreRetested)
{
    fake_server s1(fake_mode::silent), s2(fake_mode::silent);
    add(s1, 1, 1);
    add(s2, 1, 0);
    EXPECT_EQ(query(), RC_SERVFAIL);
    EXPECT_EQ(cent, nullptr);
    EXPECT_EQ(list[0].mark_on_reply, 2);
    EXPECT_EQ(list[1].mark_on_reply, 0);
}

TEST_F(RecursiveQuery, UncachedNxdomainEndsTheCall)
{
    fake_server nx(fake_mode::nxdomain), silent(fake_mode::silent);
    add(nx, 3);
    add(silent, 3);
    EXPECT_EQ(query(), RC_NAMEERR);
    EXPECT_LT(seconds, 1.5);
}

TEST_F(RecursiveQuery, TruncatedUdpReplyIsAskedAgainOverTcp)
{
    config_change()->query_method = CW_UDP_TCP;
    fake_server tc(fake_mode::truncate_udp, "192.0.2.79");
    add(tc);
    EXPECT_EQ(query(), RC_OK);
    EXPECT_EQ(answer_address(), "192.0.2.79");
    EXPECT_EQ(tc.udp_queries(), 1);
    EXPECT_EQ(tc.tcp_queries(), 1);
    EXPECT_EQ(list[0].method, CW_TCP_ONLY);
}

TEST_F(RecursiveQuery, TimedOutTcpQueryIsRetriedOverUdp)
{
    config_change()->query_method = CW_TCP_UDP;
    config_change()->timeout = 3;
    fake_server s(fake_mode::silent_tcp, "192.0.2.81");
    add(s);
    EXPECT_EQ(query(), RC_OK);
    EXPECT_EQ(answer_address(), "192.0.2.81");
    EXPECT_GE(seconds, 0.9);
    EXPECT_EQ(s.tcp_queries(), 1);
    EXPECT_EQ(s.udp_queries(), 1);
}

TEST_F(RecursiveQuery, UdpRetryIsCancelledWhenNoGlobalTimeIsLeft)
{
    config_change()->query_method = CW_TCP_UDP;
    config_change()->timeout = 0;
    fake_server s(fake_mode::silent_tcp); // the UDP retry would be answered
    add(s);
    EXPECT_EQ(query(), RC_SERVFAIL);
    EXPECT_LT(seconds, 1.5);
    EXPECT_EQ(list[0].state, QSTATE_ABORTED);
}

TEST_F(RecursiveQuery, NonFinalBestReplyIsNotCached)
{
    fake_server empty(fake_mode::empty);
    add(empty);
    EXPECT_EQ(query(T_MX), RC_OK);
    ASSERT_NE(cent, nullptr);
    const rrset_t *mx = set_of(cent, T_MX);
    ASSERT_NE(mx, nullptr); // cached as a negative type, but marked not to be kept
    EXPECT_TRUE(mx->cflags & CF_NEGATIVE);
    EXPECT_TRUE(mx->cflags & CF_NOCACHE);
}

TEST_F(RecursiveQuery, ProxyReplyIsTakenAsItIs)
{
    fake_server empty(fake_mode::empty), silent(fake_mode::silent);
    add(empty, 3, 0, AUTHMODE_PROXY);
    add(silent, 3, 0, AUTHMODE_PROXY);
    EXPECT_EQ(query(T_MX), RC_OK);
    EXPECT_LT(seconds, 1.5); // accepted at once
    ASSERT_NE(set_of(cent, T_MX), nullptr);
    EXPECT_FALSE(set_of(cent, T_MX)->cflags & CF_NOCACHE);
}

TEST_F(RecursiveQuery, EmptyListIsServfail)
{
    EXPECT_EQ(query(), RC_SERVFAIL);
    EXPECT_EQ(cent, nullptr);
}

// When no reply was taken, the client hears of a name error as such and of
// every other ending (a server's own error code, running out of memory,
// nothing final at all) as a server failure: no internal result reaches it.
TEST(FailedResolution, EveryLastResultMapsToAClientRcode)
{
    const struct {
        query_result last; // the last final result of the queries
        dns_rcode want;    // the call's rcode
    } cases[] = {
        {query_done(dns_rcode::nxdomain), dns_rcode::nxdomain},
        {query_done(dns_rcode::servfail), dns_rcode::servfail},
        {query_done(dns_rcode::refused), dns_rcode::servfail},
        {query_done(dns_rcode::format), dns_rcode::servfail},
        {query_done(dns_rcode::notimp), dns_rcode::servfail},
        {query_done(rcode_from_wire(9)), dns_rcode::servfail}, // NOTAUTH
        {query_done(dns_rcode::badvers), dns_rcode::servfail},
        {QUERY_OUT_OF_MEMORY, dns_rcode::servfail},
        {QUERY_PENDING, dns_rcode::servfail},
    };
    for (const auto &c : cases)
        EXPECT_EQ(rcode_wire(failed_resolution_rcode(c.last)), rcode_wire(c.want))
            << int(c.last.outcome) << "/" << rcode_wire(c.last.rcode);
}
