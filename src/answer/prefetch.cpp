// Prefetch: a cached set that is asked for at least twice in the last tenth
// of its time to live is refreshed upstream once, in the background, so that
// popular names do not run out for clients. A refresh never takes the last
// free query thread and is dropped rather than queued when the budget is
// full. The table of sets near their end is bounded.
#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

#include "answer/answer_internal.h"
#include "answer/query_threads.h"
#include "base/guarded.h"
#include "base/owned.h"
#include "config/config.h"
#include "dns/dns.h"
#include "dns/helpers.h"
#include "upstream/dns_query.h"

namespace {

// A set seen in the last tenth of its time.
struct prefetch_entry_t {
    int32_t set_ts;  // the time stamp of the set it counts for
    uint32_t hits;   // answers from it in its last tenth
    bool launched;   // its refresh was started (or dropped)
};

// The sets near their end, by lower-case name and type.
guarded<std::unordered_map<std::string, prefetch_entry_t>> prefetch_sets;

// Entries the table holds at most.
constexpr size_t PREFETCH_MAX = 4096;

// The refresh a query thread works on: the name (rhn) and its type.
struct prefetch_job_t {
    int qtype;                           // the type
    std::array<unsigned char, 256> name; // the name
};

void *prefetch_run(void *arg)
{
    unique_malloc<prefetch_job_t> job(static_cast<prefetch_job_t *>(arg));
    (void)resolve_refresh(job->name.data(), job->qtype); // what it brings goes to the cache
    return nullptr;
}

// A refresh shed from the queue is simply not made.
void *prefetch_drop(void *arg)
{
    unique_malloc<prefetch_job_t> dropped(static_cast<prefetch_job_t *>(arg));
    return nullptr;
}

// Counts one answer from the set; true when its refresh is due now.
bool count_hit(const unsigned char *name, int qtype, int32_t set_ts)
{
    std::string key = name_type_key(name, qtype);
    auto held = prefetch_sets.lock();
    auto &sets = *held;
    auto it = sets.find(key);
    if (it == sets.end()) {
        if (sets.size() >= PREFETCH_MAX)
            sets.clear(); // the sets near their end change all the time: start afresh
        it = sets.emplace(key, prefetch_entry_t{set_ts, 0, false}).first;
    }
    prefetch_entry_t &e = it->second;
    if (e.set_ts != set_ts)
        e = prefetch_entry_t{set_ts, 0, false};
    if (++e.hits < 2 || e.launched)
        return false;
    e.launched = true;
    return true;
}

void launch(const unsigned char *name, int qtype)
{
    unique_malloc<prefetch_job_t> job(static_cast<prefetch_job_t *>(std::malloc(sizeof(prefetch_job_t))));
    if (!job)
        return;
    job->qtype = qtype;
    std::memcpy(job->name.data(), name, size_t(rhn_length(name)));
    if (admit_spare(prefetch_run, prefetch_drop, job.get()))
        job.release(); // the query thread (or the drop) frees it
}

} // namespace

void prefetch_note(const cent_t *cent, int qtype, time_t now)
{
    if (!cfg().prefetch || (cent->dflags & (DF_LOCAL | DF_NEGATIVE)) || qtype < T_MIN || qtype > T_MAX)
        return;
    const rrset_t *set = cent_records(cent, qtype);
    if (!set)
        return;
    if (set->cflags & (CF_LOCAL | CF_NEGATIVE) || set->ttl < 10)
        return;
    int64_t left = int64_t(set->ts) + set->ttl - int64_t(now);
    if (left <= 0 || left * 10 > set->ttl)
        return;
    if (count_hit(cent->name, qtype, set->ts))
        launch(cent->name, qtype);
}
