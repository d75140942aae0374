// Answer composition from cached and local data: answers and their TTLs, the
// AA mark, CNAME chains, their loops and hop limit, name errors with the zone's SOA, the
// authority and additional sections, duplicate suppression, rotation and
// the UDP limit of the additional section.
#include <set>

#include "answer/answer_internal.h"
#include "test_answer_util.h"
#include "test_config_change.h"

namespace {

using AnswerCompose = answer_test;

// Renders each record as its owner and type, such as "host.example. A", in message order and with
// repeats kept, so one vector comparison checks order and count together. TTLs and data are left
// out; tests that depend on them look at the records themselves.
std::vector<std::string> types_and_owners(const std::vector<reply_rr> &rrs)
{
    std::vector<std::string> out;
    for (const reply_rr &rr : rrs)
        out.push_back(rr.owner + " " + rr_type_name(rr.type));
    return out;
}

// The record is stamped 1000 seconds after the epoch with a TTL of one day, so by any present
// clock it ran out decades ago. The full 86400 in the reply shows that local data does not age,
// where a cached record would be down to 0.
TEST_F(AnswerCompose, LocalAnswerIsAuthoritativeAndKeepsItsTtl)
{
    cent_builder("host.example.", DF_LOCAL).rr(T_A, {10, 0, 0, 1}, 86400, 1000).store();
    // query_msg() without an argument sets RD, which the flag check below relies on; query_msg(0)
    // at the end of the test clears it.
    reply_msg r = run_query(query_msg().question("host.example."));
    EXPECT_EQ(r.hdr_rcode(), RC_OK);
    EXPECT_TRUE(r.flag(DNS_AA));
    EXPECT_TRUE(r.flag(DNS_QR) && r.flag(DNS_RA) && r.flag(DNS_RD));
    ASSERT_EQ(r.answer().size(), 1u);
    EXPECT_EQ(r.answer()[0].ttl, 86400u);
    EXPECT_EQ(r.answer()[0].data, (bytes{10, 0, 0, 1}));
    // The text is name, type and class: 1 1 stands for A and IN.
    EXPECT_EQ(r.questions, std::vector<std::string>{"host.example. 1 1"});

    // RD is copied from the query.
    EXPECT_FALSE(run_query(query_msg(0).question("host.example.")).flag(DNS_RD));
}

// Only the entry of *.wild.example. holds an NS record, so an NS in the authority section proves
// that the records came from there and not from wild.example. itself. Both sections must show the
// name asked as owner, not the asterisk name.
TEST_F(AnswerCompose, WildcardRecordsAreOwnedByTheNameAsked)
{
    cent_builder("wild.example.", DF_LOCAL | DF_WILD).a(1).store();
    cent_builder("*.wild.example.", DF_LOCAL).a(2).name_rr(T_NS, "ns.example.").store();
    // One label below the wildcard, two labels below it, and the asterisk name asked literally.
    for (const char *name : {"x.wild.example.", "a.b.wild.example.", "*.wild.example."}) {
        SCOPED_TRACE(name);
        // The query stays in a variable because its length is needed below: the reply repeats
        // header and question, so the first answer record starts at offset q.m.size().
        query_msg q;
        q.question(name);
        reply_msg r = run_query(q);
        EXPECT_EQ(r.hdr_rcode(), RC_OK);
        EXPECT_EQ(types_and_owners(r.answer()), std::vector<std::string>{std::string(name) + " A"});
        EXPECT_EQ(types_and_owners(r.authority()), std::vector<std::string>{std::string(name) + " NS"});
        // The owner is a pointer to the question's name.
        ASSERT_GT(r.m.size(), q.m.size() + 2);
        // A compression pointer has its two top bits set and the offset in the other 14. The bytes
        // 0xc0 and 12 point to offset 12, the first byte after the header, where the question's
        // name begins.
        EXPECT_EQ(r.m[q.m.size()], 0xc0);
        EXPECT_EQ(r.m[q.m.size() + 1], 12);
    }
}

// The reply's TTL is the stored TTL less the record's age. 3600 - 100 gives 3500, and the lower
// bound 3498 allows for two seconds passing during the test. 30 - 100 would be negative and must
// come out as 0, not as a huge unsigned number. A stamp 50 seconds ahead counts as age 0, so 600
// does not grow to 650.
TEST_F(AnswerCompose, CachedTtlsDecayAndNeverGoBelowZero)
{
    time_t now = time(nullptr);
    cent_builder("fresh.example.").a(1, 3600, int32_t(now - 100)).store();
    cent_builder("old.example.").a(2, 30, int32_t(now - 100)).store();
    cent_builder("future.example.").a(3, 600, int32_t(now + 50)).store();
    struct {
        const char *name;
        uint32_t low, high;
    } cases[] = {{"fresh.example.", 3498, 3500}, {"old.example.", 0, 0}, {"future.example.", 600, 600}};
    for (auto &c : cases) {
        reply_msg r = run_query(query_msg().question(c.name));
        ASSERT_EQ(r.answer().size(), 1u) << c.name;
        EXPECT_GE(r.answer()[0].ttl, c.low) << c.name;
        EXPECT_LE(r.answer()[0].ttl, c.high) << c.name;
        EXPECT_FALSE(r.flag(DNS_AA)) << c.name;
    }
}

// AA speaks for the whole reply, so it holds only while each question is answered from local data.
// The first query asks the local name twice to show that a second question alone does not clear
// the flag.
TEST_F(AnswerCompose, OneUpstreamEntryClearsAa)
{
    cent_builder("local.example.", DF_LOCAL).a(1).store();
    cent_builder("cached.example.").a(2).store();
    EXPECT_TRUE(run_query(query_msg().question("local.example.").question("local.example.")).flag(DNS_AA));
    EXPECT_FALSE(run_query(query_msg().question("local.example.").question("cached.example.")).flag(DNS_AA));
}

// www.example. is a CNAME to host.example.; the zone example. has NS and SOA.
class AnswerCname : public answer_test {
protected:
    // The base class is set up first, before any entry is stored. The entries carry labels(1, 1),
    // which fits example., a zone name of one label; the two-label zones further down use
    // labels(2, 2).
    void SetUp() override
    {
        answer_test::SetUp();
        cent_builder("example.")
            .name_rr(T_NS, "ns.example.")
            .rr(T_SOA, soa_data("ns.example.", "admin.example."))
            .labels(1, 1)
            .store();
        // The argument of a() becomes the last byte of the address. This address is what the
        // additional section gives for the zone's NS.
        cent_builder("ns.example.").a(53).labels(1, 1).store();
        cent_builder("www.example.").name_rr(T_CNAME, "host.example.").labels(1, 1).store();
        cent_builder("host.example.").a(1).a(2).labels(1, 1).store();
    }
};

// The answer must list the alias before the records of its target, and both addresses of
// host.example. belong to it. The NS record in the authority section in turn brings the address of
// ns.example. into the additional section.
TEST_F(AnswerCname, ChainIsFollowedWithRecursionDesired)
{
    reply_msg r = run_query(query_msg().question("www.example."));
    EXPECT_EQ(r.hdr_rcode(), RC_OK);
    EXPECT_EQ(types_and_owners(r.answer()), (std::vector<std::string>{
                                                "www.example. CNAME", "host.example. A", "host.example. A"}));
    EXPECT_EQ(r.answer()[0].names, std::vector<std::string>{"host.example."});
    // The final name holds the records: the zone's NS, and its address.
    EXPECT_EQ(types_and_owners(r.authority()), std::vector<std::string>{"example. NS"});
    EXPECT_EQ(types_and_owners(r.additional()), std::vector<std::string>{"ns.example. A"});
}

// With RD clear the chain is not followed although host.example. is in the cache. The reply stops
// at the alias and is completed with the zone's SOA, where a finished answer would carry the NS.
TEST_F(AnswerCname, WithoutRecursionOnlyTheCnameAndTheZoneSoa)
{
    reply_msg r = run_query(query_msg(0).question("www.example."));
    EXPECT_EQ(r.hdr_rcode(), RC_OK);
    EXPECT_EQ(types_and_owners(r.answer()), std::vector<std::string>{"www.example. CNAME"});
    EXPECT_EQ(types_and_owners(r.authority()), std::vector<std::string>{"example. SOA"});
    EXPECT_EQ(r.authority()[0].names, (std::vector<std::string>{"ns.example.", "admin.example."}));
    // Asking for the CNAME itself answers it and gives the zone's NS.
    r = run_query(query_msg().question("www.example.", T_CNAME));
    EXPECT_EQ(types_and_owners(r.answer()), std::vector<std::string>{"www.example. CNAME"});
    EXPECT_EQ(types_and_owners(r.authority()), std::vector<std::string>{"example. NS"});
}

// The owners of the answer records, in order.
std::vector<std::string> owners(const std::vector<reply_rr> &rrs)
{
    std::vector<std::string> out;
    for (const reply_rr &rr : rrs)
        out.push_back(rr.owner);
    return out;
}

// A failed chain keeps the CNAMEs walked so far, each of them once. From in.loop. the walk goes
// in, a, b and then meets a.loop. again, so three owners are expected although in.loop. is not
// part of the loop itself.
TEST_F(AnswerCname, LoopsAndChainsPastTheHopLimitAreServerFailures)
{
    cent_builder("a.loop.").name_rr(T_CNAME, "b.loop.").store();
    cent_builder("b.loop.").name_rr(T_CNAME, "A.LOOP.").store(); // names compare without case
    cent_builder("self.loop.").name_rr(T_CNAME, "self.loop.").store();
    cent_builder("in.loop.").name_rr(T_CNAME, "a.loop.").store();
    std::vector<std::string> long_chain; // c0 -> ... -> c21: 21 links, one too many; c21 has an address
    // The loop stores the 21 aliases c0 to c20, the last pointing to c21. With c21 appended below,
    // long_chain has 22 names: the c0 case drops the last, as its address is never reached, and
    // the c1 case drops the first.
    for (int i = 0; i <= 20; i++) {
        long_chain.push_back("c" + std::to_string(i) + ".long.");
        std::string target = "c" + std::to_string(i + 1) + ".long.";
        cent_builder(long_chain.back().c_str()).name_rr(T_CNAME, target.c_str()).store();
    }
    cent_builder("c21.long.").a(7).store();
    long_chain.push_back("c21.long.");
    struct {
        const char *name;
        int rcode;
        std::vector<std::string> answer;
    } cases[] = {
        {"a.loop.", RC_SERVFAIL, {"a.loop.", "b.loop."}},
        {"self.loop.", RC_SERVFAIL, {"self.loop."}},
        {"in.loop.", RC_SERVFAIL, {"in.loop.", "a.loop.", "b.loop."}},
        {"c0.long.", RC_SERVFAIL, std::vector<std::string>(long_chain.begin(), long_chain.end() - 1)},
        // c1 -> ... -> c21: 20 links, then the address.
        {"c1.long.", RC_OK, std::vector<std::string>(long_chain.begin() + 1, long_chain.end())},
    };
    for (auto &c : cases) {
        // The false argument asks as over TCP, so the long answers are not measured against the
        // UDP limit.
        reply_msg r = run_query(query_msg().question(c.name), false);
        EXPECT_EQ(r.hdr_rcode(), c.rcode) << c.name;
        EXPECT_EQ(owners(r.answer()), c.answer) << c.name;
        if (c.rcode != RC_OK) {
            EXPECT_TRUE(r.authority().empty()) << c.name;
        }
    }
}

// The negative entry has no SOA of its own; the record in the reply is the one stored at example.
// The name error is cached data, not local data, so AA stays clear.
TEST_F(AnswerCname, NameErrorCarriesTheZoneSoaAndOpt)
{
    cent_builder("gone.example.", DF_NEGATIVE, 600, int32_t(time(nullptr))).labels(255, 1).store();
    reply_msg r = run_query(query_msg().question("gone.example.").opt(1232));
    EXPECT_EQ(r.hdr_rcode(), RC_NAMEERR);
    EXPECT_EQ(r.rcode, RC_NAMEERR);
    EXPECT_FALSE(r.flag(DNS_AA));
    EXPECT_TRUE(r.answer().empty());
    EXPECT_EQ(types_and_owners(r.authority()), std::vector<std::string>{"example. SOA"});
    // The OPT record is owned by the root, hence the lone dot before the type. It appears because
    // the query carried one.
    EXPECT_EQ(types_and_owners(r.additional()), std::vector<std::string>{". OPT"});

    // At the end of a chain: the CNAME stays in the answer; no OPT without EDNS.
    cent_builder("alias.example.").name_rr(T_CNAME, "gone.example.").store();
    r = run_query(query_msg().question("alias.example."));
    EXPECT_EQ(r.hdr_rcode(), RC_NAMEERR);
    EXPECT_EQ(types_and_owners(r.answer()), std::vector<std::string>{"alias.example. CNAME"});
    EXPECT_EQ(types_and_owners(r.authority()), std::vector<std::string>{"example. SOA"});
    EXPECT_TRUE(r.additional().empty());
}

// The SOA's TTL tells the client how long to keep the negative answer, so it must not outlast what
// is left of the negative data: 300 - 100 = 200 for the missing name and 280 - 50 = 230 for the
// missing type. The SOA's own 3600 and the MINIMUM of 300 are both larger and must not win. One
// second of slack covers the clock moving on.
TEST_F(AnswerCname, NegativeAnswersGiveTheSoaTheTimeLeft)
{
    // The zone's SOA has TTL 3600 and MINIMUM 300; the negative data the
    // answers come from is older than the SOA.
    int32_t now = int32_t(time(nullptr));
    cent_builder("gone.example.", DF_NEGATIVE, 300, now - 100).labels(255, 1).store();
    // Here the name exists and only the type is missing: a set without records, marked negative,
    // is added directly to the entry. The expected code is therefore RC_OK and not a name error.
    cent_builder nodata("host.example.");
    EXPECT_TRUE(add_cent_rrset_by_type(&nodata.c, T_AAAA, 280, now - 50, CF_NEGATIVE));
    nodata.labels(1, 1).store();
    // This entry is its own zone and has no MX and no negative mark for it. Its SOA has a TTL of
    // 86400, so the expected 300 can only be the MINIMUM, and being local it does not count down.
    cent_builder("local.example.", DF_LOCAL)
        .rr(T_SOA, soa_data("ns.example.", "admin.example."), 86400)
        .rr(T_A, {10, 0, 0, 1}, 86400)
        .store();
    struct {
        const char *name;
        int qtype;
        int rcode;
        uint32_t low, high; // the SOA's TTL
        const char *zone;
    } cases[] = {
        {"gone.example.", T_A, RC_NAMEERR, 199, 200, "example."},
        {"host.example.", T_AAAA, RC_OK, 229, 230, "example."},
        {"local.example.", T_MX, RC_OK, 300, 300, "local.example."}, // no negative data: the MINIMUM
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + rr_type_name(c.qtype));
        reply_msg r = run_query(query_msg(0).question(c.name, unsigned(c.qtype)));
        EXPECT_EQ(r.hdr_rcode(), c.rcode);
        // An assertion rather than an expectation, because the lines below index the first
        // authority record.
        ASSERT_EQ(types_and_owners(r.authority()), std::vector<std::string>{std::string(c.zone) + " SOA"});
        EXPECT_GE(r.authority()[0].ttl, c.low);
        EXPECT_LE(r.authority()[0].ttl, c.high);
    }
}

