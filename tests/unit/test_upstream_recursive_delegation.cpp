// Following a delegation: which named servers become delegated queries (the
// infinite-recursion guard, servers already asked, this host, local NS
// overrides, paranoid zone checks) and when an authoritative reply is final.
// Every server address comes from the cache, so nothing is sent.
#include "test_cache_util.h"

#include <arpa/inet.h>

#include "upstream/resolve.h"
#include "test_config_change.h"

namespace {

in_addr ip(const char *text)
{
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a;
}

struct FollowDelegation : cache_store_test {
    FollowDelegation() : cache_store_test(process_cache()) {}
    int32_t now = cache_now();
    qserv_list servers;                       // the list the reply came from
    qserv_list delegated;                     // the output
    entry_list *ns_list = nullptr;            // the reply's name servers
    std::vector<std::string> zones;           // keeps zone names alive for nsdomain
    test_name question{"www.zone.tst."};
    int qtype = T_A;
    int hops = 5;
    lookup_ctx_t *chain = nullptr;
    qserv_chain_t *qchain = nullptr;

    void SetUp() override
    {
        cache_store_test::SetUp();
        config_change()->min_ttl = 0;
        // The replying query: a root server, finished.
        ASSERT_TRUE(add_qserv(&servers, ip("198.51.100.53"), 53, 7, CF_NOPURGE | CF_ROOTSERV | CF_AUTH, 1, 1, 1,
                              AUTHMODE_ROOT, 0, 1, nullptr, nullptr));
        reply()->state = QSTATE_FINISHED;
        for (auto [name, addr] : {std::pair{"ns1.zone.tst.", "198.51.100.1"}, {"ns2.zone.tst.", "198.51.100.2"},
                                  {"self.zone.tst.", "127.0.0.1"}, {"www.zone.tst.", "198.51.100.80"},
                                  {"lns.zone.tst.", "198.51.100.9"}, {"ns.far.tst.", "198.51.100.7"}})
            cache_address(name, addr);
    }
    void TearDown() override
    {
        servers.clear();
        delegated.clear();
        entry_list_free(ns_list);
        cache_store_test::TearDown();
    }
    qserv_t *reply() { return &servers[0]; }
    void cache_address(const char *name, const char *addr)
    {
        in_addr a = ip(addr);
        test_cent c(name);
        c.rr(T_A, 3600, now, CF_ADDITIONAL, std::string(reinterpret_cast<const char *>(&a), 4));
        merge_all(process_cache(), {&c});
    }
    // Appends {zone, server} to the reply's ns_list; zone null = the same zone.
    void ns(const char *zone, const char *server)
    {
        test_name s(server);
        std::string payload;
        if (zone) {
            test_name z(zone);
            payload.assign(reinterpret_cast<const char *>(z.p()), size_t(rhn_length(z)));
        } else {
            payload.assign(1, char(NS_ZONE_SAME));
        }
        payload.append(reinterpret_cast<const char *>(s.p()), size_t(rhn_length(s)));
        ns_list = entry_list_add(ns_list, payload.size());
        ASSERT_NE(ns_list, nullptr);
        memcpy(entry_list_last_payload(ns_list), payload.data(), payload.size());
    }
    reply_verdict follow()
    {
        reply_context_t rc{&servers, question, qtype, hops, qchain, chain};
        return follow_delegation(&rc, reply(), ns_list, &delegated);
    }
    std::vector<std::string> delegated_addresses()
    {
        std::vector<std::string> out;
        char buf[32];
        for (uint32_t i = 0; i < delegated.size(); ++i)
            out.push_back(ipv4_to_text(delegated[i].addr.sin_addr, buf, sizeof buf));
        return out;
    }
};

using strings = std::vector<std::string>;

} // namespace

