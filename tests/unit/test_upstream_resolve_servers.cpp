// Building the query list for a name: sections chosen by their name
// policies, addresses marked up, the random starting point, the settings
// each query gets, and the cached-delegation shortcut for root servers.
#include "test_upstream_resolve_env.h"

#include <memory>
#include <set>

namespace {

// Fills server_list through section(), runs lookup_ns for a name and compares the addresses of the
// resulting queries in order. The delegation tests first merge NS and A records into the process
// cache, where lookup_ns finds them, so a change to the cache or the sections shows only after
// another build(). Record times are given relative to one clock value taken per test, which keeps
// their age at lookup independent of how long the test runs.
struct LookupNs : resolve_servers_test {
    qserv_list list;
    reject_chain_t rejects{};
    int32_t now = cache_now();

    void TearDown() override
    {
        // The queries go before the reject chain that was filled by the same lookup_ns calls, so
        // no query is left with a pointer into freed snapshots.
        list.clear();
        reject_chain_free(&rejects);
        resolve_servers_test::TearDown();
    }
    std::unique_ptr<test_name> qname; // outlives the list: nsdomain points into it
    std::vector<std::string> build(const char *name)
    {
        // Emptied before qname is replaced, because the assignment destroys the old name that
        // nsdomain of the earlier queries may point into.
        list.clear();
        qname = std::make_unique<test_name>(name);
        EXPECT_TRUE(lookup_ns(&list, *qname, &rejects, now));
        return list_addresses(list);
    }
    // The TTL is fixed at 3600 seconds, so ts decides freshness: now is fresh, now - 4000 ran out
    // 400 seconds ago.
    void cache_rr(const char *owner, int type, unsigned cflags, const std::string &data, int32_t ts)
    {
        test_cent c(owner);
        c.rr(type, 3600, ts, cflags, data);
        merge_all(process_cache(), {&c});
    }
    static std::string rhn(const char *text)
    {
        test_name n(text);
        return std::string(reinterpret_cast<const char *>(n.p()), size_t(rhn_length(n)));
    }
    static std::string a(const char *text)
    {
        in_addr x = test_ip(text);
        return std::string(reinterpret_cast<const char *>(&x), 4);
    }
};

using strings = std::vector<std::string>;

} // namespace

TEST_F(LookupNs, SectionsByPolicyAndUpAddresses)
{
    section({"10.0.0.1", "-10.0.0.2", "10.0.0.3"}).policy = CW_SIMPLE_ONLY;
    section({"10.0.1.1"}).policy = CW_EXCLUDED;
    section({"-10.0.2.1", "10.0.2.2"});
    section({"10.0.3.1"}).root_server = ROOT_SERVER_DISCOVER;
    // The one-label name passes the first section, which gives its two up addresses, and the third
    // adds 10.0.2.2. The excluding section and the discover section add nothing.
    EXPECT_EQ(build("host."), (strings{"10.0.0.1", "10.0.0.3", "10.0.2.2"}));
    EXPECT_EQ(build("host.example."), (strings{"10.0.2.2"}));
    EXPECT_TRUE(any_server_up());
    // Stops before index 3, so the discover section keeps its address marked up for the check that
    // follows.
    for (uint32_t j = 0; j < 3; ++j)
        for (uint32_t k = 0; k < ga_count(server_list[j].addresses); ++k)
            ga_at(server_list[j].addresses, k).is_up = 0;
    EXPECT_FALSE(any_server_up()); // the discover section does not count
    EXPECT_EQ(build("host."), strings{});
}

TEST_F(LookupNs, QueriesCarryTheSectionSettings)
{
    server_section &s = section({"10.0.0.1"}, 5353);
    s.timeout = 9;
    s.no_cache = 1;
    s.proxy_only = 1;
    s.edns_query = 1;
    s.interval = 900;
    s.uptest = CW_PING;
    ASSERT_TRUE(ga_add(s.reject_v4));
    ga_last(s.reject_v4) = {test_ip("10.9.0.0"), test_ip("255.255.0.0")};
    build("host.example.");
    ASSERT_EQ(list.size(), 1u);
    const qserv_t &q = list[0];
    EXPECT_EQ(ntohs(q.addr.sin_port), 5353);
    EXPECT_EQ(q.timeout, 9);
    EXPECT_EQ(q.cent_flags, CF_NOPURGE | CF_NOCACHE);
    EXPECT_EQ(q.nocache, 1);
    EXPECT_EQ(q.auth_mode, AUTHMODE_PROXY);
    EXPECT_EQ(q.edns, 1);
    EXPECT_EQ(q.mark_on_reply, 1);
    EXPECT_EQ(q.rd, 1);
    EXPECT_EQ(q.nsdomain, nullptr);
    ASSERT_NE(q.reject, nullptr); // a snapshot, not the section's own list
    EXPECT_EQ(q.reject->v4_count, 1);
    EXPECT_EQ(reject_info_v4(q.reject)[0].address.s_addr, test_ip("10.9.0.0").s_addr);
}