// The setting drops the NS records and the addresses that the other tests of this fixture expect.
// The SOA of a negative answer stays, since a resolver needs it to cache the result, and so does
// the OPT record that answers the query's own.
TEST_F(AnswerCname, MinimalResponsesKeepOnlyWhatWasAsked)
{
    config_change()->minimal_responses = 1;
    cent_builder("gone.example.", DF_NEGATIVE, 300, int32_t(time(nullptr))).labels(255, 1).store();
    // The exchange is ns.example., whose address is stored by SetUp, so its absence from the
    // additional section is due to the setting and not to missing data. The bytes 0 and 10 are the
    // MX preference.
    cent_builder("mail.example.").rr(T_MX, prefixed_name({0, 10}, "ns.example.")).labels(1, 1).store();
    cent_builder nodata("host.example.");
    EXPECT_TRUE(add_cent_rrset_by_type(&nodata.c, T_MX, 300, int32_t(time(nullptr)), CF_NEGATIVE));
    nodata.labels(1, 1).store();
    // The second row is the query that gets the zone's SOA in the test without recursion; with
    // minimal responses the alias stands alone.
    struct {
        const char *name;
        int qtype;
        uint16_t flags;
        std::vector<std::string> authority;
    } cases[] = {
        {"www.example.", T_A, DNS_RD, {}},                  // a chain to the addresses
        {"www.example.", T_A, 0, {}},                       // the alias alone
        {"mail.example.", T_MX, DNS_RD, {}},                // no addresses of the exchange
        {"host.example.", T_MX, DNS_RD, {"example. SOA"}},  // no such type
        {"gone.example.", T_A, DNS_RD, {"example. SOA"}},   // no such name
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + rr_type_name(c.qtype));
        reply_msg r = run_query(query_msg(c.flags).question(c.name, unsigned(c.qtype)).opt(1232));
        EXPECT_EQ(types_and_owners(r.authority()), c.authority);
        EXPECT_EQ(types_and_owners(r.additional()), std::vector<std::string>{". OPT"});
    }
}

