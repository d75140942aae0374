// The recursive query engine: queries the servers of a list a window of
// par_queries at a time, waits on all pending sockets with one poll, judges
// each reply, keeps the best one and descends into a delegation when the
// chosen reply is a referral, which waits for the rest of its window since
// an answer beats it. A reply from a server of the hierarchy that
// neither answers nor delegates counts as a failed server, and a failed
// resolution is SERVFAIL whatever code the servers gave.
#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <syslog.h>

#include "base/log.h"
#include "cache/cache_entry.h"
#include "dns/dns.h"
#include "status/servers.h"
#include "upstream/resolve.h"

std::atomic<int> unhandled_poll_msgs{0};

namespace {

// A judged reply that may become the answer.
struct candidate_t {
    unique_cent cent;                  // the reply's main cent
    unique_malloc<entry_list> ns_list; // its name servers, kept while delegated is (zones point into it)
    qserv_list delegated;              // servers of the delegation to descend into
    int score = 0;                     // reply_score
    int index = -1;                    // the query that brought it, -1 = none
};

void candidate_release(candidate_t *c) { *c = candidate_t{}; }

// Why the engine stopped before running out of windows.
enum stop_t { RUNNING, STOP_ACCEPTED, STOP_RESULT };

// State of one p_recursive_query call.
struct engine_t {
    reply_context_t ctx{};              // the question and what judging needs
    unsigned char *soa_labels = nullptr; // SOA-label output, or null
    uint32_t count = 0;                 // servers in the list
    uint32_t par = 1;                   // par_queries, at least 1
    uint32_t window_start = 0;     // first server of the current window
    uint32_t window_end = 0;       // end of the current window
    uint32_t first_unfinished = 0; // lowest index not yet finished
    int64_t call_start_ms = 0;     // when the call began
    query_result last = QUERY_SERVFAIL; // last final result of qserv_step
    stop_t stop = RUNNING;         // why the engine stops early
    candidate_t best;              // best reply so far
    candidate_t accepted;          // reply accepted at once
};

qserv_t *query_at(engine_t *e, uint32_t i) { return &(*e->ctx.servers)[i]; }

void advance_first_unfinished(engine_t *e)
{
    while (e->first_unfinished < e->window_end && query_at(e, e->first_unfinished)->state == QSTATE_FINISHED)
        ++e->first_unfinished;
}

bool unfinished_remain(engine_t *e)
{
    for (uint32_t i = e->first_unfinished; i < e->window_end; ++i)
        if (query_at(e, i)->state != QSTATE_FINISHED)
            return true;
    return false;
}

// A set that must not be kept: the whole negative cent, or every record set.
void mark_nocache(cent_t *cent)
{
    if (cent->dflags & DF_NEGATIVE) {
        cent->dflags |= DF_NOCACHE;
        return;
    }
    cent_each_rrset(cent, [](int, rrset_t *set) {
        set->cflags |= CF_NOCACHE;
        return true;
    });
}

// Judges a reply that qserv_step returned done with ok.
void judge_reply(engine_t *e, uint32_t i, unique_cent cent, unique_malloc<entry_list> ns_list)
{
    qserv_t *q = query_at(e, i);
    text_buf_t sbuf;
    DEBUG_MSG("Query to %s succeeded.\n", server_text(q, sbuf));
    candidate_t c;
    c.cent = std::move(cent);
    c.ns_list = std::move(ns_list);
    c.index = int(i);
    reply_verdict f = assess_reply(&e->ctx, c.cent.get(), q, c.ns_list.get(), &c.delegated);
    if (f == reply_verdict::out_of_memory) {
        e->last = QUERY_OUT_OF_MEMORY;
        e->stop = STOP_RESULT;
        return;
    }
    if (f == reply_verdict::not_final && q->auth_mode >= AUTHMODE_DELEGATED) {
        // From a server of the hierarchy, a reply that neither answers nor
        // leads to a server that might is no answer at all: the server is
        // lame, and passing its reply on would report success.
        DEBUG_MSG("Reply from %s neither answers nor leads to a usable server; treating it as failed.\n",
                  server_text(q, sbuf));
        e->last = QUERY_SERVFAIL;
        return;
    }
    // A referral waits for the rest of the window: an answer from another
    // server beats it, whichever came first.
    bool answer = f == reply_verdict::final && c.delegated.empty();
    if (answer && q->failure == FAIL_NONE && !(q->method == CW_UDP_TCP && q->tc)) {
        e->accepted = std::move(c);
        e->stop = STOP_ACCEPTED;
        return;
    }
    c.score = reply_score(answer, q);
    if (e->best.index >= 0 && c.score <= e->best.score)
        return;
    if (c.delegated.empty())
        c.ns_list.reset();
    e->best = std::move(c);
}

// A truncated UDP reply of a udp-then-tcp query is asked again over TCP.
bool truncation_retry(qserv_t *q)
{
    if (q->method != CW_UDP_TCP || !q->tc)
        return false;
    q->method = CW_TCP_ONLY;
    q->state = QSTATE_NEW;
    q->failure = FAIL_NONE;
    text_buf_t sbuf;
    DEBUG_MSG("Reply from %s was truncated. Trying again using TCP.\n", server_text(q, sbuf));
    return true;
}

// Advances query i and deals with what comes back.
void step_query(engine_t *e, uint32_t i)
{
    for (;;) {
        cent_t *cent = nullptr;
        entry_list *ns_list = nullptr;
        qserv_t *q = query_at(e, i);
        if (q->start_ms == 0)
            q->start_ms = monotonic_ms();
        query_result r = qserv_step(&cent, e->ctx.name, e->ctx.qtype, q, &ns_list, e->soa_labels);
        unique_cent cent_owned(cent);
        unique_malloc<entry_list> ns_owned(ns_list);
        if (r == query_done(dns_rcode::ok) && !cent)
            r = QUERY_SERVFAIL;
        query_health_result(q, r);
        bool answered = r == query_done(dns_rcode::ok);
        if (r.outcome == query_outcome::pending)
            return;
        if (r.outcome == query_outcome::out_of_memory || r.rcode == dns_rcode::nxdomain) {
            e->last = r;
            e->stop = STOP_RESULT;
            return;
        }
        if (!answered) {
            e->last = r;
            return;
        }
        judge_reply(e, i, std::move(cent_owned), std::move(ns_owned));
        if (e->stop != RUNNING || !truncation_retry(q))
            return;
    }
}

void start_window(engine_t *e)
{
    for (uint32_t i = e->first_unfinished; i < e->window_end && e->stop == RUNNING; ++i) {
        if (i >= e->window_start) {
            text_buf_t sbuf;
            DEBUG_MSG("Sending query to %s\n", server_text(query_at(e, i), sbuf));
            step_query(e, i);
        }
    }
    advance_first_unfinished(e);
}

// Milliseconds the next poll may wait.
int wait_time(engine_t *e, int64_t wait_start_ms)
{
    int64_t now = monotonic_ms();
    int64_t longest = 0;
    bool tcp_udp_pending = false;
    for (uint32_t i = std::max(e->window_start, e->first_unfinished); i < e->window_end; ++i) {
        const qserv_t *q = query_at(e, i);
        if (q->state == QSTATE_FINISHED)
            continue;
        longest = std::max(longest, int64_t(q->timeout) * 1000);
        if (q->method == CW_TCP_UDP &&
            (q->state == QSTATE_TCP_SEND || (q->state == QSTATE_TCP_RECEIVE && q->io_done == 0)))
            tcp_udp_pending = true;
    }
    int64_t wait = longest - (now - wait_start_ms);
    if (e->window_end == e->count && !tcp_udp_pending)
        wait = std::max(wait, int64_t(cfg().timeout) * 1000 - (now - e->call_start_ms));
    return int(std::clamp<int64_t>(wait, 0, INT_MAX));
}

// After a poll time-out: timed-out TCP attempts of tcp-then-udp queries move
// to UDP. True when the engine should wait again for those.
bool handle_timeout(engine_t *e)
{
    e->last = QUERY_SERVFAIL;
    int pending_retries = 0;
    for (uint32_t i = std::max(e->window_start, e->first_unfinished); i < e->window_end; ++i) {
        qserv_t *q = query_at(e, i);
        if (q->state == QSTATE_FINISHED)
            continue;
        if (q->mark_on_reply)
            q->mark_on_reply = 2;
        query_health_timeout(q);
        bool tcp_waiting = q->state == QSTATE_TCP_SEND || (q->state == QSTATE_TCP_RECEIVE && q->io_done == 0);
        if (q->method != CW_TCP_UDP || !tcp_waiting)
            continue;
        qserv_switch_to_udp(q);
        text_buf_t sbuf;
        DEBUG_MSG("TCP connection to %s timed out. Trying to use UDP.\n", server_text(q, sbuf));
        step_query(e, i);
        if (e->stop != RUNNING)
            return false;
        if (q->state != QSTATE_FINISHED)
            ++pending_retries;
    }
    advance_first_unfinished(e);
    bool time_left = monotonic_ms() - e->call_start_ms < int64_t(cfg().timeout) * 1000;
    return e->window_end == e->count && pending_retries > 0 && time_left && unfinished_remain(e);
}

// Poll entries kept on the stack; a larger window allocates them.
constexpr uint32_t POLL_INLINE = 8;

// The pending queries of the poll range and their descriptors.
struct poll_set_t {
    std::array<pollfd, POLL_INLINE> inline_fds;     // entries of a small window
    std::array<uint32_t, POLL_INLINE> inline_index; // their query indexes
    unique_malloc<pollfd[]> heap_fds;               // entries of a larger window, or null
    unique_malloc<uint32_t[]> heap_index;           // their query indexes, or null
    pollfd *fds = nullptr;                          // poll entries (inline or heap)
    uint32_t *index = nullptr;                      // query index of each entry
    nfds_t n = 0;                                   // entries in use

