// The merge rules of the cache store: which sets survive when new data meets
// old (by trust and remaining life, ANY replies included), how whole entries
// replace each other, flag and link merging, and the TTL clamp of stored data.
#include <map>

#include "test_cache_util.h"
#include "test_config_change.h"

namespace {

struct set_spec {
    int type;        // record type
    int32_t ttl;     // time to live
    // It becomes the time stamp now - age, so the remaining life is ttl - age. A ttl of 3600 with
    // age 3000 leaves 600 seconds; a ttl of 300 with age 10000 ran out 9700 seconds ago.
    int32_t age;     // seconds before now of the time stamp
    unsigned cflags; // CF_* bits
};

struct CacheMerge : cache_store_test {
    // Read once per test, so that the stamps of stored and incoming sets are measured from the
    // same moment.
    int32_t now = cache_now();

    // Adds a set to e whose record reads `tag` (no record for negative sets).
    void add(test_cent &e, const set_spec &s, const char *tag)
    {
        // The tag goes in as the raw record data, whatever the type, so that owner() can read back
        // which merge a surviving set came from. Negative sets carry no record, and their tag is
        // ignored.
        if (s.cflags & CF_NEGATIVE)
            e.set(s.type, s.ttl, now - s.age, s.cflags);
        else
            e.rr(s.type, s.ttl, now - s.age, s.cflags, tag);
    }
    // "old", "new", "NEG" (an empty negative set) or "-" for the stored set of type.
    std::string owner(const char *name, int type)
    {
        const rrset_t *set = set_of(stored(name), type);
        if (!set)
            return "-";
        // A set that exists without records is a negative one, which differs from a type that has
        // no set at all.
        if (!set->rrs)
            return "NEG";
        // Just the first record is read, with the length taken from the record, since add() gives
        // each positive set a single one.
        return std::string(reinterpret_cast<const char *>(rr_data(set->rrs)), size_t(set->rrs->len));
    }
};

struct set_case {
    const char *what;                      // the rule shown
    std::vector<set_spec> stored;          // sets of the stored entry
    set_spec incoming;                     // the merged set
    // Types left out of the map are not checked, so a case must list a type with "-" to show that
    // its set is gone or was refused.
    std::map<int, const char *> expected;  // owner of each type afterwards
};

} // namespace

