// Small helpers shared by the cache tests: names from text, entries built
// from a few records, and a fixture with a fresh cache of its own that it
// checks for consistency afterwards.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cache/cache.h"
#include "dns/dns.h"
#include "test_config_change.h"

// An rhn from dotted text (fully qualified).
struct test_name {
    std::array<unsigned char, 256> b{}; // the rhn
    explicit test_name(const char *text) { EXPECT_TRUE(text_to_rhn(text, b.data())) << text; }
    const unsigned char *p() const { return b.data(); }
    operator const unsigned char *() const { return b.data(); }
    std::vector<unsigned char> owned() const { return {b.data(), b.data() + rhn_length(b.data())}; } // a copy
};

// A private entry that releases itself.
struct test_cent {
    cent_t c{}; // the entry
    explicit test_cent(const char *name, unsigned dflags = 0, int32_t ttl = 0, int32_t ts = 0)
    {
        test_name n(name);
        EXPECT_TRUE(cent_init(&c, n, ttl, ts, dflags));
    }
    ~test_cent() { cent_release(&c); }
    test_cent(const test_cent &) = delete;
    test_cent &operator=(const test_cent &) = delete;
    cent_t *operator->() { return &c; }
    operator cent_t *() { return &c; }

    // Adds one record of type with the given data bytes.
    test_cent &rr(int type, int32_t ttl, int32_t ts, unsigned cflags, const std::string &data)
    {
        EXPECT_TRUE(add_cent_rr(&c, type, ttl, ts, cflags, int32_t(data.size()), data.data()));
        return *this;
    }
    // Adds an A record a.b.c.d.
    test_cent &a(int32_t ttl, int32_t ts, unsigned cflags = 0, unsigned char last = 1)
    {
        return rr(T_A, ttl, ts, cflags, std::string{char(10), char(0), char(0), char(last)});
    }
    // Adds an empty set of type.
    test_cent &set(int type, int32_t ttl, int32_t ts, unsigned cflags)
    {
        EXPECT_TRUE(add_cent_rrset_by_type(&c, type, ttl, ts, cflags));
        return *this;
    }
};

// Merges each entry into the cache.
inline void merge_all(cache_t &cache, std::initializer_list<test_cent *> entries)
{
    for (test_cent *e : entries)
        EXPECT_TRUE(cache_merge(cache, *e));
}

// The set of type in e, or null.
inline rrset_t *set_of(const cent_t *e, int type) { return e ? cent_rrset(e, cache_index(type)) : nullptr; }

// Number of records in a set.
inline int rr_count(const rrset_t *set)
{
    int n = 0;
    for (const rr_t *rr = set ? set->rrs : nullptr; rr; rr = rr->next)
        n++;
    return n;
}

// The records of a set as byte strings.
inline std::vector<std::string> rr_datas(const rrset_t *set)
{
    std::vector<std::string> out;
    for (const rr_t *rr = set ? set->rrs : nullptr; rr; rr = rr->next)
        out.emplace_back(reinterpret_cast<const char *>(rr_data(rr)), size_t(rr->len));
    return out;
}

// Time stamps of a purge list from head to tail.
inline std::vector<int32_t> lru_stamps_of(const purge_list_t &list)
{
    std::vector<int32_t> out;
    for (const lru_node_t *n = list.head; n; n = n->next)
        out.push_back(lru_ts(n));
    return out;
}

// Time stamps of the purge list from head to tail.
inline std::vector<int32_t> lru_stamps(cache_t &cache)
{
    cache_read_guard read(cache);
    return lru_stamps_of(read.store().purge);
}

// A cache look-up whose copy is freed with the holder.
struct test_lookup {
    cent_t *c = nullptr; // the copy, or null
    int verdict = -1;    // the verdict returned
    test_lookup(cache_t &cache, const char *name, bool with_verdict = true)
    {
        test_name n(name);
        c = cache_lookup(cache, n, with_verdict ? &verdict : nullptr);
    }
    ~test_lookup()
    {
        if (c)
            cent_free(c);
    }
    test_lookup(const test_lookup &) = delete;
    test_lookup &operator=(const test_lookup &) = delete;
    cent_t *operator->() { return c; }
};

// Name text of an entry copy ("" for none).
inline std::string name_text(const cent_t *c)
{
    char buf[1024];
    return c ? rhn_to_text(c->name, buf, sizeof buf) : "";
}

// Name text of a stored entry.
inline std::string name_text(const stored_t *s)
{
    char buf[1024];
    return rhn_to_text(stored_name(s), buf, sizeof buf);
}

// A fresh cache for each test, checked for consistency at the end: one of
// its own, or the process cache (fresh for every test too) for tests of
// code that works on that.
class cache_store_test : public ::testing::Test {
protected:
    cache_store_test() : own(std::make_unique<cache_t>()), cache(*own) {}
    explicit cache_store_test(cache_t &tested) : cache(tested) {}
    void SetUp() override
    {
        saved = cfg();
        // The store's own expiry; tests of stale keeping turn it on.
        config_change()->serve_stale_max = 0;
    }
    void TearDown() override
    {
        expect_consistent();
        config_restore(saved);
    }
    void expect_consistent()
    {
        char why[512] = "";
        EXPECT_TRUE(cache_check_invariants(cache, why, sizeof why)) << why;
    }
    // A copy of the stored entry of name as it is now (decoded with its
    // purge-element links), or null; the fixture frees it.
    cent_t *stored(const char *name)
    {
        cache_read_guard read(cache);
        cent_t *copy = cache_stored_copy(read.store(), test_name(name), true);
        if (copy)
            snapshots.emplace_back(copy);
        return copy;
    }
    // The size purge, under the write guard.
    void purge(int32_t limit, bool stop_when_under)
    {
        cache_write_guard write(cache);
        cache_purge(write.store(), limit, stop_when_under);
    }
    // Whether the purge list is marked sorted; with a value, marks it so.
    bool purge_list_sorted(std::optional<bool> set = std::nullopt)
    {
        cache_write_guard write(cache);
        if (set)
            write.store().purge.sorted = *set;
        return write.store().purge.sorted;
    }
    // Every entry freed, as at exit.
    void empty_store()
    {
        cache_write_guard write(cache);
        dns_hash_free_all(write.store());
    }
    // Frees a copy decoded with links.
    struct snapshot_free {
        void operator()(cent_t *c) const
        {
            cent_forget_links(c);
            cent_free(c);
        }
    };
    std::vector<std::unique_ptr<cent_t, snapshot_free>> snapshots; // copies handed out by stored()
    global_config_t saved{};      // configuration to restore
    std::unique_ptr<cache_t> own; // the test's own cache, or null
    cache_t &cache;               // the cache tested
};