// The failure comes at the second question, after the first has put two addresses into the reply.
// These stay, but no authority data is added, although host.example. lies in a zone with both NS
// and SOA.
TEST_F(AnswerCname, OtherFailuresEndTheReplyWithoutSoa)
{
    // Without upstream servers an unknown name is a server failure.
    reply_msg r = run_query(query_msg().question("host.example.").question("unknown.example.").opt(1232));
    EXPECT_EQ(r.hdr_rcode(), RC_SERVFAIL);
    EXPECT_EQ(r.answer().size(), 2u) << "what the first question gave stays";
    EXPECT_TRUE(r.authority().empty());
    EXPECT_EQ(types_and_owners(r.additional()), std::vector<std::string>{". OPT"}) << "the query had one";
    // The same failure alone and without EDNS: the question is still echoed, and no OPT record is
    // sent to a client that did not send one.
    r = run_query(query_msg().question("unknown.example."));
    EXPECT_EQ(r.hdr_rcode(), RC_SERVFAIL);
    EXPECT_EQ(r.questions, std::vector<std::string>{"unknown.example. 1 1"});
    EXPECT_TRUE(r.additional().empty());
}

TEST_F(AnswerCname, AdditionalAddressesFollowTheOptAndAreNotRepeated)
{
    // Storing under a name that SetUp already filled adds to the entry: the expected additional
    // section shows the A record from there next to this AAAA.
    cent_builder("ns.example.", 0).rr(T_AAAA, bytes(16, 0x20)).store();
    cent_builder("mail.example.").rr(T_MX, prefixed_name({0, 10}, "mx.example.")).labels(1, 1).store();
    cent_builder("mx.example.").a(25).store();
    reply_msg r = run_query(query_msg().question("mail.example.", T_MX).opt(1232));
    EXPECT_EQ(types_and_owners(r.answer()), std::vector<std::string>{"mail.example. MX"});
    EXPECT_EQ(r.answer()[0].names, std::vector<std::string>{"mx.example."});
    // The order is fixed: OPT, then the address of the MX exchange from the answer, then the
    // addresses of the NS from the authority section.
    EXPECT_EQ(types_and_owners(r.additional()),
              (std::vector<std::string>{". OPT", "mx.example. A", "ns.example. A", "ns.example. AAAA"}));

    // ns.example.'s address asked first: not repeated as additional data.
    r = run_query(query_msg().question("ns.example.").question("example.", T_NS));
    EXPECT_EQ(types_and_owners(r.answer()), (std::vector<std::string>{"ns.example. A", "example. NS"}));
    EXPECT_EQ(types_and_owners(r.additional()), std::vector<std::string>{"ns.example. AAAA"});
    // And the zone's NS in the authority section is not repeated either.
    EXPECT_TRUE(r.authority().empty());
}