TEST_F(CacheMerge, SetRules)
{
    // In the mean-life cases A and AAAA give (1000 + 3000) / 2 = 2000, so a CNAME of 1500 is
    // refused and one of 2500 is stored. MX does not conflict; counting its 5 seconds would lower
    // the mean to 1335 and let the 1500 in. In the expired case SRV counts as 0, not -700: (3600 +
    // 0) / 2 = 1800 refuses the 1500, whereas a mean of 1450 would have admitted it.
    const set_case cases[] = {
        {"cached data never replaces a local set", {{T_A, 3600, 0, CF_LOCAL}}, {T_A, 3600, 0, 0}, {{T_A, "old"}}},
        {"local replaces local", {{T_A, 3600, 0, CF_LOCAL}}, {T_A, 3600, 0, CF_LOCAL}, {{T_A, "new"}}},
        {"fresh data replaces fresh data", {{T_A, 3600, 0, 0}}, {T_A, 300, 0, 0}, {{T_A, "new"}}},
        {"additional data does not replace fresh data", {{T_A, 3600, 0, 0}}, {T_A, 3600, 0, CF_ADDITIONAL},
         {{T_A, "old"}}},
        {"additional data replaces timed-out no-purge data", {{T_A, 300, 10000, CF_NOPURGE}},
         {T_A, 3600, 0, CF_ADDITIONAL}, {{T_A, "new"}}},
        {"additional replaces additional", {{T_A, 3600, 0, CF_ADDITIONAL}}, {T_A, 3600, 0, CF_ADDITIONAL},
         {{T_A, "new"}}},
        {"root-server data outranks other additional data", {{T_A, 3600, 0, CF_ADDITIONAL | CF_ROOTSERV}},
         {T_A, 3600, 0, CF_ADDITIONAL}, {{T_A, "old"}}},
        {"root-server additional replaces root-server additional", {{T_A, 3600, 0, CF_ADDITIONAL | CF_ROOTSERV}},
         {T_A, 3600, 0, CF_ADDITIONAL | CF_ROOTSERV}, {{T_A, "new"}}},
        {"root-server additional replaces additional", {{T_A, 3600, 0, CF_ADDITIONAL}},
         {T_A, 3600, 0, CF_ADDITIONAL | CF_ROOTSERV}, {{T_A, "new"}}},
        {"an address set shorter than the CNAME's remaining life is refused", {{T_CNAME, 3600, 0, 0}},
         {T_A, 1800, 0, 0}, {{T_A, "-"}, {T_CNAME, "old"}}},
        {"a longer-lived address set replaces the CNAME", {{T_CNAME, 3600, 0, 0}}, {T_A, 7200, 0, 0},
         {{T_A, "new"}, {T_CNAME, "-"}}},
        {"the remaining life counts, not the ttl", {{T_CNAME, 3600, 3000, 0}}, {T_A, 900, 0, 0},
         {{T_A, "new"}, {T_CNAME, "-"}}},
        {"a local CNAME always blocks", {{T_CNAME, 3600, 0, CF_LOCAL}}, {T_A, 86400, 0, 0},
         {{T_A, "-"}, {T_CNAME, "old"}}},
        {"a local address set drops the cached CNAME", {{T_CNAME, 86400, 0, 0}}, {T_A, 60, 0, CF_LOCAL},
         {{T_A, "new"}, {T_CNAME, "-"}}},
        {"a negative set is added beside a CNAME", {{T_CNAME, 3600, 0, 0}}, {T_A, 60, 0, CF_NEGATIVE},
         {{T_A, "NEG"}, {T_CNAME, "old"}}},
        {"the mean remaining life of the conflicting sets decides (refused)",
         {{T_A, 1000, 0, 0}, {T_AAAA, 3000, 0, 0}, {T_MX, 5, 0, 0}}, {T_CNAME, 1500, 0, 0},
         {{T_CNAME, "-"}, {T_A, "old"}, {T_AAAA, "old"}, {T_MX, "old"}}},
        {"the mean remaining life of the conflicting sets decides (stored)",
         {{T_A, 1000, 0, 0}, {T_AAAA, 3000, 0, 0}, {T_MX, 5, 0, 0}}, {T_CNAME, 2500, 0, 0},
         {{T_CNAME, "new"}, {T_A, "-"}, {T_AAAA, "-"}, {T_MX, "old"}}},
        {"expired lifetimes count as zero", {{T_A, 3600, 0, 0}, {T_SRV, 300, 1000, CF_NOPURGE}},
         {T_CNAME, 1500, 0, 0}, {{T_CNAME, "-"}, {T_A, "old"}, {T_SRV, "old"}}},
        {"negative sets do not conflict", {{T_CNAME, 3600, 0, CF_NEGATIVE}}, {T_A, 60, 0, 0},
         {{T_A, "new"}, {T_CNAME, "NEG"}}},
        {"NS does not conflict with CNAME", {{T_CNAME, 86400, 0, 0}}, {T_NS, 60, 0, 0},
         {{T_NS, "new"}, {T_CNAME, "old"}}},
        {"PTR conflicts with addresses", {{T_A, 600, 0, 0}}, {T_PTR, 3600, 0, 0}, {{T_PTR, "new"}, {T_A, "-"}}},
        {"addresses conflict with PTR", {{T_PTR, 3600, 0, 0}}, {T_A, 600, 0, 0}, {{T_PTR, "old"}, {T_A, "-"}}},
        {"types of the extra array conflict too", {{T_CNAME, 3600, 0, 0}}, {T_NAPTR, 600, 0, 0},
         {{T_NAPTR, "-"}, {T_CNAME, "old"}}},
        {"a shorter-lived copy trusted less does not replace fresh data", {{T_A, 3600, 0, CF_AUTH}},
         {T_A, 300, 0, 0}, {{T_A, "old"}}},
        {"an authoritative shorter-lived copy replaces fresh data", {{T_A, 3600, 0, 0}}, {T_A, 300, 0, CF_AUTH},
         {{T_A, "new"}}},
        {"an ANY reply's zero-TTL copy does not replace fresh data", {{T_A, 3600, 0, 0}},
         {T_A, 0, 0, CF_ANYREPLY}, {{T_A, "old"}}},
        {"an ANY reply's longer-lived copy replaces fresh data", {{T_A, 300, 0, 0}}, {T_A, 3600, 0, CF_ANYREPLY},
         {{T_A, "new"}}},
        {"an ANY reply's copy replaces timed-out data", {{T_A, 300, 10000, CF_NOPURGE}}, {T_A, 0, 0, CF_ANYREPLY},
         {{T_A, "new"}}},
        {"an ANY reply does not drop a fresh CNAME", {{T_CNAME, 3600, 0, 0}}, {T_HINFO, 86400, 0, CF_ANYREPLY},
         {{T_HINFO, "-"}, {T_CNAME, "old"}}},
        {"an ANY reply drops a timed-out CNAME", {{T_CNAME, 300, 10000, CF_NOPURGE}},
         {T_HINFO, 86400, 0, CF_ANYREPLY}, {{T_HINFO, "new"}, {T_CNAME, "-"}}},
    };
    int n = 0;
    for (const set_case &c : cases) {
        // A name of its own for each case keeps the sets of earlier cases out of the decision.
        std::string name = "case" + std::to_string(n++) + ".example.";
        test_cent old(name.c_str());
        for (const set_spec &s : c.stored)
            add(old, s, "old");
        ASSERT_TRUE(cache_merge(cache, old)) << c.what;
        test_cent incoming(name.c_str());
        add(incoming, c.incoming, "new");
        // True does not mean that the set was stored: merges whose set is refused return it too.
        // The outcome is therefore read from the store below.
        ASSERT_TRUE(cache_merge(cache, incoming)) << c.what;
        for (const auto &[type, who] : c.expected)
            EXPECT_EQ(owner(name.c_str(), type), who) << c.what << ", type " << type;
        // Checked after each case, so that damage shows up at the merge that caused it.
        expect_consistent();
    }
}

