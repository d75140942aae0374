// Cache store look-ups (verdicts, cleaning of stale data, links) and the
// control operations: delete, invalidate, flags, local ancestors and sets.
#include <malloc.h>
#include <string>

#include "test_cache_util.h"
#include "test_config_change.h"

namespace {

struct CacheStore : cache_store_test {
    // Read once per test, so the time stamps a test stores and those it expects share one base.
    // Ages below are far from the TTL limits (300 s against 10000 s), so a second passing between
    // this and a look-up changes nothing.
    int32_t now = cache_now();
};

} // namespace

// The query differs from the stored name in case, so the match must ignore case. The result is
// another object than the stored entry, and its set has no purge-list link, since only sets in the
// store belong on that list.
TEST_F(CacheStore, LookupOfAStoredNameGivesAPrivateCopy)
{
    test_cent e("www.example.com.");
    e.a(3600, now);
    ASSERT_TRUE(cache_merge(cache, e));
    test_lookup got(cache, "WWW.example.com.");
    ASSERT_NE(got.c, nullptr);
    EXPECT_EQ(got.verdict, VERDICT_EXACT);
    EXPECT_NE(got.c, stored("www.example.com."));
    EXPECT_EQ(rr_count(set_of(got.c, T_A)), 1);
    EXPECT_EQ(set_of(got.c, T_A)->lru, nullptr);
    test_lookup absent(cache, "ftp.example.com.");
    EXPECT_EQ(absent.c, nullptr);
    // An absent name with no deciding ancestor also gives VERDICT_EXACT, so callers must test the
    // pointer and not the verdict alone.
    EXPECT_EQ(absent.verdict, VERDICT_EXACT);
}

// For an absent name the walk goes up to the nearest stored ancestor, and that entry's flags
// choose the verdict. For x.y.wild.example., y.wild.example. is not stored, so wild.example.
// decides, and its DF_WILD leads to the copy of *.wild.example.
TEST_F(CacheStore, AbsentNameVerdicts)
{
    test_cent neg("gone.example.", DF_NEGATIVE, 3600, now);
    test_cent wild_parent("wild.example.", DF_WILD);
    wild_parent.a(3600, now);
    test_cent wildcard("*.wild.example.");
    wildcard.a(3600, now, 0, 42);
    test_cent local("lan.", DF_LOCAL);
    local.a(3600, 0, CF_LOCAL);
    test_cent plain("plain.example.");
    plain.a(3600, now);
    // Flagged DF_WILD but with no *.nostar.example. stored: the flag alone must not yield a
    // wildcard answer.
    test_cent bare_wild("nostar.example.", DF_WILD);
    bare_wild.a(3600, now);
    merge_all(cache, {&neg, &wild_parent, &wildcard, &local, &plain, &bare_wild});

    struct {
        const char *name;
        int verdict;
        const char *result; // name of the copy, "" for none
    } cases[] = {
        {"a.b.gone.example.", VERDICT_NEG_ANCESTOR, "gone.example."},
        {"host.wild.example.", VERDICT_WILDCARD, "*.wild.example."},
        {"x.y.wild.example.", VERDICT_WILDCARD, "*.wild.example."},
        {"host.lan.", VERDICT_LOCAL_ANCESTOR, "lan."},
        {"host.plain.example.", VERDICT_EXACT, ""},
        {"host.nostar.example.", VERDICT_EXACT, ""},
        {"host.unknown.", VERDICT_EXACT, ""},
        {"example.", VERDICT_EXACT, ""},
    };
    for (const auto &c : cases) {
        test_lookup got(cache, c.name);
        EXPECT_EQ(got.verdict, c.verdict) << c.name;
        EXPECT_EQ(name_text(got.c), c.result) << c.name;
    }
    // Without a verdict asked for, ancestors are not consulted.
    test_lookup quiet(cache, "a.b.gone.example.", false);
    EXPECT_EQ(quiet.c, nullptr);
}