// The sets are stored in a different order from the one expected, so the reply order cannot come
// from insertion. By type number the first answer reads 1, 2, 15, 16.
TEST_F(AnswerCompose, AnyGivesEverySetInOrder)
{
    cent_builder("all.example.", DF_LOCAL)
        .rr(T_TXT, {3, 'a', 'b', 'c'})
        .a(1)
        .name_rr(T_NS, "ns.example.")
        .rr(T_MX, prefixed_name({0, 5}, "mx.example."))
        .store();
    reply_msg r = run_query(query_msg().question("all.example.", T_ANY));
    EXPECT_EQ(types_and_owners(r.answer()), (std::vector<std::string>{"all.example. A", "all.example. NS",
                                                                       "all.example. MX", "all.example. TXT"}));
    // With a set of the extra slots every type goes in ascending order.
    cent_builder("more.example.", DF_LOCAL)
        .rr(T_SRV, prefixed_name({0, 1, 0, 2, 0, 3}, "t.example."))
        .rr(T_AAAA, bytes(16, 1))
        .rr(T_SOA, soa_data("a.example.", "b.example."))
        .store();
    r = run_query(query_msg().question("more.example.", T_ANY));
    // In type numbers this is 6, 28, 33, although SRV was stored first and SOA last.
    EXPECT_EQ(types_and_owners(r.answer()), (std::vector<std::string>{"more.example. SOA", "more.example. AAAA",
                                                                       "more.example. SRV"}));
    EXPECT_TRUE(r.flag(DNS_AA));
}

