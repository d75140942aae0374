// Internal interfaces of the recursive query engine and the cached
// resolution: the requery decision, the scoring of replies, delegation
// following, the choice of server sections and their addresses, reject-list
// snapshots, and the small resolution path used for root-server discovery.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <netinet/in.h>

#include "config/config.h"
#include "dns/containers.h"
#include "dns/helpers.h"
#include "upstream/dns_query.h"

struct cent_t;

// ---- Text forms for debug messages ----
using text_buf_t = std::array<char, 1024>;
inline const char *name_text(const unsigned char *name, text_buf_t &buf)
{
    return rhn_to_text(name, buf.data(), buf.size());
}
inline const char *server_text(const qserv_t *qs, text_buf_t &buf)
{
    return ipv4_to_text(qs->addr.sin_addr, buf.data(), buf.size());
}
inline const char *addr_text(in_addr addr, text_buf_t &buf) { return ipv4_to_text(addr, buf.data(), buf.size()); }

// ---- Names ----
// outer equals inner or is one of its ancestors (case-insensitive).
bool rhn_encloses(const unsigned char *outer, const unsigned char *inner);
// inner lies strictly below outer.
bool rhn_strictly_below(const unsigned char *inner, const unsigned char *outer);

// ---- Requery decision ----
// What the cache holds for a question.
enum class [[nodiscard]] cache_verdict : uint8_t {
    local,      // a local entry answers (in *cent_out)
    nxdomain,   // the name does not exist below a local domain
    not_cached, // nothing usable in the cache
    use_cached, // the cached entry (in *cent_out) will do
    requery,    // the cached entry (in *cent_out) must be asked again
};
// Looks name up and decides whether the cached data will do. cflags_out and
// soa_labels may be null.
cache_verdict check_cache(const unsigned char *name, int qtype, cent_t **cent_out, unsigned *cflags_out, time_t now,
                          unsigned char *soa_labels);
// 1 when the positive cent has a set of type: its cflags are ORed into
// *cflags and *expiry is lowered to the set's expiry (0 = none yet); else 0.
int collect_rrset_expiry(unsigned *cflags, time_t *expiry, const cent_t *cent, int type);
// ts + max(ttl, 120): the time a set or negative entry counts as expired after.
time_t rr_expiry(int32_t ts, int32_t ttl);
// The earliest expiry of the sets (or the negative entry) that answer qtype
// from the non-local cent, 0 when none was found.
time_t answer_expiry(const cent_t *cent, int qtype, time_t now);

// ---- Stale answers ----
// TTL of the records of a stale answer.
inline constexpr int32_t STALE_ANSWER_TTL = 30;
// Seconds a name and type whose refresh failed is answered stale without
// asking upstream.
inline constexpr int FAILURE_RECHECK_SECONDS = 30;
// The cent (which needs asking again) may be answered stale: serve_stale is
// on and its data ran out less than serve_stale_max ago.
bool stale_usable(const cent_t *cent, int qtype, time_t now);
// Gives the expired sets of the caller's cent the stale TTL and marks the
// thread's answer stale; returns the cent.
cent_t *stale_answer(cent_t *cent, time_t now);
// The refresh of name and type failed less than FAILURE_RECHECK_SECONDS ago.
bool recheck_waiting(const unsigned char *name, int qtype);
// The refresh of name and type failed now.
void recheck_start(const unsigned char *name, int qtype);
// Forgets every failed refresh (tests).
void recheck_clear();

// ---- Identical questions in flight ----
// What inflight_join found for a question.
struct [[nodiscard]] inflight_ticket {
    int slot;         // slot of the question this thread asks, -1 when it does not lead
    bool leader;      // this thread asks upstream and must call inflight_finish
    bool followed;    // another thread asked: result holds its outcome (unless waited_out)
    bool waited_out;  // the wait for that outcome ended first
    dns_rcode result; // the other thread's outcome (the rcode of its p_dns_resolve)
};
// A ticket that neither leads nor followed.
inline constexpr inflight_ticket INFLIGHT_NONE{-1, false, false, false, dns_rcode::ok};
// When another thread is asking upstream for (name, qtype), waits until it
// is done (bounded) and reports its outcome; otherwise this thread becomes
// the one asking (leader), unless too many questions are in flight (then
// it asks on its own, neither leading nor following).
inflight_ticket inflight_join(const unsigned char *name, int qtype);
// The leader's outcome rc, handed to the waiters; nothing for a non-leader.
void inflight_finish(inflight_ticket *t, dns_rcode rc);
// The calling thread's client had its answer early while the thread goes on
// resolving: later askers of its question no longer wait for it.
void inflight_client_answered();
// Leads (name, qtype) without waiting: a ticket with leader set when nobody
// asks it now, else one that neither leads nor followed (someone asks it, or
// the table is full). Leaves the calling thread's own lead alone, so that an
// event loop may lead several questions.
inflight_ticket inflight_try_lead(const unsigned char *name, int qtype);
// The leader gives its question up without an outcome: the waiters ask on
// their own (as after a wait that ran out).
void inflight_abandon(inflight_ticket *t);