// The negative example. would deny everything below it, but the walk meets the positive
// mid.example. first and ends there. Reading on to the higher entry would wrongly deny
// host.mid.example.
TEST_F(CacheStore, FirstPresentAncestorDecides)
{
    test_cent neg("example.", DF_NEGATIVE, 3600, now);
    test_cent mid("mid.example.");
    mid.a(3600, now);
    ASSERT_TRUE(cache_merge(cache, neg));
    ASSERT_TRUE(cache_merge(cache, mid));
    test_lookup got(cache, "host.mid.example.");
    EXPECT_EQ(got.c, nullptr);
    EXPECT_EQ(got.verdict, VERDICT_EXACT);
}

// Look-ups alter the store: timed-out sets are removed from the stored entry, and an entry left
// with nothing, or a timed-out negative one, is deleted. Entry count and byte total must follow
// each removal.
TEST_F(CacheStore, LookupCleansStaleData)
{
    test_cent only_stale("old.example.");
    only_stale.a(300, now - 10000);
    test_cent mixed("mixed.example.");
    // The A and MX sets sit in the base part of the entry and SRV in the extra array, so cleaning
    // has to cover both places and release the array once it is empty.
    mixed.a(300, now - 10000).rr(T_MX, 3600, now, 0, "mx").rr(T_SRV, 300, now - 10000, 0, "srv");
    test_cent neg_stale("neg.example.", DF_NEGATIVE, 60, now - 1000);
    merge_all(cache, {&only_stale, &mixed, &neg_stale});
    ASSERT_EQ(cache.entries(), 3);

    EXPECT_EQ(test_lookup(cache, "old.example.").c, nullptr);
    EXPECT_EQ(stored("old.example."), nullptr);
    EXPECT_EQ(test_lookup(cache, "neg.example.").c, nullptr);
    EXPECT_EQ(stored("neg.example."), nullptr);

    test_lookup got(cache, "mixed.example.");
    ASSERT_NE(got.c, nullptr);
    EXPECT_EQ(set_of(got.c, T_A), nullptr);
    EXPECT_EQ(set_of(got.c, T_SRV), nullptr);
    EXPECT_EQ(got->rrsets_ext, nullptr); // the emptied extra array went too
    EXPECT_NE(set_of(got.c, T_MX), nullptr);
    // 15 is the wire length of mixed.example.: 1+5 for the first label, 1+7 for the second and 1
    // for the root. The last 2 are the bytes of "mx". Nothing may remain counted for the removed
    // sets or the extra array.
    EXPECT_EQ(got->mem_size, CENT_BASE_SIZE + 15 + RRSET_SIZE + RR_HEADER_SIZE + 2);
    EXPECT_EQ(cache.entries(), 1);
    EXPECT_EQ(cache.bytes(), got->mem_size);
}

// Three separate exemptions from expiry: a local negative entry, a local set, both with TTL and
// time stamp 0, and a no-purge set whose 10 s TTL ran out long ago.
TEST_F(CacheStore, LocalDataNeverExpires)
{
    test_cent neg("blocked.lan.", DF_NEGATIVE | DF_LOCAL, 0, 0);
    test_cent pos("host.lan.", DF_LOCAL);
    pos.a(0, 0, CF_LOCAL);
    test_cent nopurge("np.example.");
    nopurge.a(10, now - 100000, CF_NOPURGE);
    merge_all(cache, {&neg, &pos, &nopurge});
    EXPECT_NE(test_lookup(cache, "blocked.lan.").c, nullptr);
    EXPECT_NE(test_lookup(cache, "host.lan.").c, nullptr);
    EXPECT_NE(test_lookup(cache, "np.example.").c, nullptr);
}