// Such types are kept and returned as plain bytes. The name in the HTTPS data equals the name
// asked and takes 18 bytes; compressed it would be a 2-byte pointer, so the comparison with the
// stored bytes would notice. In the ANY case these types sort in with the others by number: 1, 39,
// 65, 65280.
TEST_F(AnswerCompose, TypesWithoutASlotAreAnsweredWithTheirDataUnchanged)
{
    bytes https = prefixed_name({0, 1}, "slotless.example."); // the name would shrink if it were compressed
    for (unsigned dflags : {0u, unsigned(DF_LOCAL)})
        cent_builder(dflags ? "slotless-any.example." : "slotless.example.", dflags)
            .rr(T_HTTPS, https)
            .rr(65280, {0xde, 0xad})
            .a(1)
            .rr(T_DNAME, rhn_of("other.example."))
            .store();
    struct {
        const char *name;
        int qtype;
        std::vector<int> types; // answer types in order
    } cases[] = {
        {"slotless.example.", T_HTTPS, {T_HTTPS}},
        {"slotless.example.", 65280, {65280}},
        {"slotless.example.", T_DNAME, {T_DNAME}},
        {"slotless-any.example.", T_ANY, {T_A, T_DNAME, T_HTTPS, 65280}},
    };
    for (auto &c : cases) {
        reply_msg r = run_query(query_msg().question(c.name, c.qtype));
        EXPECT_EQ(r.hdr_rcode(), RC_OK) << c.qtype;
        std::vector<int> types;
        for (const reply_rr &rr : r.answer()) {
            types.push_back(rr.type);
            if (rr.type == T_HTTPS) {
                EXPECT_EQ(rr.data, https);
            }
            if (rr.type == T_DNAME) {
                // The owner asked does not matter here: the DNAME target must come back as the
                // full wire name.
                EXPECT_EQ(rr.data, rhn_of("other.example.")) << "never compressed";
            }
        }
        EXPECT_EQ(types, c.types) << c.qtype;
    }
}

