// Root-server resolution against a running authoritative hierarchy (the
// NSD fixture of tests/system/authority.py). Skipped unless RILVO_TEST_ROOT
// names the root server's address; tests/system/test_recursive_hierarchy.py
// starts the hierarchy and runs these. With RILVO_TEST_QUERIES (a file of
// "name type" lines) and RILVO_TEST_RESULTS, the driver test writes what
// resolve_name returned for each line, for comparison with dig.
#include "test_cache_util.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "upstream/resolve.h"
#include "test_config_change.h"

namespace {

const char *env(const char *name)
{
    const char *v = getenv(name);
    return v && *v ? v : nullptr;
}

// An address of the hierarchy's /24 (the root server's network), by its last byte.
std::string net_ip(int last)
{
    std::string root = env("RILVO_TEST_ROOT") ? env("RILVO_TEST_ROOT") : "127.53.0.1";
    return root.substr(0, root.rfind('.') + 1) + std::to_string(last);
}

in_addr ip(const char *text)
{
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a;
}

std::string text_of(const unsigned char *name)
{
    char buf[1024];
    return rhn_to_text(name, buf, sizeof buf);
}

// The record data of one set as the presentation texts dig prints.
std::vector<std::string> rdata_texts(const rrset_t *set, int type)
{
    std::vector<std::string> out;
    for (const rr_t *rr = set ? set->rrs : nullptr; rr; rr = rr->next) {
        const unsigned char *d = rr_data(rr);
        char buf[64];
        switch (type) {
        case T_A:
            out.push_back(inet_ntop(AF_INET, d, buf, sizeof buf));
            break;
        case T_MX:
            out.push_back(std::to_string(get_u16(d)) + " " + text_of(d + 2));
            break;
        case T_TXT:
            out.push_back("\"" + std::string(reinterpret_cast<const char *>(d + 1), d[0]) + "\"");
            break;
        default:
            out.push_back(text_of(d));
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

class ResolveHierarchy : public cache_store_test {
protected:
    ResolveHierarchy() : cache_store_test(process_cache()) {}
    server_sections saved_list; // the sections before the test
    bool installed = false;     // section is the running list's only one
    unsigned char soa = LABELS_UNKNOWN;
    cent_t *cent = nullptr;

    void SetUp() override
    {
        cache_store_test::SetUp();
        const char *root = env("RILVO_TEST_ROOT");
        if (!root)
            GTEST_SKIP() << "RILVO_TEST_ROOT names no running authoritative hierarchy";
        if (const char *m = env("RILVO_TEST_QUERY_METHOD"))
            config_change()->query_method = lookup_value_word(m, int(strlen(m)));
        server_section section = server_section_defaults();
        section.root_server = 1;
        section.timeout = 1;
        ASSERT_TRUE(ga_add(section.addresses));
        ga_last(section.addresses) = upstream_addr{0, 1, ip(root)};
        saved_list.swap(server_list);
        server_list.push_back(std::move(section));
        installed = true;
    }
    void TearDown() override
    {
        if (cent)
            cent_free(cent);
        if (installed) {
            server_list.swap(saved_list);
            saved_list.clear();
        }
        cache_store_test::TearDown();
    }
    int resolve(const char *name, int qtype, int hops = 20)
    {
        if (cent)
            cent_free(cent);
        cent = nullptr;
        soa = LABELS_UNKNOWN;
        return rcode_wire(resolve_name(test_name(name), qtype, &cent, hops, nullptr, time(nullptr), &soa));
    }
    std::vector<std::string> answer(int type) { return rdata_texts(set_of(cent, type), type); }
};

using strings = std::vector<std::string>;

} // namespace

TEST_F(ResolveHierarchy, ReferralsWithGlue)
{
    ASSERT_EQ(resolve("host.example.tst.", T_A), RC_OK);
    EXPECT_EQ(answer(T_A), (strings{"192.0.2.10", "192.0.2.11"}));
    EXPECT_TRUE(set_of(cent, T_A)->cflags & CF_AUTH);
    test_lookup ns(process_cache(), "tst."); // the root's delegation is cached as root-server data
    ASSERT_NE(ns.c, nullptr);
    EXPECT_TRUE(set_of(ns.c, T_NS)->cflags & CF_ROOTSERV);
}

TEST_F(ResolveHierarchy, NameServerOutsideItsZoneIsLookedUp)
{
    ASSERT_EQ(resolve("www.other.tst.", T_A), RC_OK);
    EXPECT_EQ(answer(T_A), (strings{"192.0.2.20"}));
    test_lookup ns(process_cache(), "ns-other.example.tst.");
    ASSERT_NE(ns.c, nullptr);
    EXPECT_EQ(rdata_texts(set_of(ns.c, T_A), T_A), (strings{net_ip(4)}));
}

TEST_F(ResolveHierarchy, NxdomainCarriesTheZoneOfTheSoa)
{
    EXPECT_EQ(resolve("nope.example.tst.", T_A), RC_NAMEERR);
    EXPECT_EQ(soa, 2);
    EXPECT_EQ(cent, nullptr);
    EXPECT_EQ(resolve("deeper.nope.example.tst.", T_A), RC_NAMEERR); // answered from the negative entry
    EXPECT_EQ(soa, 2);
}

TEST_F(ResolveHierarchy, NodataIsANegativeTypeSet)
{
    ASSERT_EQ(resolve("host.example.tst.", T_MX), RC_OK);
    const rrset_t *mx = set_of(cent, T_MX);
    ASSERT_NE(mx, nullptr);
    EXPECT_TRUE(mx->cflags & CF_NEGATIVE);
    EXPECT_EQ(mx->rrs, nullptr);
    ASSERT_EQ(resolve("mail.example.tst.", T_MX), RC_OK);
    EXPECT_EQ(answer(T_MX), (strings{"10 host.example.tst."}));
}

TEST_F(ResolveHierarchy, CnameCrossingZones)
{
    ASSERT_EQ(resolve("alias.example.tst.", T_A), RC_OK);
    EXPECT_EQ(answer(T_CNAME), (strings{"www.other.tst."}));
    ASSERT_EQ(resolve("www.other.tst.", T_A), RC_OK);
    EXPECT_EQ(answer(T_A), (strings{"192.0.2.20"}));
}

TEST_F(ResolveHierarchy, SilentServerTimesOutWhileAnotherAnswers)
{
    config_change()->par_queries = 1; // the silent server is listed first
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(resolve("www.lame.tst.", T_A), RC_OK);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(answer(T_A), (strings{"192.0.2.30"}));
    EXPECT_GE(seconds, 0.9);
    EXPECT_LT(seconds, 5);
}

TEST_F(ResolveHierarchy, HopBudgetStopsTheDescent)
{
    // The TLD's referral is as far as the budget goes: a failure, not an empty answer.
    EXPECT_EQ(resolve("host.example.tst.", T_A, 1), RC_SERVFAIL);
    EXPECT_EQ(cent, nullptr);
    test_lookup host(process_cache(), "host.example.tst.");
    EXPECT_EQ(host.c, nullptr);
}

TEST_F(ResolveHierarchy, CachedRootDelegationSkipsTheRootServers)
{
    ASSERT_EQ(resolve("host.example.tst.", T_A), RC_OK);
    // The root server goes silent: only the cached delegation of tst. can help.
    ga_at(server_list[0].addresses, 0).address = ip(net_ip(9).c_str());
    ASSERT_EQ(resolve("a.b.host.example.tst.", T_A), RC_NAMEERR);
    EXPECT_EQ(soa, 2);
    ASSERT_EQ(resolve("www.other.tst.", T_A), RC_OK);
    EXPECT_EQ(answer(T_A), (strings{"192.0.2.20"}));
}

TEST_F(ResolveHierarchy, DriverWritesResultsForDig)
{
    const char *queries = env("RILVO_TEST_QUERIES"), *results = env("RILVO_TEST_RESULTS");
    if (!queries || !results)
        GTEST_SKIP() << "no query list given";
    std::ifstream in(queries);
    std::ofstream out(results);
    std::string name, type;
    while (in >> name >> type) {
        int qtype = type == "A" ? T_A : type == "MX" ? T_MX : type == "NS" ? T_NS : type == "TXT" ? T_TXT : 0;
        ASSERT_NE(qtype, 0) << type;
        int rc = resolve(name.c_str(), qtype);
        out << name << " " << type << " " << rcode_text(rc);
        if (rc == RC_OK) {
            for (const std::string &r : answer(T_CNAME))
                out << " | CNAME " << r;
            for (const std::string &r : answer(qtype))
                out << " | " << type << " " << r;
        }
        out << "\n";
    }
}
