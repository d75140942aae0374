// The query record and its state machine: creating, stepping, cancelling
// and releasing queries, and the common ways a query ends or starts over.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <poll.h>
#include <unistd.h>

#include "base/log.h"
#include "base/process.h"
#include "base/stats.h"
#include "config/config.h"
#include "dns/dns.h"
#include "status/servers.h"
#include "upstream/dns_query.h"
#include "upstream/transport_internal.h"
#include "upstream/transport_pool.h"

// Appends a record in QSTATE_NEW. nsdomain and reject are stored as bare pointers, so what they
// point to must outlive the record. Growing the list can move its records, so pointers to earlier
// ones must not be kept across a call.
bool add_qserv(qserv_list *list, in_addr address, int port, int timeout, unsigned cent_flags, int nocache,
               int lean_query, int edns, int auth_mode, int mark_on_reply, int rd, const unsigned char *nsdomain,
               const reject_info_t *reject)
{
    // The capacity grows in steps of 8, so that the usual list of a few
    // servers takes one allocation.
    if (list->size() == list->capacity()) {
        try {
            list->reserve(grow_array_capacity(uint32_t(list->size()) + 1));
        } catch (const std::bad_alloc &) {
            // Running out of memory drops the servers already in the list too, not just the new
            // one.
            list->clear();
            DEBUG_MSG("Out of memory in add_qserv()\n");
            return false;
        }
    }
    qserv_t &q = list->emplace_back();
    q.addr.sin_family = AF_INET;
    q.addr.sin_port = htons(uint16_t(port));
    q.addr.sin_addr = address;
    q.timeout = timeout;
    q.cent_flags = uint16_t(cent_flags);
    q.nocache = int16_t(nocache);
    q.state = QSTATE_NEW;
    q.method = uint16_t(cfg().query_method);
    q.auth_mode = uint8_t(auth_mode);
    q.lean_query = uint8_t(lean_query);
    q.edns = uint8_t(edns);
    q.mark_on_reply = uint8_t(mark_on_reply);
    q.rd = uint8_t(rd);
    q.nsdomain = nsdomain;
    q.reject = reject;
    return true;
}

server_text_t qserv_server_text(const qserv_t *qs)
{
    server_text_t t;
    ipv4_to_text(qs->addr.sin_addr, t.text.data(), t.text.size());
    return t;
}

// The old descriptor is given up before the members change, since pooled_ tells whether it goes
// back to the pool or is closed. A negative fd_ means that none is held.
void query_socket::reset(int fd, bool pooled)
{
    if (fd_ >= 0 && pooled_)
        udp_socket_release(fd_);
    else if (fd_ >= 0)
        close(fd_);
    fd_ = fd;
    pooled_ = pooled;
}

void qserv_close(qserv_t *qs) { qs->sock.reset(); }

void qserv_release_buffers(qserv_t *qs)
{
    qs->query_msg.reset();
    qs->reply_msg.reset();
}

void qserv_cancel(qserv_t *qs)
{
    // Sockets are open only in the waiting states and buffers exist only
    // between building and finishing; checking the handles themselves keeps
    // this safe for records in any state.
    qserv_close(qs);
    qserv_release_buffers(qs);
    // An aborted server can still be asked further down the descent: already_queried in
    // recursive_delegation.cpp counts only finished records.
    if (qs->state != QSTATE_NEW && qs->state != QSTATE_FINISHED)
        qs->state = QSTATE_ABORTED;
}

// Zero means that there is nothing to wait for; the engine then leaves the query out of its poll
// set.
short qserv_poll_events(const qserv_t *qs)
{
    if (!qs->sock)
        return 0;
    if (qs->state == QSTATE_TCP_SEND)
        return POLLOUT;
    if (qs->state == QSTATE_TCP_RECEIVE || qs->state == QSTATE_UDP_RECEIVE)
        return POLLIN;
    return 0;
}

void qserv_new_id(qserv_t *qs)
{
    qs->id = uint16_t(random_draw());
    // A message already built is patched in place, so it can be sent again under the new ID
    // without being rebuilt.
    if (qs->query_msg)
        dns_hdr_set_id(qs->query_msg.get() + MSGBUF_PREFIX, qs->id);
}

