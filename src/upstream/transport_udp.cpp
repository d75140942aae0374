// The UDP exchange of an upstream query: a datagram socket of its own,
// connected to the server (taken ready from the pool when there is one), so
// that only the server's datagrams arrive; datagrams from another address or
// port, too short, not a response, with a foreign id or with another
// question are ignored while the query keeps waiting for the real reply
// within its timeout.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>

#include "base/log.h"
#include "config/config.h"
#include "dns/dns.h"
#include "upstream/dns_query.h"
#include "upstream/transport_internal.h"
#include "upstream/transport_pool.h"

// Largest reply accepted over UDP without EDNS.
static constexpr size_t PLAIN_UDP_SIZE = 512;

step_result udp_send_step(qserv_t *qs)
{
    taken_socket t = udp_socket_take(qs->addr);
    if (t.result == take_result::no_socket)
        DEBUG_MSG("Could not open socket: %s\n", strerror(t.err));
    if (t.result == take_result::no_connect) {
        if (t.err == ECONNREFUSED)
            qs->last_errno = t.err;
        DEBUG_MSG("Error while connecting to %s: %s\n", QS_SERVER(qs), strerror(t.err));
    }
    if (t.result != take_result::ok)
        return qserv_fail(qs, QUERY_SERVFAIL);
    qs->sock.reset(t.fd, true);
    if (send(qs->sock.get(), qs->query_msg.get() + MSGBUF_PREFIX, qs->query_len, 0) < 0) {
        int err = errno;
        qs->last_errno = err;
        DEBUG_MSG("Error while sending data to %s: %s\n", QS_SERVER(qs), strerror(err));
        return qserv_fail(qs, QUERY_SERVFAIL);
    }
    qs->state = QSTATE_UDP_RECEIVE;
    return STEP_PENDING;
}

step_result udp_receive_step(qserv_t *qs)
{
    size_t size = qs->edns ? size_t(cfg().udpbufsize) : PLAIN_UDP_SIZE;
    if (!realloc_owned(qs->reply_msg, size)) {
        DEBUG_MSG("Out of memory in query.\n");
        return qserv_fail(qs, QUERY_OUT_OF_MEMORY);
    }
    unsigned char *buf = qs->reply_msg.get();
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    ssize_t n = recvfrom(qs->sock.get(), buf, size, 0, reinterpret_cast<sockaddr *>(&from), &from_len);
    if (n < 0) {
        int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK)
            return STEP_PENDING;
        qs->last_errno = err;
        DEBUG_MSG("Error while receiving data from %s: %s\n", QS_SERVER(qs), strerror(err));
        return qserv_fail(qs, QUERY_SERVFAIL);
    }
    // The socket is connected, but a datagram may have come before that.
    bool from_server = from_len == sizeof from && from.sin_family == AF_INET &&
                       from.sin_addr.s_addr == qs->addr.sin_addr.s_addr && from.sin_port == qs->addr.sin_port;
    if (!from_server || size_t(n) < DNS_HEADER_SIZE || dns_hdr_id(buf) != qs->id || !dns_hdr_flag(buf, DNS_QR) ||
        !reply_same_question(qs->query_msg.get() + MSGBUF_PREFIX, qs->query_len, buf, size_t(n), qs->case_random)) {
        DEBUG_MSG("Bad answer received. Ignoring it.\n");
        return STEP_PENDING;
    }
    qs->reply_len = uint16_t(n);
    qserv_close(qs);
    return STEP_REPLY;
}
