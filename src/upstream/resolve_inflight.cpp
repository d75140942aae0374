// Identical questions in flight: while one query thread asks the upstream
// servers for a name and type, the others that want the same wait for its
// outcome instead of asking again, so that a burst of clients asking one
// uncached name makes one upstream exchange, not one per client (which
// would also open as many chances to a forger guessing ids and ports).
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>

#include "base/guarded.h"

#include "dns/dns.h"
#include "upstream/dns_query.h"
#include "upstream/resolve.h"

namespace {

// Distinct questions followed at once; beyond them a question is asked on its own.
constexpr size_t INFLIGHT_SLOTS = 128;
// Longest wait for another thread's outcome before asking on one's own.
constexpr int INFLIGHT_WAIT_MAX = 30;

// One question being asked upstream, with those waiting for its outcome
// (its name is kept apart: every miss scans the slots).
struct inflight_slot {
    int qtype;                                    // question type
    uint32_t hash;                                // name_fold_hash of name: most slots differ in it
    int refs;                                     // the asking thread (until it finishes) and the waiters; 0: free
    bool done;                                    // the outcome is in result
    bool answered_early;                          // the asker's client had its answer: nobody joins any more
    bool abandoned;                               // done without an outcome: the waiters ask on their own
    dns_rcode result;                             // the asking thread's outcome
};

// The slots and their names; the functions below that take them run with
// their lock held.
struct inflight_slots {
    std::array<inflight_slot, INFLIGHT_SLOTS> slots{};                          // the questions, a few bytes each
    std::array<std::array<unsigned char, RHN_BUF_SIZE>, INFLIGHT_SLOTS> names{}; // their names (rhn), read on an equal hash
};
guarded<inflight_slots> inflight;
using inflight_guard = guarded<inflight_slots>::exclusive_guard;
std::condition_variable inflight_finished; // notified when a question's outcome is in (waited on with inflight's lock)
thread_local int lead_slot = -1;           // the slot the calling thread leads, -1: none

// A hash of the name's bytes with letters in one case.
uint32_t name_fold_hash(const unsigned char *name, size_t len)
{
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = name[i];
        h = (h ^ (c >= 'A' && c <= 'Z' ? c + 32u : c)) * 16777619u;
    }
    return h;
}

// The slot asking (name, qtype) now, else a free one (marked by *found
// false), else -1.
int find_slot(const inflight_slots &table, const unsigned char *name, uint32_t hash, int qtype, bool *found)
{
    int free_slot = -1;
    for (size_t i = 0; i < INFLIGHT_SLOTS; i++) {
        const inflight_slot &s = table.slots[i];
        if (s.refs == 0) {
            if (free_slot < 0)
                free_slot = int(i);
        } else if (s.hash == hash && s.qtype == qtype && !s.done && !s.answered_early &&
                   rhn_equal(table.names[i].data(), name)) {
            *found = true;
            return int(i);
        }
    }
    *found = false;
    return free_slot;
}

// Under the lock: the free slot i is (name of len bytes, qtype) asked now.
void slot_start(inflight_slots &table, size_t i, const unsigned char *name, size_t len, uint32_t hash, int qtype)
{
    inflight_slot &s = table.slots[i];
    std::memcpy(table.names[i].data(), name, len);
    s.qtype = qtype;
    s.hash = hash;
    s.done = false;
    s.answered_early = false;
    s.abandoned = false;
}

// Waits (the lock let go meanwhile) until s is done, at most
// INFLIGHT_WAIT_MAX seconds and no longer than the client waits: its own
// timers (stale answer, deadline) still fire meanwhile, with the lock let
// go, and once it had its answer the wait ends.
void wait_for_outcome(inflight_guard &g, const inflight_slot &s)
{
    int64_t end = monotonic_ms() + int64_t(INFLIGHT_WAIT_MAX) * 1000;
    for (int64_t now = monotonic_ms(); !s.done && now < end && !client_answered(); now = monotonic_ms()) {
        int64_t left = client_wait_left_ms(now);
        if (left == 0) {
            g.unlocked([now] { client_wait_fire(now); });
            continue;
        }
        int64_t until = left > 0 && now + left < end ? now + left : end;
        // monotonic_ms and the steady clock both count CLOCK_MONOTONIC.
        (void)g.wait_until(inflight_finished, std::chrono::steady_clock::time_point(std::chrono::milliseconds(until)));
    }
}

} // namespace

void inflight_client_answered()
{
    if (lead_slot < 0)
        return;
    auto slots = inflight.lock();
    slots->slots[size_t(lead_slot)].answered_early = true;
}

namespace {

// Leads (name, qtype) when nobody asks it; otherwise, with wait, waits for
// the leader's outcome (without: returns a ticket that neither leads nor
// followed). own_lead: the lead is the calling thread's (lead_slot).
inflight_ticket join_or_lead(const unsigned char *name, int qtype, bool wait, bool own_lead)
{
    inflight_ticket t = INFLIGHT_NONE;
    size_t len = size_t(rhn_length(name));
    if (len > RHN_BUF_SIZE)
        return t;
    uint32_t hash = name_fold_hash(name, len);
    inflight_guard slots = inflight.lock();
    bool found;
    int slot = find_slot(*slots, name, hash, qtype, &found);
    if (slot >= 0 && !found) {
        slots->slots[size_t(slot)].refs = 1;
        slot_start(*slots, size_t(slot), name, len, hash, qtype);
        t.slot = slot;
        t.leader = true;
        if (own_lead)
            lead_slot = slot;
    } else if (slot >= 0 && wait) {
        inflight_slot &s = slots->slots[size_t(slot)];
        s.refs++;
        wait_for_outcome(slots, s);
        t.followed = true;
        t.result = s.done && !s.abandoned ? s.result : dns_rcode::servfail;
        t.waited_out = !s.done || s.abandoned;
        s.refs--;
    }
    return t;
}

} // namespace

inflight_ticket inflight_join(const unsigned char *name, int qtype) { return join_or_lead(name, qtype, true, true); }

void inflight_finish(inflight_ticket *t, dns_rcode rc)
{
    if (!t->leader)
        return;
    {
        auto slots = inflight.lock();
        inflight_slot &s = slots->slots[size_t(t->slot)];
        s.done = true;
        s.result = rc;
        s.refs--;
        inflight_finished.notify_all();
    }
    if (lead_slot == t->slot)
        lead_slot = -1;
    t->leader = false;
    t->slot = -1;
}

inflight_ticket inflight_try_lead(const unsigned char *name, int qtype)
{
    return join_or_lead(name, qtype, false, false);
}

void inflight_abandon(inflight_ticket *t)
{
    if (!t->leader)
        return;
    {
        auto slots = inflight.lock();
        slots->slots[size_t(t->slot)].abandoned = true;
    }
    inflight_finish(t, dns_rcode::servfail);
}