TEST_F(CacheStore, StaleLinksAreForgotten)
{
    test_cent zone("example.com.");
    zone.rr(T_NS, 3600, now, 0, "ns").rr(T_SOA, 300, now - 10000, CF_NOPURGE, "soa");
    test_cent host("www.example.com.");
    host.a(3600, now);
    host->ns_labels = 2;
    host->soa_labels = 2;
    test_cent orphan("www.example.org.");
    orphan.a(3600, now);
    orphan->ns_labels = 2; // example.org. is not cached
    orphan->soa_labels = 3; // itself, without an SOA set
    merge_all(cache, {&zone, &host, &orphan});

    test_lookup h(cache, "www.example.com.");
    ASSERT_NE(h.c, nullptr);
    EXPECT_EQ(h->ns_labels, 2);
    EXPECT_EQ(h->soa_labels, 255); // the SOA set timed out (no-purge does not count here)
    test_lookup o(cache, "www.example.org.");
    ASSERT_NE(o.c, nullptr);
    EXPECT_EQ(o->ns_labels, 255);
    EXPECT_EQ(o->soa_labels, 255);
    // The reset is written to the stored entry too, not just to the copy handed out.
    EXPECT_EQ(stored("www.example.org.")->ns_labels, 255);
}

// Invalidating leaves the entry in place: it drops the authority flags and sets the time stamp of
// non-local sets to 0, so that the next look-up finds them expired and removes them. A local set
// keeps CF_LOCAL and survives.
TEST_F(CacheStore, DeleteInvalidateAndFlags)
{
    test_cent e("www.example.com.", DF_AUTH);
    e.a(3600, now, CF_AUTH).rr(T_MX, 3600, now, CF_LOCAL | CF_AUTH, "mx");
    test_cent neg("gone.example.", DF_NEGATIVE, 3600, now);
    ASSERT_TRUE(cache_merge(cache, e));
    ASSERT_TRUE(cache_merge(cache, neg));

    cache_invalidate_name(cache, test_name("www.example.com."));
    cent_t *s = stored("www.example.com.");
    EXPECT_FALSE(s->dflags & DF_AUTH);
    EXPECT_EQ(set_of(s, T_A)->ts, 0);
    EXPECT_EQ(set_of(s, T_A)->cflags, 0);
    EXPECT_EQ(set_of(s, T_MX)->cflags, CF_LOCAL);
    test_lookup after(cache, "www.example.com.");
    ASSERT_NE(after.c, nullptr);
    EXPECT_EQ(set_of(after.c, T_A), nullptr); // timed out and cleaned
    EXPECT_NE(set_of(after.c, T_MX), nullptr); // local: never expires

    cache_invalidate_name(cache, test_name("gone.example."));
    EXPECT_EQ(test_lookup(cache, "gone.example.").c, nullptr);

    EXPECT_TRUE(cache_add_dflags(cache, test_name("www.example.com."), DF_WILD | DF_NEGATIVE));
    // DF_NEGATIVE was asked for as well but is not taken over, so an entry that holds records
    // cannot be turned into a negative one here. The exact match also shows that DF_AUTH stayed
    // cleared.
    EXPECT_EQ(stored("www.example.com.")->dflags, DF_WILD);
    EXPECT_FALSE(cache_add_dflags(cache, test_name("nothere."), DF_WILD));

    cache_delete_name(cache, test_name("WWW.example.com."));
    EXPECT_EQ(stored("www.example.com."), nullptr);
    cache_delete_name(cache, test_name("www.example.com.")); // absent: nothing happens
    // Both names are gone by now: gone.example. was removed by the look-up after its invalidation,
    // not by a delete.
    EXPECT_EQ(cache.entries(), 0);
    EXPECT_EQ(cache.bytes(), 0);
}

