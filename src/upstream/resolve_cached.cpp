// Cached resolution: the single entry for the data of a name and type. The
// cache answers while its data will do; otherwise the configured servers (or
// the servers of a delegation being followed) are asked and the answer is
// merged into the cache; a client's question that another thread is asking
// already waits for that answer instead.
#include <array>
#include <cstring>
#include <optional>

#include "base/log.h"
#include "cache/cache.h"
#include "dns/dns.h"
#include "status/servers.h"
#include "upstream/resolve.h"
#include "upstream/shared_cache.h"

namespace {

// Hop budget of a refresh, as a client's question has.
constexpr int REFRESH_HOPS = 20;

// The cache-only mode of the calling thread.
struct cache_only_t {
    bool on;       // resolutions may use the cache alone
    bool gave_up;  // one needed more
    bool stale;    // expired data within serve_stale_max will do as well
};
thread_local cache_only_t cache_only = {};

// The question a cache-only attempt gave up on, when that was a plain miss.
struct plain_miss_t {
    int count;                                    // give-ups since cache-only mode went on
    bool plain;                                   // the first was a client's question missing from the cache
    std::array<unsigned char, RHN_BUF_SIZE> name; // its name (rhn), when plain
    int qtype;                                    // its type
};
thread_local plain_miss_t plain_miss = {};

// The outcome of a client's question asked by the calling thread's event
// loop, which a cache-only attempt takes instead of giving up.
struct known_outcome_t {
    bool set;                                     // an outcome is given
    std::array<unsigned char, RHN_BUF_SIZE> name; // the question name (rhn)
    int qtype;                                    // its type
    dns_rcode rc;                                 // NXDOMAIN or SERVFAIL
    unsigned char soa_labels;                     // the reply's SOA labels (name error), LABELS_UNKNOWN: none
};
thread_local known_outcome_t known_outcome = {};

bool outcome_known(const unsigned char *name, int qtype)
{
    return known_outcome.set && known_outcome.qtype == qtype && rhn_equal(known_outcome.name.data(), name);
}

// Notes a give-up of the cache-only mode: name and qtype missing from the
// cache at the top of a client's resolution (not_cached) may be asked of a
// configured server by the caller; anything else may not.
void note_give_up(const unsigned char *name, int qtype, bool not_cached)
{
    if (plain_miss.count++ > 0) {
        plain_miss.plain = false;
        return;
    }
    int len = rhn_length(name);
    plain_miss.plain = not_cached && len <= RHN_BUF_SIZE && !shared_cache_enabled();
    if (plain_miss.plain) {
        std::memcpy(plain_miss.name.data(), name, size_t(len));
        plain_miss.qtype = qtype;
    }
}

// The merged view of a fresh answer, or the answer itself when it is not to
// be cached or the merge did not take.
cent_t *merge_answer(const unsigned char *name, cent_t *answer, int nocache)
{
    if (nocache) {
        DEBUG_MSG("p_dns_resolve: nocache.\n");
        return answer;
    }
    unique_cent own(answer);
    cache_merge(process_cache(), answer);
    if (cent_t *merged = cache_lookup(process_cache(), name, nullptr))
        return merged;
    DEBUG_MSG("p_dns_resolve: merging answer with cache failed, using local cent copy.\n");
    return own.release();
}

// A non-existent name the reply made the cache note goes to the shared
// cache as well.
void share_negative(const unsigned char *name)
{
    if (unique_cent cent{cache_lookup(process_cache(), name, nullptr)}; cent && (cent->dflags & DF_NEGATIVE))
        shared_cache_store(cent.get());
}

// Asks the servers of the configured sections.
dns_rcode query_configured_servers(const unsigned char *name, int qtype, cent_t **answer, int hops,
                                   lookup_ctx_t *chain, time_t now, unsigned char *soa_labels)
{
    reject_chain_t rejects;
    qserv_list list; // its queries point into rejects
    if (!lookup_ns(&list, name, &rejects, now) || list.empty()) {
        DEBUG_MSG("No server is marked up and allowed for this domain.\n");
        return dns_rcode::servfail;
    }
    query_health_filter(&list, name, qtype);
    if (list.empty()) {
        // Every server is held back: as if they had all timed out, at once.
        DEBUG_MSG("Every server for this domain is held back after failures.\n");
        return dns_rcode::servfail;
    }
    int nocache = 0;
    dns_rcode rc = p_recursive_query(&list, name, qtype, answer, &nocache, hops, nullptr, chain, soa_labels);
    if (rc == dns_rcode::ok) {
        *answer = merge_answer(name, *answer, nocache);
        if (!nocache && shared_cache_enabled())
            shared_cache_store(*answer);
    }
    else if (rc == dns_rcode::nxdomain && !nocache && shared_cache_enabled())
        share_negative(name);
    return rc;
}

// After another thread asked for the same question: its answer from the
// cache, or its failure (with the stale fallback it had). False when the
// cache holds nothing usable after a success (a section that is not cached):
// the question is then asked again. cached is released when taken.
bool take_followed_outcome(const unsigned char *name, int qtype, dns_rcode result, unique_cent &cached,
                           unsigned cflags, cent_t **cent_out, dns_rcode *rc, unsigned char *soa_labels)
{
    if (result == dns_rcode::ok || result == dns_rcode::nxdomain) {
        cent_t *fresh_out = nullptr;
        cache_verdict check = check_cache(name, qtype, &fresh_out, nullptr, time(nullptr), soa_labels);
        unique_cent fresh(fresh_out);
        if (check == cache_verdict::local || check == cache_verdict::use_cached) {
            cached.reset();
            *cent_out = fresh.release();
            *rc = dns_rcode::ok;
            return true;
        }
        if (result == dns_rcode::ok && check != cache_verdict::nxdomain)
            return false;
        // The name does not exist, whether or not its absence was cached.
        cached.reset();
        *rc = dns_rcode::nxdomain;
        return true;
    }
    if (result == dns_rcode::servfail && cached && (cflags & CF_NOPURGE)) {
        *cent_out = cached.release();
        *rc = dns_rcode::ok;
        return true;
    }
    cached.reset();
    *rc = result;
    return true;
}

// The local cache did not do: what the shared cache brings, merged locally,
// when it answers the question. ok with *cent_out, NXDOMAIN, or nothing when
// the servers must be asked.
std::optional<dns_rcode> shared_cache_answer(const unsigned char *name, int qtype, cent_t **cent_out, time_t now,
                                             unsigned char *soa_labels)
{
    if (!shared_cache_fetch(name))
        return std::nullopt;
    cent_t *cached_out = nullptr;
    cache_verdict check = check_cache(name, qtype, &cached_out, nullptr, now, soa_labels);
    unique_cent cached(cached_out);
    if (check == cache_verdict::local || check == cache_verdict::use_cached) {
        DEBUG_MSG("Using the record from the shared cache.\n");
        *cent_out = cached.release();
        return dns_rcode::ok;
    }
    if (check == cache_verdict::nxdomain)
        return dns_rcode::nxdomain;
    return std::nullopt;
}

} // namespace