TEST_F(FollowDelegation, ReferralBecomesDelegatedQueries)
{
    ns("zone.tst.", "ns1.zone.tst.");
    ns(nullptr, "ns2.zone.tst.");
    ns(nullptr, "ns1.zone.tst."); // the same address again
    EXPECT_EQ(follow(), reply_verdict::final);
    EXPECT_EQ(delegated_addresses(), (strings{"198.51.100.1", "198.51.100.2"}));
    const qserv_t &d = delegated[0];
    EXPECT_EQ(ntohs(d.addr.sin_port), 53);
    EXPECT_EQ(d.timeout, 7);
    EXPECT_EQ(d.cent_flags, CF_NOPURGE | CF_ROOTSERV); // trust flags are not inherited, the root-server mark is
    EXPECT_EQ(d.nocache, 0);
    EXPECT_EQ(d.auth_mode, AUTHMODE_DELEGATED);
    EXPECT_EQ(d.rd, 1);
    ASSERT_NE(d.nsdomain, nullptr);
    EXPECT_TRUE(rhn_equal(d.nsdomain, test_name("zone.tst.")));
}

TEST_F(FollowDelegation, NeverLooksUpAnAddressThatNeedsItself)
{
    // The question itself, type A: only the cached address (the glue) is used.
    ns("zone.tst.", "www.zone.tst.");
    ns(nullptr, "ghost.zone.tst."); // the question further up, nothing cached
    test_name ghost("ghost.zone.tst.");
    lookup_ctx_t outer{ghost, T_A, nullptr};
    chain = &outer;
    EXPECT_EQ(follow(), reply_verdict::final);
    EXPECT_EQ(delegated_addresses(), (strings{"198.51.100.80"}));
    delegated.clear();

    entry_list_free(ns_list);
    ns_list = nullptr;
    ns("zone.tst.", "ghost.zone.tst.");
    EXPECT_EQ(follow(), reply_verdict::not_final);
    EXPECT_EQ(delegated.size(), 0u);

    qtype = T_MX; // another type of the same name may be looked up
    entry_list_free(ns_list);
    ns_list = nullptr;
    ns("zone.tst.", "www.zone.tst.");
    chain = nullptr;
    EXPECT_EQ(follow(), reply_verdict::final);
    EXPECT_EQ(delegated_addresses(), (strings{"198.51.100.80"}));
}

TEST_F(FollowDelegation, SkipsThisHostAndServersAlreadyAsked)
{
    qserv_list outer;
    ASSERT_TRUE(add_qserv(&outer, ip("198.51.100.2"), 53, 5, 0, 0, 1, 0, AUTHMODE_DELEGATED, 0, 1, nullptr, nullptr));
    ASSERT_TRUE(add_qserv(&outer, ip("198.51.100.9"), 53, 5, 0, 0, 1, 0, AUTHMODE_DELEGATED, 0, 1, nullptr, nullptr));
    outer[0].state = QSTATE_FINISHED; // asked further out
    qserv_chain_t link{&outer, nullptr};
    qchain = &link;
    ASSERT_TRUE(add_qserv(&servers, ip("198.51.100.1"), 53, 5, 0, 0, 1, 0, AUTHMODE_DELEGATED, 0, 1, nullptr, nullptr));
    servers[1].state = QSTATE_FINISHED; // asked in this list

    ns("zone.tst.", "ns1.zone.tst.");
    ns(nullptr, "ns2.zone.tst.");
    ns(nullptr, "self.zone.tst.");
    ns(nullptr, "lns.zone.tst.");    // in the outer list but not yet asked there
    ns(nullptr, "nowhere.zone.tst."); // no address known: its look-up fails
    EXPECT_EQ(follow(), reply_verdict::final);
    EXPECT_EQ(delegated_addresses(), (strings{"198.51.100.9"}));
    outer.clear();
}

TEST_F(FollowDelegation, LocalNameServersOverrideTheReply)
{
    test_cent local("zone.tst.", DF_LOCAL);
    test_name lns("lns.zone.tst.");
    local.rr(T_NS, 3600, 0, CF_LOCAL, std::string(reinterpret_cast<const char *>(lns.p()), size_t(rhn_length(lns))));
    merge_all(process_cache(), {&local});
    ns("zone.tst.", "ns1.zone.tst.");
    ns(nullptr, "ns2.zone.tst.");
    ns("far.tst.", "ns.far.tst.");
    EXPECT_EQ(follow(), reply_verdict::final);
    EXPECT_EQ(delegated_addresses(), (strings{"198.51.100.9", "198.51.100.7"}));
}