TEST_F(LookupNs, RandomStartStillListsEveryUpAddressOnce)
{
    section({"10.0.0.1", "10.0.0.2", "-10.0.0.3", "10.0.0.4", "10.0.0.5"}).randomize_servers = 1;
    std::set<std::string> firsts;
    for (int i = 0; i < 40; ++i) {
        strings got = build("host.example.");
        ASSERT_EQ(got.size(), 4u);
        // The order varies with the starting point, so sets are compared. Together with the size
        // of 4 this also rules out duplicates.
        EXPECT_EQ(std::set<std::string>(got.begin(), got.end()),
                  (std::set<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.4", "10.0.0.5"}));
        firsts.insert(got[0]);
    }
    EXPECT_GT(firsts.size(), 1u);
}

TEST_F(LookupNs, CachedRootDelegationReplacesTheRootServers)
{
    section({"10.0.0.1"}).root_server = 1;
    section({"10.0.0.2"}).root_server = 1;
    section({"10.0.9.9"}); // a forwarder is used as well
    EXPECT_EQ(build("a.b.example.tst."), (strings{"10.0.0.1", "10.0.0.2", "10.0.9.9"}));
    EXPECT_EQ(list[0].auth_mode, AUTHMODE_ROOT);
    EXPECT_EQ(list[0].cent_flags, CF_NOPURGE | CF_ROOTSERV);

    test_cent deleg("example.tst.");
    deleg.rr(T_NS, 3600, now, CF_ROOTSERV | CF_ADDITIONAL, rhn("ns1.example.tst."))
        .rr(T_NS, 3600, now, CF_ROOTSERV | CF_ADDITIONAL, rhn("ns2.example.tst."));
    merge_all(process_cache(), {&deleg});
    cache_rr("ns1.example.tst.", T_A, CF_ADDITIONAL, a("10.1.0.1"), now);
    EXPECT_EQ(build("a.b.example.tst.").size(), 3u); // one server address is not known
    cache_rr("ns2.example.tst.", T_A, CF_ADDITIONAL, a("10.1.0.2"), now);
    // Again three entries, so the addresses are compared and not the count: the delegation takes
    // the place of both root servers, and the forwarder stays.
    EXPECT_EQ(build("a.b.example.tst."), (strings{"10.1.0.1", "10.1.0.2", "10.0.9.9"}));
    const qserv_t &q = list[0];
    EXPECT_EQ(ntohs(q.addr.sin_port), 53);
    EXPECT_EQ(q.auth_mode, AUTHMODE_DELEGATED);
    EXPECT_EQ(q.cent_flags, CF_NOPURGE | CF_ROOTSERV);
    ASSERT_NE(q.nsdomain, nullptr);
    EXPECT_TRUE(rhn_equal(q.nsdomain, test_name("example.tst.")));

    EXPECT_EQ(build("a.b.c.example.tst.")[0], "10.1.0.1"); // any depth below it
    EXPECT_EQ(build("example.tst.")[0], "10.0.0.1");       // the zone itself: its parent is asked
    // The closest delegation counts, however deep, under arpa too.
    cache_rr("c.b.a.example.tst.", T_NS, CF_ROOTSERV, rhn("ns.c.b.a.example.tst."), now);
    cache_rr("ns.c.b.a.example.tst.", T_A, CF_ROOTSERV | CF_ADDITIONAL, a("10.1.0.4"), now);
    // Both delegations enclose this name and the deeper one wins. The next name lies outside
    // c.b.a.example.tst., so it falls back to example.tst. and 10.1.0.1.
    EXPECT_EQ(build("www.c.b.a.example.tst.")[0], "10.1.0.4");
    EXPECT_EQ(build("www.b.a.example.tst.")[0], "10.1.0.1");
    // The name server is ns1.example.tst., whose address was cached above, so this delegation is
    // usable without another A record.
    cache_rr("in-addr.arpa.", T_NS, CF_ROOTSERV, rhn("ns1.example.tst."), now);
    EXPECT_EQ(build("4.3.2.1.in-addr.arpa.")[0], "10.1.0.1");
}

TEST_F(LookupNs, StaleOrForeignDelegationsAreNotUsed)
{
    section({"10.0.0.1"}).root_server = 1;
    // The NS set is 400 seconds past its TTL while the server's address is fresh, so a missing
    // address cannot be why the delegation is passed over.
    cache_rr("old.tst.", T_NS, CF_ROOTSERV | CF_NOPURGE, rhn("ns.old.tst."), now - 4000);
    cache_rr("ns.old.tst.", T_A, CF_NOPURGE, a("10.2.0.1"), now);
    // Fresh and with a known address, but without CF_ROOTSERV, which the delegations used in the
    // test above carry.
    cache_rr("fwd.tst.", T_NS, CF_ADDITIONAL, rhn("ns.fwd.tst."), now);
    cache_rr("ns.fwd.tst.", T_A, 0, a("10.3.0.1"), now);
    EXPECT_EQ(build("www.old.tst."), (strings{"10.0.0.1"}));
    EXPECT_EQ(build("www.fwd.tst."), (strings{"10.0.0.1"}));
}
