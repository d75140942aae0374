// The table of client networks of response rate limiting: buckets of a few
// entries, each bucket under its own lock, a network's entry replacing the
// one of the bucket heard from longest ago when the bucket is full.
#include "answer/rate_limit.h"

#include <array>
#include <atomic>
#include <ctime>

#include "base/guarded.h"
#include "base/log.h"

namespace {

// One client network's answers in the current second.
struct rrl_entry {
    uint32_t network; // the /24 network, host order
    uint32_t count;   // queries of this network in second
    int64_t second;   // monotonic second counted, 0: entry free
    bool dropped;     // the last query over the limit was dropped (the next one is truncated)
};

// Networks sharing one hash value, under the bucket's lock.
constexpr size_t RRL_WAYS = 4;
using rrl_bucket = guarded<std::array<rrl_entry, RRL_WAYS>>;

// 1024 buckets: 4096 networks at most, about 100 kB.
constexpr int RRL_BUCKET_BITS = 10;
std::array<rrl_bucket, size_t(1) << RRL_BUCKET_BITS> rrl_table;

std::atomic<unsigned long> rrl_dropped{0};   // queries over the limit dropped
std::atomic<unsigned long> rrl_truncated{0}; // queries over the limit answered with TC

// The entry of network in b: its own, a free one, or the one heard from
// longest ago, which it takes over.
rrl_entry &entry_of(std::array<rrl_entry, RRL_WAYS> &entries, uint32_t network)
{
    rrl_entry *oldest = &entries[0];
    for (rrl_entry &e : entries) {
        if (e.second != 0 && e.network == network)
            return e;
        if (e.second < oldest->second)
            oldest = &e;
    }
    *oldest = rrl_entry{network, 0, 0, false};
    return *oldest;
}

// Counts a query of network at second now in its bucket; the verdict.
rrl_verdict bucket_verdict(rrl_bucket &b, uint32_t network, int32_t limit, int64_t now)
{
    auto entries = b.lock();
    rrl_entry &e = entry_of(*entries, network);
    if (e.second != now) {
        e.second = now;
        e.count = 0;
    }
    if (e.count < UINT32_MAX)
        e.count++;
    if (e.count <= uint32_t(limit))
        return rrl_verdict::answer;
    e.dropped = !e.dropped;
    return e.dropped ? rrl_verdict::drop : rrl_verdict::truncate;
}

} // namespace

rrl_verdict rrl_check(in_addr client, int32_t limit, int64_t now)
{
    uint32_t network = ntohl(client.s_addr) & 0xffffff00u;
    rrl_verdict v = bucket_verdict(rrl_table[((network >> 8) * 2654435761u) >> (32 - RRL_BUCKET_BITS)], network,
                                   limit, now);
    if (v != rrl_verdict::answer)
        (v == rrl_verdict::drop ? rrl_dropped : rrl_truncated).fetch_add(1, std::memory_order_relaxed);
    return v;
}

int64_t rrl_now()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return int64_t(now.tv_sec) + 1; // never 0, which marks a free entry
}

int rrl_report(int fd)
{
    return fd_printf(fd, "%lu queries over the rate limit dropped, %lu answered truncated.\n", rrl_dropped.load(),
                     rrl_truncated.load());
}
