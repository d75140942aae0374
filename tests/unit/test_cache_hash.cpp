// The name hash table: case-insensitive hash values that spread well,
// look-up, places, growth, iteration and the removal filter.
#include <algorithm>
#include <map>
#include <set>

#include "test_cache_util.h"

namespace {

// Stores a positive entry with one A record directly in the table.
stored_t *store(cache_store_t &st, const char *text)
{
    // The name must not be in the table yet. The failed look-up leaves in `place` where the name
    // belongs, and the insert below relies on it, so nothing may change the table between the two
    // calls.
    test_name n(text);
    hash_place_t place;
    EXPECT_EQ(dns_hash_lookup(st.table, n, &place), nullptr) << text;
    test_cent e(text);
    // The explicit length of 4 matters: the address holds zero bytes, and a string built from the
    // literal alone would stop after the first byte.
    e.rr(T_A, 60, 0, CF_LOCAL, std::string("\x0a\x00\x00\x01", 4));
    stored_t *s = stored_build(e).release(); // the store owns it
    EXPECT_NE(s, nullptr);
    EXPECT_TRUE(dns_hash_insert(st.table, s, &place));
    // Inserting straight into the table bypasses cache_merge, so the store's figures are kept by
    // hand here. Later removals and the check of st.entries depend on them.
    st.entries++;
    st.bytes += stored_measure(s);
    return s;
}

// Each test has a store of its own, freed with it.
struct CacheHashTable : ::testing::Test {
    cache_store_t st; // the store tested
};

} // namespace

TEST_F(CacheHashTable, LetterCaseDoesNotChangeBucketOrKey)
{
    struct {
        const char *a, *b; // two spellings
        bool same;         // of one name
    } cases[] = {
        {"example.com.", "EXAMPLE.Com.", true},
        {"a-Z.b_9.", "A-z.B_9.", true},
        {"www.example.com.", "www.example.org.", false},
        // Only ASCII letters fold: '@' and '[' border the upper-case range.
        {"x@.", "x`.", false},
        {"x[.", "x{.", false},
        {"a.", "b.", false},
    };
    for (const auto &c : cases) {
        uint32_t ka, kb;
        int ba = name_hash(st.table, test_name(c.a), &ka);
        int bb = name_hash(st.table, test_name(c.b), &kb);
        // A row marked false passes when either value differs, because two different names may
        // well share a bucket. '@' (0x40) and '`' (0x60) differ just in bit 0x20, as do '[' and
        // '{', so folding by setting that bit on each byte would fail these rows.
        EXPECT_EQ(ba == bb && ka == kb, c.same) << c.a << " " << c.b;
    }
    // Bytes above 127 are compared as they are.
    const unsigned char upper[] = {1, 0xC1, 0}, lower[] = {1, 0xE1, 0};
    // Both names are in wire form: a length byte of 1, one label byte, and the zero that ends the
    // name. 0xC1 and 0xE1 differ in bit 0x20, the bit that separates ASCII upper case from lower
    // case.
    uint32_t ku, kl;
    name_hash(st.table, upper, &ku);
    name_hash(st.table, lower, &kl);
    EXPECT_NE(ku, kl);
}

TEST_F(CacheHashTable, NamesOfOneZoneSpreadOverTheBuckets)
{
    // Names alike but for a counter, as in one large zone.
    constexpr int names = 100000;
    std::set<uint32_t> keys;
    char text[64];
    for (int i = 1; i <= names; i++) {
        snprintf(text, sizeof text, "h%06d.bench.test.", i);
        uint32_t key;
        name_hash(st.table, test_name(text), &key);
        keys.insert(key);
        store(st, text);
    }
    // Random 32-bit keys would give about 100000² / 2 / 2³², or 1.2, equal pairs. A margin of 10
    // thus allows for chance but not for a pattern in the counter digits.
    EXPECT_GE(keys.size(), size_t(names) - 10) << "keys nearly all distinct";
    // The table grew with the entries; chains stay short.
    int count = dns_hash_bucket_count(st.table);
    EXPECT_GE(count, names);
    std::map<int, int> chain;
    hash_cursor_t cursor;
    int seen = 0;
    for (stored_t *e = dns_hash_first(st.table, &cursor); e; e = dns_hash_next(st.table, &cursor), seen++)
        chain[cursor.bucket]++;
    EXPECT_EQ(seen, names);
    int longest = 0;
    for (const auto &[bucket, length] : chain)
        longest = std::max(longest, length);
    EXPECT_LE(longest, 12);
    // The map has an item just for buckets that hold something. One entry per bucket placed at
    // random would fill about 63 percent of them. As at most 100000 buckets can be in use, the
    // check also fails for a table grown beyond 200001 buckets.
    EXPECT_GE(chain.size(), size_t(count) / 2) << "used buckets";
    char why[256] = "";
    EXPECT_TRUE(dns_hash_check_chains(st.table, why, sizeof why)) << why;
    // This spells the stored h050000.bench.test. in other letter case and looks it up after the
    // table has grown.
    snprintf(text, sizeof text, "H%06d.BENCH.test.", names / 2);
    ASSERT_NE(dns_hash_lookup(st.table, test_name(text), nullptr), nullptr);
}