TEST_F(CacheMerge, LocalNamesRefuseNonLocalSets)
{
    test_cent local("host.lan.", DF_LOCAL);
    local.a(3600, 0, CF_LOCAL);
    ASSERT_TRUE(cache_merge(cache, local));
    test_cent cached("host.lan.");
    // The name has neither an MX nor a TXT set, so no stored set stands in the way of these two.
    // They are refused because the stored entry itself is marked DF_LOCAL.
    add(cached, {T_MX, 3600, 0, 0}, "new");
    add(cached, {T_TXT, 3600, 0, CF_NEGATIVE}, "");
    add(cached, {T_A, 3600, 0, 0}, "new");
    ASSERT_TRUE(cache_merge(cache, cached));
    EXPECT_EQ(owner("host.lan.", T_MX), "-");
    EXPECT_EQ(owner("host.lan.", T_TXT), "-");
    // The local set was not made by add() and has no tag to read. A count of one shows that the
    // cached record was not joined to it.
    EXPECT_EQ(rr_count(set_of(stored("host.lan."), T_A)), 1);
    // This entry has no DF_LOCAL flag of its own; CF_LOCAL on the set is enough to get it into the
    // local name.
    test_cent local_mx("host.lan.");
    add(local_mx, {T_MX, 3600, 0, CF_LOCAL}, "new");
    ASSERT_TRUE(cache_merge(cache, local_mx));
    EXPECT_EQ(owner("host.lan.", T_MX), "new");
}