// A DNAME replaces the end of a name: dn.example. to example.net. turns deep.x.dn.example. into
// deep.x.example.net., which is what the stored CNAME says, so the DNAME is put before it. For
// other.dn.example. the rule would give other.example.net., but the CNAME says
// elsewhere.example.net., so the DNAME is left out.
TEST_F(AnswerCname, TheDnameThatMadeTheCnameGoesInFront)
{
    cent_builder("dn.example.").name_rr(T_DNAME, "example.net.").store();
    cent_builder("deep.x.dn.example.").name_rr(T_CNAME, "deep.x.example.net.").store();
    cent_builder("other.dn.example.").name_rr(T_CNAME, "elsewhere.example.net.").store();
    cent_builder("deep.x.example.net.").a(7).store();
    cent_builder("elsewhere.example.net.").a(8).store();
    cent_builder(".").name_rr(T_CNAME, "elsewhere.example.net.").store();
    struct {
        const char *name;
        std::vector<std::string> answer;
    } cases[] = {
        {"deep.x.dn.example.", {"dn.example. DNAME", "deep.x.dn.example. CNAME", "deep.x.example.net. A"}},
        // A CNAME the DNAME does not make stands alone.
        {"other.dn.example.", {"other.dn.example. CNAME", "elsewhere.example.net. A"}},
        // The root has no ancestor to look at.
        {".", {". CNAME", "elsewhere.example.net. A"}},
    };
    for (auto &c : cases)
        EXPECT_EQ(types_and_owners(run_query(query_msg().question(c.name)).answer()), c.answer) << c.name;
}