TEST_F(CacheHashTable, CaseInsensitiveLookupAndPlaceDelete)
{
    stored_t *e = store(st, "www.Example.COM.");
    hash_place_t place;
    EXPECT_EQ(dns_hash_lookup(st.table, test_name("WWW.example.com."), &place), e);
    EXPECT_EQ(dns_hash_lookup(st.table, test_name("www.example.org."), nullptr), nullptr);
    // With no name given, the place filled by the first look-up selects the entry. The look-up in
    // between passes no place, so it cannot overwrite this one.
    EXPECT_EQ(del_dns_hash(st.table, nullptr, &place), e);
    EXPECT_EQ(dns_hash_lookup(st.table, test_name("www.example.com."), nullptr), nullptr);
    EXPECT_EQ(del_dns_hash(st.table, test_name("www.example.com."), nullptr), nullptr);
    // Deleting from the table unlinks the entry and hands it back without freeing it, so the test
    // has to release it.
    cache_free_entry(st, e);
}

TEST_F(CacheHashTable, NamesOfOneBucketAreAllFound)
{
    // Names that share a bucket of the table as it is at start.
    std::vector<std::string> same;
    uint32_t key;
    int bucket = name_hash(st.table, test_name("n0."), &key);
    // The search stores nothing, so the bucket numbers compared stay those of one table size. It
    // starts at 0, which makes "n0." itself the first of the four.
    for (int i = 0; same.size() < 4; i++) {
        std::string text = "n" + std::to_string(i) + ".";
        if (name_hash(st.table, test_name(text.c_str()), &key) == bucket)
            same.push_back(text);
    }
    std::vector<stored_t *> stored;
    for (const std::string &n : same)
        stored.push_back(store(st, n.c_str()));
    for (size_t i = 0; i < same.size(); i++)
        EXPECT_EQ(dns_hash_lookup(st.table, test_name(same[i].c_str()), nullptr), stored[i]);
    char why[256] = "";
    EXPECT_TRUE(dns_hash_check_chains(st.table, why, sizeof why)) << why;
    // Removing one by its place leaves the others reachable.
    hash_place_t place;
    ASSERT_EQ(dns_hash_lookup(st.table, test_name(same[1].c_str()), &place), stored[1]);
    cache_free_entry(st, del_dns_hash(st.table, nullptr, &place));
    // stored[1] now points to freed memory, so the expectation for index 1 is a plain null and
    // that pointer is not used.
    for (size_t i = 0; i < same.size(); i++)
        EXPECT_EQ(dns_hash_lookup(st.table, test_name(same[i].c_str()), nullptr), i == 1 ? nullptr : stored[i]);
    EXPECT_TRUE(dns_hash_check_chains(st.table, why, sizeof why)) << why;
}

TEST_F(CacheHashTable, IterationVisitsEveryEntryOnceAndChainsStaySorted)
{
    std::set<stored_t *> stored;
    char text[64];
    for (int i = 0; i < 3000; i++) {
        // The running number keeps the names distinct, as store() requires, while i % 17 spreads
        // them over 17 parent domains.
        snprintf(text, sizeof text, "h%d.z%d.example.", i, i % 17);
        stored.insert(store(st, text));
    }
    std::set<stored_t *> seen;
    hash_cursor_t cursor;
    for (stored_t *e = dns_hash_first(st.table, &cursor); e; e = dns_hash_next(st.table, &cursor))
        EXPECT_TRUE(seen.insert(e).second);
    // The inserts above catch an entry visited twice; comparing the sets catches one that was
    // missed.
    EXPECT_EQ(seen, stored);
    char why[256] = "";
    EXPECT_TRUE(dns_hash_check_chains(st.table, why, sizeof why)) << why;
    uint32_t key;
    // The bucket is computed from the table as it is now, after its growth. Freeing it takes
    // h0.z0.example. and whatever shares its chain, so the count below is tested as "fewer" and
    // not as 2999.
    dns_hash_free_bucket(st, name_hash(st.table, test_name("h0.z0.example."), &key));
    EXPECT_EQ(dns_hash_lookup(st.table, test_name("h0.z0.example."), nullptr), nullptr);
    EXPECT_LT(st.entries, 3000);
}

TEST_F(CacheHashTable, EmptyTableIteration)
{
    hash_cursor_t cursor;
    EXPECT_EQ(dns_hash_first(st.table, &cursor), nullptr);
    EXPECT_EQ(dns_hash_next(st.table, &cursor), nullptr);
}