dns_rcode p_dns_resolve(qserv_list *servers, const unsigned char *name, int qtype, cent_t **cent_out,
                        int hops, qserv_chain_t *qchain, lookup_ctx_t *chain, time_t now, unsigned char *soa_labels)
{
    text_buf_t nbuf;
    DEBUG_MSG("Starting cached resolve for: %s, query %s\n", name_text(name, nbuf), query_type_name(qtype));
    cent_t *cached_out = nullptr;
    unsigned cflags = 0;
    cache_verdict check = check_cache(name, qtype, &cached_out, &cflags, now, soa_labels);
    unique_cent cached(cached_out);
    if (check == cache_verdict::local) {
        *cent_out = cached.release();
        return dns_rcode::ok;
    }
    if (check == cache_verdict::nxdomain)
        return dns_rcode::nxdomain;
    // Stale data stands for a name only at the top of its resolution: a
    // descent's result is merged into the cache, which must not take it.
    bool stale_ok = !servers && check == cache_verdict::requery && stale_usable(cached.get(), qtype, now);
    if (cache_only.stale && check == cache_verdict::use_cached) {
        *cent_out = cached.release();
        return dns_rcode::ok;
    }
    if (cache_only.stale && stale_ok) {
        *cent_out = stale_answer(cached.release(), now);
        return dns_rcode::ok;
    }
    if (cache_only.on && check == cache_verdict::not_cached && !servers && !chain && outcome_known(name, qtype)) {
        // As after the servers were asked and failed.
        if (known_outcome.rc == dns_rcode::servfail && cached && (cflags & CF_NOPURGE)) {
            *cent_out = cached.release();
            return dns_rcode::ok;
        }
        if (soa_labels && known_outcome.rc == dns_rcode::nxdomain)
            *soa_labels = known_outcome.soa_labels;
        return known_outcome.rc;
    }
    if (cache_only.on && (check != cache_verdict::use_cached || cfg().onquery_servers || cfg().linkdown_kluge)) {
        cache_only.gave_up = true;
        note_give_up(name, qtype,
                     check == cache_verdict::not_cached && !servers && !chain && !cfg().onquery_servers &&
                         !cfg().linkdown_kluge);
        return dns_rcode::servfail;
    }
    if (cfg().onquery_servers)
        test_onquery();
    if (cfg().linkdown_kluge && !(cflags & CF_LOCAL) && !any_server_up()) {
        DEBUG_MSG("Link is down.\n");
        return dns_rcode::servfail;
    }
    if (check == cache_verdict::use_cached && servers && !cache_only.on &&
        (cflags & (CF_AUTH | CF_ADDITIONAL)) == CF_ADDITIONAL) {
        // Following a delegation, the data is asked of the zone's own
        // servers rather than taken from the referral's glue, so that the
        // child's records replace the parent's copy (a resolution that may
        // use the cache alone takes the glue).
        DEBUG_MSG("Cached record is additional data only; asking the delegated servers.\n");
        check = cache_verdict::requery;
    }
    if (check == cache_verdict::use_cached) {
        DEBUG_MSG("Using cached record.\n");
        *cent_out = cached.release();
        return dns_rcode::ok;
    }

    if (stale_ok && recheck_waiting(name, qtype)) {
        DEBUG_MSG("Its refresh failed lately: answering the stale record.\n");
        *cent_out = stale_answer(cached.release(), now);
        return dns_rcode::ok;
    }

    if (!servers && shared_cache_enabled()) {
        if (std::optional<dns_rcode> shared = shared_cache_answer(name, qtype, cent_out, now, soa_labels))
            return *shared;
    }

    // A client's question (not one asked on the way of another resolution,
    // which could wait on its own asker) joins the same question in flight.
    inflight_ticket ticket = INFLIGHT_NONE;
    if (!servers && !chain) {
        ticket = inflight_join(name, qtype);
        if (ticket.followed && ticket.waited_out && client_answered()) {
            // The client had its answer meanwhile; the other thread fills the cache.
            return dns_rcode::servfail;
        }
        dns_rcode followed = dns_rcode::servfail;
        if (ticket.followed && !ticket.waited_out &&
            take_followed_outcome(name, qtype, ticket.result, cached, cflags, cent_out, &followed,
                                  soa_labels))
            return followed;
    }

    DEBUG_MSG("Trying name servers.\n");
    cent_t *answer = nullptr;
    dns_rcode rc = dns_rcode::servfail;
    if (servers) {
        query_health_filter(servers, name, qtype);
        rc = p_recursive_query(servers, name, qtype, &answer, nullptr, hops, qchain, chain, soa_labels);
    }
    else
        rc = query_configured_servers(name, qtype, &answer, hops, chain, now, soa_labels);
    inflight_finish(&ticket, rc);

    if (rc == dns_rcode::ok) {
        *cent_out = answer;
        return dns_rcode::ok;
    }
    if (rc != dns_rcode::nxdomain && stale_ok) {
        DEBUG_MSG("Refresh failed: answering the stale record.\n");
        recheck_start(name, qtype);
        *cent_out = stale_answer(cached.release(), now);
        return dns_rcode::ok;
    }
    if (rc == dns_rcode::servfail && cached && (cflags & CF_NOPURGE)) {
        DEBUG_MSG("Falling back to cached record.\n");
        *cent_out = cached.release();
        return dns_rcode::ok;
    }
    return rc;
}

