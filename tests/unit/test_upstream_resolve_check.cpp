// The requery decision of the cached resolution: which cached data is used
// as it is, which is asked for again, and what local data answers.
#include "test_cache_util.h"
#include "upstream/resolve.h"
#include "test_config_change.h"

namespace {

struct RequeryDecision : cache_store_test {
    RequeryDecision() : cache_store_test(process_cache()) {}
    int32_t ts = cache_now(); // time stamp of the cached data
    void SetUp() override
    {
        cache_store_test::SetUp();
        config_change()->min_ttl = 0;
    }
    // check_cache at ts + age; the copy handed out is released.
    cache_verdict decide(const char *name, int qtype, int age, unsigned *cflags = nullptr)
    {
        cent_t *cent = nullptr;
        cache_verdict rc = check_cache(test_name(name), qtype, &cent, cflags, time_t(ts) + age, nullptr);
        if (cent)
            cent_free(cent);
        return rc;
    }
};

std::string txt(const char *s) { return std::string(1, char(strlen(s))) + s; }

} // namespace

TEST_F(RequeryDecision, DecisionTable)
{
    test_cent host("host.example.");
    host.a(30, ts, CF_AUTH).rr(T_MX, 3600, ts, 0, std::string("\0\12\4mail\7example", 15) + '\0');
    host.set(T_TXT, 600, ts, CF_NEGATIVE);
    test_cent alias("alias.example.");
    alias.rr(T_CNAME, 3600, ts, 0, std::string("\4host\7example", 13) + '\0');
    test_cent authany("auth.example.", DF_AUTH);
    authany.a(3600, ts, CF_AUTH);
    test_cent gone("gone.example.", DF_NEGATIVE, 300, ts);
    test_cent mb("mb.example.");
    mb.rr(T_MB, 3600, ts, CF_AUTH, txt("x") + '\0');
    test_cent mbadd("mbadd.example.");
    mbadd.rr(T_MB, 3600, ts, CF_AUTH | CF_ADDITIONAL, txt("x") + '\0');
    test_cent nopurge("np.example.");
    nopurge.a(30, ts, CF_NOPURGE);
    merge_all(process_cache(), {&host, &alias, &authany, &gone, &mb, &mbadd, &nopurge});

    struct {
        const char *name;
        int qtype;
        int age;
        cache_verdict expected;
    } cases[] = {
        {"host.example.", T_A, 100, cache_verdict::use_cached},   // ttl 30 counts as 120
        {"host.example.", T_A, 121, cache_verdict::requery},      // ... and then expires
        {"host.example.", T_MX, 3599, cache_verdict::use_cached}, // longer ttls count as they are
        {"host.example.", T_MX, 3601, cache_verdict::requery},
        {"host.example.", T_AAAA, 0, cache_verdict::requery},     // no set of the type counts as expired
        {"host.example.", T_TXT, 10, cache_verdict::use_cached},  // fresh negative type
        {"host.example.", T_TXT, 601, cache_verdict::requery},    // expired negative type
        {"host.example.", T_ANY, 0, cache_verdict::requery},      // ANY without DF_AUTH is always asked
        {"auth.example.", T_ANY, 0, cache_verdict::use_cached},   // ... with DF_AUTH while fresh
        {"auth.example.", T_ANY, 3601, cache_verdict::requery},
        {"alias.example.", T_MX, 100, cache_verdict::use_cached}, // a fresh CNAME answers every type
        {"alias.example.", T_A, 3601, cache_verdict::requery},
        {"gone.example.", T_A, 100, cache_verdict::use_cached},   // negative name, 120 s at least
        {"gone.example.", T_A, 301, cache_verdict::requery},
        {"mb.example.", T_MAILB, 0, cache_verdict::use_cached},   // authoritative mailbox data
        {"mbadd.example.", T_MAILB, 0, cache_verdict::requery},   // ... but not additional data
        {"host.example.", T_MAILA, 0, cache_verdict::requery},
        {"host.example.", T_AXFR, 0, cache_verdict::requery},
        {"np.example.", T_A, 500, cache_verdict::requery},        // never purged, still asked again
        {"unknown.example.", T_A, 0, cache_verdict::not_cached},
    };
    for (const auto &c : cases)
        EXPECT_EQ(decide(c.name, c.qtype, c.age), c.expected) << c.name << " " << c.qtype << " +" << c.age;
}

TEST_F(RequeryDecision, CollectedFlagsComeFromTheSetsLookedAt)
{
    test_cent host("host.example.");
    host.a(3600, ts, CF_AUTH).rr(T_TXT, 3600, ts, CF_ADDITIONAL | CF_NOPURGE, txt("t"));
    merge_all(process_cache(), {&host});
    unsigned cflags = 0xffff;
    EXPECT_EQ(decide("host.example.", T_A, 0, &cflags), cache_verdict::use_cached);
    EXPECT_EQ(cflags, unsigned(CF_AUTH));
    EXPECT_EQ(decide("host.example.", T_ANY, 0, &cflags), cache_verdict::requery);
    EXPECT_EQ(cflags, unsigned(CF_AUTH | CF_ADDITIONAL | CF_NOPURGE));
    EXPECT_EQ(decide("other.example.", T_A, 0, &cflags), cache_verdict::not_cached);
    EXPECT_EQ(cflags, 0u);
}

TEST_F(RequeryDecision, LocalDataAnswersOrDeniesTheName)
{
    test_cent lan("lan.", DF_LOCAL);
    lan.a(3600, 0, CF_LOCAL).rr(T_SOA, 3600, 0, CF_LOCAL,
                                std::string("\2ns\3lan\0\4root\3lan\0", 18) + std::string(20, '\1'));
    test_cent printer("printer.lan.", DF_LOCAL);
    printer.a(3600, 0, CF_LOCAL);
    test_cent hidden("hidden.lan.", DF_LOCAL | DF_NEGATIVE, 3600, 0);
    hidden->soa_labels = 1;
    merge_all(process_cache(), {&lan, &printer, &hidden});

    cent_t *cent = nullptr;
    EXPECT_EQ(check_cache(test_name("printer.lan."), T_MX, &cent, nullptr, ts + 1000000, nullptr),
              cache_verdict::local);
    ASSERT_NE(cent, nullptr);
    EXPECT_TRUE(cent->dflags & DF_LOCAL);
    cent_free(cent);

    struct {
        const char *name;
        uint8_t soa_labels;
    } denied[] = {
        {"hidden.lan.", 1},  // the negative entry's own link
        {"nothere.lan.", 1}, // below a local domain holding the SOA
    };
    for (const auto &d : denied) {
        cent = nullptr;
        unsigned char soa = LABELS_UNKNOWN;
        EXPECT_EQ(check_cache(test_name(d.name), T_A, &cent, nullptr, ts, &soa), cache_verdict::nxdomain) << d.name;
        EXPECT_EQ(cent, nullptr);
        EXPECT_EQ(soa, d.soa_labels) << d.name;
    }
}
