// The query uptest against a loopback responder (answers, server failures,
// silence, a closed port, the header-only query, the interrupt by
// change_servers) and root-server discovery filling a discover section.
#include "test_status_env.h"
#include "test_upstream_reply_msg.h"
#include "test_config_change.h"
#include "upstream/query_uptest.h"

#include <atomic>

using namespace std::chrono;

namespace {
// Answers every UDP query with what make_reply builds (nothing: stay
// silent), from its own thread, until destroyed.
struct answering_server {
    loopback_responder r{false};
    std::function<bytes(const bytes &)> make_reply;
    // The server thread and the test's thread share the flag and the counters without a lock, so
    // they are atomic.
    std::atomic<bool> stop{false};
    std::atomic<int> queries{0};
    std::atomic<size_t> last_len{0};
    std::thread t;

    explicit answering_server(std::function<bytes(const bytes &)> f) : make_reply(std::move(f))
    {
        // The thread uses the other members through this. It starts in the constructor body, when
        // they are all initialised.
        t = std::thread([this] {
            while (!stop) {
                sockaddr_in from{};
                // The loop can see stop only when this call comes back, with or without a query.
                // Anything shorter than the 12 bytes of a DNS header counts as no query.
                bytes q = r.udp_query(&from, 50);
                if (q.size() < 12)
                    continue;
                // Both values are stored before the reply goes out, so a test that got its answer
                // reads the final ones. A query that is left unanswered is counted too.
                queries++;
                last_len = q.size();
                bytes a = make_reply(q);
                if (!a.empty())
                    r.udp_send(a, from);
            }
        });
    }
    ~answering_server()
    {
        // The flag must be set before the join, which would otherwise wait forever. The responder
        // is destroyed after this body, so it outlives the thread that uses it.
        stop = true;
        t.join();
    }
};

bytes rcode_reply(const bytes &q, int rcode) { return reply_to(q, reply_flags(DNS_RA, rcode)).b; }

// The question's type.
int query_type(const bytes &q) { return get_u16(q.data() + 12 + rhn_length(q.data() + 12)); }
} // namespace

// Runs the tests with upstream_status_probes in place of the probes StatusEnv leaves behind, and
// with queries over UDP only.
struct StatusQuery : StatusEnv {
    void SetUp() override
    {
        StatusEnv::SetUp();
        config_change()->query_method = CW_UDP_ONLY;
        config_change()->query_port_start = -1;
        // Read after StatusEnv::SetUp, so these are the probes in force once the base is ready.
        saved_probes = status_probes;
        status_probes = upstream_status_probes;
    }
    void TearDown() override
    {
        // The base is torn down first, while the probes the test used are still in place.
        StatusEnv::TearDown();
        status_probes = saved_probes;
    }
    status_probes_t saved_probes{}; // the probes to restore
};

TEST_F(StatusQuery, AnythingButServerFailureIsUp)
{
    bytes name = wire_name("probe.example.");
    constexpr uptest_result UP = uptest_result::up, DOWN = uptest_result::down;
    // A server that answers NXDOMAIN (3), REFUSED (5) or NOTIMP (4) is alive and counts as up.
    // SERVFAIL (2) is the one row that expects down.
    for (auto [rcode, up] : {std::pair{0, UP}, {3, UP}, {5, UP}, {4, UP}, {2, DOWN}}) {
        // The init capture is needed because a structured binding cannot be captured by name
        // before C++20. Each row gets a fresh server.
        answering_server srv([rc = rcode](const bytes &q) { return rcode_reply(q, rc); });
        EXPECT_EQ(query_uptest(loopback(), srv.r.port, name.data(), 5, 2), up) << "rcode " << rcode;
    }
}

TEST_F(StatusQuery, WithoutNameAHeaderOnlyQuery)
{
    answering_server srv([](const bytes &q) { return rcode_reply(q, 0); });
    EXPECT_EQ(query_uptest(loopback(), srv.r.port, nullptr, 5, 2), uptest_result::up);
    // 12 bytes are a DNS header with no question behind it.
    EXPECT_EQ(srv.last_len, 12u);
    // The first answer settles the test, so the second of the two allowed tries is never sent.
    EXPECT_EQ(srv.queries, 1);
}

TEST_F(StatusQuery, SilenceAndClosedPortAreDown)
{
    bytes name = wire_name("probe.example.");
    {
        answering_server silent([](const bytes &) { return bytes{}; });
        auto t0 = steady_clock::now();
        EXPECT_EQ(query_uptest(loopback(), silent.r.port, name.data(), 1, 2), uptest_result::down);
        // Two tries of 1 second make 2000 ms; the limit leaves 100 ms for timer inaccuracy.
        EXPECT_GE(steady_clock::now() - t0, milliseconds(1900)) << "each try waits its full time";
        EXPECT_EQ(silent.queries, 2);
    }
    uint16_t closed;
    {
        // The responder gives its port back at the end of the block, which leaves a number that
        // nothing listens on.
        loopback_responder gone(false);
        closed = gone.port;
    }
    auto t0 = steady_clock::now();
    EXPECT_EQ(query_uptest(loopback(), closed, name.data(), 5, 1), uptest_result::down);
    // The timeout is 5 seconds, so ending within 2 shows that the refusal was noticed and not
    // waited out.
    EXPECT_LT(steady_clock::now() - t0, seconds(2)) << "a refused port fails at once";
}

