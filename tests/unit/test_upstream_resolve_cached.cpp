// Cached resolution end to end against scripted loopback servers: answers
// merged and reused, sections with caching off, the link-down rule, the
// fall-back to never-purged data, and root-server discovery.
#include "test_upstream_fake_server.h"
#include "test_upstream_resolve_env.h"
#include "test_config_change.h"

namespace {

// Resolves names through p_dns_resolve and resolve_name and tells cached answers from fetched ones
// by the number of UDP queries a fake server has seen. Tests fill the process cache either by a
// first resolve or by merging prepared cents, then resolve again. Time is never waited for: cached
// data is stamped with the fixture's now, and later moments are passed in as the query time. The
// fixture owns the last cent handed out and frees it before the next resolve and at the end.
struct CachedResolve : resolve_servers_test {
    // Taken once, so that time stamps and query times in a test differ by exact amounts.
    int32_t now = cache_now();
    cent_t *cent = nullptr;
    unsigned char soa = LABELS_UNKNOWN;

    void SetUp() override
    {
        resolve_servers_test::SetUp();
        // The tests count UDP queries, so queries must not go out over TCP.
        config_change()->query_method = CW_UDP_ONLY;
        config_change()->timeout = 0;
    }
    void TearDown() override
    {
        release();
        resolve_servers_test::TearDown();
    }
    void release()
    {
        if (cent)
            cent_free(cent);
        // Cleared so that a second release, as in TearDown after a test's own, frees nothing
        // twice.
        cent = nullptr;
    }
    // Adds a section for the fake server and returns it, so that a test can change a setting in
    // the same statement. The short timeout keeps the tests with a silent server quick.
    server_section &use(const fake_server &s)
    {
        server_section &sec = section({"127.0.0.1"}, s.port());
        sec.timeout = 1;
        return sec;
    }
    // Drops the previous result first, since cent is overwritten by the call. An at of 0 stands
    // for now and cannot be used as a real time.
    int resolve(const char *name, int qtype = T_A, time_t at = 0)
    {
        release();
        soa = LABELS_UNKNOWN;
        return rcode_wire(
            p_dns_resolve(nullptr, test_name(name), qtype, &cent, 20, nullptr, nullptr, at ? at : now, &soa));
    }
    std::string first_a()
    {
        const rrset_t *set = set_of(cent, T_A);
        // A set may be absent or hold no records; both give an empty string, which no expected
        // address equals.
        if (!set || !set->rrs)
            return "";
        in_addr a;
        memcpy(&a, rr_data(set->rrs), 4);
        return ip_text(a);
    }
};

} // namespace

TEST_F(CachedResolve, AnswerIsMergedAndThenServedFromTheCache)
{
    fake_server good(fake_mode::answer, "198.51.100.7");
    use(good);
    ASSERT_EQ(resolve("host.example."), RC_OK);
    EXPECT_EQ(first_a(), "198.51.100.7");
    EXPECT_TRUE(set_of(cent, T_A)->cflags & CF_NOPURGE); // purge_cache is off
    ASSERT_EQ(resolve("host.example."), RC_OK);
    EXPECT_EQ(first_a(), "198.51.100.7");
    // The server would give the same address again, so only the count shows that the second answer
    // came from the cache.
    EXPECT_EQ(good.udp_queries(), 1);
    test_lookup stored(process_cache(), "host.example.");
    EXPECT_NE(stored.c, nullptr);
}

TEST_F(CachedResolve, SectionWithCachingOffIsAskedEveryTime)
{
    fake_server good(fake_mode::answer, "198.51.100.8");
    // The answer is still handed out but not stored, so the second resolve has to ask again.
    use(good).no_cache = 1;
    ASSERT_EQ(resolve("host.example."), RC_OK);
    EXPECT_EQ(first_a(), "198.51.100.8");
    ASSERT_EQ(resolve("host.example."), RC_OK);
    EXPECT_EQ(good.udp_queries(), 2);
    test_lookup stored(process_cache(), "host.example.");
    EXPECT_EQ(stored.c, nullptr);
}

TEST_F(CachedResolve, NoAllowedServerIsServfail)
{
    fake_server good(fake_mode::answer);
    // The policy rules out the only section for this name, so the failure comes without any query.
    use(good).policy = CW_SIMPLE_ONLY;
    EXPECT_EQ(resolve("host.example."), RC_SERVFAIL);
    EXPECT_EQ(cent, nullptr);
    EXPECT_EQ(good.udp_queries(), 0);
}

