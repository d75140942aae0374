// The cache when it is full: the cost of a merge that must evict (a random
// name flood into a store at its perm_cache limit) for stores of 10 000 to
// 500 000 names, the cost of the purge before the disk cache is written, and
// how well the byte counter tells the memory the store really takes (allocator
// overhead included) for 500 000 random names.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <random>

#include "cache/cache.h"
#include "dns/dns.h"

namespace {

// An entry like those a random-subdomain flood leaves: one A record under
// a long random label, fresh for an hour.
void build_random_entry(cent_t *cent, std::mt19937 &rng, int32_t ts)
{
    char text[64];
    snprintf(text, sizeof text, "r%08x%08x.flood.example.com.", unsigned(rng()), unsigned(rng()));
    unsigned char name[256];
    if (!text_to_rhn(text, name) || !cent_init(cent, name, 0, 0, 0))
        abort();
    unsigned char a[4] = {10, uint8_t(rng()), uint8_t(rng()), 1};
    add_cent_rr(cent, T_A, 3600, ts, 0, 4, a);
}

void merge_random(std::mt19937 &rng, int32_t ts)
{
    cent_t cent;
    build_random_entry(&cent, rng, ts);
    cache_merge(process_cache(), &cent);
    cent_release(&cent);
}

// Publishes the configuration with a cache size limit of kb.
void set_perm_cache(long kb)
{
    if (!config_edit([kb](global_config_t &c) { c.perm_cache = int32_t(kb); }))
        abort();
}

// Fills the store with n names and sets perm_cache so that it is full.
void fill_full(int n, std::mt19937 &rng)
{
    set_perm_cache(INT32_MAX / 1024 - 16);
    int32_t now = cache_now();
    for (int i = 0; i < n; i++)
        merge_random(rng, now);
    set_perm_cache(process_cache().bytes() / 1024 - 10);
}

void empty_store() { cache_renew(process_cache()); }

// One merge of a new name into a full store: the eviction it causes.
void BM_MergeIntoFullStore(benchmark::State &state)
{
    std::mt19937 rng(1);
    fill_full(int(state.range(0)), rng);
    int32_t now = cache_now();
    for (auto _ : state)
        merge_random(rng, now);
    state.SetItemsProcessed(state.iterations());
    state.counters["entries"] = double(process_cache().entries());
    empty_store();
}
BENCHMARK(BM_MergeIntoFullStore)->Arg(10000)->Arg(100000)->Arg(500000)->UseRealTime();

// The same while the older half of the stored data has expired: the purge
// takes the expired data first.
void BM_MergeIntoFullStoreHalfExpired(benchmark::State &state)
{
    std::mt19937 rng(2);
    int n = int(state.range(0));
    set_perm_cache(INT32_MAX / 1024 - 16);
    int32_t now = cache_now();
    for (int i = 0; i < n; i++)
        merge_random(rng, i < n / 2 ? now - 10000 : now);
    set_perm_cache(process_cache().bytes() / 1024 - 10);
    for (auto _ : state)
        merge_random(rng, now);
    state.SetItemsProcessed(state.iterations());
    empty_store();
}
BENCHMARK(BM_MergeIntoFullStoreHalfExpired)->Arg(100000)->Arg(500000)->UseRealTime();

// The purge before the disk cache is written, down to half the store.
void BM_PurgeToHalf(benchmark::State &state)
{
    std::mt19937 rng(3);
    for (auto _ : state) {
        state.PauseTiming();
        fill_full(int(state.range(0)), rng);
        int32_t half = process_cache().bytes() / 2;
        {
            cache_write_guard write(process_cache());
            state.ResumeTiming();
            cache_purge(write.store(), half, false);
            state.PauseTiming();
        }
        empty_store();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_PurgeToHalf)->Arg(100000)->Arg(500000)->Unit(benchmark::kMillisecond)->Iterations(3);

// The byte counter against the bytes the allocator hands out for the store.
void BM_AccountingOf500kNames(benchmark::State &state)
{
    for (auto _ : state) {
        std::mt19937 rng(4);
        malloc_trim(0);
        size_t before = mallinfo2().uordblks;
        set_perm_cache(INT32_MAX / 1024 - 16);
        int32_t now = cache_now();
        for (int i = 0; i < 500000; i++)
            merge_random(rng, now);
        size_t real = mallinfo2().uordblks - before;
        int32_t accounted = process_cache().bytes();
        state.counters["accounted_MB"] = double(accounted) / 1e6;
        state.counters["allocated_MB"] = double(real) / 1e6;
        state.counters["allocated_per_accounted"] = double(real) / double(accounted);
        empty_store();
    }
}
BENCHMARK(BM_AccountingOf500kNames)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