// The ancestor search returns a pointer into the name passed in, not into the cache. The name must
// therefore outlive the result, which is why host and y are variables where an offset is compared.
TEST_F(CacheStore, LocalSetCopyAndLocalAncestor)
{
    test_cent lan("lan.", DF_LOCAL);
    lan.rr(T_NS, 3600, 0, CF_LOCAL, "ns").set(T_SOA, 3600, 0, CF_LOCAL | CF_NEGATIVE);
    test_cent sub("sub.lan.", DF_LOCAL);
    sub.a(3600, 0, CF_LOCAL);
    test_cent cached("www.example.com.");
    cached.rr(T_NS, 3600, now, 0, "ns");
    test_cent zone("example.com.", DF_LOCAL);
    zone.rr(T_NS, 3600, 0, CF_LOCAL, "ns");
    merge_all(cache, {&lan, &sub, &cached, &zone});

    // The copy belongs to the caller. rrset_free returns the number of bytes released, here one
    // set, one record header and the 2 data bytes.
    rrset_t *ns = cache_copy_local_rrset(cache, test_name("lan."), T_NS);
    ASSERT_NE(ns, nullptr);
    EXPECT_EQ(ns->lru, nullptr);
    EXPECT_EQ(rr_count(ns), 1);
    EXPECT_EQ(rrset_free(ns), RRSET_SIZE + RR_HEADER_SIZE + 2);
    // Three ways to get nothing: the set is not local, the name has no set of a regular type, and
    // the same for DNAME.
    EXPECT_EQ(cache_copy_local_rrset(cache, test_name("www.example.com."), T_NS), nullptr);
    EXPECT_EQ(cache_copy_local_rrset(cache, test_name("lan."), T_A), nullptr);
    EXPECT_EQ(cache_copy_local_rrset(cache, test_name("lan."), T_DNAME), nullptr);

    test_name host("a.b.sub.lan.");
    // sub.lan. holds no NS set: the walk goes on to lan.
    EXPECT_EQ(cache_local_ancestor(cache, host, T_NS), host.p() + 8);
    // In wire form the labels of a.b.sub.lan. start at 0, 2, 4 and 8. So +4 is sub.lan., the
    // nearest one with an A set, and +8 above is lan.
    EXPECT_EQ(cache_local_ancestor(cache, host, T_A), host.p() + 4);
    EXPECT_EQ(cache_local_ancestor(cache, host, T_SOA), nullptr); // empty set
    EXPECT_EQ(cache_local_ancestor(cache, test_name("lan."), T_NS), nullptr); // proper ancestors only
    // A non-local ancestor stops the walk before the local zone.
    EXPECT_EQ(cache_local_ancestor(cache, test_name("x.www.example.com."), T_NS), nullptr);
    test_name y("y.z.example.com.");
    EXPECT_EQ(cache_local_ancestor(cache, y, T_NS), y.p() + 4);
}

TEST_F(CacheStore, OneSetLookupGivesWhatTheWholeLookupGives)
{
    test_cent zone("Example.COM.");
    // The length is given explicitly because the data holds a NUL byte, at which a plain C string
    // would end.
    zone.rr(T_NS, 3600, now, 0, std::string("\x02ns\x00", 4)).a(300, now - 10000);
    test_cent neg("gone.example.", DF_NEGATIVE, 3600, now);
    test_cent old("old.example.");
    old.rr(T_NS, 300, now - 10000, 0, std::string("\x02ns\x00", 4));
    merge_all(cache, {&zone, &neg, &old});
    std::array<unsigned char, RHN_BUF_SIZE> owner{};

    // Besides the set, the call writes the owner name to the buffer, which needs room for a name
    // of the maximum length.
    unique_rrset ns = cache_lookup_rrset(cache, test_name("example.com."), T_NS, owner.data());
    ASSERT_NE(ns, nullptr);
    EXPECT_EQ(rr_count(ns.get()), 1);
    EXPECT_EQ(ns->lru, nullptr) << "a private copy";
    EXPECT_TRUE(rhn_equal(owner.data(), test_name("example.com.")));
    // Byte 0 is the length of the first label, so the first letter is at index 1.
    EXPECT_EQ(owner[1], 'E') << "the stored spelling";
    ns.reset();
    // The stale A set was cleaned on the way, as cache_lookup does.
    EXPECT_EQ(set_of(stored("example.com."), T_A), nullptr);
    // The result is null alike for a missing type, a negative entry and an absent name, so this
    // call cannot tell a caller which of them it was.
    EXPECT_EQ(cache_lookup_rrset(cache, test_name("example.com."), T_MX, owner.data()), nullptr);
    EXPECT_EQ(cache_lookup_rrset(cache, test_name("gone.example."), T_NS, owner.data()), nullptr);
    EXPECT_EQ(cache_lookup_rrset(cache, test_name("absent.example."), T_NS, owner.data()), nullptr);
    // An entry left with stale data only is deleted.
    EXPECT_EQ(cache_lookup_rrset(cache, test_name("old.example."), T_NS, owner.data()), nullptr);
    EXPECT_EQ(stored("old.example."), nullptr);
    // Checked last, after a set was cleaned and an entry deleted, when lists and byte counts are
    // most likely to have gone out of step. The empty initial text keeps the failure message
    // printable.
    char why[256] = "";
    EXPECT_TRUE(cache_check_invariants(cache, why, sizeof why)) << why;
}