std::atomic<unsigned long> prefetches_started{0};

dns_rcode resolve_refresh(const unsigned char *name, int qtype)
{
    prefetches_started++;
    cent_t *answer = nullptr;
    dns_rcode rc = query_configured_servers(name, qtype, &answer, REFRESH_HOPS, nullptr, time(nullptr), nullptr);
    unique_cent released(answer); // the answer is in the cache now
    return rc;
}

void resolve_cache_only(bool on)
{
    cache_only.on = on;
    cache_only.stale = false;
    if (on) {
        cache_only.gave_up = false;
        plain_miss.count = 0;
        plain_miss.plain = false;
    }
}

void resolve_known_outcome(const unsigned char *name, int qtype, int rc, unsigned char soa_labels)
{
    known_outcome.set = name && (rc == RC_NAMEERR || rc == RC_SERVFAIL) && rhn_length(name) <= RHN_BUF_SIZE;
    if (!known_outcome.set)
        return;
    std::memcpy(known_outcome.name.data(), name, size_t(rhn_length(name)));
    known_outcome.qtype = qtype;
    known_outcome.rc = rcode_from_wire(rc);
    known_outcome.soa_labels = soa_labels;
}

const unsigned char *resolve_plain_miss(int *qtype)
{
    if (!cache_only.gave_up || plain_miss.count != 1 || !plain_miss.plain)
        return nullptr;
    *qtype = plain_miss.qtype;
    return plain_miss.name.data();
}

void resolve_merge_answer(cent_t *answer)
{
    unique_cent merged(answer); // the cache keeps its own copy
    (void)cache_merge(process_cache(), answer);
}

void resolve_stale_only(bool on)
{
    resolve_cache_only(on);
    cache_only.stale = on;
}

resolve_mode_t resolve_mode_save() { return {cache_only.on, cache_only.gave_up, cache_only.stale}; }

void resolve_mode_restore(resolve_mode_t mode) { cache_only = {mode.cache_only, mode.gave_up, mode.stale}; }

bool resolve_gave_up() { return cache_only.gave_up; }

dns_rcode resolve_name(const unsigned char *name, int qtype, cent_t **cent_out, int hops, lookup_ctx_t *chain,
                       time_t now, unsigned char *soa_labels)
{
    cent_t *out = nullptr;
    dns_rcode rc = p_dns_resolve(nullptr, name, qtype, &out, hops, nullptr, chain, now, soa_labels);
    if (rc != dns_rcode::ok)
        return rc;
    unique_cent cent(out);
    if (cent->dflags & DF_NEGATIVE) {
        if (soa_labels)
            *soa_labels = cent->soa_labels;
        return dns_rcode::nxdomain;
    }
    *cent_out = cent.release();
    return dns_rcode::ok;
}
