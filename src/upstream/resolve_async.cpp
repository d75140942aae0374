// The first attempt at a client's plain cache miss without a query thread:
// the one configured server is asked over UDP and the reply goes through the
// same checks (address, port, id, question), processing and cache merge as
// a query thread's; everything else is handed back (see resolve_async.h).
#include "upstream/resolve_async.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <new>

#include "base/stats.h"
#include "cache/cache_entry.h"
#include "dns/dns.h"
#include "status/servers.h"
#include "upstream/resolve.h"
#include "upstream/server_health.h"

// One question asked of one server by an event loop.
struct async_ask_t {
    std::array<unsigned char, RHN_BUF_SIZE> name{};   // the question name (rhn)
    int qtype = 0;                                    // its type
    qserv_list list;                                  // the one query, as lookup_ns built it
    reject_chain_t rejects{};                         // reject-list snapshots the query points to
    inflight_ticket ticket = INFLIGHT_NONE;           // the question's lead in the in-flight table
    int64_t deadline_ms = 0;                          // when the server's time for a reply ends
    int outcome = RC_SERVFAIL;                        // the result once done
    unsigned char soa_labels = LABELS_UNKNOWN;        // SOA labels of the reply (for a name error's answer)
};

namespace {

// Whether the only query of the list may be asked here: a forwarder (no
// iteration), cached answers, not held back by its health, and the client
// deadline no shorter than the wait for that server.
bool simple_server(const qserv_t &q, int64_t *wait_ms)
{
    *wait_ms = int64_t(std::max(q.timeout, cfg().timeout)) * 1000;
    if (q.auth_mode > AUTHMODE_FORWARD || q.nocache || *wait_ms <= 0)
        return false;
    if (q.method != CW_UDP_ONLY && q.method != CW_UDP_TCP)
        return false;
    if (cfg().query_deadline > 0 && int64_t(cfg().query_deadline) * 1000 < *wait_ms)
        return false;
    return health_in_use(q.addr.sin_addr, ntohs(q.addr.sin_port));
}

} // namespace

void async_ask_deleter::operator()(async_ask_t *a) const
{
    a->list.clear(); // the query before the reject-list snapshots it points to
    inflight_abandon(&a->ticket);
    delete a;
}

async_ask async_ask_begin(const unsigned char *name, int qtype)
{
    int len = rhn_length(name);
    if (len > RHN_BUF_SIZE)
        return {};
    async_ask a(new (std::nothrow) async_ask_t);
    if (!a)
        return {};
    std::memcpy(a->name.data(), name, size_t(len));
    a->qtype = qtype;
    int64_t wait_ms = 0;
    if (!lookup_ns(&a->list, a->name.data(), &a->rejects, time(nullptr)) || a->list.size() != 1 ||
        !simple_server(a->list[0], &wait_ms))
        return {};
    a->ticket = inflight_try_lead(a->name.data(), qtype);
    if (!a->ticket.leader)
        return {}; // asked already: a query thread joins that
    query_health_filter(&a->list, a->name.data(), qtype);
    if (a->list.size() != 1)
        return {};
    qserv_t *q = &a->list[0];
    q->start_ms = monotonic_ms();
    cent_t *got = nullptr;
    entry_list *ns = nullptr;
    query_result r = qserv_step(&got, a->name.data(), qtype, q, &ns, &a->soa_labels);
    unique_cent cent(got);
    entry_list_owned ns_list(ns);
    // The loop's thread answers other clients next: the mark is set again
    // for the answer this query gets.
    (void)stat_take_upstream_asked();
    if (r.outcome != query_outcome::pending) {
        query_health_result(q, r == query_done(dns_rcode::ok) && !cent ? QUERY_SERVFAIL : r);
        return {};
    }
    // The engine's wait for the last (here the only) window of servers.
    a->deadline_ms = q->start_ms + wait_ms;
    return a;
}

int async_ask_fd(const async_ask_t *a) { return a->list[0].sock.get(); }

int64_t async_ask_deadline_ms(const async_ask_t *a) { return a->deadline_ms; }

int async_ask_outcome(const async_ask_t *a) { return a->outcome; }

unsigned char async_ask_soa_labels(const async_ask_t *a) { return a->soa_labels; }

const unsigned char *async_ask_name(const async_ask_t *a, int *qtype)
{
    *qtype = a->qtype;
    return a->name.data();
}

namespace {

// The ask is over with rc; the question's waiters take it.
async_step finish_with(async_ask_t *a, int rc)
{
    a->outcome = rc;
    inflight_finish(&a->ticket, rcode_from_wire(rc));
    return async_step::done;
}

} // namespace

async_step async_ask_step(async_ask_t *a)
{
    qserv_t *q = &a->list[0];
    cent_t *got = nullptr;
    entry_list *ns = nullptr;
    query_result r = qserv_step(&got, a->name.data(), a->qtype, q, &ns, &a->soa_labels);
    unique_cent cent(got);
    entry_list_owned ns_list(ns); // a forwarder's name servers are not followed
    if (r == query_done(dns_rcode::ok) && !cent)
        r = QUERY_SERVFAIL;
    query_health_result(q, r);
    bool answered = r == query_done(dns_rcode::ok);
    if (!answered)
        cent.reset();
    if (r.outcome == query_outcome::pending) {
        (void)stat_take_upstream_asked(); // a retry (without EDNS or RD) went out
        return q->sock ? async_step::waiting : async_step::hand_over;
    }
    if (answered) {
        // The engine accepts such a reply at once; a truncated one of a
        // udp-then-tcp query is asked again over TCP, a referral followed,
        // a doubtful one judged against others: all that is the threads'.
        bool accepted = q->failure == FAIL_NONE && !(q->method == CW_UDP_TCP && q->tc) &&
                        reply_final_as_is(a->qtype, cent.get(), q);
        if (!accepted)
            return async_step::hand_over;
        resolve_merge_answer(cent.release());
        return finish_with(a, RC_OK);
    }
    if (r.outcome == query_outcome::out_of_memory)
        return async_step::hand_over;
    // With one server, a name error is the result and any other failure
    // server failure (the reply processing noted a name error in the cache).
    return finish_with(a, r.rcode == dns_rcode::nxdomain ? RC_NAMEERR : RC_SERVFAIL);
}

void async_ask_time_out(async_ask_t *a)
{
    qserv_t *q = &a->list[0];
    query_health_timeout(q);
    if (q->mark_on_reply) {
        in_addr address = q->addr.sin_addr;
        mark_server({&address, 1}, -1);
    }
    qserv_cancel(q);
    (void)finish_with(a, RC_SERVFAIL);
}