// Result slots match the types by position, and the return value is the number of sets found. A
// caller may reuse the array, as old contents are released even when the name is absent.
TEST_F(CacheStore, SeveralSetLookupCopiesOnlyTheSetsAsked)
{
    test_cent host("NS.example.com.");
    host.a(3600, now).rr(T_MX, 3600, now, 0, std::string("\x00\x0a\x02mx\x00", 6));
    merge_all(cache, {&host});
    std::array<unsigned char, RHN_BUF_SIZE> owner{};
    const std::array<int, 2> types = {T_A, T_AAAA};
    std::array<unique_rrset, 2> sets;

    EXPECT_EQ(cache_lookup_rrsets(cache, test_name("ns.example.com."), types, sets, owner.data()), 1);
    ASSERT_NE(sets[0], nullptr);
    EXPECT_EQ(sets[1], nullptr) << "no AAAA set";
    EXPECT_EQ(rr_count(sets[0].get()), 1);
    EXPECT_EQ(owner[1], 'N') << "the stored spelling";

    // Fills the slot left empty by the first call, so that both slots hold a set and the clearing
    // is tested on each.
    sets[1] = rrset_copy(sets[0].get());
    EXPECT_EQ(cache_lookup_rrsets(cache, test_name("absent.example."), types, sets, owner.data()), 0);
    EXPECT_EQ(sets[0], nullptr) << "every slot is cleared (the sets it held released)";
    EXPECT_EQ(sets[1], nullptr);
    // One type that cannot be looked up makes the whole call find nothing, although the A set next
    // to it is stored.
    const std::array<int, 2> unknown = {T_A, T_ANY};
    EXPECT_EQ(cache_lookup_rrsets(cache, test_name("ns.example.com."), unknown, sets, owner.data()), 0);
    EXPECT_EQ(sets[0], nullptr);
}

TEST_F(CacheStore, TypesWithoutASlotAreStoredExpiredAndCapped)
{
    test_cent e("svc.example.");
    e.rr(T_HTTPS, 3600, now, 0, "\x00\x01\x00").rr(65280, 300, now - 10000, 0, "old").a(3600, now);
    ASSERT_TRUE(cache_merge(cache, e));
    {
        test_lookup got(cache, "svc.example.");
        ASSERT_NE(got.c, nullptr);
        EXPECT_EQ(rr_count(set_of(got.c, T_HTTPS)), 1);
        EXPECT_EQ(set_of(got.c, 65280), nullptr) << "the stale set was cleaned";
        // Only one entry exists, so the store's total must equal its size; a difference would mean
        // that cleaning the stale set was booked in just one of the two.
        EXPECT_EQ(cache.bytes(), got->mem_size);
    }
    // Sets arriving one reply at a time stay capped; the ones just asked for stay.
    for (int i = 0; i < 2 * CENT_GENERIC_MAX; i++) {
        test_cent more("svc.example.");
        more.rr(65300 + i, 3600, now, 0, "m");
        ASSERT_TRUE(cache_merge(cache, more));
        // Asking for HTTPS after every merge marks that set as used. Without it the set, being the
        // oldest, would be among those dropped. The returned copy is freed at once.
        cent_free(cache_lookup_for(cache, test_name("svc.example."), nullptr, T_HTTPS));
        expect_consistent();
    }
    const cent_t *stored_entry = stored("svc.example.");
    ASSERT_NE(stored_entry, nullptr);
    // The A set has a slot of its own, so it neither counts towards this cap nor can be dropped by
    // it.
    EXPECT_EQ(stored_entry->generic->count, CENT_GENERIC_MAX);
    EXPECT_NE(set_of(stored_entry, T_HTTPS), nullptr);
    EXPECT_NE(set_of(stored_entry, T_A), nullptr);
    EXPECT_NE(set_of(stored_entry, 65300 + 2 * CENT_GENERIC_MAX - 1), nullptr) << "the newest set";
    EXPECT_EQ(set_of(stored_entry, 65300), nullptr);
    EXPECT_EQ(cache.bytes(), stored_entry->mem_size);
}

