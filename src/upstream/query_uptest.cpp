// The DNS query uptest: one query (header-only when no name is configured)
// through the upstream transport, repeated a few times; any answer but a
// server failure counts as up. The status thread can interrupt the wait.
#include "upstream/query_uptest.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <poll.h>

#include "base/log.h"
#include "dns/dns.h"
#include "upstream/dns_query.h"

// Runs one try to its end: qserv_step's result (pending when the time ran
// out), or nothing when the try failed in a way that ends the uptest.
static std::optional<query_result> query_uptest_try(qserv_t *q, const unsigned char *name, int timeout)
{
    constexpr std::nullopt_t GIVE_UP = std::nullopt;
    int64_t start = monotonic_ms();
    query_result r = qserv_step(nullptr, name, T_A, q, nullptr, nullptr);
    while (r.outcome == query_outcome::pending) {
        if (in_status_thread() && status_interrupt.load()) {
            DEBUG_MSG("server status thread interrupted.\n");
            return GIVE_UP;
        }
        short events = qserv_poll_events(q);
        pollfd p{q->sock.get(), events, 0};
        int n = status_poll(&p, 1, poll_time_left(int64_t(timeout) * 1000 - (monotonic_ms() - start)));
        if (n < 0) {
            if (errno == EINTR && in_status_thread() && status_interrupt.load())
                DEBUG_MSG("poll/select interrupted in server status thread.\n");
            else
                log_at(LOG_WARNING, "poll/select failed: %s", strerror(errno));
            return GIVE_UP;
        }
        if (n == 0)
            return QUERY_PENDING;
        if (!(p.revents & (events | POLLERR | POLLHUP))) {
            if (log_cap_allows(unhandled_poll_msgs))
                log_at(LOG_ERR, "Unhandled poll/select event in query_uptest() at %s, line %d.", "dns_query",
                       __LINE__);
            return GIVE_UP;
        }
        r = qserv_step(nullptr, name, T_A, q, nullptr, nullptr);
    }
    return r;
}

uptest_result query_uptest(in_addr address, int port, const unsigned char *name, int timeout, int tries)
{
    qserv_list list;
    if (!add_qserv(&list, address, port, timeout, 0, 0, 1, 0, AUTHMODE_PROXY, 0, 1, nullptr, nullptr))
        return uptest_result::down;
    qserv_t *q = &list[0];
    uptest_result up = uptest_result::down;
    for (int t = 0; t < tries; t++) {
        q->state = QSTATE_NEW;
        q->last_errno = 0;
        q->method = uint16_t(cfg().query_method);
        std::optional<query_result> r = query_uptest_try(q, name, timeout);
        qserv_cancel(q);
        if (r && r->outcome == query_outcome::pending)
            continue;
        if (r && r->outcome == query_outcome::done && r->rcode != dns_rcode::servfail)
            up = uptest_result::up;
        break;
    }
    return up;
}

const status_probes_t upstream_status_probes = {query_uptest, dns_rootserver_resolv};