// ---- Judging replies ----
// The rcode of a resolution that took no server's reply, from the last
// final result of its queries: NXDOMAIN for a name error, else SERVFAIL.
dns_rcode failed_resolution_rcode(query_result last);
// 8 * final + 2 * (3 - failure) + (1 when not truncated).
int reply_score(bool final, const qserv_t *qs);
// The word that "Using %s reply from %s." gives a score.
const char *reply_quality_word(int score);
// Highest score that is still marked not to be cached.
inline constexpr int NOCACHE_SCORE_LIMIT = 13;

// The arguments the judging of one reply shares with delegation following.
struct reply_context_t {
    qserv_list *servers;          // the list the reply came from
    const unsigned char *name;    // question name
    int qtype;                    // question type
    int hops;                     // remaining hop budget
    qserv_chain_t *qchain;        // lists of the calls further out
    lookup_ctx_t *chain;          // questions in progress further up
};

// The reply (of a server whose failure is not FAIL_REPORTED) answers qtype
// finally without a delegation to look at: assess_reply's final without
// asking anything more.
bool reply_final_as_is(int qtype, const cent_t *cent, const qserv_t *qs);
// What the judging of one reply found.
enum class [[nodiscard]] reply_verdict : uint8_t {
    not_final,     // usable, but neither an answer nor a delegation to follow
    final,         // an answer, or a delegation to follow (in *delegated)
    out_of_memory, // memory ran out
};
// Final, not final, or the verdict of follow_delegation (which fills *delegated).
reply_verdict assess_reply(const reply_context_t *rc, const cent_t *cent, const qserv_t *qs, entry_list *ns_list,
                           qserv_list *delegated);
// Builds in *delegated the servers of the zones named in ns_list: final (an
// authoritative answer, or servers added), not final (nothing to follow), or
// out of memory.
reply_verdict follow_delegation(const reply_context_t *rc, const qserv_t *qs, entry_list *ns_list,
                                qserv_list *delegated);

// One entry of an ns_list: its zone (the previous entry's when it says
// NS_ZONE_SAME) and the server name.
struct ns_entry_t {
    const unsigned char *zone;   // the zone, null for "same as before"
    const unsigned char *server; // the name server's name
};
ns_entry_t ns_entry_parse(const unsigned char *payload);

// ---- Choosing servers ----
inline constexpr uint8_t ROOT_SERVER_DISCOVER = 2; // root_server: still waiting for discovery
// auth_mode of the queries sent to the section's servers.
int section_auth_mode(const server_section *section);
// The name policies of the section let it serve name.
bool section_serves_name(const server_section *section, const unsigned char *name);
// mark_on_reply of the queries sent to the section's servers.
int section_mark_on_reply(const server_section *section);
// cent_flags of the queries sent to the section's servers.
unsigned section_cent_flags(const server_section *section);
// Index to start walking count addresses at (random when asked to).
uint32_t section_start_index(const server_section *section, uint32_t count);

// Reject-list snapshots built during one resolution, released together
// when the chain goes (the queries pointing into them must go first).
struct reject_chain_t {
    reject_info_t *last = nullptr; // the most recently built snapshot (parents lead to the others)

    reject_chain_t() = default;
    reject_chain_t(const reject_chain_t &) = delete;
    reject_chain_t &operator=(const reject_chain_t &) = delete;
    ~reject_chain_t();
};
// The snapshot of the section's reject lists (null when it has none);
// *oom is set when memory ran out.
const reject_info_t *reject_info_build(reject_chain_t *chain, const server_section *section, bool *oom);
// Releases the snapshots now; the chain is then empty.
void reject_chain_free(reject_chain_t *chain);

// The first address of the cached, unexpired A set of name; false without one.
bool cached_address(const unsigned char *name, time_t now, in_addr *addr);
// Whether the servers of a cached delegation stand in for the root servers.
enum class [[nodiscard]] shortcut_result : uint8_t {
    used,          // the delegation's servers were added
    none,          // no cached delegation: ask the root servers
    out_of_memory, // memory ran out (the list is then released)
};
// Appends to *list the servers of the closest cached root-server delegation
// above name.
shortcut_result lookup_ns_cached(qserv_list *list, const server_section *section,
                                 const unsigned char *name, const reject_info_t *reject, time_t now);
// Builds the query list for name from the server sections; false when
// memory ran out (the list is then empty).
bool lookup_ns(qserv_list *list, const unsigned char *name, reject_chain_t *rejects, time_t now);
// With linkdown_kluge: true when some address of a non-discover section is up.
bool any_server_up();

