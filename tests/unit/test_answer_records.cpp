// append_rr: compression of owners and of the names inside record data for
// every type that carries names, the UDP limit of the additional section
// (with the compression table kept consistent), and the fatal checks of
// stored data that does not match its type.
#include <csignal>

#include "base/log.h"
#include "base/process.h"
#include "test_answer_util.h"

namespace {

// A reply with just a header, and the records appended to it.
struct test_reply {
    reply_buf r{};

    // The zeroed block gives a header whose section counts start at 0. len counts from the header,
    // not from the start of the block: it leaves out the MSGBUF_PREFIX bytes in front.
    test_reply()
    {
        r.block = static_cast<unsigned char *>(std::calloc(1, 128));
        r.alloc = 128;
        r.len = 12;
    }
    ~test_reply()
    {
        std::free(r.block);
        entry_list_free(r.names);
    }
    // A true result does not prove that the record was written: one left out at the limit returns
    // true as well, so tests of the limit must look at len or the counts.
    bool add(const char *owner, int type, const bytes &data, int section = SECTION_ANSWER,
             const uint32_t *limit = nullptr)
    {
        bytes o = rhn_of(owner);
        return append_rr(&r, o.data(), type, 300, uint32_t(data.size()), data.data(), section, limit);
    }
    // Works on a copy of the message, so a test can parse, append more records and parse again.
    reply_msg parsed() const
    {
        reply_msg m;
        m.m.assign(r.block + MSGBUF_PREFIX, r.block + MSGBUF_PREFIX + r.len);
        parse_reply(m);
        return m;
    }
};

bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Each record is added twice under different owners. The first copy can share only the suffix
// zone.test. with its owner, while the second finds its complete names already in the message.
TEST(AnswerRecords, NamesInDataAreCompressedForEveryType)
{
    const bytes tail20(20, 7);
    const bytes pref{0, 10};
    // Three length-prefixed strings, "u", "e2" and an empty one. They vary in length, so the name
    // behind them is found only by stepping over each in turn.
    const bytes strings{1, 'u', 2, 'e', '2', 0};
    struct {
        int type;
        bytes data;
        std::vector<std::string> names; // names the data holds
        bytes fixed;                    // the bytes around them
    } cases[] = {
        {T_NS, rhn_of("ns.zone.test."), {"ns.zone.test."}, {}},
        {T_CNAME, rhn_of("other.zone.test."), {"other.zone.test."}, {}},
        {T_PTR, rhn_of("zone.test."), {"zone.test."}, {}},
        {T_MD, rhn_of("md.zone.test."), {"md.zone.test."}, {}},
        {T_MF, rhn_of("mf.zone.test."), {"mf.zone.test."}, {}},
        {T_MB, rhn_of("mb.zone.test."), {"mb.zone.test."}, {}},
        {T_MG, rhn_of("mg.zone.test."), {"mg.zone.test."}, {}},
        {T_MR, rhn_of("mr.zone.test."), {"mr.zone.test."}, {}},
        {T_SOA, cat({rhn_of("ns.zone.test."), rhn_of("admin.zone.test."), tail20}),
         {"ns.zone.test.", "admin.zone.test."}, tail20},
        {T_MINFO, cat({rhn_of("a.zone.test."), rhn_of("b.zone.test.")}), {"a.zone.test.", "b.zone.test."}, {}},
        {T_RP, cat({rhn_of("a.zone.test."), rhn_of("t.zone.test.")}), {"a.zone.test.", "t.zone.test."}, {}},
        {T_MX, cat({pref, rhn_of("mx.zone.test.")}), {"mx.zone.test."}, pref},
        {T_AFSDB, cat({pref, rhn_of("afs.zone.test.")}), {"afs.zone.test."}, pref},
        {T_RT, cat({pref, rhn_of("rt.zone.test.")}), {"rt.zone.test."}, pref},
        {T_KX, cat({pref, rhn_of("kx.zone.test.")}), {"kx.zone.test."}, pref},
        {T_PX, cat({pref, rhn_of("p.zone.test."), rhn_of("x.zone.test.")}), {"p.zone.test.", "x.zone.test."}, pref},
        {T_NXT, cat({rhn_of("next.zone.test."), bytes{0x40, 1}}), {"next.zone.test."}, bytes{0x40, 1}},
        {T_SRV, cat({bytes{0, 1, 0, 2, 0, 53}, rhn_of("srv.zone.test.")}), {"srv.zone.test."},
         bytes{0, 1, 0, 2, 0, 53}},
        {T_NAPTR, cat({bytes{0, 1, 0, 2}, strings, rhn_of("n.zone.test.")}), {"n.zone.test."},
         cat({bytes{0, 1, 0, 2}, strings})},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(rr_type_name(c.type));
        test_reply t;
        ASSERT_TRUE(t.add("zone.test.", c.type, c.data));
        // For T_NS the 14 bytes of data shrink to 5 in the first record ("ns" and a pointer) and
        // to 2 in the second (a pointer alone), which makes the message 12 + 11 + 10 + 5 + 7 + 10
        // + 2 = 57 bytes long.
        ASSERT_TRUE(t.add("host.zone.test.", c.type, c.data));
        reply_msg m = t.parsed();
        ASSERT_EQ(m.answer().size(), 2u);
        EXPECT_EQ(m.answer()[1].owner, "host.zone.test.");
        EXPECT_EQ(m.answer()[1].ttl, 300u);
        EXPECT_EQ(m.answer()[1].cls, C_IN);
        for (const reply_rr &rr : m.answer()) {
            EXPECT_EQ(rr.names, c.names);
            EXPECT_EQ(rr.fixed, c.fixed);
            EXPECT_LT(rr.data.size(), c.data.size()) << "names in the data point at earlier ones";
        }
        // The first owner is written whole, the second as "host" and a pointer.
        EXPECT_EQ(t.r.len, 12 + 11 + 10 + m.answer()[0].data.size() + 7 + 10 + m.answer()[1].data.size());
    }
}

TEST(AnswerRecords, DataOfOtherTypesIsCopiedUnchanged)
{
    // These 11 bytes would shrink to a 2-byte pointer if they were taken for a name, because the
    // T_A record before them already put zone.test. into the message. NSEC and RRSIG data does
    // hold names, but DNSSEC wants them sent uncompressed.
    bytes name_like = rhn_of("zone.test.");
    for (int type : {T_A, T_TXT, T_HINFO, T_NULL, T_AAAA, T_DS, T_NSEC, T_RRSIG}) {
        test_reply t;
        ASSERT_TRUE(t.add("zone.test.", T_A, {1, 2, 3, 4}));
        ASSERT_TRUE(t.add("zone.test.", type, name_like));
        reply_msg m = t.parsed();
        EXPECT_EQ(m.answer()[1].data, name_like) << rr_type_name(type);
    }
}

// Records are added in the order the sections have in a message, since a parser tells sections
// apart only by the header counts.
TEST(AnswerRecords, SectionsCountSeparately)
{
    test_reply t;
    ASSERT_TRUE(t.add("a.test.", T_A, {1, 2, 3, 4}, SECTION_ANSWER));
    ASSERT_TRUE(t.add("a.test.", T_NS, rhn_of("ns.test."), SECTION_AUTHORITY));
    ASSERT_TRUE(t.add("ns.test.", T_A, {5, 6, 7, 8}, SECTION_ADDITIONAL));
    reply_msg m = t.parsed();
    EXPECT_EQ(m.answer().size(), 1u);
    EXPECT_EQ(m.authority().size(), 1u);
    EXPECT_EQ(m.additional().size(), 1u);
}

TEST(AnswerRecords, RecordLeftOutAtTheLimitLeavesNoStaleCompressionEntry)
{
    test_reply t;
    ASSERT_TRUE(t.add("a.test.", T_A, {1, 2, 3, 4}));
    // len is 34 here, so the limit is 74. The first record needs 37 + 10 + 20 = 67 bytes and
    // cannot fit in 40; the second needs 21 + 10 + 4 = 35 and fits even with its owner written
    // whole.
    uint32_t limit = t.r.len + 40;
    // Its owner is new: it would enter the compression table, but does not fit.
    ASSERT_TRUE(t.add("a-long-owner-name.elsewhere.example.", T_TXT, bytes(20, 'x'), SECTION_ADDITIONAL, &limit));
    // Both the length and the count must be as before, or the next record would follow leftover
    // bytes or be miscounted.
    EXPECT_EQ(t.r.len, limit - 40);
    EXPECT_EQ(dns_hdr_arcount(t.r.block + MSGBUF_PREFIX), 0);
    // A smaller one sharing the suffix must not point at the dropped bytes.
    ASSERT_TRUE(t.add("b.elsewhere.example.", T_A, {9, 9, 9, 9}, SECTION_ADDITIONAL, &limit));
    // Had the dropped owner stayed in the table, b would point at offset 52 for
    // elsewhere.example., which now lies inside its own record, and the owner would not read back.
    reply_msg m = t.parsed();
    ASSERT_EQ(m.additional().size(), 1u);
    EXPECT_EQ(m.additional()[0].owner, "b.elsewhere.example.");
    // The limit applies to the additional section only.
    uint32_t tiny = 20;
    // The message is 69 bytes long by now, well past this limit, and the record is still added.
    ASSERT_TRUE(t.add("c.test.", T_A, {1, 1, 1, 1}, SECTION_AUTHORITY, &tiny));
    EXPECT_EQ(t.parsed().authority().size(), 1u);
}

TEST(AnswerRecords, StoredDataNotMatchingItsTypeIsFatal)
{
    // The data ends too early in each case: the name after the fixed bytes is missing, the SOA
    // tail has 19 bytes instead of 20, a NAPTR string claims 9 bytes with one left, or a label of
    // 3 has only two.
    struct {
        int type;
        bytes data;
        const char *message;
    } cases[] = {
        {T_MX, {0, 10}, "T_MX/T_AFSDB/\\.\\.\\.: rr botch"},
        {T_SRV, {0, 1, 0, 2, 0, 3}, "T_SRV: rr botch"},
        {T_PX, {0, 1}, "T_PX: rr botch"},
        {T_SOA, cat({rhn_of("a.test."), rhn_of("b.test."), bytes(19, 0)}), "T_SOA: rr botch"},
        {T_NAPTR, {0, 1, 0, 2}, "T_NAPTR: rr botch 2"},
        {T_NAPTR, {0, 1, 0, 2, 1, 'u', 9, 'e'}, "T_NAPTR: rr botch 2"},
        {T_NS, {3, 'a', 'b'}, "T_CNAME/T_MB/\\.\\.\\.: rr botch"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(rr_type_name(c.type));
        // The block runs in a child process, so the exit does not end the test run and
        // main_thread_id changes only there. If append_rr returned instead of exiting, the test
        // would fail. The message is a regular expression matched against stderr, hence the
        // escaped dots in the table.
        EXPECT_EXIT(
            {
                main_thread_id = pthread_self();
                test_reply t;
                t.add("x.test.", c.type, c.data);
            },
            ::testing::ExitedWithCode(FATAL_EXIT_STATUS), std::string("dns_answer:[0-9]+: ") + c.message);
    }
}

} // namespace