// MAILB is a query type that stands for several record types and is never stored itself. The reply
// gives MB, MG, MR in that order, though MR was stored first.
TEST_F(AnswerCompose, MailbQueriesAnswerMbMgMr)
{
    cent_builder("box.example.", DF_LOCAL)
        .name_rr(T_MR, "r.example.")
        .name_rr(T_MB, "b.example.")
        .name_rr(T_MG, "g.example.")
        .store();
    reply_msg r = run_query(query_msg().question("box.example.", T_MAILB));
    EXPECT_EQ(types_and_owners(r.answer()),
              (std::vector<std::string>{"box.example. MB", "box.example. MG", "box.example. MR"}));
}

// Rotation may change only where the set starts, never the order within the cycle.
TEST_F(AnswerCompose, RandomRotationKeepsTheCyclicOrder)
{
    config_change()->randomize_recs = 1;
    cent_builder("rr.example.").a(1).a(2).a(3).store();
    std::set<unsigned> starts;
    for (int i = 0; i < 60; i++) {
        reply_msg r = run_query(query_msg().question("rr.example."));
        ASSERT_EQ(r.answer().size(), 3u);
        // The last address byte names the record, 1 to 3. With first = 2 the formula below expects
        // 2, 3, 1.
        unsigned first = r.answer()[0].data[3];
        for (unsigned k = 0; k < 3; k++)
            EXPECT_EQ(r.answer()[k].data[3], (first - 1 + k) % 3 + 1);
        starts.insert(first);
    }
    // Each of the three records must have come first at least once. With even draws the chance
    // that 60 queries miss one is about 1 in 10 billion, so a failure here points to the rotation
    // and not to bad luck.
    EXPECT_EQ(starts.size(), 3u);
}

// The client offers 4096 bytes, but the configured 1024 is lower and becomes the limit. The limit
// governs only what is optional: answer and authority are composed in full beyond it, while the
// OPT record and the address of ns.many.example. are dropped.
TEST_F(AnswerCompose, NoRoomForOptLeavesOutOptAndAdditionalData)
{
    config_change()->udpbufsize = 1024;
    cent_builder many("many.example.");
    for (unsigned i = 0; i < 63; i++)
        many.a(i);
    many.name_rr(T_NS, "ns.many.example.").labels(2, 2).store();
    cent_builder("ns.many.example.").a(200).store();
    // 12 + 18 + 63 * 16 = 1038 bytes of answer: over the 1024 limit.
    reply_msg r = run_query(query_msg().question("many.example.").opt(4096));
    EXPECT_EQ(r.limit, 1024u);
    EXPECT_GT(r.m.size(), 1024u) << "the UDP thread cuts it";
    EXPECT_EQ(r.answer().size(), 63u);
    EXPECT_EQ(r.authority().size(), 1u);
    EXPECT_TRUE(r.additional().empty());
    // Over TCP the same query has both.
    r = run_query(query_msg().question("many.example.").opt(4096), false);
    EXPECT_EQ(types_and_owners(r.additional()), (std::vector<std::string>{". OPT", "ns.many.example. A"}));
}

