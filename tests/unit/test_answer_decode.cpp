// Query decoding: the header checks, the question section and its truncated
// state, the OPT record with the UDP limit and the bad-version reply, and
// the form of every error reply.
#include "test_answer_util.h"
#include "test_config_change.h"

namespace {

class AnswerDecode : public answer_test {
protected:
    void SetUp() override
    {
        answer_test::SetUp();
        cent_builder("host.example.", DF_LOCAL).a(1).store();
    }
};

// Expects the error reply with rcode to the query id 0x4242: the header,
// the questions echoed, and an OPT record when opt is set.
void expect_error_reply(const reply_msg &r, int rcode, int opcode = 0, const std::vector<std::string> &questions = {},
                        bool opt = false)
{
    ASSERT_TRUE(r.present);
    if (questions.empty() && !opt) {
        EXPECT_EQ(r.m.size(), 12u);
    }
    EXPECT_EQ(dns_hdr_id(r.m.data()), 0x4242);
    EXPECT_EQ(r.flags(), DNS_QR | DNS_RA | (opcode << 11) | (rcode & DNS_RCODE_MASK));
    EXPECT_EQ(r.questions, questions);
    EXPECT_EQ(r.count(DNS_ANCOUNT) + r.count(DNS_NSCOUNT), 0);
    ASSERT_EQ(r.additional().size(), opt ? 1u : 0u);
    if (opt) {
        EXPECT_EQ(r.additional()[0].type, T_OPT);
    }
    EXPECT_EQ(r.rcode, rcode);
}

// The question of the queries below as the reply echoes it.
const std::vector<std::string> host_question = {"host.example. 1 1"};

TEST_F(AnswerDecode, HeaderChecks)
{
    // The error replies echo the question, and the OPT record of a query with one.
    struct {
        const char *what;
        uint16_t flags;
        int count_field;   // a count set to 1, or -1
        bool edns;         // the query carries an OPT record
        int expect;        // rcode of the error reply, or -1 for no reply
    } cases[] = {
        {"response", DNS_QR | DNS_RD, -1, false, -1},
        {"opcode 2", uint16_t(2 << 11 | DNS_RD), -1, false, RC_NOTIMP},
        {"opcode 2, EDNS", uint16_t(2 << 11 | DNS_RD), -1, true, RC_NOTIMP},
        {"Z bit", DNS_RD | DNS_Z, -1, false, RC_FORMAT},
        {"Z bit, EDNS", DNS_RD | DNS_Z, -1, true, RC_FORMAT},
        {"rcode set", DNS_RD | 3, -1, false, -1},
        {"answer section", DNS_RD, DNS_ANCOUNT, false, RC_FORMAT},
        {"authority section", DNS_RD, DNS_NSCOUNT, false, RC_FORMAT},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        query_msg q(c.flags);
        q.question("host.example.");
        if (c.count_field >= 0)
            q.count(c.count_field, 1);
        if (c.edns)
            q.opt(1232);
        reply_msg r = run_query(q);
        if (c.expect < 0) {
            EXPECT_FALSE(r.present);
            continue;
        }
        expect_error_reply(r, c.expect, (c.flags & DNS_OPCODE_MASK) >> 11, host_question, c.edns);
    }
    // Records of the answer section are passed over to find the OPT record.
    query_msg q;
    q.question("host.example.");
    bytes record = rhn_of("host.example.");
    record.insert(record.end(), {0, 1, 0, 1, 0, 0, 0, 0, 0, 4, 192, 0, 2, 1});
    q.m.insert(q.m.end(), record.begin(), record.end());
    q.count(DNS_ANCOUNT, 1);
    q.opt(1232);
    expect_error_reply(run_query(q), RC_FORMAT, 0, host_question, true);
    // AD and CD are not checked.
    reply_msg r = run_query(query_msg(DNS_RD | DNS_AD | DNS_CD).question("host.example."));
    EXPECT_EQ(r.hdr_rcode(), RC_OK);
    EXPECT_EQ(r.answer().size(), 1u);
}

TEST_F(AnswerDecode, ShortMessages)
{
    EXPECT_FALSE(run_query(bytes{0x42}).present);
    EXPECT_FALSE(run_query(bytes{}).present);
    bytes eleven(11, 0);
    eleven[0] = eleven[1] = 0x42;
    expect_error_reply(run_query(eleven), RC_FORMAT);
    // Only the ID came: opcode 0 whatever follows would have said.
    expect_error_reply(run_query(bytes{0x42, 0x42}), RC_FORMAT);
    // Opcode bits of a short query are copied.
    expect_error_reply(run_query(bytes{0x42, 0x42, 0x10}), RC_FORMAT, 2);
}

TEST_F(AnswerDecode, QuestionSectionFaults)
{
    // Every case is a format error reply; the ones with TC set but no
    // complete question too.
    struct {
        const char *what;
        uint16_t flags;
        bytes tail;
    } cases[] = {
        {"no questions", DNS_RD, {}},
        {"name cut", DNS_RD, {4, 'h', 'o'}},
        {"name cut, TC", DNS_RD | DNS_TC, {4, 'h', 'o'}},
        {"type cut", DNS_RD, {0, 0, 1}},
        {"bit-string label", DNS_RD, {0x41, 0, 0, 1, 0, 1}},
        {"pointer outside", DNS_RD, {0xc0, 0x7f, 0, 1, 0, 1}},
        {"pointer loop", DNS_RD, {0xc0, 12, 0, 1, 0, 1}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        query_msg q(c.flags);
        q.m.insert(q.m.end(), c.tail.begin(), c.tail.end());
        if (!c.tail.empty())
            q.count(DNS_QDCOUNT, 1);
        expect_error_reply(run_query(q), RC_FORMAT);
    }
}

TEST_F(AnswerDecode, TruncatedQuestionsWithTcAnswerTheCompleteOnes)
{
    query_msg q(DNS_RD | DNS_TC);
    q.question("host.example.");
    q.m.insert(q.m.end(), {5, 'o', 't', 'h'});
    q.count(DNS_QDCOUNT, 2);
    reply_msg r = run_query(q);
    EXPECT_EQ(r.hdr_rcode(), RC_OK);
    ASSERT_EQ(r.questions.size(), 1u);
    EXPECT_EQ(r.questions[0], "host.example. 1 1");
    EXPECT_EQ(r.answer().size(), 1u);

    // With an additional section the cut is a format error; the cut
    // section is not echoed.
    q.count(DNS_ARCOUNT, 1);
    expect_error_reply(run_query(q), RC_FORMAT);
}

TEST_F(AnswerDecode, EdnsSizeSetsTheUdpLimit)
{
    config_change()->udpbufsize = 1024;
    struct {
        unsigned size;
        uint32_t limit;
    } cases[] = {{4096, 1024}, {800, 800}, {512, 512}, {400, 512}};
    for (auto &c : cases) {
        reply_msg r = run_query(query_msg().question("host.example.").opt(c.size));
        EXPECT_EQ(r.limit, c.limit) << c.size;
        ASSERT_EQ(r.additional().size(), 1u);
        EXPECT_EQ(r.additional()[0].type, T_OPT);
        EXPECT_EQ(r.additional()[0].cls, 1024);
    }
    // Without EDNS the limit stays and the reply has no OPT.
    reply_msg r = run_query(query_msg().question("host.example."));
    EXPECT_EQ(r.limit, 512u);
    EXPECT_TRUE(r.additional().empty());
}

TEST_F(AnswerDecode, BadVersionGetsAnOptWithExtendedRcode)
{
    reply_msg r = run_query(query_msg().question("host.example.").opt(4096, 0, 1));
    ASSERT_TRUE(r.present);
    EXPECT_EQ(r.rcode, RC_BADVERS);
    EXPECT_EQ(r.hdr_rcode(), 0);
    EXPECT_EQ(r.questions, host_question);
    ASSERT_EQ(r.additional().size(), 1u);
    const reply_rr &opt = r.additional()[0];
    EXPECT_EQ(opt.type, T_OPT);
    EXPECT_EQ(opt.cls, cfg().udpbufsize);
    EXPECT_EQ(opt.ttl >> 24, 1u); // extended rcode 16 >> 4
    EXPECT_EQ(r.limit, 512u);
}

TEST_F(AnswerDecode, AdditionalSectionFaults)
{
    // A non-zero extended rcode is a format error (the OPT record answered).
    expect_error_reply(run_query(query_msg().question("host.example.").opt(4096, 1)), RC_FORMAT, 0, host_question,
                       true);
    // An OPT record cut inside its data: format error unless TC is set.
    query_msg cut;
    cut.question("host.example.").opt(4096, 0, 0, 0, {0, 8, 0, 4});
    cut.m.resize(cut.m.size() - 2);
    expect_error_reply(run_query(cut), RC_FORMAT, 0, host_question);
    put_u16(cut.m.data() + 2, DNS_RD | DNS_TC);
    reply_msg r = run_query(cut);
    EXPECT_EQ(r.hdr_rcode(), RC_OK);
    EXPECT_EQ(r.answer().size(), 1u);
    EXPECT_TRUE(r.additional().empty()) << "the cut OPT record does not count";
    // An owner name that is malformed is a format error even with TC.
    query_msg bad(DNS_RD | DNS_TC);
    bad.question("host.example.");
    bad.m.insert(bad.m.end(), {0x80, 0, 41, 2, 0, 0, 0, 0, 0, 0, 0});
    bad.count(DNS_ARCOUNT, 1);
    expect_error_reply(run_query(bad), RC_FORMAT, 0, host_question);
}

TEST_F(AnswerDecode, OtherAdditionalRecordsAndSurplusOptsAreIgnored)
{
    query_msg q;
    q.question("host.example.");
    bytes other = rhn_of("key.example.");
    q.m.insert(q.m.end(), other.begin(), other.end());
    q.m.insert(q.m.end(), {0, 250, 0, 255, 0, 0, 0, 0, 0, 2, 0xab, 0xcd});
    q.count(DNS_ARCOUNT, 1);
    q.opt(1200, 0, 0, 0x8000).opt(4096, 0, 3);
    reply_msg r = run_query(q);
    EXPECT_EQ(r.hdr_rcode(), RC_OK);
    EXPECT_EQ(r.limit, 1024u) << "the first OPT record counts";
    ASSERT_EQ(r.additional().size(), 1u);
    EXPECT_EQ(r.additional()[0].type, T_OPT);
}

TEST_F(AnswerDecode, UnsupportedTypesAndClassesAreNotImplemented)
{
    for (auto [type, cls] : {std::pair{T_AXFR, C_IN}, {T_A, C_CH}, {T_IXFR, C_IN}, {T_OPT, C_IN}, {128, C_IN},
                             {250, C_IN}, {0, C_IN}, {65535, C_IN}}) {
        reply_msg r = run_query(query_msg().question("host.example.").question("host.example.", type, cls));
        EXPECT_EQ(r.hdr_rcode(), RC_NOTIMP) << type << " " << cls;
        EXPECT_EQ(r.questions.size(), 2u);
        EXPECT_EQ(r.count(DNS_ANCOUNT) + r.count(DNS_NSCOUNT) + r.count(DNS_ARCOUNT), 0);
    }
    // An EDNS query gets its OPT record back.
    reply_msg r = run_query(query_msg().question("host.example.", T_AXFR).opt(1232));
    EXPECT_EQ(r.hdr_rcode(), RC_NOTIMP);
    EXPECT_EQ(r.questions, std::vector<std::string>{"host.example. 252 1"});
    EXPECT_EQ(r.count(DNS_ANCOUNT) + r.count(DNS_NSCOUNT), 0);
    ASSERT_EQ(r.additional().size(), 1u);
    EXPECT_EQ(r.additional()[0].type, T_OPT);
    r = run_query(query_msg().question("host.example.", T_A, C_ANY));
    EXPECT_EQ(r.hdr_rcode(), RC_OK);
}

} // namespace