void qserv_switch_to_udp(qserv_t *qs)
{
    qserv_close(qs);
    // With the method now UDP only, a later qserv_restart stays on UDP instead of trying TCP
    // again.
    qs->method = CW_UDP_ONLY;
    qserv_new_id(qs);
    qs->state = QSTATE_UDP_SEND;
}

// Network errors that show the server (or the way to it) is down.
static bool errno_marks_down(int err)
{
    switch (err) {
    case ENONET:
    case ENOPROTOOPT:
    case ENETDOWN:
    case ENETUNREACH:
    case ECONNREFUSED:
    case EHOSTDOWN:
    case EHOSTUNREACH:
        return true;
    default:
        return false;
    }
}

step_result qserv_fail(qserv_t *qs, query_result r)
{
    qserv_close(qs);
    qserv_release_buffers(qs);
    qs->state = QSTATE_FINISHED;
    // This tests the saved last_errno, not errno, which closing the socket may have changed.
    if (qs->mark_on_reply && errno_marks_down(qs->last_errno)) {
        mark_server({&qs->addr.sin_addr, 1}, 0);
        // Clearing the mark keeps the engine's finish() from asking for a retest. A query that
        // timed out over TCP has mark 2; if its UDP retry is then refused, the server is marked
        // down here and the mark drops to 0, below the 2 that finish() looks for.
        qs->mark_on_reply = 0;
    }
    return step_end(r);
}

// Only a tcp-then-udp query gets a second chance; with another method the query ends as SERVFAIL.
// STEP_NEXT lets qserv_step go on to the UDP send within the same call.
step_result qserv_tcp_fallback(qserv_t *qs)
{
    qserv_close(qs);
    if (qs->method != CW_TCP_UDP)
        return qserv_fail(qs, QUERY_SERVFAIL);
    qserv_switch_to_udp(qs);
    DEBUG_MSG("TCP query to %s failed. Trying to use UDP.\n", QS_SERVER(qs));
    return STEP_NEXT;
}

step_result qserv_restart(qserv_t *qs)
{
    qserv_close(qs);
    qserv_new_id(qs);
    qs->state = (qs->method == CW_UDP_TCP || qs->method == CW_UDP_ONLY) ? QSTATE_UDP_SEND : QSTATE_TCP_CONNECT;
    return STEP_NEXT;
}

// One step in the record's current state.
static step_result qserv_state_step(qserv_t *qs, const qserv_outputs &out)
{
    switch (qs->state) {
    // A record set back to QSTATE_NEW, as for a truncated reply retried over TCP, is counted again
    // and builds its query afresh.
    case QSTATE_NEW:
        stat_add(stat_id::upstream_queries);
        stat_mark_upstream_asked();
        return qserv_build_query(qs, out.name, out.qtype);
    case QSTATE_TCP_CONNECT:
        return tcp_connect_step(qs);
    case QSTATE_TCP_SEND:
        return tcp_send_step(qs);
    case QSTATE_TCP_RECEIVE:
        return tcp_receive_step(qs);
    case QSTATE_UDP_SEND:
        return udp_send_step(qs);
    case QSTATE_UDP_RECEIVE:
        return udp_receive_step(qs);
    default:
        qserv_cancel(qs);
        // qserv_cancel may have left the record aborted; the engine needs it finished to stop
        // waiting for it.
        qs->state = QSTATE_FINISHED;
        return step_end(QUERY_SERVFAIL);
    }
}

query_result qserv_step(cent_t **cent_out, const unsigned char *name, int qtype, qserv_t *qs,
                        entry_list **ns_list_out, unsigned char *soa_labels_out)
{
    const qserv_outputs out{cent_out, name, qtype, ns_list_out, soa_labels_out};
    // Runs through states until one yields an end, which may also be a pending result: the caller
    // then polls for qserv_poll_events and calls again. Handling a reply can itself give another
    // step, so the loop may go round after it.
    for (;;) {
        step_result r = qserv_state_step(qs, out);
        if (r.kind == step_kind::reply)
            r = qserv_handle_reply(qs, out);
        if (r.kind == step_kind::end)
            return r.result;
    }
}