TEST_F(CachedResolve, LinkDownIgnoresFreshCachedData)
{
    config_change()->linkdown_kluge = 1;
    test_cent host("host.example.");
    host.a(3600, now);
    merge_all(process_cache(), {&host});
    // The leading minus enters the address as down, which makes data with an hour left unusable
    // under linkdown_kluge.
    section({"-127.0.0.1"});
    EXPECT_EQ(resolve("host.example."), RC_SERVFAIL);
    // Only the up mark changes; the same cached record now answers.
    ga_at(server_list[0].addresses, 0).is_up = 1;
    EXPECT_EQ(resolve("host.example."), RC_OK);
    EXPECT_EQ(first_a(), "10.0.0.1");
}

TEST_F(CachedResolve, FailedRequeryFallsBackToNeverPurgedData)
{
    fake_server silent(fake_mode::silent);
    use(silent);
    test_cent kept("kept.example.");
    // At now + 200 the 30 seconds are over. The query goes unanswered, and CF_NOPURGE is what lets
    // the old data serve as the answer.
    kept.a(30, now, CF_NOPURGE, 5);
    test_cent plain("plain.example.");
    plain.a(3600, now, 0, 6);
    merge_all(process_cache(), {&kept, &plain});
    EXPECT_EQ(resolve("kept.example.", T_A, now + 200), RC_OK); // expired, asked, no answer
    EXPECT_EQ(first_a(), "10.0.0.5");
    // 400 seconds past its TTL and without the flag, this entry gives no answer after the failed
    // query.
    EXPECT_EQ(resolve("plain.example.", T_A, now + 4000), RC_SERVFAIL);
    EXPECT_EQ(silent.udp_queries(), 2);
}

TEST_F(CachedResolve, NegativeEntryGivesNxdomainWithItsSoaLink)
{
    test_cent gone("gone.example.", DF_NEGATIVE, 3600, now);
    gone->soa_labels = 1;
    test_cent zone("example."); // the link holds while the zone's SOA is cached
    // The names contain zero bytes, so the length 24 is given explicitly: two names of 12 bytes,
    // then the 20 bytes of fixed SOA fields.
    zone.rr(T_SOA, 3600, now, 0, std::string("\2ns\7example\0\2hm\7example\0", 24) + std::string(20, '\1'));
    merge_all(process_cache(), {&zone, &gone});
    unsigned char soa_out = LABELS_UNKNOWN;
    EXPECT_EQ(resolve_name(test_name("gone.example."), T_A, &cent, 20, nullptr, now, &soa_out), dns_rcode::nxdomain);
    EXPECT_EQ(cent, nullptr);
    // The link is a label count: the SOA belongs to example., the last one label of gone.example.
    EXPECT_EQ(soa_out, 1);
}

TEST_F(CachedResolve, RootServerDiscoveryToleratesFewerFailuresThanSuccesses)
{
    // 13 root-server names in the cache, without a server to ask.
    test_cent root(".");
    for (char c = 'a'; c <= 'm'; ++c) {
        std::string n = std::string("\1") + c + "\6rootns";
        // The final zero is added apart, because appending a C string stops before it.
        n += '\0';
        root.rr(T_NS, 3600, now, 0, n);
    }
    merge_all(process_cache(), {&root});
    auto cache_addresses = [&](int count) {
        for (int i = 0; i < count; ++i) {
            std::string name = std::string(1, char('a' + i)) + ".rootns.";
            test_cent c(name.c_str());
            c.a(3600, now, 0, uint8_t(100 + i));
            merge_all(process_cache(), {&c});
        }
    };
    grow_array<upstream_addr> *none = nullptr;
    cache_addresses(6);
    EXPECT_EQ(dns_rootserver_resolv(none, 53, 0, 1), nullptr); // 6 resolved, 7 failed
    // One more name tips the balance to 7 resolved against 6 failed.
    cache_addresses(7);
    grow_array<in_addr> *found = dns_rootserver_resolv(none, 53, 0, 1);
    ASSERT_NE(found, nullptr);
    // Fatal on a mismatch, since index 6 is read below. The array belongs to the caller and is
    // freed at the end.
    ASSERT_EQ(ga_count(found), 7u);
    EXPECT_EQ(ip_text(ga_at(found, 0)), "10.0.0.100");
    EXPECT_EQ(ip_text(ga_at(found, 6)), "10.0.0.106");
    ga_free(found);
}