TEST_F(CacheStore, ExpiredDataIsKeptForStaleAnswersUpToServeStaleMax)
{
    // (seconds since the data ran out, serve_stale_max, still stored)
    struct {
        int32_t expired_ago;
        int32_t keep;
        bool kept;
    } cases[] = {{100, 3600, true}, {4000, 3600, false}, {100, 0, false}};
    for (const auto &c : cases) {
        config_change()->serve_stale_max = c.keep;
        test_cent set("set.example.");
        // With a TTL of 300 the data ran out exactly expired_ago seconds before now. At 100 s it
        // is within the 3600 s allowed, at 4000 s it is past them, and a limit of 0 keeps nothing
        // after expiry.
        set.a(300, now - 300 - c.expired_ago);
        test_cent neg("neg.example.", DF_NEGATIVE, 300, now - 300 - c.expired_ago);
        merge_all(cache, {&set, &neg});
        EXPECT_EQ(test_lookup(cache, "set.example.").c != nullptr, c.kept) << c.expired_ago << " " << c.keep;
        EXPECT_EQ(test_lookup(cache, "neg.example.").c != nullptr, c.kept) << c.expired_ago << " " << c.keep;
        // Kept entries would otherwise still be there for the next case and be merged with its
        // data.
        empty_store();
    }
}

TEST_F(CacheStore, StoredNamesTakeLessMemoryThanTheyAreCountedFor)
{
    // Names with one address each, as a resolver's cache mostly holds. What
    // the allocator hands out for them (headers and rounding included) stays
    // within 12 MiB per 100 000 names and below the figure counted for them,
    // which perm_cache limits.
    constexpr int names = 20000;
    // The limit is in kB, so this allows about 1 GiB and still fits an int32_t once converted to
    // bytes.
    config_change()->perm_cache = 1 << 20; // nothing is purged
    malloc_trim(0);
    // uordblks counts bytes in use in the allocator's arenas. Large blocks that it maps separately
    // are not included, so the tables may or may not show up in the difference.
    size_t before = mallinfo2().uordblks;
    for (int i = 0; i < names; i++) {
        // Starting at 100000 gives each number six digits, so the names are equally long and the
        // average stands for every entry.
        test_cent e(("h" + std::to_string(100000 + i) + ".bench.test.").c_str());
        e.a(86400, now, CF_AUTH, uint8_t(i));
        ASSERT_TRUE(cache_merge(cache, e));
    }
    // Must hold before the division below: with names purged, the average would come out too low
    // and the test would pass for the wrong reason.
    ASSERT_EQ(cache.entries(), names);
    double per_name = double(mallinfo2().uordblks - before) / names;
    // One 96-byte block per name, and the hash buckets and heap slots (26
    // bytes per name here) where the allocator does not map them apart.
    EXPECT_LT(per_name, 125.0) << "bytes per name";
    EXPECT_LT(per_name, double(cache.bytes()) / names);
}
