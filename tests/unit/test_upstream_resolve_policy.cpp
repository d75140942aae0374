// Which server sections serve a name (name policies), and what a section's
// settings make of the queries sent to it.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "cache/cache_entry.h"
#include "dns/dns.h"
#include "upstream/resolve.h"

namespace {

// Builds sections in memory, without adding them to server_list, and asks the section functions of
// the resolver about them. A test_section turns its dotted rules into wire-form names, and
// serves() converts the queried name the same way before it calls section_serves_name, so both
// sides are compared in one form. The last test uses no rules: it changes a single section step by
// step, so its expectations depend on the settings left by the lines before.
struct rule_t {
    const char *domain; // dotted name
    bool exact;         // this name only
    bool include;       // CW_INCLUDED, else CW_EXCLUDED
};

// A section from the template with the given policy and rules.
struct test_section {
    server_section s = server_section_defaults();
    test_section(int policy, std::initializer_list<rule_t> rules)
    {
        s.policy = int16_t(policy);
        for (const rule_t &r : rules) {
            std::array<unsigned char, 256> name{};
            EXPECT_TRUE(text_to_rhn(r.domain, name.data()));
            // Just the rhn_length bytes of the 256-byte buffer are stored, so its zero padding
            // does not become part of the rule's name. Rules keep the order of the initializer
            // list, which decides between overlapping ones.
            s.name_policies.push_back({{name.data(), name.data() + rhn_length(name.data())}, int16_t(r.exact),
                                       int16_t(r.include ? CW_INCLUDED : CW_EXCLUDED)});
        }
    }
    bool serves(const char *name)
    {
        std::array<unsigned char, 256> n{};
        EXPECT_TRUE(text_to_rhn(name, n.data()));
        return section_serves_name(&s, n.data());
    }
};

} // namespace

TEST(NamePolicy, DefaultPolicies)
{
    struct {
        int policy;
        const char *name;
        bool served;
    } cases[] = {
        {CW_INCLUDED, "host.example.", true},      {CW_EXCLUDED, "host.example.", false},
        {CW_SIMPLE_ONLY, "host.", true},           {CW_SIMPLE_ONLY, "host.example.", false},
        {CW_FQDN_ONLY, "host.", false},            {CW_FQDN_ONLY, "host.example.", true},
    };
    // With no rules the policy alone decides: "host." has one label and passes CW_SIMPLE_ONLY,
    // "host.example." has two and passes CW_FQDN_ONLY.
    for (const auto &c : cases) {
        test_section t(c.policy, {});
        EXPECT_EQ(t.serves(c.name), c.served) << config_word_name(c.policy) << " " << c.name;
    }
}

TEST(NamePolicy, FirstMatchingRuleDecides)
{
    // bad.example.com. has to stand before example.com.: the other way round, x.bad.example.com.
    // would meet the including rule first and be served.
    test_section t(CW_EXCLUDED, {{"bad.example.com.", false, false},
                                 {"example.com.", false, true},
                                 {"only.example.org.", true, true},
                                 {"example.org.", false, false}});
    EXPECT_TRUE(t.serves("example.com."));
    EXPECT_TRUE(t.serves("WWW.Example.COM."));
    EXPECT_FALSE(t.serves("bad.example.com."));
    EXPECT_FALSE(t.serves("x.bad.example.com."));
    EXPECT_TRUE(t.serves("only.example.org."));
    EXPECT_FALSE(t.serves("sub.only.example.org.")); // exact rule skipped, the next one excludes
    EXPECT_FALSE(t.serves("other.example.net."));    // the default policy
    EXPECT_FALSE(t.serves("xexample.com."));         // labels, not characters
}

TEST(SectionQueries, FlagsTrustAndMarking)
{
    server_section s = server_section_defaults();
    EXPECT_EQ(section_cent_flags(&s), unsigned(CF_NOPURGE));
    EXPECT_EQ(section_auth_mode(&s), AUTHMODE_FORWARD);
    s.purge_cache = 1;
    s.no_cache = 1;
    s.root_server = 1;
    EXPECT_EQ(section_cent_flags(&s), unsigned(CF_NOCACHE | CF_ROOTSERV));
    EXPECT_EQ(section_auth_mode(&s), AUTHMODE_ROOT);
    // Cleared so that proxy_only alone sets the mode; the two settings together are not covered
    // here.
    s.root_server = 0;
    s.proxy_only = 1;
    EXPECT_EQ(section_auth_mode(&s), AUTHMODE_PROXY);

    struct {
        int32_t interval;
        int16_t uptest;
        const char *scheme;
        int mark;
    } cases[] = {
        {900, CW_PING, "", 1},  {-2, CW_QUERY, "", 1}, {-2, CW_NONE, "pcmcia", 1},
        {900, CW_NONE, "", 0},  {-1, CW_PING, "", 0},  {0, CW_PING, "", 0},
    };
    // Intervals 900 and -2 can lead to marking, while -1 and 0 expect none even with CW_PING. The
    // row with -2 and CW_NONE still expects a mark, as it names a scheme.
    for (const auto &c : cases) {
        s.interval = c.interval;
        s.uptest = c.uptest;
        // Clearing the whole array and copying at most size - 1 bytes keeps the text terminated
        // and stops "pcmcia" from carrying over into the next row.
        s.scheme = {};
        strncpy(s.scheme.data(), c.scheme, s.scheme.size() - 1);
        EXPECT_EQ(section_mark_on_reply(&s), c.mark) << c.interval << " " << c.uptest << " " << c.scheme;
    }
}