TEST_F(CachedResolve, CacheOnlyModeGivesUpWhenTheCacheDoesNotAnswer)
{
    fake_server good(fake_mode::answer, "198.51.100.9");
    use(good);
    resolve_cache_only(true);
    EXPECT_EQ(resolve("host.example."), RC_SERVFAIL);
    EXPECT_TRUE(resolve_gave_up());
    EXPECT_EQ(good.udp_queries(), 0) << "no server asked";
    resolve_cache_only(false);
    // With the mode off the server is asked once, which also fills the cache for the steps below.
    ASSERT_EQ(resolve("host.example."), RC_OK);
    EXPECT_EQ(good.udp_queries(), 1);

    // Cached data answers, and so does a name error; switching on clears the mark.
    resolve_cache_only(true);
    EXPECT_FALSE(resolve_gave_up());
    ASSERT_EQ(resolve("host.example."), RC_OK);
    EXPECT_EQ(first_a(), "198.51.100.9");
    test_cent neg("gone.example.", DF_NEGATIVE, 3600, now);
    ASSERT_TRUE(cache_merge(process_cache(), neg));
    // resolve_name is called directly here, so the cent of the previous resolve must be freed by
    // hand before its pointer is reused.
    release();
    EXPECT_EQ(resolve_name(test_name("gone.example."), T_A, &cent, 20, nullptr, now, &soa), dns_rcode::nxdomain);
    EXPECT_FALSE(resolve_gave_up());
    // Settings that look at the servers or test them need the full path.
    config_change()->linkdown_kluge = 1;
    // The name is cached and fresh, yet the mode gives up, because the link-down rule depends on
    // the state of the servers.
    EXPECT_EQ(resolve("host.example."), RC_SERVFAIL);
    EXPECT_TRUE(resolve_gave_up());
    config_change()->linkdown_kluge = 0;
    resolve_cache_only(false);
    EXPECT_EQ(good.udp_queries(), 1);
}

TEST_F(CachedResolve, FailedRefreshAnswersStaleDataAndWaitsBeforeAskingAgain)
{
    config_change()->serve_stale_max = 3600;
    fake_server silent(fake_mode::silent);
    use(silent);
    test_cent plain("plain.example.");
    plain.a(300, now, 0, 6);
    merge_all(process_cache(), {&plain});
    // (seconds later, answered stale, queries sent so far)
    struct {
        int32_t later;
        bool stale;
        int queries;
    } steps[] = {{400, true, 1}, {401, true, 1}, {300 + 3600 + 200, false, 2}};
    // At 400 the data is 100 seconds past its TTL: one query fails and the stale data answers. At
    // 401 the failure is too recent to ask again, so the count stays 1. At 4100 the data is 3800
    // seconds past its TTL, over the limit of 3600, so the second query's failure is final.
    for (const auto &s : steps) {
        int rc = resolve("plain.example.", T_A, now + s.later);
        EXPECT_EQ(rc, s.stale ? RC_OK : RC_SERVFAIL) << s.later;
        if (s.stale) {
            EXPECT_EQ(first_a(), "10.0.0.6");
            EXPECT_EQ(set_of(cent, T_A)->ttl, STALE_ANSWER_TTL);
            // The stamp moves to the query time, so the short TTL counts from the answer and not
            // from the original fetch.
            EXPECT_EQ(set_of(cent, T_A)->ts, now + s.later);
        }
        EXPECT_EQ(silent.udp_queries(), s.queries) << "the failure-recheck time, " << s.later;
    }
    EXPECT_TRUE(resolve_stale_mark_swap(false));
}

TEST_F(CachedResolve, StaleAnswerGivesEveryExpiredSetTheStaleTtl)
{
    config_change()->serve_stale_max = 3600;
    fake_server silent(fake_mode::silent);
    use(silent);
    test_cent plain("plain.example.");
    // At now + 400 the first two sets are expired and the MX set is not, so one cent holds both
    // kinds.
    plain.a(300, now, 0, 6).rr(65280, 300, now, 0, "x").rr(T_MX, 7200, now, 0, std::string("\0\1\0", 3));
    merge_all(process_cache(), {&plain});
    // (type asked, a type without a slot among them)
    for (int qtype : {T_A, 65280}) {
        ASSERT_EQ(resolve("plain.example.", qtype, now + 400), RC_OK) << qtype;
        // Both expired sets are checked whichever was asked for, since the cent handed out carries
        // them all.
        for (int type : {T_A, 65280}) {
            ASSERT_NE(set_of(cent, type), nullptr) << qtype << " " << type;
            EXPECT_EQ(set_of(cent, type)->ttl, STALE_ANSWER_TTL) << qtype << " " << type;
        }
        EXPECT_EQ(set_of(cent, T_MX)->ttl, 7200) << "a set still fresh keeps its TTL";
    }
}