TEST_F(FollowDelegation, HopBudgetAndParanoidZones)
{
    ns("far.tst.", "ns.far.tst.");
    ns("zone.tst.", "ns1.zone.tst.");
    hops = 0;
    EXPECT_EQ(follow(), reply_verdict::not_final);
    EXPECT_EQ(delegated.size(), 0u);
    hops = 1;
    config_change()->paranoid = 1; // far.tst. does not hold the question
    EXPECT_EQ(follow(), reply_verdict::final);
    EXPECT_EQ(delegated_addresses(), (strings{"198.51.100.1"}));
    EXPECT_EQ(delegated[0].rd, 0);
}

TEST_F(FollowDelegation, AuthoritativeRepliesAreFinalUnlessTheyDelegateDown)
{
    reply()->aa = 1;
    ns("zone.tst.", "ns1.zone.tst.");
    EXPECT_EQ(follow(), reply_verdict::final); // no nsdomain: final
    EXPECT_EQ(delegated.size(), 0u);

    test_name parent("tst.");
    reply()->nsdomain = parent;
    EXPECT_EQ(follow(), reply_verdict::final); // delegates below its zone, towards the name: followed
    EXPECT_EQ(delegated_addresses(), (strings{"198.51.100.1"}));
    delegated.clear();

    ns("far.tst.", "ns.far.tst."); // a zone that does not hold the name makes it final
    EXPECT_EQ(follow(), reply_verdict::final);
    EXPECT_EQ(delegated.size(), 0u);

    test_name same("zone.tst.");
    reply()->nsdomain = same; // the server's own zone (e.g. its SOA): final
    entry_list_free(ns_list);
    ns_list = nullptr;
    ns("zone.tst.", "ns1.zone.tst.");
    EXPECT_EQ(follow(), reply_verdict::final);
    EXPECT_EQ(delegated.size(), 0u);
}

TEST_F(FollowDelegation, ReferralsAreFollowedOnlyBelowTheServersZone)
{
    struct row {
        const char *what;
        int auth_mode;
        const char *nsdomain; // null: none
        const char *zone;     // the referral's zone
        bool aa;              // AA set on the referral
        bool followed;
    };
    const row rows[] = {
        {"root server, down", AUTHMODE_ROOT, nullptr, "zone.tst.", false, true},
        {"root server, AA does not make it final", AUTHMODE_ROOT, nullptr, "zone.tst.", true, true},
        {"root server, to the root", AUTHMODE_ROOT, nullptr, ".", false, false},
        {"delegated, down", AUTHMODE_DELEGATED, "tst.", "zone.tst.", true, true},
        {"delegated, its own zone", AUTHMODE_DELEGATED, "zone.tst.", "zone.tst.", true, false},
        {"delegated, up", AUTHMODE_DELEGATED, "zone.tst.", "tst.", false, false},
        {"forwarder, its answer is taken as it is", AUTHMODE_FORWARD, nullptr, ".", false, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        entry_list_free(ns_list);
        ns_list = nullptr;
        delegated.clear();
        ns(r.zone, "ns1.zone.tst.");
        test_name nsdomain(r.nsdomain ? r.nsdomain : ".");
        reply()->auth_mode = uint8_t(r.auth_mode);
        reply()->nsdomain = r.nsdomain ? nsdomain.p() : nullptr;
        reply()->aa = r.aa;
        reply()->referral = 1;
        EXPECT_EQ(follow(), r.followed ? reply_verdict::final : reply_verdict::not_final);
        EXPECT_EQ(delegated_addresses(), r.followed ? strings{"198.51.100.1"} : strings{});
    }
}
