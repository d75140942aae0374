// Many threads looking up, merging, invalidating, deleting and removing
// overlapping names under a small size limit, for a bounded time; the store
// must stay consistent throughout and afterwards. Private types, more of them
// than a name may hold, make look-ups mark sets as used while merges displace
// the least recently used ones. Meant to run under the
// thread and address sanitizers as well.
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "test_cache_util.h"
#include "test_config_change.h"

namespace {

constexpr int THREADS = 8;
constexpr auto RUN_TIME = std::chrono::seconds(3);
constexpr long MAX_OPS_PER_THREAD = 400000;
// Private types merged and asked for: more than a name's table holds.
constexpr int PRIVATE_TYPES = CENT_GENERIC_MAX + 8;

// The shared name pool: zones, hosts below them and wildcards.
std::vector<test_name> make_pool()
{
    std::vector<test_name> pool;
    pool.emplace_back("example.");
    for (int z = 0; z < 4; z++) {
        std::string zone = "z" + std::to_string(z) + ".example.";
        pool.emplace_back(zone.c_str());
        pool.emplace_back(("*." + zone).c_str());
        for (int h = 0; h < 14; h++)
            pool.emplace_back(("h" + std::to_string(h) + "." + zone).c_str());
        pool.emplace_back(("a.b.h0." + zone).c_str());
    }
    return pool;
}

struct worker {
    cache_t &cache;                     // the cache worked on
    const std::vector<test_name> &pool; // names to work on
    std::mt19937 rng;                   // this thread's choices
    std::atomic<bool> &failed;          // set on the first fault seen
    std::mutex &why_mutex;              // guards why
    std::string &why;                   // the first fault
    long ops = 0;                       // operations done

    int pick(int n) { return int(rng() % unsigned(n)); }
    const unsigned char *any_name() { return pool[size_t(pick(int(pool.size())))].p(); }

    void fail(const std::string &what)
    {
        std::lock_guard<std::mutex> g(why_mutex);
        if (!failed.exchange(true))
            why = what;
    }

    void lookup()
    {
        int verdict;
        int qtype = pick(2) ? T_PRIVATE_FIRST + pick(PRIVATE_TYPES) : T_A;
        cent_t *c = cache_lookup_for(cache, any_name(), pick(2) ? &verdict : nullptr, qtype);
        if (!c)
            return;
        if (c->mem_size != cent_measure(c) || c->rrset_count != cent_set_count(c))
            fail("a look-up copy with wrong figures");
        cent_free(c);
    }

    void merge()
    {
        static constexpr int types[] = {T_A, T_NS, T_CNAME, T_SOA, T_MX, T_TXT, T_AAAA, T_PTR, T_SRV, T_NAPTR};
        static constexpr unsigned flags[] = {0, 0, 0, CF_AUTH, CF_ADDITIONAL, CF_ADDITIONAL | CF_ROOTSERV,
                                             CF_NOPURGE, CF_NOCACHE, CF_NEGATIVE, CF_LOCAL};
        int32_t now = cache_now();
        cent_t c;
        unsigned dflags = pick(10) == 0 ? DF_NEGATIVE : 0;
        if (pick(50) == 0)
            dflags |= DF_LOCAL;
        if (pick(8) == 0)
            dflags |= DF_AUTH | DF_WILD;
        if (!cent_init(&c, any_name(), pick(600), now - pick(2000), dflags)) {
            fail("cent_init");
            return;
        }
        c.ns_labels = uint8_t(pick(4) == 0 ? 255 : pick(5));
        c.soa_labels = uint8_t(pick(4) == 0 ? 255 : pick(5));
        for (int s = pick(3) + 1; !(dflags & DF_NEGATIVE) && s > 0; s--) {
            int type = pick(3) ? types[pick(10)] : T_PRIVATE_FIRST + pick(PRIVATE_TYPES);
            unsigned cf = flags[pick(10)] | ((dflags & DF_LOCAL) ? CF_LOCAL : 0);
            int32_t ttl = pick(900);
            int32_t ts = now - pick(2000);
            if (cf & CF_NEGATIVE) {
                if (!set_of(&c, type))
                    add_cent_rrset_by_type(&c, type, ttl, ts, cf);
                continue;
            }
            for (int r = pick(3) + 1; r > 0; r--) {
                unsigned char data[6] = {10, 0, uint8_t(pick(4)), uint8_t(pick(256)), 1, 2};
                add_cent_rr(&c, type, ttl, ts, cf, 4 + pick(3), data);
            }
        }
        cache_merge(cache, &c);
        cent_release(&c);
    }

    void remove_zone()
    {
        test_name zone(("z" + std::to_string(pick(4)) + ".example.").c_str());
        std::vector<name_policy_entry> filter{{zone.owned(), int16_t(pick(2)), CW_INCLUDED}};
        cache_remove_matching(cache, &filter);
    }

    void check()
    {
        char buf[512];
        if (!cache_check_invariants(cache, buf, sizeof buf))
            fail(buf);
    }

    void run(std::chrono::steady_clock::time_point deadline)
    {
        while (ops < MAX_OPS_PER_THREAD && !failed && std::chrono::steady_clock::now() < deadline) {
            ops++;
            int op = pick(1000);
            if (op < 500)
                lookup();
            else if (op < 800)
                merge();
            else if (op < 870)
                cache_invalidate_name(cache, any_name());
            else if (op < 930)
                cache_delete_name(cache, any_name());
            else if (op < 960)
                cache_add_dflags(cache, any_name(), DF_WILD);
            else if (op < 975)
                remove_zone();
            else if (op < 977)
                cache_remove_matching(cache, nullptr);
            else if (op < 985)
                check();
            else if (op < 993) {
                if (rrset_t *set = cache_copy_local_rrset(cache, any_name(), types_local[pick(2)]))
                    rrset_free(set);
            } else {
                cache_local_ancestor(cache, any_name(), types_local[pick(2)]);
            }
        }
    }
    static constexpr int types_local[] = {T_A, T_NS};
    static constexpr int T_PRIVATE_FIRST = 65280;
};

} // namespace

TEST(CacheConcurrency, MixedOperationsKeepTheStoreConsistent)
{
    std::vector<test_name> pool = make_pool();
    config_change()->perm_cache = 4; // a 14 kB limit: merges purge all the time
    cache_t cache;
    std::atomic<bool> failed{false};
    std::mutex why_mutex;
    std::string why;
    std::vector<worker> workers;
    for (int i = 0; i < THREADS; i++)
        workers.push_back(worker{cache, pool, std::mt19937(unsigned(i) * 7919u + 1u), failed, why_mutex, why});
    auto deadline = std::chrono::steady_clock::now() + RUN_TIME;
    std::vector<std::thread> threads;
    for (worker &w : workers)
        threads.emplace_back([&w, deadline] { w.run(deadline); });
    for (std::thread &t : threads)
        t.join();
    EXPECT_FALSE(failed) << why;
    long ops = 0;
    for (const worker &w : workers)
        ops += w.ops;
    EXPECT_GT(ops, THREADS * 100L);
    std::printf("%ld operations, %d entries (%d bytes) left\n", ops, int(cache.entries()), int(cache.bytes()));

    char buf[512] = "";
    EXPECT_TRUE(cache_check_invariants(cache, buf, sizeof buf)) << buf;
    cache_shutdown(cache); // keeps the lock taken: the cache is not used again
    EXPECT_EQ(cache.entries(), 0);
    EXPECT_EQ(cache.bytes(), 0);
}
