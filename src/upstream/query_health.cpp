// Queries and the health table: each query's outcome counts for its
// address, a list of queries is ordered for the health of its addresses
// before it is worked on, and the probes of held-back addresses are sent
// with it but finished only after the client has its answer, so that no
// client waits for an address that failed.
#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <poll.h>
#include <utility>
#include <vector>

#include "config/config.h"
#include "dns/dns.h"
#include "upstream/dns_query.h"
#include "upstream/server_health.h"

namespace {

// A probe sent and not yet finished.
struct probe_t {
    qserv_t q;                                 // the query, owning its socket and buffers
    std::array<unsigned char, 256> name;       // the question (rhn)
    int qtype;                                 // its type
    int64_t give_up_ms;                        // when it counts as timed out
};
thread_local std::vector<probe_t> probes;

uint16_t port_of(const qserv_t *q) { return ntohs(q->addr.sin_port); }

// How long a query may go unanswered before it counts against its address:
// its own timeout, or the client deadline when that is shorter.
int64_t health_wait_ms(const qserv_t *q)
{
    int64_t wait = int64_t(q->timeout) * 1000;
    if (cfg().query_deadline > 0)
        wait = std::min<int64_t>(wait, int64_t(cfg().query_deadline) * 1000);
    return std::max<int64_t>(wait, 1);
}

// Sends a probe; one that waits for its reply is kept for query_health_finish_probes.
void send_probe(qserv_t &&q, const unsigned char *name, int qtype)
{
    probe_t p{};
    p.q = std::move(q);
    p.qtype = qtype;
    std::memcpy(p.name.data(), name, size_t(rhn_length(name)));
    p.q.start_ms = monotonic_ms();
    p.give_up_ms = p.q.start_ms + health_wait_ms(&p.q);
    query_result r = qserv_step(nullptr, p.name.data(), qtype, &p.q, nullptr, nullptr);
    if (r.outcome != query_outcome::pending) {
        query_health_result(&p.q, r);
        qserv_cancel(&p.q);
        return;
    }
    probes.push_back(std::move(p));
}

// A query's place in the ordered list.
struct ranked_t {
    uint32_t index; // its index in the list
    int32_t band;   // its round-trip band
};

} // namespace

void query_health_result(qserv_t *q, query_result r)
{
    // Running out of memory says nothing about the server.
    if (r.outcome != query_outcome::done || q->health_done)
        return;
    int64_t now = monotonic_ms();
    q->health_done = 1;
    in_addr a = q->addr.sin_addr;
    if (r.rcode == dns_rcode::ok || r.rcode == dns_rcode::nxdomain) {
        health_success(a, port_of(q), int32_t(now - q->start_ms), now);
        return;
    }
    if (q->last_errno && !q->reply_msg && q->reply_len == 0)
        health_failure(a, port_of(q), HEALTH_NETWORK, strerror(q->last_errno), now);
    else
        health_failure(a, port_of(q), HEALTH_BAD_RCODE, rcode_text(r.rcode), now);
}

void query_health_timeout(qserv_t *q)
{
    if (q->health_done || q->start_ms == 0)
        return;
    q->health_done = 1;
    health_failure(q->addr.sin_addr, port_of(q), HEALTH_TIMED_OUT, "timed out", monotonic_ms());
}

void query_health_cancel(qserv_t *q)
{
    if (q->health_done || q->start_ms == 0)
        return;
    q->health_done = 1;
    int64_t now = monotonic_ms();
    health_cancelled(q->addr.sin_addr, port_of(q), int32_t(now - q->start_ms), false, now);
}

void query_health_filter(qserv_list *list, const unsigned char *name, int qtype)
{
    uint32_t n = uint32_t(list->size());
    if (n == 0)
        return;
    int64_t now = monotonic_ms();
    std::vector<ranked_t> kept;
    std::vector<qserv_t> sent;
    kept.reserve(n);
    for (uint32_t i = 0; i < n; i++) {
        qserv_t &q = (*list)[i];
        int32_t band = 0;
        health_choice_t c = health_choose(q.addr.sin_addr, port_of(&q), q.auth_mode == AUTHMODE_DELEGATED, now, &band);
        if (c == HEALTH_USE)
            kept.push_back({i, band});
        else if (c == HEALTH_PROBE && client_context())
            sent.push_back(std::move(q));
        else if (c == HEALTH_PROBE)
            kept.push_back({i, INT32_MAX}); // nobody to answer first: the probe is a query of the list, last

    }
    std::stable_sort(kept.begin(), kept.end(), [list](const ranked_t &a, const ranked_t &b) {
        uint16_t ga = (*list)[a.index].group, gb = (*list)[b.index].group;
        return ga != gb ? ga < gb : a.band < b.band;
    });
    std::vector<qserv_t> ordered;
    ordered.reserve(kept.size());
    for (const ranked_t &r : kept)
        ordered.push_back(std::move((*list)[r.index]));
    list->clear();
    std::move(ordered.begin(), ordered.end(), std::back_inserter(*list));
    for (qserv_t &q : sent)
        send_probe(std::move(q), name, qtype);
}

void query_health_finish_probes()
{
    while (!probes.empty()) {
        int64_t now = monotonic_ms();
        int64_t first_end = INT64_MAX;
        std::vector<pollfd> fds;
        for (probe_t &p : probes) {
            first_end = std::min(first_end, p.give_up_ms);
            fds.push_back(pollfd{p.q.sock.get(), qserv_poll_events(&p.q), 0});
        }
        int r = poll(fds.data(), nfds_t(fds.size()), int(std::clamp<int64_t>(first_end - now, 0, 60000)));
        now = monotonic_ms();
        for (size_t i = probes.size(); i-- > 0;) {
            probe_t &p = probes[i];
            bool done = false;
            if (r > 0 && fds[i].revents) {
                query_result res = qserv_step(nullptr, p.name.data(), p.qtype, &p.q, nullptr, nullptr);
                if (res.outcome != query_outcome::pending) {
                    query_health_result(&p.q, res);
                    done = true;
                }
            }
            if (!done && (now >= p.give_up_ms || qserv_poll_events(&p.q) == 0)) {
                query_health_timeout(&p.q);
                done = true;
            }
            if (done) {
                qserv_cancel(&p.q);
                probes.erase(probes.begin() + long(i));
            }
        }
    }
}
