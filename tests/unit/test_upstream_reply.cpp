// process_reply: what a reply yields for the caller (main cent, rcode,
// name servers, SOA depth) and what reaches the cache, under the negative
// caching policies, reject lists, delegation_only zones, authority rules,
// the scrubbing of forwarders' replies and truncation.
#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "cache/cache.h"
#include "cache/cache_entry.h"
#include "cache/cache_hash.h"
#include "test_upstream_reply_msg.h"
#include "test_config_change.h"

namespace {

// Feeds hand-built DNS messages to process_reply and checks what comes back to the caller and what
// is merged into the process-wide cache. A test sets the fixture's fields to choose the kind of
// server and its restrictions, builds a message with reply(), and calls process(), which wraps the
// message in a single query of list. The results are then read from cent, ns, soa and query(), and
// cache contents through cached objects. Each process() call resets the earlier outputs, but cache
// entries stay from one call to the next within a test, so the order of table rows can matter.
struct Reply : ::testing::Test, query_outputs {
    int auth_mode = AUTHMODE_FORWARD;
    const unsigned char *nsdomain = nullptr;
    const reject_info_t *reject = nullptr;
    int lean = 1;
    int query_rd = 1;
    int nocache = 0;

    // Copied while the fixture is constructed, before SetUp changes the policies, so TearDown can
    // put back the configuration from before the test.
    global_config_t saved = cfg(); // configuration to restore