TEST_F(StatusQuery, TimeoutIsTheLongerOfGlobalAndSection)
{
    answering_server silent([](const bytes &) { return bytes{}; });
    add_section({"127.0.0.1"}, CW_QUERY, 900, [&](server_section &s) {
        s.port = silent.r.port;
        s.timeout = 1;
    });
    // Two tries at the global 2 seconds take about 4 seconds, which the 3900 ms below allows for.
    // With the section's 1 second they would be over after about 2.
    config_change()->timeout = 2;
    auto t0 = steady_clock::now();
    {
        auto g = server_table.lock();
        test_section(g, 0, -1);
    }
    EXPECT_GE(steady_clock::now() - t0, milliseconds(3900));
    EXPECT_FALSE(snapshot(0, 0).is_up);
}

TEST_F(StatusQuery, ChangeServersInterruptsAQueryToASilentServer)
{
    answering_server silent([](const bytes &) { return bytes{}; });
    add_section({"127.0.0.1"}, CW_QUERY, 900, [&](server_section &s) {
        s.port = silent.r.port;
        // Far longer than the 2 seconds allowed below, so the change can be that quick only if it
        // breaks off the running query.
        s.timeout = 30;
    });
    ASSERT_EQ(launch_status_thread(), 0);
    // Both waits are needed: the first sees a network test under way, the second sees its query
    // arrive. Only then does the change meet a query that is really in flight.
    ASSERT_TRUE(wait_until([](const server_table_t &t) { return t.net_tests > 0; }, 5));
    ASSERT_TRUE(wait_until([&] { return silent.queries > 0; }, 5));
    auto t0 = steady_clock::now();
    EXPECT_EQ(change_servers(0, std::vector<in_addr>{ip("127.0.0.2")}, 1), 0);
    EXPECT_LT(steady_clock::now() - t0, seconds(2));
    EXPECT_EQ(snapshot(0, 0).address.s_addr, ip("127.0.0.2").s_addr);
}

TEST_F(StatusQuery, DiscoveryFillsTheSectionWithRootServers)
{
    // Plays both parts of the discovery: it lists the name servers of the root and then gives the
    // address of each.
    answering_server roots([](const bytes &q) {
        msg_builder m = reply_to(q, reply_flags(DNS_AA | DNS_RA));
        // The name starts right after the 12-byte header and is compared in wire form.
        bytes qname(q.begin() + 12, q.begin() + 12 + rhn_length(q.data() + 12));
        if (query_type(q) == T_NS && qname == wire_name("."))
            m.rr(DNS_ANCOUNT, ".", T_NS, 3600, wire_name("a.root.test."))
                .rr(DNS_ANCOUNT, ".", T_NS, 3600, wire_name("b.root.test."));
        else if (query_type(q) == T_A && qname == wire_name("a.root.test."))
            m.rr(DNS_ANCOUNT, "a.root.test.", T_A, 3600, a_data(192, 0, 2, 53));
        else if (query_type(q) == T_A && qname == wire_name("b.root.test."))
            m.rr(DNS_ANCOUNT, "b.root.test.", T_A, 3600, a_data(192, 0, 2, 54));
        // Any question other than the three above gets a reply without records.
        return m.b;
    });
    add_section({"127.0.0.1"}, CW_NONE, 900, [&](server_section &s) {
        s.port = roots.r.port;
        // 2 marks a section whose discovery is still to be done; it becomes 1 once the addresses
        // are filled in.
        s.root_server = 2;
        s.timeout = 5;
    });
    ASSERT_EQ(launch_status_thread(), 0);
    ASSERT_TRUE(wait_until([] { return server_list[0].root_server == 1; }, 20));
    {
        auto g = server_table.lock();
        const auto *list = server_list[0].addresses.get();
        ASSERT_EQ(ga_count(list), 2u);
        EXPECT_EQ(ga_at(list, 0).address.s_addr, ip("192.0.2.53").s_addr);
        EXPECT_EQ(ga_at(list, 1).address.s_addr, ip("192.0.2.54").s_addr);
        EXPECT_TRUE(ga_at(list, 1).is_up);
    }
    // Handled at once as an ordinary section: its uptest (none) stamps the time.
    EXPECT_TRUE(wait_until([] { return addr(0, 1).last_test != 0; }, 5));
}

TEST_F(StatusQuery, FailedDiscoveryKeepsTheSectionWaiting)
{
    answering_server refusing([](const bytes &q) { return rcode_reply(q, 2); });
    add_section({"127.0.0.1"}, CW_NONE, 900, [&](server_section &s) {
        s.port = refusing.r.port;
        s.root_server = 2;
    });
    ASSERT_EQ(launch_status_thread(), 0);
    ASSERT_TRUE(wait_until([&] { return refusing.queries > 0; }, 10));
    // Gives the thread time to act on the SERVFAIL, so that the checks below see the state after a
    // failure.
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_TRUE(status_running()) << "a pending discovery keeps the thread";
    {
        auto g = server_table.lock();
        // The mark stays at 2 and the old address stays in the list, so there is still a server to
        // ask.
        EXPECT_EQ(server_list[0].root_server, 2);
        EXPECT_EQ(ga_at(server_list[0].addresses, 0).address.s_addr, ip("127.0.0.1").s_addr);
    }
}