namespace {

struct filter_rule {
    const char *domain; // dotted name
    int16_t exact;      // this name only
    // In a removal, a name whose deciding rule is CW_INCLUDED goes and one whose rule is
    // CW_EXCLUDED stays.
    int16_t rule;       // CW_INCLUDED or CW_EXCLUDED
};

// Runs dns_hash_remove_matching over every bucket; returns the names kept.
std::set<std::string> remove_with(cache_store_t &st, std::initializer_list<filter_rule> rules,
                                  std::initializer_list<const char *> names)
{
    for (const char *n : names)
        store(st, n);
    std::vector<name_policy_entry> filter;
    for (const filter_rule &r : rules)
        filter.push_back({test_name(r.domain).owned(), r.exact, r.rule});
    // The table still has its starting size with HASH_BUCKETS entries in it, so for the few names
    // stored here this loop reaches each bucket.
    for (int b = 0; b < HASH_BUCKETS; b++)
        dns_hash_remove_matching(st, b, &filter);
    std::set<std::string> kept;
    hash_cursor_t cursor;
    for (stored_t *e = dns_hash_first(st.table, &cursor); e; e = dns_hash_next(st.table, &cursor))
        kept.insert(name_text(e));
    return kept;
}

} // namespace

TEST_F(CacheHashTable, FilterSuffixRule)
{
    // A suffix matches at label borders: xexample.com. ends in the same characters but is no name
    // under example.com., so it stays.
    auto kept = remove_with(st, {{"example.com.", 0, CW_INCLUDED}},
                            {"example.com.", "host.example.com.", "example.org.", "xexample.com."});
    EXPECT_EQ(kept, (std::set<std::string>{"example.org.", "xexample.com."}));
}

TEST_F(CacheHashTable, FilterExactRule)
{
    auto kept = remove_with(st, {{"example.com.", 1, CW_INCLUDED}}, {"example.com.", "host.example.com."});
    EXPECT_EQ(kept, (std::set<std::string>{"host.example.com."}));
}

TEST_F(CacheHashTable, FilterFirstApplyingRuleDecides)
{
    // The exact rule does not cover a.host.example.com., which falls through to the second rule
    // and is removed. With the two rules swapped, host.example.com. would go as well.
    auto kept = remove_with(st, {{"host.example.com.", 1, CW_EXCLUDED}, {"example.com.", 0, CW_INCLUDED}},
                            {"host.example.com.", "mail.example.com.", "a.host.example.com."});
    EXPECT_EQ(kept, (std::set<std::string>{"host.example.com."}));
}

TEST_F(CacheHashTable, EmptyFilterAndRootRule)
{
    // An empty filter removes nothing, unlike the null filter of cache_remove_matching, which
    // clears the cache. The second call adds no names: it works on the two left by the first, so
    // the order of these lines matters.
    EXPECT_EQ(remove_with(st, {}, {"a.", "b.c."}).size(), 2u);
    EXPECT_TRUE(remove_with(st, {{".", 0, CW_INCLUDED}}, {}).empty());
}

TEST_F(CacheHashTable, RemovalWalkSurvivesGrowthBetweenBuckets)
{
    // A filtered removal releases the lock between buckets, and a merge in
    // between may double the table: the walk goes on in the grown table.
    char text[64];
    for (int i = 0; i < HASH_BUCKETS; i++) {
        snprintf(text, sizeof text, "g%d.gone.", i);
        store(st, text);
    }
    ASSERT_EQ(dns_hash_bucket_count(st.table), HASH_BUCKETS);
    test_name gone("gone.");
    std::vector<name_policy_entry> filter{{gone.owned(), 0, CW_INCLUDED}};
    // Declared outside the loops so that the second one resumes where the first stopped.
    int bucket = 0;
    for (; bucket < HASH_BUCKETS / 2; bucket++)
        dns_hash_remove_matching(st, bucket, &filter);
    for (int i = 0; dns_hash_bucket_count(st.table) < 4 * HASH_BUCKETS; i++) {
        snprintf(text, sizeof text, "k%d.kept.", i);
        store(st, text);
    }
    // The bound is read again on each turn and so covers the grown table. Buckets below the resume
    // point are not revisited, so the test passes only if growth moved no "gone." entry from an
    // unvisited bucket to one of those.
    for (; bucket < dns_hash_bucket_count(st.table); bucket++)
        dns_hash_remove_matching(st, bucket, &filter);
    hash_cursor_t cursor;
    int left = 0;
    for (stored_t *e = dns_hash_first(st.table, &cursor); e; e = dns_hash_next(st.table, &cursor))
        left += name_text(e).find("gone.") != std::string::npos;
    EXPECT_EQ(left, 0);
    char why[256] = "";
    EXPECT_TRUE(dns_hash_check_chains(st.table, why, sizeof why)) << why;
}
