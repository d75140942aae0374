// The shared cache's stored form: what an entry shares and the round trip
// of it, and damaged or disallowed values that the decoder must refuse.
#include <gtest/gtest.h>

#include <string>

#include "cache/shared_value.h"
#include "test_cache_util.h"

namespace {

constexpr int32_t NOW = 1000000;

std::string encoded(test_cent &e, int32_t *ttl = nullptr)
{
    std::string v;
    int32_t t = 0;
    EXPECT_TRUE(shared_value_encode(e, NOW, &v, &t));
    if (ttl)
        *ttl = t;
    return v;
}

shared_decode decode(const std::string &v, const char *name, cent_t *out)
{
    test_name n(name);
    return shared_value_decode(reinterpret_cast<const unsigned char *>(v.data()), v.size(), n, NOW, out);
}

int records(const rrset_t *set)
{
    int n = 0;
    for (const rr_t *rr = set ? set->rrs : nullptr; rr; rr = rr->next)
        n++;
    return n;
}

TEST(SharedValue, RoundTripKeepsSharedSetsAndLeavesOutTheRest)
{
    test_cent e("a.example.");
    e.a(300, NOW - 10, CF_AUTH, 1).a(300, NOW - 10, CF_AUTH, 2);
    e.rr(T_TXT, 900, NOW - 100, 0, std::string("\x02hi", 3));
    e.rr(257, 60, NOW, 0, std::string("\x00\x05issue", 7)); // a type without a slot
    e.set(T_AAAA, 120, NOW, CF_NEGATIVE);
    e.rr(T_MX, 300, NOW - 50, CF_NOPURGE, std::string("\x00\x01\x00", 3)); // kept here: shared with its TTL
    e.rr(T_PTR, 300, NOW, CF_LOCAL, std::string("\x01x\x00", 3));
    e.rr(T_NS, 100, NOW - 200, 0, std::string("\x01n\x00", 3)); // expired
    int32_t ttl = 0;
    std::string v = encoded(e, &ttl);
    EXPECT_EQ(ttl, 800); // the TXT set lasts longest
    cent_t out{};
    ASSERT_EQ(decode(v, "A.Example.", &out), shared_decode::ok);
    EXPECT_EQ(records(cent_rrset(&out, cache_index(T_A))), 2);
    EXPECT_EQ(cent_rrset(&out, cache_index(T_A))->ts, NOW - 10);
    EXPECT_EQ(cent_rrset(&out, cache_index(T_A))->cflags, CF_AUTH);
    EXPECT_EQ(records(cent_rrset(&out, cache_index(T_TXT))), 1);
    EXPECT_EQ(cent_rrset(&out, cache_index(T_TXT))->ttl, 900);
    EXPECT_EQ(records(cent_rrset(&out, cache_index(257))), 1);
    EXPECT_EQ(cent_rrset(&out, cache_index(T_AAAA))->cflags, CF_NEGATIVE);
    ASSERT_NE(cent_rrset(&out, cache_index(T_MX)), nullptr);
    EXPECT_EQ(cent_rrset(&out, cache_index(T_MX))->cflags, 0); // not marked to be kept
    EXPECT_EQ(cent_rrset(&out, cache_index(T_MX))->ttl, 300);
    EXPECT_EQ(cent_rrset(&out, cache_index(T_MX))->ts, NOW - 50);
    for (int type : {T_PTR, T_NS})
        EXPECT_EQ(cent_rrset(&out, cache_index(type)), nullptr) << type;
    cent_release(&out);
}

TEST(SharedValue, NegativeEntryRoundTrip)
{
    test_cent e("gone.example.", DF_NEGATIVE, 600, NOW - 100);
    int32_t ttl = 0;
    std::string v = encoded(e, &ttl);
    EXPECT_EQ(ttl, 500);
    cent_t out{};
    ASSERT_EQ(decode(v, "gone.example.", &out), shared_decode::ok);
    EXPECT_TRUE(out.dflags & DF_NEGATIVE);
    EXPECT_EQ(out.neg.ttl, 600);
    EXPECT_EQ(out.neg.ts, NOW - 100);
    cent_release(&out);
    test_cent ahead("gone.example.", DF_NEGATIVE, 600, NOW + SHARED_VALUE_CLOCK_SLACK + 1);
    EXPECT_EQ(decode(encoded(ahead), "gone.example.", &out), shared_decode::bad);
}

TEST(SharedValue, NothingToShare)
{
    test_cent kept("a.example.");
    kept.a(10, NOW - 20, CF_NOPURGE).rr(T_PTR, 300, NOW, CF_LOCAL, std::string("\x01x\x00", 3)); // past its TTL
    test_cent nocache("b.example.");
    nocache.a(300, NOW, CF_NOCACHE);
    test_cent expired("c.example.");
    expired.a(10, NOW - 20);
    test_cent local_negative("d.example.", DF_NEGATIVE | DF_LOCAL, 600, NOW);
    for (test_cent *e : {&kept, &nocache, &expired, &local_negative}) {
        std::string v;
        int32_t ttl;
        EXPECT_FALSE(shared_value_encode(*e, NOW, &v, &ttl)) << int(e->c.name[1]);
    }
}

TEST(SharedValue, FetchedSetsKeepTheLocalNoPurgeMark)
{
    test_cent fetched("a.example.");
    fetched.a(300, NOW).rr(T_TXT, 300, NOW, 0, std::string("\x02hi", 3)).set(T_AAAA, 300, NOW, CF_NEGATIVE);
    test_cent local("a.example.");
    local.a(60, NOW - 600, CF_NOPURGE).rr(T_TXT, 60, NOW - 600, 0, std::string("\x02ho", 3));
    local.rr(T_MX, 60, NOW, CF_NOPURGE, std::string("\x00\x01\x00", 3));
    shared_value_keep_marks(fetched, nullptr);
    EXPECT_EQ(set_of(fetched, T_A)->cflags, 0);
    shared_value_keep_marks(fetched, local);
    EXPECT_EQ(set_of(fetched, T_A)->cflags, CF_NOPURGE);
    EXPECT_EQ(set_of(fetched, T_TXT)->cflags, 0);
    EXPECT_EQ(set_of(fetched, T_AAAA)->cflags, CF_NEGATIVE);
    EXPECT_EQ(set_of(fetched, T_MX), nullptr);
}

// A value of a.example. with one A record: offsets of its fields.
// (the low byte of each 16-bit field, the high byte of the TTL).
constexpr size_t AT_VERSION = 4, AT_NAME_LENGTH = 5, AT_NAME = 7, AT_DFLAGS = 17, AT_SET_COUNT = 21, AT_TYPE = 23,
                 AT_CFLAGS = 25, AT_TS = 26, AT_TTL = 30, AT_COUNT = 35, AT_LENGTH = 37;

TEST(SharedValue, DamagedValuesAreRefused)
{
    test_cent e("a.example.");
    e.a(300, NOW);
    const std::string good = encoded(e);
    ASSERT_EQ(good.size(), 42u);
    struct {
        size_t at;            // byte changed
        unsigned char value;  // its new value
        shared_decode result; // what the decoder says
    } cases[] = {
        {0, 'X', shared_decode::bad},                        // magic
        {AT_VERSION, 2, shared_decode::other_version},       // a later version
        {AT_NAME_LENGTH, 11, shared_decode::bad},            // name length past the labels
        {AT_NAME_LENGTH, 0, shared_decode::bad},             // the root, not the key's name
        {AT_NAME, 'b', shared_decode::bad},                  // another name than the key's
        {AT_NAME, 'A', shared_decode::ok},                   // case does not matter
        {AT_NAME - 1, 64, shared_decode::bad},               // label longer than 63
        {AT_DFLAGS, DF_LOCAL, shared_decode::bad},           // local data
        {AT_DFLAGS, DF_WILD, shared_decode::bad},            // a flag only local data has
        {AT_SET_COUNT, 0, shared_decode::bad},               // a positive entry without sets
        {AT_SET_COUNT, 2, shared_decode::bad},               // more sets than the value holds
        {AT_TYPE, 0, shared_decode::bad},                    // type 0
        {AT_TYPE, 252, shared_decode::bad},                  // a question type
        {AT_CFLAGS, CF_NOPURGE, shared_decode::bad},         // no-purge data
        {AT_CFLAGS, CF_LOCAL, shared_decode::bad},           // local data
        {AT_CFLAGS, CF_NEGATIVE, shared_decode::bad},        // negative set with a record
        {AT_TS, 0x01, shared_decode::bad},                   // a time stamp months ahead
        {AT_TS + 2, 0x43, shared_decode::ok},                // 256 s ahead: another instance's clock
        {AT_TS + 2, 0x44, shared_decode::bad},               // 512 s ahead
        {AT_TTL, 0x80, shared_decode::bad},                  // negative TTL
        {AT_COUNT, 0, shared_decode::bad},                   // positive set without records
        {AT_COUNT, 2, shared_decode::bad},                   // more records than the value holds
        {AT_LENGTH, 3, shared_decode::bad},                  // data that does not fit an A record
        {AT_LENGTH, 200, shared_decode::bad},                // data past the end
    };
    for (const auto &c : cases) {
        std::string v = good;
        v[c.at] = char(c.value);
        cent_t out{};
        EXPECT_EQ(decode(v, "a.example.", &out), c.result) << c.at << " " << int(c.value);
        if (c.result == shared_decode::ok)
            cent_release(&out);
    }
    for (size_t n = 0; n < good.size(); n++) {
        cent_t out{};
        EXPECT_EQ(decode(good.substr(0, n), "a.example.", &out), shared_decode::bad) << n;
    }
    cent_t out{};
    EXPECT_EQ(decode(good + '\0', "a.example.", &out), shared_decode::bad);
}

} // namespace
