// The name hash table: hash values, case-insensitive look-up, chain order on
// equal keys, places, iteration and the removal filter.
#include <set>

#include "test_cache_util.h"

namespace {

// Stores a positive entry with one A record directly in the table.
cent_t *store(const char *text)
{
    test_name n(text);
    hash_place_t place;
    EXPECT_EQ(dns_hash_lookup(n, &place), nullptr) << text;
    auto *e = static_cast<cent_t *>(malloc(sizeof(cent_t)));
    EXPECT_TRUE(cent_init(e, n, 0, 0, 0));
    EXPECT_TRUE(add_cent_rr(e, T_A, 60, 0, CF_LOCAL, 4, "\x0a\x00\x00\x01"));
    EXPECT_TRUE(dns_hash_insert(e, &place));
    cache_entries++;
    cache_bytes += e->mem_size;
    return e;
}

struct CacheHashTable : ::testing::Test {
    void TearDown() override
    {
        dns_hash_free_all();
        EXPECT_EQ(cache_entries, 0);
        EXPECT_EQ(cache_bytes, 0);
    }
};

} // namespace

TEST(CacheHash, KnownValues)
{
    struct {
        const char *name;
        int bucket;
        uint32_t key;
    } cases[] = {
        {".", 0, 0},
        {"a.", 131, 131},
        {"example.com.", 1017, 292169},
        {"EXAMPLE.Com.", 1017, 292169},
    };
    for (const auto &c : cases) {
        uint32_t key = 1;
        EXPECT_EQ(name_hash(test_name(c.name), &key), c.bucket) << c.name;
        EXPECT_EQ(key, c.key) << c.name;
    }
}

TEST_F(CacheHashTable, CaseInsensitiveLookupAndPlaceDelete)
{
    cent_t *e = store("www.Example.COM.");
    hash_place_t place;
    EXPECT_EQ(dns_hash_lookup(test_name("WWW.example.com."), &place), e);
    EXPECT_EQ(dns_hash_lookup(test_name("www.example.org."), nullptr), nullptr);
    EXPECT_EQ(del_dns_hash(nullptr, &place), e);
    EXPECT_EQ(dns_hash_lookup(test_name("www.example.com."), nullptr), nullptr);
    EXPECT_EQ(del_dns_hash(test_name("www.example.com."), nullptr), nullptr);
    cache_free_entry(e);
}

TEST_F(CacheHashTable, EqualKeysChainInInsertionOrder)
{
    // "ca" and "ab" give the same sums, so the same bucket and key.
    uint32_t k1, k2;
    ASSERT_EQ(name_hash(test_name("ca."), &k1), name_hash(test_name("ab."), &k2));
    ASSERT_EQ(k1, k2);
    cent_t *first = store("ca.");
    cent_t *second = store("ab.");
    EXPECT_EQ(dns_hash_lookup(test_name("CA."), nullptr), first);
    EXPECT_EQ(dns_hash_lookup(test_name("AB."), nullptr), second);
    hash_cursor_t cursor;
    EXPECT_EQ(dns_hash_first(&cursor), first);
    EXPECT_EQ(dns_hash_next(&cursor), second);
    EXPECT_EQ(dns_hash_next(&cursor), nullptr);
    // Removing the first leaves the second reachable.
    cache_free_entry(del_dns_hash(test_name("ca."), nullptr));
    EXPECT_EQ(dns_hash_lookup(test_name("ab."), nullptr), second);
    char why[256] = "";
    EXPECT_TRUE(dns_hash_check_chains(why, sizeof why)) << why;
}

TEST_F(CacheHashTable, IterationVisitsEveryEntryOnceAndChainsStaySorted)
{
    std::set<cent_t *> stored;
    char text[64];
    for (int i = 0; i < 3000; i++) {
        snprintf(text, sizeof text, "h%d.z%d.example.", i, i % 17);
        stored.insert(store(text));
    }
    std::set<cent_t *> seen;
    hash_cursor_t cursor;
    for (cent_t *e = dns_hash_first(&cursor); e; e = dns_hash_next(&cursor))
        EXPECT_TRUE(seen.insert(e).second);
    EXPECT_EQ(seen, stored);
    char why[256] = "";
    EXPECT_TRUE(dns_hash_check_chains(why, sizeof why)) << why;
    uint32_t key;
    dns_hash_free_bucket(name_hash(test_name("h0.z0.example."), &key));
    EXPECT_EQ(dns_hash_lookup(test_name("h0.z0.example."), nullptr), nullptr);
    EXPECT_LT(cache_entries, 3000);
}

TEST_F(CacheHashTable, EmptyTableIteration)
{
    hash_cursor_t cursor;
    EXPECT_EQ(dns_hash_first(&cursor), nullptr);
    EXPECT_EQ(dns_hash_next(&cursor), nullptr);
}

namespace {

struct filter_rule {
    const char *domain; // dotted name
    int16_t exact;      // this name only
    int16_t rule;       // CW_INCLUDED or CW_EXCLUDED
};

// Runs dns_hash_remove_matching over every bucket; returns the names kept.
std::set<std::string> remove_with(std::initializer_list<filter_rule> rules, std::initializer_list<const char *> names)
{
    for (const char *n : names)
        store(n);
    std::vector<test_name> domains;
    domains.reserve(rules.size());
    grow_array<name_policy_entry> *filter = nullptr;
    for (const filter_rule &r : rules) {
        domains.emplace_back(r.domain);
        EXPECT_TRUE(ga_add(filter));
        ga_last(filter) = name_policy_entry{domains.back().b.data(), r.exact, r.rule};
    }
    for (int b = 0; b < HASH_BUCKETS; b++)
        dns_hash_remove_matching(b, filter);
    ga_free(filter);
    std::set<std::string> kept;
    hash_cursor_t cursor;
    for (cent_t *e = dns_hash_first(&cursor); e; e = dns_hash_next(&cursor))
        kept.insert(name_text(e));
    return kept;
}

} // namespace

TEST_F(CacheHashTable, FilterSuffixRule)
{
    auto kept = remove_with({{"example.com.", 0, CW_INCLUDED}},
                            {"example.com.", "host.example.com.", "example.org.", "xexample.com."});
    EXPECT_EQ(kept, (std::set<std::string>{"example.org.", "xexample.com."}));
}

TEST_F(CacheHashTable, FilterExactRule)
{
    auto kept = remove_with({{"example.com.", 1, CW_INCLUDED}}, {"example.com.", "host.example.com."});
    EXPECT_EQ(kept, (std::set<std::string>{"host.example.com."}));
}

TEST_F(CacheHashTable, FilterFirstApplyingRuleDecides)
{
    auto kept = remove_with({{"host.example.com.", 1, CW_EXCLUDED}, {"example.com.", 0, CW_INCLUDED}},
                            {"host.example.com.", "mail.example.com.", "a.host.example.com."});
    EXPECT_EQ(kept, (std::set<std::string>{"host.example.com."}));
}

TEST_F(CacheHashTable, EmptyFilterAndRootRule)
{
    EXPECT_EQ(remove_with({}, {"a.", "b.c."}).size(), 2u);
    EXPECT_TRUE(remove_with({{".", 0, CW_INCLUDED}}, {}).empty());
}