TEST_F(CacheMerge, NegativeEntriesReplaceAllButLocalData)
{
    // The four names cover the things a negative answer can meet: an entry with some local data,
    // one with cached data alone, a cached negative entry and a local negative one.
    test_cent with_local("a.example.");
    add(with_local, {T_A, 3600, 0, 0}, "old");
    add(with_local, {T_MX, 3600, 0, CF_LOCAL}, "old");
    test_cent plain("b.example.");
    add(plain, {T_A, 3600, 0, CF_NOPURGE}, "old");
    test_cent neg("c.example.", DF_NEGATIVE, 100, now);
    test_cent local_neg("d.lan.", DF_NEGATIVE | DF_LOCAL, 100, 0);
    merge_all(cache, {&with_local, &plain, &neg, &local_neg});

    for (const char *name : {"a.example.", "b.example.", "c.example.", "d.lan."}) {
        test_cent gone(name, DF_NEGATIVE, 7200, now);
        ASSERT_TRUE(cache_merge(cache, gone));
    }
    EXPECT_FALSE(stored("a.example.")->dflags & DF_NEGATIVE);
    // One local set protects the whole entry: the A set survives although it is cached data,
    // because the local MX set beside it keeps the name from being negated.
    EXPECT_EQ(owner("a.example.", T_A), "old");
    ASSERT_TRUE(stored("b.example.")->dflags & DF_NEGATIVE);
    EXPECT_EQ(stored("b.example.")->neg.ttl, 7200);
    // The entry was positive before, so becoming negative must also have linked it into the LRU
    // list.
    EXPECT_NE(stored("b.example.")->neg.lru, nullptr);
    EXPECT_EQ(stored("c.example.")->neg.ttl, 7200);
    // A cached negative answer does not replace a locally negated name.
    EXPECT_EQ(stored("d.lan.")->dflags, DF_NEGATIVE | DF_LOCAL);
    // Local data may replace local data, so here the ttl does change, from 100 to 5000.
    test_cent local_again("d.lan.", DF_NEGATIVE | DF_LOCAL, 5000, 0);
    ASSERT_TRUE(cache_merge(cache, local_again));
    EXPECT_EQ(stored("d.lan.")->neg.ttl, 5000);
    // The merges replaced entries in place; none of them added a second entry for a name.
    EXPECT_EQ(cache.entries(), 4);
}

TEST_F(CacheMerge, PositiveDataEndsANegativeEntry)
{
    test_cent neg("x.example.", DF_NEGATIVE, 3600, now);
    ASSERT_TRUE(cache_merge(cache, neg));
    // DF_NOCACHE is set here to show that it does not reach the stored entry, while DF_AUTH and
    // DF_WILD do.
    test_cent pos("x.example.", DF_AUTH | DF_WILD | DF_NOCACHE);
    add(pos, {T_A, 3600, 0, 0}, "new");
    ASSERT_TRUE(cache_merge(cache, pos));
    cent_t *s = stored("x.example.");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->dflags, DF_AUTH | DF_WILD); // only these two are merged in
    EXPECT_EQ(owner("x.example.", T_A), "new");
    // The negative entry had an LRU link of its own. One stamp means that this link went away with
    // the negative state and that just the new A set is listed.
    EXPECT_EQ(lru_stamps(cache).size(), 1u);
}

