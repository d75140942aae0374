// The query transport against a loopback responder driven by the test:
// what goes on the wire over UDP and TCP, reassembly of replies in pieces,
// ignored and rejected replies, the TCP-to-UDP, non-recursive and EDNS
// fallbacks, marking servers up and down, and cancelling.
#include <cerrno>

#include "cache/cache_hash.h"
#include "status/servers.h"
#include "test_upstream_reply_msg.h"
#include "test_config_change.h"

namespace {

struct Transport : ::testing::Test, query_outputs {
    bytes qname = wire_name("www.example.com.");
    global_config_t saved = cfg(); // configuration to restore

    void SetUp() override
    {
        config_change()->query_port_start = -1;
        config_change()->udpbufsize = 1024;
    }
    void TearDown() override
    {
        cache_renew(process_cache()); // replies that were accepted went to the cache
        config_restore(saved);
    }
    qserv_t &add(int method, uint16_t port, int edns = 0, int rd = 1, int auth = AUTHMODE_FORWARD,
                 int mark = 0, const unsigned char *nsdomain = nullptr)
    {
        config_change()->query_method = method;
        EXPECT_EQ(add_qserv(&list, loopback(), port, 5, 0, 0, 1, edns, auth, mark, rd, nsdomain, nullptr), 1);
        return list.back();
    }
    query_result step(qserv_t &q, int qtype = T_A) { return qserv_step(&cent, qname.data(), qtype, &q, &ns, &soa); }
    // Waits until the socket is ready for the state, then steps.
    query_result wait_and_step(qserv_t &q)
    {
        EXPECT_TRUE(wait_fd(q.sock.get(), qserv_poll_events(&q)));
        return step(q);
    }
    // Steps until the query no longer waits to connect or send.
    query_result drive_send(qserv_t &q)
    {
        query_result rc = step(q);
        for (int i = 0; i < 100 && rc == QUERY_PENDING && q.state == QSTATE_TCP_SEND; ++i)
            rc = wait_and_step(q);
        return rc;
    }
    // The first A record of the returned cent as text.
    std::string answer_a()
    {
        const rrset_t *set = cent ? cent_rrset(cent, cache_index(T_A)) : nullptr;
        if (!set || !set->rrs)
            return "";
        char buf[16];
        return inet_ntop(AF_INET, rr_data(set->rrs), buf, sizeof buf);
    }
};

// A query over UDP: header, question, optional OPT; the answer is accepted.
TEST_F(Transport, UdpQueryOnTheWireAndAnswer)
{
    struct {
        int edns;        // send an OPT record
        size_t opt_size; // expected OPT bytes
    } cases[] = {{0, 0}, {1, OPT_RECORD_SIZE}};
    for (auto &c : cases) {
        loopback_responder srv(false);
        qserv_t &q = add(CW_UDP_ONLY, srv.port, c.edns);
        ASSERT_EQ(step(q), QUERY_PENDING);
        EXPECT_EQ(q.state, QSTATE_UDP_RECEIVE);
        sockaddr_in from{};
        bytes query = srv.udp_query(&from);
        ASSERT_EQ(query.size(), 12 + qname.size() + 4 + c.opt_size);
        EXPECT_EQ(get_u16(query.data()), q.id);
        EXPECT_EQ(dns_hdr_flags(query.data()), DNS_RD);
        EXPECT_EQ(dns_hdr_qdcount(query.data()), 1);
        EXPECT_EQ(dns_hdr_arcount(query.data()), c.edns);
        EXPECT_EQ(bytes(query.begin() + 12, query.begin() + 12 + long(qname.size())), qname);
        EXPECT_EQ(get_u16(query.data() + 12 + qname.size()), T_A);
        if (c.edns) {
            const unsigned char *opt = query.data() + query.size() - OPT_RECORD_SIZE;
            EXPECT_EQ(opt[0], 0);
            EXPECT_EQ(get_u16(opt + 1), T_OPT);
            EXPECT_EQ(get_u16(opt + 3), 1024) << "udp size = udpbufsize";
        }
        srv.udp_send(reply_to(query, reply_flags(DNS_RD | DNS_RA))
                         .rr(DNS_ANCOUNT, "www.example.com.", T_A, 300, a_data(192, 0, 2, 1))
                         .b,
                     from);
        EXPECT_EQ(wait_and_step(q), query_done(dns_rcode::ok));
        EXPECT_EQ(answer_a(), "192.0.2.1");
        EXPECT_EQ(q.state, QSTATE_FINISHED);
        EXPECT_FALSE(q.sock);
        EXPECT_EQ(q.query_msg, nullptr);
        EXPECT_EQ(q.reply_msg, nullptr);
        reset();
    }
}

TEST_F(Transport, QueryWithoutLeanQueryAsksForAny)
{
    loopback_responder srv(false);
    config_change()->query_method = CW_UDP_ONLY;
    ASSERT_EQ(add_qserv(&list, loopback(), srv.port, 5, 0, 0, 0, 0, AUTHMODE_FORWARD, 0, 1, nullptr, nullptr), 1);
    ASSERT_EQ(step(list[0]), QUERY_PENDING);
    sockaddr_in from{};
    bytes query = srv.udp_query(&from);
    ASSERT_GE(query.size(), 12 + qname.size() + 4);
    EXPECT_EQ(get_u16(query.data() + 12 + qname.size()), T_ANY);
}

// Datagrams that are too short, no response, or carry another id or
// another question leave the query waiting for the real reply.
TEST_F(Transport, UdpIgnoresForeignDatagrams)
{
    loopback_responder srv(false);
    qserv_t &q = add(CW_UDP_ONLY, srv.port);
    ASSERT_EQ(step(q), QUERY_PENDING);
    sockaddr_in from{};
    bytes query = srv.udp_query(&from);
    ASSERT_FALSE(query.empty());
    msg_builder good = reply_to(query, reply_flags(DNS_RD | DNS_RA));
    good.rr(DNS_ANCOUNT, "www.example.com.", T_A, 300, a_data(192, 0, 2, 7));
    size_t tail = 12 + qname.size(); // offset of the question's type
    struct {
        const char *what;
        size_t at;     // byte changed in the good reply
        uint8_t value; // its new value
    } forged[] = {
        {"another id", 1, uint8_t(q.id + 1)},      {"not a response", 2, uint8_t(good.b[2] & 0x7f)},
        {"another name", 13, 'x'},                 {"another type", tail + 1, T_AAAA},
        {"another class", tail + 3, C_CH},         {"two questions", 5, 2},
    };
    for (auto &f : forged) {
        bytes b = good.b;
        b[f.at] = f.value;
        srv.udp_send(b, from);
        EXPECT_EQ(wait_and_step(q), QUERY_PENDING) << f.what;
    }
    srv.udp_send(bytes{1, 2, 3, 4, 5}, from);
    EXPECT_EQ(wait_and_step(q), QUERY_PENDING);
    EXPECT_EQ(q.state, QSTATE_UDP_RECEIVE);
    EXPECT_EQ(step(q), QUERY_PENDING) << "nothing waiting: no blocking read";
    srv.udp_send(good.b, from);
    EXPECT_EQ(wait_and_step(q), query_done(dns_rcode::ok));
    EXPECT_EQ(answer_a(), "192.0.2.7");
}

// With qname_case_random the question goes out in random letter case and
// must come back letter for letter.
TEST_F(Transport, RandomCaseQuestionMustComeBackExactly)
{
    config_change()->qname_case_random = 1;
    loopback_responder srv(false);
    qserv_t &q = add(CW_UDP_ONLY, srv.port);
    ASSERT_EQ(step(q), QUERY_PENDING);
    sockaddr_in from{};
    bytes query = srv.udp_query(&from);
    ASSERT_GE(query.size(), 12 + qname.size());
    bytes sent(query.begin() + 12, query.begin() + 12 + long(qname.size()));
    EXPECT_TRUE(rhn_equal(sent.data(), qname.data()));
    msg_builder good = reply_to(query, reply_flags(DNS_RD | DNS_RA));
    good.rr(DNS_ANCOUNT, "www.example.com.", T_A, 300, a_data(192, 0, 2, 8));
    if (sent != qname) { // all 13 letters came out lower case once in 8192 runs
        bytes lower = good.b;
        std::copy(qname.begin(), qname.end(), lower.begin() + 12);
        srv.udp_send(lower, from);
        EXPECT_EQ(wait_and_step(q), QUERY_PENDING) << "the case was not echoed";
    }
    srv.udp_send(good.b, from);
    EXPECT_EQ(wait_and_step(q), query_done(dns_rcode::ok));
    EXPECT_EQ(answer_a(), "192.0.2.8");
    config_change()->qname_case_random = 0;
}

// A TCP reply arriving one byte at a time, the length prefix split too.
TEST_F(Transport, TcpReplyInPiecesIsReassembled)
{
    loopback_responder srv;
    qserv_t &q = add(CW_TCP_ONLY, srv.port, 1);
    ASSERT_EQ(drive_send(q), QUERY_PENDING);
    int conn = srv.accept_conn();
    ASSERT_GE(conn, 0);
    bytes query = loopback_responder::tcp_query(conn);
    ASSERT_EQ(query.size(), q.query_len);
    while (q.state == QSTATE_TCP_SEND)
        ASSERT_EQ(wait_and_step(q), QUERY_PENDING);
    EXPECT_EQ(q.state, QSTATE_TCP_RECEIVE);
    bytes reply = loopback_responder::framed(reply_to(query, reply_flags(DNS_RD | DNS_RA))
                                                 .rr(DNS_ANCOUNT, "www.example.com.", T_A, 300, a_data(192, 0, 2, 9))
                                                 .b);
    query_result rc = QUERY_PENDING;
    for (size_t i = 0; i < reply.size(); ++i) {
        ASSERT_EQ(rc, QUERY_PENDING) << "finished early at byte " << i;
        ASSERT_EQ(send(conn, &reply[i], 1, 0), 1);
        rc = wait_and_step(q);
    }
    close(conn);
    EXPECT_EQ(rc, query_done(dns_rcode::ok));
    EXPECT_EQ(answer_a(), "192.0.2.9");
}

// Over TCP there is no waiting for another reply: a wrong id ends the query,
// and nothing of the reply is cached.
TEST_F(Transport, TcpReplyWithWrongIdIsServfail)
{
    loopback_responder srv;
    qserv_t &q = add(CW_TCP_ONLY, srv.port);
    ASSERT_EQ(drive_send(q), QUERY_PENDING);
    int conn = srv.accept_conn();
    bytes query = loopback_responder::tcp_query(conn);
    ASSERT_FALSE(query.empty());
    msg_builder m = reply_to(query, reply_flags(DNS_RD | DNS_RA));
    m.rr(DNS_ANCOUNT, "www.example.com.", T_A, 300, a_data(192, 0, 2, 9));
    m.rr(DNS_ARCOUNT, "other.example.com.", T_A, 300, a_data(192, 0, 2, 10));
    put_u16(m.b.data(), uint16_t(q.id ^ 0x5555));
    bytes framed = loopback_responder::framed(m.b);
    send(conn, framed.data(), framed.size(), 0);
    query_result rc = QUERY_PENDING;
    while (rc == QUERY_PENDING)
        rc = wait_and_step(q);
    close(conn);
    EXPECT_EQ(rc, QUERY_SERVFAIL);
    EXPECT_EQ(cent, nullptr);
    EXPECT_EQ(cached("other.example.com.").c, nullptr);
}

// A refused TCP connection: one UDP attempt with a fresh id for tcp_udp,
// SERVFAIL for tcp_only.
TEST_F(Transport, RefusedTcpFallsBackToUdpOnlyForTcpUdp)
{
    for (int method : {CW_TCP_UDP, CW_TCP_ONLY}) {
        loopback_responder srv; // a port whose TCP side is free too
        // Hold the TCP port without listening, so connecting is refused.
        close(srv.tcp);
        srv.tcp = loopback_responder::bound_socket(SOCK_STREAM, "127.0.0.1", srv.port);
        ASSERT_GE(srv.tcp, 0);
        debug_capture dbg;
        qserv_t &q = add(method, srv.port);
        query_result rc = drive_send(q);
        sockaddr_in from{};
        if (method == CW_TCP_ONLY) {
            EXPECT_EQ(rc, QUERY_SERVFAIL);
            EXPECT_TRUE(srv.udp_query(&from, 200).empty()) << "no UDP attempt";
        } else {
            ASSERT_EQ(rc, QUERY_PENDING);
            EXPECT_EQ(q.state, QSTATE_UDP_RECEIVE);
            EXPECT_EQ(q.method, CW_UDP_ONLY);
            EXPECT_EQ(q.last_errno, ECONNREFUSED);
            EXPECT_TRUE(dbg.has("TCP query to 127.0.0.1 failed. Trying to use UDP.\n"));
            bytes query = srv.udp_query(&from);
            ASSERT_FALSE(query.empty());
            EXPECT_EQ(get_u16(query.data()), q.id);
            srv.udp_send(reply_to(query, reply_flags(DNS_RA))
                             .rr(DNS_ANCOUNT, "www.example.com.", T_A, 300, a_data(192, 0, 2, 3))
                             .b,
                         from);
            EXPECT_EQ(wait_and_step(q), query_done(dns_rcode::ok));
            EXPECT_EQ(answer_a(), "192.0.2.3");
        }
        reset();
    }
}

// Answers a UDP query with the given flags; returns the query seen.
static bytes answer_udp(loopback_responder &srv, uint16_t flags)
{
    sockaddr_in from{};
    bytes query = srv.udp_query(&from);
    if (!query.empty())
        srv.udp_send(reply_to(query, flags).b, from);
    return query;
}

// REFUSED without RA to a recursive query: asked again once without RD.
TEST_F(Transport, RefusedWithoutRaRetriesNonRecursively)
{
    loopback_responder srv(false);
    qserv_t &q = add(CW_UDP_ONLY, srv.port);
    ASSERT_EQ(step(q), QUERY_PENDING);
    bytes first = answer_udp(srv, reply_flags(0, RC_REFUSED));
    ASSERT_TRUE(dns_hdr_flag(first.data(), DNS_RD));
    EXPECT_EQ(wait_and_step(q), QUERY_PENDING) << "the retry went out in the same call";
    bytes second = answer_udp(srv, reply_flags(0, RC_REFUSED));
    ASSERT_FALSE(second.empty());
    EXPECT_FALSE(dns_hdr_flag(second.data(), DNS_RD));
    EXPECT_EQ(get_u16(second.data()), q.id);
    EXPECT_EQ(wait_and_step(q), query_done(dns_rcode::refused));
    EXPECT_EQ(cent, nullptr);
    EXPECT_EQ(q.query_msg, nullptr);
}

TEST_F(Transport, RefusedWithRaIsFinal)
{
    loopback_responder srv(false);
    qserv_t &q = add(CW_UDP_ONLY, srv.port);
    ASSERT_EQ(step(q), QUERY_PENDING);
    answer_udp(srv, reply_flags(DNS_RA, RC_REFUSED));
    EXPECT_EQ(wait_and_step(q), query_done(dns_rcode::refused));
}

// FORMERR to an EDNS query: asked again once without the OPT record.
TEST_F(Transport, FormerrToEdnsQueryRetriesWithoutOpt)
{
    for (int edns : {1, 0}) {
        loopback_responder srv(false);
        qserv_t &q = add(CW_UDP_ONLY, srv.port, edns);
        ASSERT_EQ(step(q), QUERY_PENDING);
        bytes first = answer_udp(srv, reply_flags(DNS_RA, RC_FORMAT));
        ASSERT_EQ(dns_hdr_arcount(first.data()), edns);
        if (edns) {
            EXPECT_EQ(wait_and_step(q), QUERY_PENDING);
            bytes second = answer_udp(srv, reply_flags(DNS_RA, RC_FORMAT));
            EXPECT_EQ(second.size(), first.size() - OPT_RECORD_SIZE);
            EXPECT_EQ(dns_hdr_arcount(second.data()), 0);
            EXPECT_EQ(q.edns, 0);
        }
        EXPECT_EQ(wait_and_step(q), query_done(dns_rcode::format));
        reset();
    }
}

TEST_F(Transport, StripOptRecordChecksWhatItRemoves)
{
    msg_builder m(1, DNS_RD);
    m.question("a.example.", T_A).opt(1024);
    bytes msg = m.b;
    EXPECT_EQ(strip_opt_record(msg.data(), unsigned(msg.size())), msg.size() - OPT_RECORD_SIZE);
    EXPECT_EQ(dns_hdr_arcount(msg.data()), 0);
    EXPECT_EQ(strip_opt_record(msg.data(), unsigned(msg.size())), 0u) << "ARCOUNT now 0";
    msg_builder plain(1, DNS_RD);
    plain.question("a.example.", T_A).rr(DNS_ARCOUNT, "a.example.", T_A, 1, a_data(1, 2, 3, 4));
    EXPECT_EQ(strip_opt_record(plain.b.data(), unsigned(plain.b.size())), 0u) << "last record is no OPT";
    bytes tiny(22, 0);
    tiny[11] = 1;
    EXPECT_EQ(strip_opt_record(tiny.data(), 22), 0u);
}

// A header-only query (uptests) is 12 bytes, without RD or OPT, and its
// reply code is returned without processing.
TEST_F(Transport, HeaderOnlyQueryReturnsTheRcode)
{
    loopback_responder srv(false);
    qserv_t &q = add(CW_UDP_ONLY, srv.port, 1);
    ASSERT_EQ(qserv_step(nullptr, nullptr, T_A, &q, nullptr, nullptr), QUERY_PENDING);
    sockaddr_in from{};
    bytes query = srv.udp_query(&from);
    ASSERT_EQ(query.size(), 12u);
    EXPECT_EQ(dns_hdr_flags(query.data()), 0);
    EXPECT_EQ(dns_hdr_qdcount(query.data()), 0);
    EXPECT_EQ(dns_hdr_arcount(query.data()), 0);
    srv.udp_send(reply_to(query, reply_flags(0, RC_REFUSED)).b, from);
    EXPECT_TRUE(wait_fd(q.sock.get(), POLLIN));
    EXPECT_EQ(qserv_step(nullptr, nullptr, T_A, &q, nullptr, nullptr), query_done(dns_rcode::refused)) << "no non-recursive retry";
    EXPECT_EQ(q.state, QSTATE_FINISHED);
}

// A server section holding 127.0.0.1, for the marking tests.
struct MarkedTransport : Transport {
    void SetUp() override
    {
        Transport::SetUp();
        server_section s = server_section_defaults();
        ASSERT_TRUE(ga_add(s.addresses));
        ga_last(s.addresses) = upstream_addr{0, 0, loopback()};
        server_list.push_back(std::move(s));
    }
    void TearDown() override
    {
        server_list.clear();
        Transport::TearDown();
    }
    upstream_addr &addr() { return ga_at(server_list[0].addresses, 0); }
};

TEST_F(MarkedTransport, ValidReplyMarksServerUp)
{
    loopback_responder srv(false);
    qserv_t &q = add(CW_UDP_ONLY, srv.port, 0, 1, AUTHMODE_FORWARD, 1);
    ASSERT_EQ(step(q), QUERY_PENDING);
    answer_udp(srv, reply_flags(DNS_RA, RC_SERVFAIL));
    EXPECT_EQ(wait_and_step(q), QUERY_SERVFAIL);
    EXPECT_EQ(addr().is_up, 1) << "any valid reply counts";
    EXPECT_EQ(q.mark_on_reply, 0);
}

// ICMP port unreachable shows as ECONNREFUSED on the connected socket.
TEST_F(MarkedTransport, RefusedUdpMarksServerDown)
{
    for (int mark : {1, 0}) {
        addr().is_up = 1;
        int probe = loopback_responder::bound_socket(SOCK_DGRAM, "127.0.0.1", 0);
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        getsockname(probe, reinterpret_cast<sockaddr *>(&sa), &len);
        close(probe); // nothing listens there now
        qserv_t &q = add(CW_UDP_ONLY, ntohs(sa.sin_port), 0, 1, AUTHMODE_FORWARD, mark);
        ASSERT_EQ(step(q), QUERY_PENDING);
        EXPECT_EQ(wait_and_step(q), QUERY_SERVFAIL);
        EXPECT_EQ(q.last_errno, ECONNREFUSED);
        EXPECT_EQ(addr().is_up, mark ? 0 : 1);
        reset();
    }
}

TEST_F(Transport, CancelReleasesEverything)
{
    loopback_responder srv(false);
    qserv_t &q = add(CW_UDP_ONLY, srv.port);
    qserv_cancel(&q);
    EXPECT_EQ(q.state, QSTATE_NEW) << "a new record stays new";
    ASSERT_EQ(step(q), QUERY_PENDING);
    qserv_cancel(&q);
    EXPECT_EQ(q.state, QSTATE_ABORTED);
    EXPECT_FALSE(q.sock);
    EXPECT_EQ(q.query_msg, nullptr);
    EXPECT_EQ(qserv_poll_events(&q), 0);
    EXPECT_EQ(step(q), QUERY_SERVFAIL);
    EXPECT_EQ(q.state, QSTATE_FINISHED);
}

// Hostile replies from a delegated server: none may put anything of theirs
// into the cache (the main cent goes to the caller, not to the cache).
TEST_F(Transport, HostileRepliesNeverReachTheCache)
{
    bytes zone = wire_name("example.com.");
    struct {
        const char *what;
        const char *qname; // question in the reply
        int qtype;         // its type
        int rd;            // query RD
        query_result expect; // result
    } cases[] = {
        {"other question: ignored", "www.example.net.", T_A, 1, QUERY_PENDING},
        {"other type: ignored", "www.example.com.", T_MX, 1, QUERY_PENDING},
        {"out of zone, recursive", "www.example.com.", T_A, 1, query_done(dns_rcode::ok)},
        {"out of zone, non-recursive", "www.example.com.", T_A, 0, query_done(dns_rcode::ok)},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        loopback_responder srv(false);
        qserv_t &q = add(CW_UDP_ONLY, srv.port, 0, c.rd, AUTHMODE_DELEGATED, 0, zone.data());
        ASSERT_EQ(step(q), QUERY_PENDING);
        sockaddr_in from{};
        bytes query = srv.udp_query(&from);
        msg_builder m(get_u16(query.data()), reply_flags(DNS_AA));
        m.question(c.qname, c.qtype)
            .rr(DNS_ANCOUNT, c.qname, c.qtype, 300, c.qtype == T_A ? a_data(192, 0, 2, 1) : cat({u16(1), wire_name("mx.example.com.")}))
            .rr(DNS_ANCOUNT, "www.victim.org.", T_A, 300, a_data(6, 6, 6, 6))
            .rr(DNS_NSCOUNT, "victim.org.", T_NS, 300, wire_name("ns.evil.net."))
            .rr(DNS_ARCOUNT, "ns.evil.net.", T_A, 300, a_data(6, 6, 6, 7))
            .rr(DNS_ARCOUNT, "ns1.example.com.", T_A, 300, a_data(192, 0, 2, 53));
        srv.udp_send(m.b, from);
        EXPECT_EQ(wait_and_step(q), c.expect);
        for (const char *name : {"www.victim.org.", "victim.org.", "ns.evil.net.", "www.example.net."})
            EXPECT_EQ(cached(name).c, nullptr) << name;
        if (c.expect == query_done(dns_rcode::ok)) {
            EXPECT_NE(cached("ns1.example.com.").c, nullptr) << "in-zone data is kept";
        }
        reset();
    }
}

// An error reply from a delegated server with a non-empty answer is used
// for the caller but nothing of it is cached.
TEST_F(Transport, DelegatedErrorReplyIsUsedTentatively)
{
    loopback_responder srv(false);
    bytes zone = wire_name("example.com.");
    qserv_t &q = add(CW_UDP_ONLY, srv.port, 0, 1, AUTHMODE_DELEGATED, 0, zone.data());
    ASSERT_EQ(step(q), QUERY_PENDING);
    sockaddr_in from{};
    bytes query = srv.udp_query(&from);
    srv.udp_send(reply_to(query, reply_flags(DNS_RA, RC_SERVFAIL))
                     .rr(DNS_ANCOUNT, "www.example.com.", T_A, 300, a_data(192, 0, 2, 4))
                     .rr(DNS_ARCOUNT, "ns1.example.com.", T_A, 300, a_data(192, 0, 2, 53))
                     .b,
                 from);
    EXPECT_EQ(wait_and_step(q), query_done(dns_rcode::ok));
    EXPECT_EQ(q.failure, FAIL_REPORTED);
    EXPECT_EQ(answer_a(), "192.0.2.4");
    EXPECT_EQ(cached("ns1.example.com.").c, nullptr);
}

} // namespace