    poll_set_t() = default;
    poll_set_t(const poll_set_t &) = delete;
    poll_set_t &operator=(const poll_set_t &) = delete;
};

bool poll_set_build(engine_t *e, poll_set_t *ps)
{
    uint32_t room = e->window_end - e->first_unfinished;
    if (room <= POLL_INLINE) {
        ps->fds = ps->inline_fds.data();
        ps->index = ps->inline_index.data();
    } else {
        ps->heap_fds.reset(static_cast<pollfd *>(std::malloc(room * sizeof(pollfd))));
        ps->heap_index.reset(static_cast<uint32_t *>(std::malloc(room * sizeof(uint32_t))));
        if (!ps->heap_fds || !ps->heap_index)
            return false;
        ps->fds = ps->heap_fds.get();
        ps->index = ps->heap_index.get();
    }
    for (uint32_t i = e->first_unfinished; i < e->window_end; ++i) {
        const qserv_t *q = query_at(e, i);
        short events = q->state == QSTATE_FINISHED ? 0 : qserv_poll_events(q);
        if (!events)
            continue;
        ps->fds[ps->n] = pollfd{q->sock.get(), events, 0};
        ps->index[ps->n++] = i;
    }
    return true;
}

// Steps every query that poll reported ready.
void handle_events(engine_t *e, const poll_set_t *ps, int reported)
{
    int ready = 0;
    for (nfds_t k = 0; k < ps->n && e->stop == RUNNING; ++k) {
        const qserv_t *q = query_at(e, ps->index[k]);
        if (q->sock.get() != ps->fds[k].fd)
            fatal_inconsistency("dns_query", __LINE__, "file descriptor not found in poll() array");
        short ready_mask = short((q->state == QSTATE_TCP_SEND ? POLLOUT : POLLIN) | POLLERR | POLLHUP | POLLNVAL);
        if (!(ps->fds[k].revents & ready_mask))
            continue;
        ++ready;
        step_query(e, ps->index[k]);
    }
    if (e->stop == RUNNING && ready < reported) {
        if (log_cap_allows(unhandled_poll_msgs))
            log_at(LOG_ERR, "%d unhandled poll/select event(s) in p_recursive_query() at %s, line %d.",
                   reported - ready, "dns_query", __LINE__);
        e->last = QUERY_SERVFAIL;
        e->stop = STOP_RESULT;
    }
}

// The client was answered without the replies still pending: they count
// against their servers as timed out.
void note_client_gave_up(engine_t *e)
{
    for (uint32_t i = std::max(e->window_start, e->first_unfinished); i < e->window_end; ++i)
        if (query_at(e, i)->state != QSTATE_FINISHED)
            query_health_timeout(query_at(e, i));
}

// Waits on the pending queries until the window is done, timed out, or the
// engine stops.
void wait_window(engine_t *e)
{
    int64_t wait_start_ms = monotonic_ms();
    while (e->stop == RUNNING) {
        poll_set_t ps;
        if (!poll_set_build(e, &ps)) {
            e->last = QUERY_OUT_OF_MEMORY;
            e->stop = STOP_RESULT;
            return;
        }
        if (ps.n == 0) {
            e->last = QUERY_SERVFAIL;
            return;
        }
        int wait = wait_time(e, wait_start_ms);
        int64_t client_left = client_wait_left_ms(monotonic_ms());
        bool client_first = client_left >= 0 && client_left < wait;
        int r = poll(ps.fds, ps.n, client_first ? int(client_left) : wait);
        if (r == 0 && client_first) {
            // The client's time ran out, not the servers': answer it and go on waiting.
            if (client_wait_fire(monotonic_ms()))
                note_client_gave_up(e);
            continue;
        }
        if (r < 0) {
            log_at(LOG_WARNING, "poll/select failed: %s", strerror(errno));
            e->last = QUERY_SERVFAIL;
            e->stop = STOP_RESULT;
        } else if (r == 0) {
            if (!handle_timeout(e))
                return;
            continue;
        } else {
            handle_events(e, &ps, r);
        }
        advance_first_unfinished(e);
        if (!unfinished_remain(e))
            return;
    }
}

// Cancels what still runs and asks for a retest of servers that timed out.
void finish(engine_t *e)
{
    for (uint32_t i = e->first_unfinished; i < e->window_end; ++i) {
        qserv_t *q = query_at(e, i);
        if (q->state != QSTATE_FINISHED)
            query_health_cancel(q);
        qserv_cancel(q);
    }
    ga_owned<in_addr> timed_out;
    for (uint32_t i = 0; i < e->window_end; ++i) {
        const qserv_t *q = query_at(e, i);
        if (q->mark_on_reply < 2)
            continue;
        if (!ga_add(timed_out))
            break;
        ga_last(timed_out) = q->addr.sin_addr;
    }
    if (ga_count(timed_out))
        mark_server({ga_elems(timed_out), ga_count(timed_out)}, -1);
    if (e->stop != RUNNING)
        candidate_release(&e->best);
}

// Follows the delegation the chosen reply brought.
dns_rcode descend(engine_t *e, candidate_t *chosen, cent_t **cent_out)
{
    uint8_t ns_labels = chosen->cent->ns_labels, soa_labels = chosen->cent->soa_labels;
    chosen->cent.reset();
    qserv_chain_t link{e->ctx.servers, e->ctx.qchain};
    cent_t *sub = nullptr;
    dns_rcode rc = p_dns_resolve(&chosen->delegated, e->ctx.name, e->ctx.qtype, &sub, e->ctx.hops - 1, &link,
                                 e->ctx.chain, time(nullptr), e->soa_labels);
    candidate_release(chosen);
    if (rc == dns_rcode::ok) {
        if (ns_labels != LABELS_UNKNOWN && (sub->ns_labels == LABELS_UNKNOWN || sub->ns_labels < ns_labels))
            sub->ns_labels = ns_labels;
        if (soa_labels != LABELS_UNKNOWN && (sub->soa_labels == LABELS_UNKNOWN || sub->soa_labels < soa_labels))
            sub->soa_labels = soa_labels;
        *cent_out = sub;
    } else if (rc == dns_rcode::nxdomain && soa_labels != LABELS_UNKNOWN && e->soa_labels &&
               (*e->soa_labels == LABELS_UNKNOWN || *e->soa_labels < soa_labels)) {
        *e->soa_labels = soa_labels;
    }
    return rc;
}

// The call's rcode: ok with *cent_out set, NXDOMAIN, or SERVFAIL.
dns_rcode deliver(engine_t *e, cent_t **cent_out, int *nocache_out)
{
    candidate_t *chosen;
    text_buf_t sbuf;
    if (e->stop == STOP_ACCEPTED) {
        chosen = &e->accepted;
    } else if (e->stop == RUNNING && e->best.index >= 0) {
        chosen = &e->best;
        DEBUG_MSG("Using %s reply from %s.\n", reply_quality_word(chosen->score),
                  server_text(query_at(e, uint32_t(chosen->index)), sbuf));
        if (chosen->score <= NOCACHE_SCORE_LIMIT)
            mark_nocache(chosen->cent.get());
    } else {
        if (e->last.outcome == query_outcome::out_of_memory)
            DEBUG_MSG("Unrecoverable error encountered while processing query.\n");
        dns_rcode rc = failed_resolution_rcode(e->last);
        DEBUG_MSG("No query succeeded. Returning error code \"%s\"\n", rcode_text(rc));
        return rc;
    }
    if (nocache_out)
        *nocache_out = query_at(e, uint32_t(chosen->index))->nocache;
    if (!chosen->delegated.empty())
        return descend(e, chosen, cent_out);
    *cent_out = chosen->cent.release();
    candidate_release(chosen);
    return dns_rcode::ok;
}

} // namespace