TEST_F(CacheMerge, LabelLinksKeepTheLongerKnownSuffix)
{
    // The value counts the labels of the linked domain: for l0.a.b.example., 1 stands for
    // example., 2 for b.example. and 3 for a.b.example. The larger count wins, except that 255
    // means no link is known. A plain maximum would be wrong, since 255 would then beat the 2 in
    // the first and fourth cases.
    struct {
        uint8_t stored, incoming, result;
    } cases[] = {{255, 2, 2}, {1, 2, 2}, {3, 2, 3}, {2, 255, 2}, {255, 255, 255}};
    // The linked domains hold NS and SOA sets, so that the links stay alive.
    for (const char *zone : {"example.", "b.example.", "a.b.example."}) {
        test_cent z(zone);
        add(z, {T_NS, 3600, 0, 0}, "ns");
        add(z, {T_SOA, 3600, 0, 0}, "soa");
        ASSERT_TRUE(cache_merge(cache, z));
    }
    int n = 0;
    for (const auto &c : cases) {
        std::string name = "l" + std::to_string(n++) + ".a.b.example.";
        test_cent old(name.c_str());
        // The two entries hold different types that do not conflict, so both merges go through and
        // the label counts meet in one stored entry.
        add(old, {T_A, 3600, 0, 0}, "old");
        old->ns_labels = old->soa_labels = c.stored;
        test_cent incoming(name.c_str());
        add(incoming, {T_MX, 3600, 0, 0}, "new");
        incoming->ns_labels = incoming->soa_labels = c.incoming;
        ASSERT_TRUE(cache_merge(cache, old));
        ASSERT_TRUE(cache_merge(cache, incoming));
        cent_t *s = stored(name.c_str());
        EXPECT_EQ(s->ns_labels, c.result) << int(c.stored) << " " << int(c.incoming);
        EXPECT_EQ(s->soa_labels, c.result);
    }
}

TEST_F(CacheMerge, EmptyPositiveEntryIsNotStoredAndCallerKeepsItsEntry)
{
    test_cent empty("empty.example.");
    // Merging an entry with nothing in it succeeds but leaves no trace in the store.
    ASSERT_TRUE(cache_merge(cache, empty));
    EXPECT_EQ(cache.entries(), 0);

    test_cent e("keep.example.");
    add(e, {T_A, 10, 0, CF_NOCACHE}, "new");
    int32_t before = e->mem_size;
    ASSERT_TRUE(cache_merge(cache, e));
    // The store changes its own copy: as TtlClamp shows, a CF_NOCACHE set is stored with ttl 0 and
    // without the flag. The caller's set must keep its 10 seconds and its flag, and must not be
    // linked into the LRU list.
    EXPECT_EQ(set_of(e, T_A)->ttl, 10);
    EXPECT_EQ(set_of(e, T_A)->cflags, CF_NOCACHE);
    EXPECT_EQ(set_of(e, T_A)->lru, nullptr);
    EXPECT_EQ(e->mem_size, before);
    // The entry is the sole one in the cache, so the total equals its size, and the stored copy
    // measures the same as the caller's entry.
    EXPECT_EQ(cache.bytes(), before);
}

