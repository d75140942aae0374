// Serve-stale: cached data whose time ran out less than serve_stale_max ago
// is answered, with TTL 30, when the upstream servers cannot give fresh
// data (all held back, timed out, or the client could not wait longer).
// After a failed refresh the name and type are not asked upstream again for
// 30 seconds (the failure-recheck time): queries in that time get the stale
// data at once. Also the count of stale answers sent.
#include <algorithm>
#include <atomic>
#include <string>
#include <unordered_map>

#include "base/guarded.h"
#include "cache/cache_entry.h"
#include "config/config.h"
#include "dns/dns.h"
#include "dns/helpers.h"
#include "upstream/resolve.h"

std::atomic<unsigned long> stale_answers_sent{0};

namespace {

// Names and types whose refresh failed lately.
struct recheck_table_t {
    std::unordered_map<std::string, int64_t> until_ms; // key: lower-case name and type, value: end of the wait
};
guarded<recheck_table_t> recheck;

// The entries the table holds at most.
constexpr size_t RECHECK_MAX = 4096;

thread_local bool stale_used = false;

// The set (or negative entry) is out of time and gets the stale TTL.
void refresh_ttl(int32_t *ts, int32_t *ttl, time_t now)
{
    if (rr_expiry(*ts, *ttl) >= now)
        return;
    *ts = int32_t(now);
    *ttl = STALE_ANSWER_TTL;
}

} // namespace

bool stale_usable(const cent_t *cent, int qtype, time_t now)
{
    if (cfg().serve_stale_max <= 0)
        return false;
    time_t expiry = answer_expiry(cent, qtype, now);
    return expiry != 0 && now - expiry <= time_t(cfg().serve_stale_max);
}

cent_t *stale_answer(cent_t *cent, time_t now)
{
    if (cent->dflags & DF_NEGATIVE) {
        refresh_ttl(&cent->neg.ts, &cent->neg.ttl, now);
    } else {
        cent_each_rrset(cent, [now](int, rrset_t *set) {
            refresh_ttl(&set->ts, &set->ttl, now);
            return true;
        });
    }
    stale_used = true;
    return cent;
}

bool recheck_waiting(const unsigned char *name, int qtype)
{
    int64_t now = monotonic_ms();
    auto held = recheck.lock();
    auto it = held->until_ms.find(name_type_key(name, qtype));
    if (it == held->until_ms.end())
        return false;
    if (it->second > now)
        return true;
    held->until_ms.erase(it);
    return false;
}

void recheck_start(const unsigned char *name, int qtype)
{
    int64_t now = monotonic_ms();
    auto held = recheck.lock();
    auto &table = held->until_ms;
    if (table.size() >= RECHECK_MAX)
        std::erase_if(table, [now](const auto &kv) { return kv.second <= now; });
    if (table.size() >= RECHECK_MAX)
        table.erase(table.begin());
    table[name_type_key(name, qtype)] = now + int64_t(FAILURE_RECHECK_SECONDS) * 1000;
}

void recheck_clear()
{
    auto held = recheck.lock();
    *held = recheck_table_t{};
}

bool resolve_stale_mark_swap(bool value)
{
    bool used = stale_used;
    stale_used = value;
    return used;
}