TEST_F(AnswerCompose, AdditionalRecordsStopAtTheUdpLimit)
{
    // The answer leaves room for the OPT record and a few address records only.
    cent_builder zone("big.example.");
    // Each of the 25 servers gets an address, so there are 25 candidates for the additional
    // section and a count below 25 means that the limit stopped them.
    for (unsigned i = 0; i < 25; i++) {
        std::string ns = "ns" + std::to_string(i) + ".big.example.";
        zone.name_rr(T_NS, ns.c_str());
        cent_builder(ns.c_str()).a(i).store();
    }
    zone.labels(2, 2).store();
    // Without an OPT record in the query the plain UDP limit of 512 bytes applies. With names
    // compressed, header and question take 29 bytes and the NS records 10 * 18 + 15 * 19 = 465,
    // together 494. That leaves 18 bytes, enough for one 16-byte address record.
    reply_msg r = run_query(query_msg().question("big.example.", T_NS));
    ASSERT_EQ(r.answer().size(), 25u);
    EXPECT_LE(r.m.size(), 512u);
    EXPECT_GT(r.additional().size(), 0u);
    EXPECT_LT(r.additional().size(), 25u);
    for (const reply_rr &rr : r.additional())
        EXPECT_EQ(rr.type, T_A);
}

TEST_F(AnswerCompose, TcpReplyStaysWithinOneMessage)
{
    cent_builder huge("huge.example.", DF_LOCAL);
    // 5000 records of 16 bytes make 80000 bytes, more than a 2-byte TCP length can express. The
    // index is spread over the lower three address bytes, so no two records are equal.
    for (unsigned i = 0; i < 5000; i++)
        huge.rr(T_A, {10, uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)});
    huge.store();
    reply_msg r = run_query(query_msg().question("huge.example.").opt(4096), false);
    EXPECT_LE(r.m.size(), size_t(DNS_MAX_MESSAGE));
    EXPECT_TRUE(r.flag(DNS_TC));
    // The 30 bytes are the header (12) and the question (18), and each compressed A record takes
    // 16. With a maximum of 65535 that is 4094 whole records; the answer is filled up to the last
    // one that fits, and TC marks the cut.
    EXPECT_EQ(r.answer().size(), (DNS_MAX_MESSAGE - 30) / 16);
}

} // namespace

// A resolution's rcode reaches the client's 4-bit header field only when it
// fits there: an extended code cut to 4 bits would say something else.
TEST(ClientRcode, CodesTheHeaderCannotHoldBecomeServerFailures)
{
    // Codes 0 to 15 fit the header and must pass unchanged, with 15 as the upper edge. From 16 on
    // the code needs the extended bits; 0xfff, the largest 12-bit value, would be cut to 15 and
    // look like the code of the row that passes.
    const struct {
        dns_rcode resolved; // what the resolution ended with
        dns_rcode told;     // what the client's header says
    } cases[] = {
        {dns_rcode::ok, dns_rcode::ok},
        {dns_rcode::nxdomain, dns_rcode::nxdomain},
        {dns_rcode::servfail, dns_rcode::servfail},
        {dns_rcode::refused, dns_rcode::refused},
        {rcode_from_wire(15), rcode_from_wire(15)},
        {dns_rcode::badvers, dns_rcode::servfail}, // 16 cut to 4 bits would be NOERROR
        {rcode_from_wire(0x12), dns_rcode::servfail},
        {rcode_from_wire(0xfff), dns_rcode::servfail},
    };
    for (const auto &c : cases)
        EXPECT_EQ(rcode_wire(client_rcode(c.resolved)), rcode_wire(c.told)) << rcode_wire(c.resolved);
}
