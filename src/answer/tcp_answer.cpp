// The TCP side of answering: composing the reply to one query read by the
// TCP server thread (from the cache alone there, in full by a query thread),
// and the query thread's work on a connection handed to it: the reply is
// written within tcp_qtimeout and the connection closed. A query cut short
// by the client still gets a format-error reply when its ID came.
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "answer/dns_answer.h"
#include "answer/query_threads.h"
#include "answer/reply_stats.h"
#include "config/config.h"
#include "dns/dns.h"
#include "frame/log.h"
#include "frame/stats.h"
#include "upstream/dns_query.h"

namespace {

// Writes all len bytes; false (after the debug message) when a write fails.
bool write_all(int fd, const unsigned char *data, size_t len)
{
    while (len > 0) {
        ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
        if (n <= 0) {
            DEBUG_MSG("Error while writing to TCP client: %s\n", n < 0 ? strerror(errno) : "unknown error");
            return false;
        }
        data += n;
        len -= size_t(n);
    }
    return true;
}

// The early answer of the client wait (early_answer_fn).
bool tcp_early_answer(void *arg, bool final)
{
    auto *q = static_cast<tcp_query_t *>(arg);
    uint32_t reply_len = q->length;
    unsigned char *reply = compose_early_reply(tcp_query_data(q), &reply_len, nullptr, final, nullptr);
    if (!reply)
        return false;
    put_u16(reply, uint16_t(reply_len));
    reply_stats_count(reply + MSGBUF_PREFIX, reply_len, true, reply_kind::early);
    write_all(q->fd, reply, MSGBUF_PREFIX + size_t(reply_len));
    std::free(reply);
    return true;
}

} // namespace

tcp_compose_result tcp_compose(const unsigned char *query, uint32_t *len, bool cache_only, unsigned char **reply)
{
    if (cache_only)
        resolve_cache_only(true);
    *reply = process_query(query, len, nullptr, nullptr);
    if (cache_only) {
        resolve_cache_only(false);
        if (resolve_gave_up()) {
            std::free(*reply);
            *reply = nullptr;
            return tcp_compose_result::needs_upstream;
        }
    }
    return *reply ? tcp_compose_result::reply : tcp_compose_result::ignore;
}

void tcp_reply_partial_query(int fd, const unsigned char *query, size_t got)
{
    std::array<unsigned char, MSGBUF_PREFIX + DNS_HEADER_SIZE> reply{};
    put_u16(reply.data(), DNS_HEADER_SIZE);
    unsigned char *msg = reply.data() + MSGBUF_PREFIX;
    msg[0] = query[0];
    msg[1] = query[1];
    uint16_t opcode_bits = got > 2 ? uint16_t(query[2] << 8) & DNS_OPCODE_MASK : 0;
    dns_hdr_set_flags(msg, uint16_t(DNS_QR | opcode_bits | DNS_RA | RC_FORMAT));
    reply_stats_count(msg, DNS_HEADER_SIZE, true, reply_kind::normal);
    (void)send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

tcp_query_t *tcp_query_make(int fd, const unsigned char *query, size_t length)
{
    auto *q = static_cast<tcp_query_t *>(std::malloc(sizeof(tcp_query_t) + length));
    if (!q)
        return nullptr;
    q->fd = fd;
    q->length = uint32_t(length);
    std::memcpy(tcp_query_data(q), query, length);
    return q;
}

void tcp_query_free(tcp_query_t *q)
{
    close(q->fd);
    std::free(q);
}

void *tcp_shed_query(void *arg)
{
    auto *q = static_cast<tcp_query_t *>(arg);
    std::array<unsigned char, MSGBUF_PREFIX + SHORT_REPLY_MAX> reply;
    std::array<unsigned char, SHORT_REPLY_MAX> msg;
    uint32_t n = short_reply(tcp_query_data(q), q->length, uint16_t(DNS_RA | RC_SERVFAIL), msg);
    if (n != 0) {
        DEBUG_MSG("Query shed from the queue: answered with server failure.\n");
        put_u16(reply.data(), uint16_t(n));
        std::memcpy(reply.data() + MSGBUF_PREFIX, msg.data(), n);
        (void)send(q->fd, reply.data(), MSGBUF_PREFIX + n, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    tcp_query_free(q);
    return nullptr;
}

void *tcp_answer_query(void *arg)
{
    auto *q = static_cast<tcp_query_t *>(arg);
    // Blocking from here, each write within tcp_qtimeout: the reply goes to one client.
    int flags = fcntl(q->fd, F_GETFL);
    if (flags >= 0)
        fcntl(q->fd, F_SETFL, flags & ~O_NONBLOCK);
    timeval tv{global_config.tcp_qtimeout, 0};
    setsockopt(q->fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    uint32_t len = q->length;
    unsigned char *reply = nullptr;
    (void)stat_take_upstream_asked(); // a mark left by an earlier query's background work
    client_wait_begin(tcp_early_answer, q);
    resolve_stale_mark_swap(false);
    tcp_compose_result result = tcp_compose(tcp_query_data(q), &len, false, &reply);
    bool stale = resolve_stale_mark_swap(false);
    if (result == tcp_compose_result::reply && !client_answered()) {
        put_u16(reply, uint16_t(len));
        reply_stats_count(reply + MSGBUF_PREFIX, len, true, reply_kind::normal);
        write_all(q->fd, reply, MSGBUF_PREFIX + size_t(len));
        stale_answers_sent += stale;
    }
    std::free(reply);
    tcp_query_free(q);
    query_health_finish_probes();
    client_wait_end();
    return nullptr;
}