dns_rcode failed_resolution_rcode(query_result last)
{
    // A server's own error code (REFUSED, NOTAUTH, FORMERR, ...) says what
    // it thought of this daemon's query; the client is told that the
    // resolution failed. Only a name error is passed on as such.
    return last == query_done(dns_rcode::nxdomain) ? dns_rcode::nxdomain : dns_rcode::servfail;
}

dns_rcode p_recursive_query(qserv_list *servers, const unsigned char *name, int qtype, cent_t **cent_out,
                            int *nocache_out, int hops, qserv_chain_t *qchain, lookup_ctx_t *chain,
                            unsigned char *soa_labels)
{
    engine_t e;
    e.ctx = {servers, name, qtype, hops, qchain, chain};
    e.soa_labels = soa_labels;
    e.count = servers ? uint32_t(servers->size()) : 0;
    e.par = uint32_t(std::max(cfg().par_queries, 1));
    e.call_start_ms = monotonic_ms();
    while (e.count > 0 && e.stop == RUNNING) {
        e.window_end = std::min(e.window_start + e.par, e.count);
        start_window(&e);
        if (e.stop == RUNNING && e.first_unfinished < e.window_end)
            wait_window(&e);
        // A referral held when the window ends is followed; the zone's
        // other servers would only give it again.
        if (e.stop != RUNNING || e.window_start + e.par >= e.count || !e.best.delegated.empty())
            break;
        e.window_start += e.par;
    }
    if (e.count > 0)
        finish(&e);
    return deliver(&e, cent_out, nocache_out);
}
