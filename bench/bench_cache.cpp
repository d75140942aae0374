// Cache store throughput for a store of 100 000 names: look-up hits with 1,
// 2, 4 and 8 threads, merges alone and beside readers, and the parts a
// look-up is made of (the lock round trip, the table search with the expiry
// count, the private copy) so that their scaling can be told apart.
// With 100 000 names in 1024 buckets a hit walks tens to hundreds of chain
// nodes (the name hash spreads such names unevenly), which dominates the
// lock round trip and the copy by two orders of magnitude.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "cache/cache.h"
#include "dns/dns.h"

namespace {

constexpr int NAMES = 100000;

struct name_buf {
    unsigned char b[256]; // rhn
};

std::vector<name_buf> &names()
{
    static std::vector<name_buf> list = [] {
        std::vector<name_buf> v(NAMES);
        for (int i = 0; i < NAMES; i++) {
            char text[64];
            snprintf(text, sizeof text, "host%d.zone%d.example.com.", i, i % 97);
            if (!text_to_rhn(text, v[size_t(i)].b))
                abort();
        }
        return v;
    }();
    return list;
}

// Builds the entry of name i: two A records and an NS set, fresh for a day.
// Even names link to the NS and SOA sets of example.com., as entries built
// from replies do; odd names have no links.
void build_entry(cent_t *cent, int i, int32_t now)
{
    if (!cent_init(cent, names()[size_t(i)].b, 0, 0, 0))
        abort();
    if (i % 2 == 0)
        cent->ns_labels = cent->soa_labels = 2;
    for (int r = 0; r < 2; r++) {
        unsigned char a[4] = {10, uint8_t(i >> 8), uint8_t(i), uint8_t(r)};
        add_cent_rr(cent, T_A, 86400, now, 0, 4, a);
    }
    add_cent_rr(cent, T_NS, 86400, now, 0, 14, "\x03ns1\x07" "example\x00");
}

void fill_store()
{
    if (!config_edit([](global_config_t &c) { c.perm_cache = 1 << 20; })) // nothing is purged
        abort();
    int32_t now = cache_now();
    for (int i = 0; i < NAMES; i++) {
        cent_t cent;
        build_entry(&cent, i, now);
        cache_merge(process_cache(), &cent);
        cent_release(&cent);
    }
    unsigned char zone[256];
    cent_t cent;
    if (!text_to_rhn("example.com.", zone) || !cent_init(&cent, zone, 0, 0, 0))
        abort();
    add_cent_rr(&cent, T_NS, 86400, now, 0, 14, "\x03ns1\x07" "example\x00");
    add_cent_rr(&cent, T_SOA, 86400, now, 0, 14, "\x03ns1\x07" "example\x00");
    cache_merge(process_cache(), &cent);
    cent_release(&cent);
}

// Each thread walks the odd (no links) or the even names in its own order.
struct name_walk {
    uint32_t pos;    // current index
    uint32_t parity; // 1: odd names, 0: even names
    explicit name_walk(int thread, uint32_t odd = 1) : pos(uint32_t(thread) * 7919u), parity(odd) {}
    const unsigned char *next()
    {
        pos = (pos + 40503u) % NAMES;
        return names()[(pos & ~1u) + parity].b;
    }
};

void BM_LookupHit(benchmark::State &state)
{
    name_walk walk(state.thread_index());
    for (auto _ : state) {
        cent_t *c = cache_lookup(process_cache(), walk.next(), nullptr);
        if (!c) {
            state.SkipWithError("look-up missed");
            break;
        }
        cent_free(c);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupHit)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

// Hits on entries whose NS and SOA links must be checked: two more searches.
void BM_LookupHitWithLinks(benchmark::State &state)
{
    name_walk walk(state.thread_index(), 0);
    for (auto _ : state) {
        cent_t *c = cache_lookup(process_cache(), walk.next(), nullptr);
        if (!c || c->ns_labels != 2) {
            state.SkipWithError("look-up missed or lost its link");
            break;
        }
        cent_free(c);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupHitWithLinks)->Threads(1)->Threads(8)->UseRealTime();

// The look-up with a verdict for an absent name below a present zone: the
// ancestor walk without a copy.
void BM_LookupMissWithVerdict(benchmark::State &state)
{
    name_walk walk(state.thread_index());
    for (auto _ : state) {
        unsigned char name[256] = {1, 'x'};
        rhncpy(name + 2, walk.next());
        int verdict;
        benchmark::DoNotOptimize(cache_lookup(process_cache(), name, &verdict));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupMissWithVerdict)->Threads(1)->Threads(8)->UseRealTime();

// Only the read lock round trip.
void BM_ReadLockOnly(benchmark::State &state)
{
    for (auto _ : state) {
        cache_read_guard read(process_cache());
        benchmark::DoNotOptimize(&read);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadLockOnly)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

// The table search and expiry count under the read lock, without the copy.
void BM_SearchUnderReadLock(benchmark::State &state)
{
    name_walk walk(state.thread_index());
    for (auto _ : state) {
        cache_read_guard read(process_cache());
        const stored_t *c = dns_hash_lookup(read.store().table, walk.next(), nullptr);
        benchmark::DoNotOptimize(cache_stale_count(read.store(), c));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SearchUnderReadLock)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

// Copy and release of a private entry like the stored ones: the allocator's share.
void BM_CopyOnly(benchmark::State &state)
{
    cent_t cent;
    build_entry(&cent, state.thread_index(), cache_now());
    for (auto _ : state)
        cent_free(cent_copy(&cent));
    cent_release(&cent);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CopyOnly)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

// A merge that replaces the sets of a stored name.
void BM_Merge(benchmark::State &state)
{
    name_walk walk(state.thread_index());
    int32_t now = cache_now();
    std::vector<cent_t> pending(64);
    for (size_t k = 0; k < pending.size(); k++)
        build_entry(&pending[k], int((walk.pos + k * 1543u) % NAMES), now);
    size_t k = 0;
    for (auto _ : state) {
        cache_merge(process_cache(), &pending[k]);
        k = (k + 1) % pending.size();
    }
    for (cent_t &c : pending)
        cent_release(&c);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Merge)->Threads(1)->UseRealTime();

// Thread 0 merges while the others look up: the merge rate beside readers
// (the counter is per thread; look at the threads:N rows).
void BM_MergeBesideReaders(benchmark::State &state)
{
    if (state.thread_index() != 0) {
        name_walk walk(state.thread_index());
        for (auto _ : state)
            if (cent_t *c = cache_lookup(process_cache(), walk.next(), nullptr))
                cent_free(c);
        return;
    }
    BM_Merge(state);
}
BENCHMARK(BM_MergeBesideReaders)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    fill_store();
    benchmark::RunSpecifiedBenchmarks();
    cache_renew(process_cache());
    benchmark::Shutdown();
    return 0;
}
