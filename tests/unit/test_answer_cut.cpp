// Cutting replies to the UDP limit: whole records only, counts that match
// what is left, TC set.
#include "answer/query_threads.h"
#include "test_answer_util.h"

namespace {

// The reply for many.example. has to exceed the largest limit tried: 12 + 18 + 80 * 16 = 1310
// bytes, then 17 for the NS record, make 1327 against 1320.
class AnswerCut : public answer_test {
protected:
    void SetUp() override
    {
        answer_test::SetUp();
        cent_builder many("many.example.", DF_LOCAL);
        for (unsigned i = 0; i < 80; i++)
            many.a(i);
        many.name_rr(T_NS, "ns.many.example.").store();
        cent_builder("ns.many.example.", DF_LOCAL).a(250).store();
    }
};

TEST_F(AnswerCut, CutFallsBehindTheLastWholeRecord)
{
    reply_msg full = run_query(query_msg().question("many.example."), false);
    ASSERT_EQ(full.answer().size(), 80u);
    ASSERT_EQ(full.authority().size(), 1u);
    // At 512 there is room for (512 - 30) / 16 = 30 addresses, ending at byte 510. At 1320 all 80
    // fit, but the NS record does not.
    for (uint32_t limit : {512u, 1024u, 1300u, 1320u}) {
        SCOPED_TRACE(limit);
        reply_msg cut;
        // cut_reply writes into the message it is given, so each limit needs a fresh copy.
        cut.m = full.m;
        uint32_t len = cut_reply(cut.m.data(), uint32_t(cut.m.size()), limit);
        ASSERT_LE(len, limit);
        cut.m.resize(len);
        parse_reply(cut);
        EXPECT_TRUE(cut.flag(DNS_TC));
        EXPECT_EQ(cut.questions.size(), 1u);
        // 12 + 18 header and question, 16 bytes per address record.
        size_t whole = std::min<size_t>(80, (limit - 30) / 16);
        EXPECT_EQ(cut.answer().size(), whole);
        EXPECT_GT(len + 16, limit) << "no room was left for another record";
    }
}

TEST_F(AnswerCut, ShortReplyOnlyGetsTc)
{
    reply_msg r = run_query(query_msg().question("ns.many.example."));
    bytes m = r.m;
    // Nothing is removed here, yet TC is still set.
    EXPECT_EQ(cut_reply(m.data(), uint32_t(m.size()), 512), m.size());
    EXPECT_TRUE(dns_hdr_flag(m.data(), DNS_TC));
}

} // namespace