    void TearDown() override
    {
        // The cache belongs to the process, not to the fixture; entries left here could break
        // another test's check that a name is absent.
        cache_renew(process_cache());
        config_restore(saved);
    }
    void SetUp() override
    {
        config_change()->neg_domain_pol = CW_AUTH;
        config_change()->neg_rrs_pol = CW_DEFAULT;
        // NxdomainUnderAuthPolicy expects this 900 as the TTL of a negative answer without a SOA,
        // so the two must change together.
        config_change()->neg_ttl = 900;
    }
    // process() adds exactly one query after its reset, so index 0 is the query just processed.
    // Tests read aa, tc and failure from it.
    qserv_t &query() { return list[0]; }
    // Runs process_reply on msg as the reply to (qname, qtype).
    int process(const bytes &msg, const char *qname = "www.example.com.", int qtype = T_A)
    {
        // soa is an input as well as an output: the value a test sets beforehand is carried over
        // the reset, so process_reply starts from it.
        unsigned char soa_before = soa;
        reset();
        soa = soa_before;
        // The fixture's fields enter here, so changing auth_mode, lean, nsdomain or reject affects
        // only later process() calls.
        EXPECT_EQ(add_qserv(&list, loopback("192.0.2.53"), 53, 5, 0, nocache, lean, 0, auth_mode, 0, query_rd,
                            nsdomain, reject),
                  1);
        qserv_t &q = query();
        // The query takes ownership of the buffer, hence a heap copy and not a pointer into msg.
        // It is exactly as long as the message, so a read past the end also leaves the allocation.
        q.reply_msg.reset(static_cast<unsigned char *>(malloc(msg.size())));
        memcpy(q.reply_msg.get(), msg.data(), msg.size());
        q.reply_len = uint16_t(msg.size());
        bytes name = wire_name(qname);
        // The rcode is taken from the message header, so a test chooses it through the rcode
        // argument of reply().
        query_result r = process_reply(&q, name.data(), qtype, dns_hdr_rcode_of(msg.data()), query_rd, &cent, &ns, &soa);
        // The message must be given up on every path, including those ending in RC_SERVFAIL.
        EXPECT_EQ(q.reply_msg, nullptr);
        EXPECT_EQ(r.outcome, query_outcome::done);
        return rcode_wire(r.rcode);
    }
    // Null means either no main cent or no set of this type in it. The index is not checked here,
    // so a caller with an unusual type must first make sure that cache_index is not negative.
    const rrset_t *main_set(int type) { return cent ? cent_rrset(cent, cache_index(type)) : nullptr; }
};

// Starts a message with its header and one question. Records are appended behind it, so callers
// must add them in wire order: answer, authority, additional.
msg_builder reply(uint16_t bits, int rcode = 0, const char *qname = "www.example.com.", int qtype = T_A)
{
    msg_builder m(1, reply_flags(bits, rcode));
    m.question(qname, qtype);
    return m;
}

// The authority SOA of example.com. with SOA TTL 600 and MINIMUM 300.
msg_builder &with_soa(msg_builder &m, uint32_t ttl = 600, uint32_t minimum = 300)
{
    return m.rr(DNS_NSCOUNT, "example.com.", T_SOA, ttl, soa_data("ns1.example.com.", "host.example.com.", minimum));
}

// The CNAME is owned by the asked name and stays in cent, while the address of its target and the
// name server's address belong to other names and go to the cache.
TEST_F(Reply, AnswerGoesToCallerRestToCache)
{
    msg_builder m = reply(DNS_RA | DNS_RD);
    m.rr(DNS_ANCOUNT, "www.example.com.", T_CNAME, 300, wire_name("web.example.com."))
        .rr(DNS_ANCOUNT, "web.example.com.", T_A, 300, a_data(192, 0, 2, 80))
        .rr(DNS_NSCOUNT, "example.com.", T_NS, 3600, wire_name("ns1.example.com."))
        .rr(DNS_ARCOUNT, "ns1.example.com.", T_A, 3600, a_data(192, 0, 2, 53));
    ASSERT_EQ(process(m.b), 0);
    ASSERT_NE(main_set(T_CNAME), nullptr);
    EXPECT_EQ(main_set(T_CNAME)->cflags, 0) << "not authoritative";
    EXPECT_EQ(cached("www.example.com.").c, nullptr) << "the main cent is the caller's to merge";
    cached web("web.example.com.");
    ASSERT_NE(web.c, nullptr);
    EXPECT_EQ(cent_rrset(web.c, cache_index(T_A))->cflags, 0);
    cached glue("ns1.example.com.");
    ASSERT_NE(glue.c, nullptr);
    // An address from the additional section carries CF_ADDITIONAL, unlike the answer's A set
    // above, whose flags are 0.
    EXPECT_EQ(cent_rrset(glue.c, cache_index(T_A))->cflags, CF_ADDITIONAL);
    EXPECT_EQ(cent->ns_labels, LABELS_UNKNOWN) << "the main cent holds no set of the asked type";
}

TEST_F(Reply, AuthorityFlagsAndZoneDepths)
{
    // Truncation cancels authority: with AA and TC both set the sets get no CF_AUTH, although
    // query().aa is still 1.
    struct {
        uint16_t bits;
        unsigned cflags;
    } cases[] = {{DNS_AA, CF_AUTH}, {DNS_AA | DNS_TC, 0}, {0, 0}};
    for (auto &c : cases) {
        msg_builder m = reply(c.bits);
        m.rr(DNS_ANCOUNT, "www.example.com.", T_A, 300, a_data(192, 0, 2, 1))
            .rr(DNS_NSCOUNT, "example.com.", T_NS, 3600, wire_name("ns1.example.com."))
            .rr(DNS_NSCOUNT, "com.", T_NS, 3600, wire_name("a.gtld.example."));
        ASSERT_EQ(process(m.b), 0);
        EXPECT_EQ(main_set(T_A)->cflags, c.cflags);
        EXPECT_EQ(query().aa, (c.bits & DNS_AA) ? 1 : 0);
        EXPECT_EQ(query().tc, (c.bits & DNS_TC) ? 1 : 0);
        // Depth is counted in labels: example.com. has 2 and com. has 1. The deeper zone wins even
        // though com. comes later in the message.
        EXPECT_EQ(cent->ns_labels, 2) << "closest enclosing NS: example.com.";
        cached auth("example.com.");
        ASSERT_NE(auth.c, nullptr);
        EXPECT_EQ(cent_rrset(auth.c, cache_index(T_NS))->cflags, c.cflags | CF_ADDITIONAL);
    }
}

TEST_F(Reply, NxdomainUnderAuthPolicy)
{
    // The return code tells where the name error went. With 0 it is held in cent as a negative
    // entry; with RC_NAMEERR nothing is to be cached and cent stays null. The TTL with a SOA is
    // min(300, 600) = 300.
    struct {
        const char *what;
        uint16_t bits;
        bool soa;
        int rc;
        int32_t ttl;
    } cases[] = {
        {"no AA: not cached", 0, true, RC_NAMEERR, 0},
        {"AA with SOA: min(MINIMUM, TTL)", DNS_AA, true, 0, 300},
        {"AA without SOA: neg_ttl", DNS_AA, false, 0, 900},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // process() carries soa over from the previous round, so it is set back here for each case
        // to start from an unknown depth.
        soa = LABELS_UNKNOWN;
        msg_builder m = reply(c.bits, RC_NAMEERR);
        if (c.soa)
            with_soa(m);
        ASSERT_EQ(process(m.b), c.rc);
        if (c.rc == RC_NAMEERR) {
            EXPECT_EQ(cent, nullptr);
            EXPECT_EQ(soa, 2) << "depth of the zone's SOA";
        } else {
            ASSERT_NE(cent, nullptr);
            EXPECT_TRUE(cent->dflags & DF_NEGATIVE);
            EXPECT_EQ(cent->neg.ttl, c.ttl);
        }
        // Even a negative entry that may be cached is left in cent for the caller to merge.
        EXPECT_EQ(cached("www.example.com.").c, nullptr);
    }
    // The zone's SOA itself is merged in every case.
    EXPECT_NE(cached("example.com.").c, nullptr);
}

TEST_F(Reply, NegativeTypeCaching)
{
    // CW_DEFAULT takes a missing type from a reply with AA or RA, CW_AUTH needs AA, and CW_OFF
    // refuses even that. Under CW_ON a truncated reply, an alias or the meta type still yields no
    // negative set.
    struct {
        const char *what;
        int pol;
        uint16_t bits;
        int qtype;
        bool cname;
        bool cached_neg;
    } cases[] = {
        {"default, authoritative", CW_DEFAULT, DNS_AA, T_MX, false, true},
        {"default, recursive answer", CW_DEFAULT, DNS_RA, T_MX, false, true},
        {"default, neither", CW_DEFAULT, 0, T_MX, false, false},
        {"auth, recursive only", CW_AUTH, DNS_RA, T_MX, false, false},
        {"off", CW_OFF, DNS_AA, T_MX, false, false},
        {"truncated", CW_ON, DNS_AA | DNS_TC, T_MX, false, false},
        {"alias", CW_ON, DNS_AA, T_MX, true, false},
        {"meta type", CW_ON, DNS_AA, 128, false, false},
        {"type without a slot", CW_ON, DNS_AA, T_HTTPS, false, true},
        {"private type", CW_DEFAULT, DNS_AA, 65280, false, true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        config_change()->neg_rrs_pol = int16_t(c.pol);
        msg_builder m = reply(c.bits, 0, "www.example.com.", c.qtype);
        if (c.cname)
            m.rr(DNS_ANCOUNT, "www.example.com.", T_CNAME, 300, wire_name("web.example.net."));
        // The negative TTL is the smaller of the SOA's TTL and its MINIMUM, here min(600, 120) =
        // 120, as checked at the end of the loop.
        with_soa(m, 600, 120);
        int rc = process(m.b, "www.example.com.", c.qtype);
        if (!c.cached_neg && !c.cname) {
            // Nothing usable and no name server beyond the SOA's: still 0
            // (an empty non-negative cent) for a consistent reply.
            EXPECT_EQ(rc, 0);
            // Both no cent and a cent without sets are accepted, as neither claims that the type
            // is missing.
            if (cent) {
                EXPECT_EQ(cent->rrset_count, 0);
            }
            continue;
        }
        ASSERT_EQ(rc, 0);
        // The index is tested first because main_set does not do so. The HTTPS and private type
        // rows need an index of 0 or more, or their negative set could not be found.
        const rrset_t *set = cache_index(c.qtype) >= 0 ? main_set(c.qtype) : nullptr;
        // Only the alias row gets here: the name has a CNAME, so the absence of an MX set must not
        // be recorded for it.
        if (!c.cached_neg) {
            EXPECT_EQ(set, nullptr);
            continue;
        }
        ASSERT_NE(set, nullptr);
        EXPECT_TRUE(set->cflags & CF_NEGATIVE);
        EXPECT_EQ(set->ttl, 120);
        // A negative set is a set without records: the flag and the TTL carry its whole meaning.
        EXPECT_EQ(set->rrs, nullptr);
    }
}

// A reject_info_t with one IPv4 and one IPv6 network.
struct reject_block {
    // Owned by this object, so a pointer copied into the fixture's reject is valid only while the
    // block lives.
    reject_info_t *r;
    reject_block(int16_t policy)
    {
        // Both network arrays lie in the same allocation as the header, so the size is worked out
        // from the two counts, and the counts must be set before the arrays are reached through
        // the accessors.
        r = static_cast<reject_info_t *>(calloc(1, reject_info_size(1, 1)));
        r->reject_policy = policy;
        r->v4_count = 1;
        r->v6_count = 1;
        inet_pton(AF_INET, "10.0.0.0", &reject_info_v4(r)[0].address);
        inet_pton(AF_INET, "255.0.0.0", &reject_info_v4(r)[0].mask);
        inet_pton(AF_INET6, "fd00::", &reject_info_v6(r)[0].address);
        inet_pton(AF_INET6, "ff00::", &reject_info_v6(r)[0].mask);
    }
    ~reject_block() { free(r); }
};

// The answer's own address is harmless in each row; the listed one belongs to a name server in the
// additional section, and it is enough to turn the whole reply down.
TEST_F(Reply, RejectedAddresses)
{
    bytes v6_bad(16, 0);
    v6_bad[0] = 0xfd;
    struct {
        const char *what;
        int16_t policy;
        int type;
        bytes data;
        int dom_pol;
        int rc;
    } cases[] = {
        {"fail", CW_FAIL, T_A, a_data(10, 1, 2, 3), CW_AUTH, RC_SERVFAIL},
        {"negate, not cached", CW_NEGATE, T_A, a_data(10, 1, 2, 3), CW_AUTH, RC_NAMEERR},
        {"negate, cached", CW_NEGATE, T_AAAA, v6_bad, CW_ON, 0},
        {"not in the list", CW_FAIL, T_A, a_data(11, 1, 2, 3), CW_AUTH, 0},
    };
    // The accepted row must stay last: it leaves other.example.com. in the cache, and the rows
    // before it expect that name to be absent.
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        reject_block rb(c.policy);
        reject = rb.r;
        // Negating makes the reply a name error, which then follows the domain policy. Without AA,
        // CW_AUTH gives RC_NAMEERR and no entry, while CW_ON gives 0 and a negative cent.
        config_change()->neg_domain_pol = int16_t(c.dom_pol);
        msg_builder m = reply(DNS_RA);
        // The additional records are the addresses of the zone's name servers.
        m.rr(DNS_ANCOUNT, "www.example.com.", T_A, 300, a_data(192, 0, 2, 1))
            .rr(DNS_NSCOUNT, "example.com.", T_NS, 300, wire_name("mail.example.com."))
            .rr(DNS_NSCOUNT, "example.com.", T_NS, 300, wire_name("other.example.com."))
            .rr(DNS_ARCOUNT, "mail.example.com.", c.type, 300, c.data)
            .rr(DNS_ARCOUNT, "other.example.com.", T_A, 300, a_data(192, 0, 2, 2));
        ASSERT_EQ(process(m.b), c.rc);
        // A return code of 0 is not enough, since the cached negation returns 0 too; only the row
        // with the unlisted address keeps its records.
        bool accepted = c.rc == 0 && c.policy == CW_FAIL;
        EXPECT_EQ(cached("other.example.com.").c != nullptr, accepted);
        if (c.rc == 0 && !accepted) {
            ASSERT_NE(cent, nullptr);
            EXPECT_TRUE(cent->dflags & DF_NEGATIVE);
        }
    }
    for (const char *name : {"example.com.", "mail.example.com.", "other.example.com."})
        cache_delete_name(process_cache(), wire_name(name).data());
}

TEST_F(Reply, DelegatedServerRecordsAreConfined)
{
    bytes zone = wire_name("example.com.");
    auth_mode = AUTHMODE_DELEGATED;
    // Points into zone, which must therefore outlive the process() call.
    nsdomain = zone.data();
    msg_builder m = reply(DNS_AA);
    m.rr(DNS_ANCOUNT, "www.example.com.", T_A, 300, a_data(192, 0, 2, 1))
        .rr(DNS_NSCOUNT, ".", T_NS, 3600, wire_name("a.root.evil."))
        .rr(DNS_NSCOUNT, "example.com.", T_NS, 3600, wire_name("ns1.example.com."))
        .rr(DNS_NSCOUNT, "example.com.", T_NS, 3600, wire_name("ns2.elsewhere.net."))
        .rr(DNS_ARCOUNT, "a.root.evil.", T_A, 3600, a_data(6, 6, 6, 6))
        .rr(DNS_ARCOUNT, "ns1.example.com.", T_A, 3600, a_data(192, 0, 2, 53));
    ASSERT_EQ(process(m.b), 0);
    EXPECT_EQ(cached(".").c, nullptr) << "root records from a delegated server";
    EXPECT_EQ(cached("a.root.evil.").c, nullptr) << "outside the server's zone";
    EXPECT_NE(cached("ns1.example.com.").c, nullptr);
    cached apex("example.com.");
    ASSERT_NE(apex.c, nullptr);
    // The name-server list: the zone once, then the same-zone marker.
    std::vector<bytes> entries;
    // An entry is a zone name followed by a server name. When the zone is that of the entry
    // before, the single byte NS_ZONE_SAME stands in its place, so the second entry here is 1 + 19
    // = 20 bytes long.
    entry_list_each(ns, [&](unsigned char *p) {
        size_t zl = p[0] == NS_ZONE_SAME ? 1 : size_t(rhn_length(p));
        entries.push_back(bytes(p, p + zl + size_t(rhn_length(p + zl))));
    });
    // Two entries mean that the root's NS record is kept out of this list too. A server name
    // outside the zone, ns2.elsewhere.net., may be listed, as it is the zone's own NS record that
    // names it.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0], cat({zone, wire_name("ns1.example.com.")}));
    EXPECT_EQ(entries[1], cat({{NS_ZONE_SAME}, wire_name("ns2.elsewhere.net.")}));
}

TEST_F(Reply, QuestionMustMatch)
{
    // The message ends with the question's type and class, 2 bytes each, so cutting 3 bytes in the
    // last row leaves half of the type.
    bytes full = reply(DNS_RA).b;
    struct {
        const char *what;
        bytes msg;
    } cases[] = {
        {"two questions", reply(DNS_RA).question("www.example.com.", T_A).b},
        {"no question", msg_builder(1, reply_flags(DNS_RA)).b},
        {"other name", reply(DNS_RA, 0, "www.example.org.").b},
        {"other type", reply(DNS_RA, 0, "www.example.com.", T_MX).b},
        {"type cut", bytes(full.begin(), full.end() - 3)},
    };
    for (auto &c : cases)
        EXPECT_EQ(process(c.msg), RC_SERVFAIL) << c.what;
    // Without lean_query the question asks for ANY.
    lean = 0;
    // The caller still asks for an A record; only the question expected in the reply changes to
    // ANY, so the plain A question is now refused.
    EXPECT_EQ(process(reply(DNS_RA, 0, "www.example.com.", T_ANY).b), 0);
    EXPECT_EQ(process(reply(DNS_RA).b), RC_SERVFAIL);
}

TEST_F(Reply, TruncatedRepliesAreUsedAsFarAsRead)
{
    msg_builder m = reply(DNS_RA | DNS_TC);
    m.rr(DNS_ANCOUNT, "www.example.com.", T_A, 300, a_data(192, 0, 2, 1))
        .rr(DNS_ANCOUNT, "www.example.com.", T_A, 300, a_data(192, 0, 2, 2));
    // Takes away half of the second record's 4 address bytes, leaving the first record whole.
    bytes cut(m.b.begin(), m.b.end() - 2);
    ASSERT_EQ(process(cut), 0);
    ASSERT_NE(main_set(T_A), nullptr);
    EXPECT_EQ(main_set(T_A)->rrs->next, nullptr) << "only the complete record";
    EXPECT_EQ(query().tc, 1);
    // The same bytes are used again with just the flag cleared, so the different result comes from
    // TC alone.
    dns_hdr_set_flag(cut.data(), DNS_TC, false);
    EXPECT_EQ(process(cut), RC_SERVFAIL) << "without TC a cut record is an error";
}

TEST_F(Reply, UnexpectedEdnsRcodeMarksInconsistent)
{
    // The header's rcode is 0, so the mark can only come from the OPT record. The answer is still
    // used; the mark lowers the reply's score.
    msg_builder m = reply(DNS_RA);
    m.rr(DNS_ANCOUNT, "www.example.com.", T_A, 300, a_data(192, 0, 2, 1)).opt(1232, 1);
    ASSERT_EQ(process(m.b), 0);
    EXPECT_EQ(query().failure, FAIL_INCONSISTENT);
    EXPECT_NE(main_set(T_A), nullptr);
}

TEST_F(Reply, DelegationOnlyZones)
{
    // The asked name lies below com., so an answer is believed only if the reply shows a
    // delegation further down, such as the NS record of example.com. in the second row.
    config_change()->delegation_only.push_back(wire_name("com."));
    struct {
        const char *what;
        int auth;
        bool ns;
        int rc;
    } cases[] = {
        {"forwarder without authority", AUTHMODE_FORWARD, false, RC_SERVFAIL},
        {"forwarder with a delegation", AUTHMODE_FORWARD, true, 0},
        {"delegated without authority", AUTHMODE_DELEGATED, false, 0},
        {"root server: rule not applied", AUTHMODE_ROOT, false, 0},
    };
    for (auto &c : cases) {
        auth_mode = c.auth;
        msg_builder m = reply(DNS_RA);
        m.rr(DNS_ANCOUNT, "www.example.com.", T_A, 300, a_data(192, 0, 2, 1));
        if (c.ns)
            m.rr(DNS_NSCOUNT, "example.com.", T_NS, 300, wire_name("ns1.example.com."));
        EXPECT_EQ(process(m.b), c.rc) << c.what;
    }
    // A wildcard-like answer straight from the listed zone turns negative.
    auth_mode = AUTHMODE_FORWARD;
    // The reply has no AA, so CW_ON is needed for the negated answer to be cached and returned as
    // 0 with a negative cent.
    config_change()->neg_domain_pol = CW_ON;
    msg_builder m = reply(DNS_RA);
    m.rr(DNS_ANCOUNT, "www.example.com.", T_A, 300, a_data(192, 0, 2, 1))
        .rr(DNS_NSCOUNT, "com.", T_NS, 300, wire_name("a.gtld.example."));
    ASSERT_EQ(process(m.b), 0);
    EXPECT_TRUE(cent->dflags & DF_NEGATIVE);
    config_change()->delegation_only.clear();
}

// A forwarder's reply reaches the cache only as far as it answers the
// question: each try adds one set unrelated to it, which is dropped (and
// counted), while the chain, its zone's name server and that server's
// address are still cached.
TEST_F(Reply, ForwarderRepliesKeepOnlyWhatAnswersTheQuestion)
{
    // TXT data in wire form: a length byte of 4, then the four characters.
    const bytes txt = {4, 'e', 'v', 'i', 'l'};
    struct {
        const char *what;
        int section;
        const char *owner;
        int type;
        bytes data;
    } tries[] = {
        {"unrelated A in the answer", DNS_ANCOUNT, "victim.example.net.", T_A, a_data(6, 6, 6, 6)},
        {"another type at the chain's end", DNS_ANCOUNT, "web.example.com.", T_TXT, txt},
        {"another type of the question name", DNS_ANCOUNT, "www.example.com.", T_TXT, txt},
        {"foreign NS in authority", DNS_NSCOUNT, "example.net.", T_NS, wire_name("ns.evil.example.")},
        {"referral to an unrelated zone", DNS_NSCOUNT, "evil.example.", T_NS, wire_name("ns1.example.com.")},
        {"address in authority", DNS_NSCOUNT, "example.com.", T_A, a_data(6, 6, 6, 6)},
        {"unnamed additional A", DNS_ARCOUNT, "victim.example.net.", T_A, a_data(6, 6, 6, 6)},
        {"additional TXT of the name server", DNS_ARCOUNT, "ns1.example.com.", T_TXT, txt},
    };
    for (auto &t : tries) {
        SCOPED_TRACE(t.what);
        // Sections in order, the try last in its own.
        msg_builder m = reply(DNS_RA | DNS_RD);
        m.rr(DNS_ANCOUNT, "www.example.com.", T_CNAME, 300, wire_name("web.example.com."))
            .rr(DNS_ANCOUNT, "web.example.com.", T_A, 300, a_data(192, 0, 2, 80));
        if (t.section == DNS_ANCOUNT)
            m.rr(t.section, t.owner, t.type, 300, t.data);
        m.rr(DNS_NSCOUNT, "example.com.", T_NS, 3600, wire_name("ns1.example.com."));
        if (t.section == DNS_NSCOUNT)
            m.rr(t.section, t.owner, t.type, 300, t.data);
        m.rr(DNS_ARCOUNT, "ns1.example.com.", T_A, 3600, a_data(192, 0, 2, 53));
        if (t.section == DNS_ARCOUNT)
            m.rr(t.section, t.owner, t.type, 300, t.data);
        // The counter runs on across calls, so only the difference is checked: exactly one set
        // dropped per try.
        unsigned long before = reply_scrubbed_sets();
        ASSERT_EQ(process(m.b), 0);
        EXPECT_EQ(reply_scrubbed_sets(), before + 1);
        cached injected(t.owner);
        // The question name's sets are in cent and not in the cache, so that one row has to be
        // looked up there.
        bool in_main = strcmp(t.owner, "www.example.com.") == 0;
        // A missing entry and an entry lacking this type both pass. web.example.com., for example,
        // must be cached for its A set, but without the TXT set.
        EXPECT_EQ(in_main ? main_set(t.type) : injected.c ? cent_rrset(injected.c, cache_index(t.type)) : nullptr,
                  nullptr);
        EXPECT_NE(main_set(T_CNAME), nullptr);
        for (auto [name, type] : {std::pair{"web.example.com.", T_A}, {"example.com.", T_NS},
                                  {"ns1.example.com.", T_A}}) {
            cached kept(name);
            ASSERT_NE(kept.c, nullptr) << name;
            EXPECT_NE(cent_rrset(kept.c, cache_index(type)), nullptr) << name;
        }
    }
    // A DNAME over a name of the chain stays, alone of its owner's sets.
    msg_builder d = reply(DNS_RA, 0, "www.old.example.");
    d.rr(DNS_ANCOUNT, "old.example.", T_DNAME, 300, wire_name("new.example."))
        .rr(DNS_ANCOUNT, "old.example.", T_TXT, 300, txt)
        .rr(DNS_ANCOUNT, "www.old.example.", T_CNAME, 300, wire_name("www.new.example."))
        .rr(DNS_ANCOUNT, "www.new.example.", T_A, 300, a_data(192, 0, 2, 7));
    ASSERT_EQ(process(d.b, "www.old.example."), 0);
    {
        // The inner block ends this object's life before the loop below deletes the name from the
        // cache.
        cached dname("old.example.");
        ASSERT_NE(dname.c, nullptr);
        EXPECT_NE(cent_rrset(dname.c, cache_index(T_DNAME)), nullptr);
        EXPECT_EQ(cent_rrset(dname.c, cache_index(T_TXT)), nullptr);
    }
    for (const char *name : {"old.example.", "www.new.example."})
        cache_delete_name(process_cache(), wire_name(name).data());
    // Iterative resolution keeps its own rules: a delegated server's reply is not scrubbed.
    auth_mode = AUTHMODE_DELEGATED;
    msg_builder m = reply(DNS_RA);
    // The same kind of TXT set at the question name was dropped from a forwarder's reply above;
    // here it has to reach the main cent and leave the counter unchanged.
    m.rr(DNS_ANCOUNT, "www.example.com.", T_A, 300, a_data(192, 0, 2, 1))
        .rr(DNS_ANCOUNT, "www.example.com.", T_TXT, 300, txt);
    unsigned long before = reply_scrubbed_sets();
    ASSERT_EQ(process(m.b), 0);
    EXPECT_EQ(reply_scrubbed_sets(), before);
    EXPECT_NE(main_set(T_TXT), nullptr);
    for (const char *name : {"web.example.com.", "example.com.", "ns1.example.com."})
        cache_delete_name(process_cache(), wire_name(name).data());
}

TEST_F(Reply, HostileMessagesNeverCrash)
{
    msg_builder loop = reply(DNS_RA);
    // The record's name is a compression pointer to its own offset, 12 + 17 + 4 = 33, so following
    // it without a bound would never end.
    loop.append({0xC0, uint8_t(loop.b.size())}).set_count(DNS_ANCOUNT, 1);
    msg_builder big_count = reply(DNS_RA);
    // One record is present but 65535 are announced, so reading must stop at the end of the
    // message and not rely on the count.
    big_count.rr(DNS_ANCOUNT, "www.example.com.", T_A, 300, a_data(1, 2, 3, 4)).set_count(DNS_ANCOUNT, 65535);
    msg_builder bad_len = reply(DNS_RA);
    bad_len.rr(DNS_ANCOUNT, "www.example.com.", T_A, 300, a_data(1, 2, 3, 4));
    // The record ends with a 2-byte data length and 4 address bytes, so the length starts 6 bytes
    // before the end; 0xffff reaches far beyond the message.
    put_u16(bad_len.b.data() + bad_len.b.size() - 6, 0xffff);
    // The 12 zero bytes are a bare header without a question. None of the four messages has TC
    // set, so running out of data is an error here and not a usable partial reply.
    for (const bytes &msg : {loop.b, big_count.b, bad_len.b, bytes(12, 0)})
        EXPECT_EQ(process(msg), RC_SERVFAIL);
}

} // namespace
