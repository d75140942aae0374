// The TCP exchange of an upstream query: non-blocking connect, the query
// with its 2-byte length prefix written in as many pieces as the socket
// takes, and the reply read back as length prefix and body, each possibly in
// several reads. Failures before a reply arrived take the TCP fallback.
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sys/socket.h>
#include <unistd.h>

#include "base/log.h"
#include "dns/dns.h"
#include "upstream/dns_query.h"
#include "upstream/transport_internal.h"

static bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

step_result tcp_connect_step(qserv_t *qs)
{
    if (!qserv_open_socket(qs, SOCK_STREAM))
        return step_end(QUERY_SERVFAIL);
    qs->io_done = 0;
    if (connect(qs->sock.get(), reinterpret_cast<const sockaddr *>(&qs->addr), sizeof qs->addr) == 0) {
        qs->state = QSTATE_TCP_SEND;
        return STEP_NEXT;
    }
    int err = errno;
    if (err == EINPROGRESS || err == EPIPE) {
        qs->state = QSTATE_TCP_SEND;
        return STEP_PENDING;
    }
    if (err == ECONNREFUSED) {
        qs->last_errno = err;
        DEBUG_MSG("TCP connection refused by %s\n", QS_SERVER(qs));
        return qserv_tcp_fallback(qs);
    }
    DEBUG_MSG("Error while connecting to %s: %s\n", QS_SERVER(qs), strerror(err));
    return qserv_fail(qs, QUERY_SERVFAIL);
}

step_result tcp_send_step(qserv_t *qs)
{
    size_t total = size_t(qs->query_len) + MSGBUF_PREFIX;
    ssize_t n = send(qs->sock.get(), qs->query_msg.get() + qs->io_done, total - size_t(qs->io_done), MSG_NOSIGNAL);
    if (n < 0) {
        int err = errno;
        if (would_block(err))
            return STEP_PENDING;
        qs->last_errno = err;
        qserv_close(qs);
        if (qs->io_done == 0 && (err == ECONNREFUSED || err == ECONNRESET || err == EPIPE)) {
            DEBUG_MSG("TCP connection to %s failed: %s\n", QS_SERVER(qs), strerror(err));
            return qserv_tcp_fallback(qs);
        }
        DEBUG_MSG("Error while sending data to %s: %s\n", QS_SERVER(qs), strerror(err));
        return qserv_fail(qs, QUERY_SERVFAIL);
    }
    qs->io_done += int32_t(n);
    if (size_t(qs->io_done) < total)
        return STEP_PENDING;
    qs->state = QSTATE_TCP_RECEIVE;
    qs->io_done = 0;
    return STEP_NEXT;
}

// A failed or short read: the message, then the TCP fallback.
static step_result tcp_receive_failed(qserv_t *qs, const char *why)
{
    DEBUG_MSG("Error while receiving data from %s: %s\n", QS_SERVER(qs), why);
    qserv_close(qs);
    return qserv_tcp_fallback(qs);
}

// Classifies a read result: nothing when bytes came, else the step result.
static std::optional<step_result> tcp_read_result(qserv_t *qs, ssize_t n, const char *eof_text)
{
    if (n > 0)
        return std::nullopt;
    if (n == 0)
        return tcp_receive_failed(qs, eof_text);
    int err = errno;
    if (would_block(err))
        return STEP_PENDING;
    qs->last_errno = err;
    return tcp_receive_failed(qs, strerror(err));
}

// Reads the 2-byte length prefix. The two bytes may arrive in separate
// segments, so a single byte is kept in reply_len until the second comes.
static step_result tcp_read_length(qserv_t *qs)
{
    std::array<unsigned char, 2> buf;
    ssize_t n = recv(qs->sock.get(), buf.data(), size_t(2 - qs->io_done), 0);
    if (auto r = tcp_read_result(qs, n, qs->io_done == 0 ? "no data" : "incomplete data"))
        return *r;
    if (qs->io_done == 0)
        qs->reply_len = 0;
    for (ssize_t i = 0; i < n; ++i)
        qs->reply_len = uint16_t(qs->reply_len << 8 | buf[i]);
    qs->io_done += int32_t(n);
    if (qs->io_done < 2)
        return STEP_PENDING;
    // One byte more than needed, so that an empty reply still has a buffer.
    if (!realloc_owned(qs->reply_msg, size_t(qs->reply_len) + 1)) {
        DEBUG_MSG("Out of memory in query.\n");
        return qserv_fail(qs, QUERY_OUT_OF_MEMORY);
    }
    return STEP_NEXT;
}

step_result tcp_receive_step(qserv_t *qs)
{
    if (qs->io_done < 2) {
        step_result r = tcp_read_length(qs);
        if (r.kind != step_kind::next)
            return r;
    }
    for (;;) {
        size_t got = size_t(qs->io_done) - 2;
        if (got >= qs->reply_len) {
            qserv_close(qs);
            return STEP_REPLY;
        }
        ssize_t n = recv(qs->sock.get(), qs->reply_msg.get() + got, qs->reply_len - got, 0);
        if (auto r = tcp_read_result(qs, n, "incomplete data"))
            return *r;
        qs->io_done += int32_t(n);
    }
}
