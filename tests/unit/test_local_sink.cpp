// The parser hands each local entry to the sink when its section (or hosts
// line) ends, in file order, and leaves the cache alone; what the sink
// answers becomes the section's error.
#include <vector>

#include "cache/cache_local.h"
#include "test_local_util.h"

namespace {

std::vector<local_entry> taken;                // entries the sink was handed
local_merge answer = local_merge::ok;          // what the sink answers

local_merge collect(const local_entry &e)
{
    taken.push_back(e);
    return answer;
}

// A collecting sink for the test; the cache's merge again afterwards.
class LocalSink : public local_test {
protected:
    void SetUp() override
    {
        local_test::SetUp();
        taken.clear();
        answer = local_merge::ok;
        local_entry_sink = collect;
    }
    void TearDown() override
    {
        local_entry_sink = cache_merge_local;
        local_test::TearDown();
    }
};

std::string name_of(const local_entry &e) { return std::string(e.name.begin(), e.name.end()); }

} // namespace

TEST_F(LocalSink, EntriesComeInFileOrderAndTheCacheStaysEmpty)
{
    std::string hosts = file("hosts", "192.0.2.7 h.example. alias.example.\n");
    parse_outcome r = parse_eval(R"(
        rr { name = a.example.; a = 192.0.2.1; ttl = 60; a = 192.0.2.2; reverse = on; }
        neg { name = gone.example.; ttl = 2h; types = domain; }
        neg { name = some.example.; types = A, MX, A; }
        source { owner = ns.example.; serve_aliases = on; file = ")" + hosts + R"("; }
    )");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(process_cache().entries(), 0);
    struct {
        const char *name;      // owner of the entry
        uint16_t dflags;       // its domain flags
        int32_t ttl;           // TTL of a name that does not exist
        bool wildcard_rule;    // from an rr section
        bool reverse;          // PTR entries wanted
        std::vector<std::pair<int, int32_t>> rrs; // (type, TTL) of the records in order
    } want[] = {
        {"a.example.", DF_LOCAL, 0, true, true, {{T_A, 86400}, {T_A, 60}}},
        {"gone.example.", DF_NEGATIVE | DF_LOCAL, 7200, false, false, {}},
        {"some.example.", 0, 0, false, false, {{T_A, 86400}, {T_MX, 86400}}},
        {"h.example.", DF_LOCAL, 0, false, false, {{T_A, 86400}, {T_NS, 86400}}},
        {"7.2.0.192.in-addr.arpa.", DF_LOCAL, 0, false, false, {{T_PTR, 86400}, {T_NS, 86400}}},
        {"alias.example.", DF_LOCAL, 0, false, false, {{T_A, 86400}, {T_NS, 86400}}},
    };
    ASSERT_EQ(taken.size(), std::size(want));
    for (size_t i = 0; i < taken.size(); i++) {
        const local_entry &e = taken[i];
        EXPECT_EQ(name_of(e), rhn(want[i].name)) << want[i].name;
        EXPECT_EQ(e.dflags, want[i].dflags) << want[i].name;
        EXPECT_EQ(e.ttl, want[i].ttl) << want[i].name;
        EXPECT_EQ(e.wildcard_rule, want[i].wildcard_rule) << want[i].name;
        EXPECT_EQ(e.reverse, want[i].reverse) << want[i].name;
        std::vector<std::pair<int, int32_t>> rrs;
        for (const local_rr &rr : e.rrs)
            rrs.emplace_back(rr.type, rr.ttl);
        EXPECT_EQ(rrs, want[i].rrs) << want[i].name;
    }
    EXPECT_EQ(taken[0].rrs[1].data, (std::vector<unsigned char>{192, 0, 2, 2}));
    EXPECT_EQ(taken[2].rrs[0].cflags, CF_NEGATIVE | CF_LOCAL);
    EXPECT_TRUE(taken[2].rrs[0].data.empty());
    EXPECT_EQ(std::string(taken[3].rrs[1].data.begin(), taken[3].rrs[1].data.end()), rhn("ns.example."));
}

TEST_F(LocalSink, WhatTheSinkAnswersBecomesTheError)
{
    struct {
        local_merge answer;  // the sink's answer
        const char *error;   // the parse's message, "" for success
    } cases[] = {
        {local_merge::ok, ""},
        {local_merge::out_of_memory, ""},
        {local_merge::no_wildcard_parent, "Error in config string: You must define some records for 'w.example.' "
                                          "before you can define records for the wildcard name '*.w.example.'"},
        {local_merge::bad_reverse, "Error in config string: Can't convert IP address in a= option into form "
                                   "suitable for reverse resolving."},
    };
    for (const auto &c : cases) {
        answer = c.answer;
        parse_outcome r = parse_eval("rr { name = *.w.example.; a = 192.0.2.9; }");
        EXPECT_EQ(r.ok, c.answer == local_merge::ok) << c.error;
        EXPECT_EQ(r.error, c.error);
    }
    EXPECT_EQ(process_cache().entries(), 0);
}