TEST_F(CacheMerge, TtlClamp)
{
    // The three limits are distinct, so a stored ttl of 120, 86400 or 60 tells which of them was
    // applied.
    config_change()->min_ttl = 120;
    config_change()->max_ttl = 86400;
    config_change()->neg_ttl = 60;
    // CF_NOCACHE comes before the limits: 10 becomes 0 and not 120, and 1000000 becomes 0 and not
    // 86400. Negative sets have neg_ttl as their lower limit, so 10 becomes 60 and not 120. Local
    // sets are clamped like cached ones. CF_NOCACHE and CF_ANYREPLY are dropped on storing, while
    // CF_AUTH, CF_LOCAL and CF_NEGATIVE stay.
    struct {
        int32_t ttl;
        unsigned cflags;
        int32_t stored_ttl;
        unsigned stored_cflags;
    } cases[] = {
        {10, 0, 120, 0},
        {10, CF_NOCACHE, 0, 0},
        {1000000, CF_NOCACHE | CF_AUTH, 0, CF_AUTH},
        {200000, 0, 86400, 0},
        {3600, 0, 3600, 0},
        {10, CF_NEGATIVE, 60, CF_NEGATIVE},
        {10, CF_LOCAL, 120, CF_LOCAL},
        {3600, CF_ANYREPLY | CF_AUTH, 3600, CF_AUTH},
    };
    int n = 0;
    for (const auto &c : cases) {
        // Once as a new entry, once merged into an existing one.
        for (bool existing : {false, true}) {
            std::string name = "t" + std::to_string(n++) + ".example.";
            // The MX set does not conflict with an A set. It is there so that the A set joins an
            // entry already in the store instead of arriving with a new one.
            if (existing) {
                test_cent old(name.c_str());
                add(old, {T_MX, 3600, 0, 0}, "old");
                ASSERT_TRUE(cache_merge(cache, old));
            }
            test_cent e(name.c_str());
            add(e, {T_A, c.ttl, 0, c.cflags}, "new");
            ASSERT_TRUE(cache_merge(cache, e));
            const rrset_t *s = set_of(stored(name.c_str()), T_A);
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(s->ttl, c.stored_ttl) << c.ttl << " " << c.cflags << " " << existing;
            EXPECT_EQ(s->cflags, c.stored_cflags) << c.ttl << " " << c.cflags << " " << existing;
        }
    }

    // Whole negative entries follow the same limits: 5 is raised to 60, 999999 is cut to 86400,
    // and DF_NOCACHE gives 0 whatever the ttl was.
    test_cent neg("n.example.", DF_NEGATIVE, 5, now);
    test_cent neg_nocache("m.example.", DF_NEGATIVE | DF_NOCACHE, 5000, now);
    test_cent neg_long("o.example.", DF_NEGATIVE, 999999, now);
    merge_all(cache, {&neg, &neg_nocache, &neg_long});
    EXPECT_EQ(stored("n.example.")->neg.ttl, 60);
    EXPECT_EQ(stored("m.example.")->neg.ttl, 0);
    EXPECT_EQ(stored("m.example.")->dflags, DF_NEGATIVE);
    EXPECT_EQ(stored("o.example.")->neg.ttl, 86400);
    test_cent neg_any("p.example.", DF_NEGATIVE | DF_ANYREPLY, 600, now);
    ASSERT_TRUE(cache_merge(cache, neg_any));
    EXPECT_EQ(stored("p.example.")->dflags, DF_NEGATIVE);
}

TEST_F(CacheMerge, NegativeEntryFromAnAnyReplyKeepsFreshData)
{
    test_cent fresh("fresh.example.");
    add(fresh, {T_A, 3600, 0, 0}, "old");
    test_cent stale("stale.example.");
    add(stale, {T_A, 300, 10000, CF_NOPURGE}, "old");
    merge_all(cache, {&fresh, &stale});
    for (const char *name : {"fresh.example.", "stale.example."}) {
        // Without DF_ANYREPLY the same merge would replace fresh cached data too, as b.example.
        // shows in NegativeEntriesReplaceAllButLocalData. With the flag, just the entry whose data
        // has timed out becomes negative.
        test_cent gone(name, DF_NEGATIVE | DF_ANYREPLY, 600, now);
        ASSERT_TRUE(cache_merge(cache, gone));
    }
    EXPECT_EQ(owner("fresh.example.", T_A), "old");
    EXPECT_EQ(stored("stale.example.")->dflags, DF_NEGATIVE);
    expect_consistent();
}

TEST_F(CacheMerge, StoredFiguresComeFromTheContent)
{
    // An entry whose counters were not kept by the entry operations (sets
    // lent from another entry) is stored with exact figures.
    test_cent lender("lender.example.");
    add(lender, {T_NS, 3600, 0, 0}, "ns");
    test_cent borrower("borrower.example.");
    add(borrower, {T_PTR, 3600, 0, 0}, "ptr");
    // The pointer is put straight into the slot, so the counters of borrower still describe the
    // PTR set alone. The merge has to count and measure the content rather than copy those
    // figures.
    borrower->rrsets[size_t(cache_index(T_NS))] = set_of(lender, T_NS);
    ASSERT_TRUE(cache_merge(cache, borrower));
    // The set still belongs to lender, so the slot is cleared before borrower goes out of scope.
    // The stored entry has its own copy and is not affected.
    borrower->rrsets[size_t(cache_index(T_NS))] = nullptr;
    cent_t *s = stored("borrower.example.");
    // Two sets: the entry's own PTR and the NS set lent to it.
    EXPECT_EQ(s->rrset_count, 2);
    EXPECT_EQ(s->mem_size, cent_measure(s));
}
