// The TCP side of answering: composing the reply to one query read by the
// TCP server thread (from the cache alone there, in full by a query thread),
// and the query thread's work on such a query: its reply (or an early or
// shed one) goes back to the server thread, which writes it on the
// connection. A query cut short by the client still gets a format-error
// reply when its ID came.
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "answer/dns_answer.h"
#include "answer/query_threads.h"
#include "answer/reply_stats.h"
#include "answer/tcp_framing.h"
#include "base/log.h"
#include "base/stats.h"
#include "config/config.h"
#include "dns/dns.h"
#include "upstream/dns_query.h"

namespace {

// The early answer of the client wait (early_answer_fn).
bool tcp_early_answer(void *arg, bool final)
{
    auto *q = static_cast<tcp_query_t *>(arg);
    uint32_t reply_len = q->length;
    unique_malloc<unsigned char> reply(compose_early_reply(tcp_query_data(q), &reply_len, nullptr, final, nullptr));
    if (!reply)
        return false;
    reply_stats_count(reply.get() + MSGBUF_PREFIX, reply_len, true, reply_kind::early);
    tcp_post_reply(q->conn, std::move(reply), reply_len, false);
    return true;
}

} // namespace

tcp_compose_result tcp_compose(const unsigned char *query, uint32_t *len, bool cache_only,
                               unique_malloc<unsigned char> &reply)
{
    if (cache_only)
        resolve_cache_only(true);
    reply.reset(process_query(query, len, nullptr, nullptr));
    if (cache_only) {
        resolve_cache_only(false);
        if (resolve_gave_up()) {
            reply.reset();
            return tcp_compose_result::needs_upstream;
        }
    }
    return reply ? tcp_compose_result::reply : tcp_compose_result::ignore;
}

void tcp_reply_partial_query(int fd, const unsigned char *query, size_t got)
{
    std::array<unsigned char, MSGBUF_PREFIX + DNS_HEADER_SIZE> reply = tcp_partial_reply(query, got);
    reply_stats_count(reply.data() + MSGBUF_PREFIX, DNS_HEADER_SIZE, true, reply_kind::normal);
    (void)send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

unique_malloc<tcp_query_t> tcp_query_make(uint64_t conn, const unsigned char *query, size_t length)
{
    unique_malloc<tcp_query_t> q(static_cast<tcp_query_t *>(std::malloc(sizeof(tcp_query_t) + length)));
    if (!q)
        return nullptr;
    q->conn = conn;
    q->length = uint32_t(length);
    std::memcpy(tcp_query_data(q.get()), query, length);
    return q;
}

void *tcp_shed_query(void *arg)
{
    unique_malloc<tcp_query_t> q(static_cast<tcp_query_t *>(arg));
    std::array<unsigned char, SHORT_REPLY_MAX> msg;
    uint32_t n = short_reply(tcp_query_data(q.get()), q->length, uint16_t(DNS_RA | RC_SERVFAIL), msg);
    unique_malloc<unsigned char> block(n != 0 ? static_cast<unsigned char *>(std::malloc(MSGBUF_PREFIX + n)) : nullptr);
    if (block) {
        DEBUG_MSG("Query shed: answered with server failure.\n");
        std::memcpy(block.get() + MSGBUF_PREFIX, msg.data(), n);
    }
    uint32_t len = block ? n : 0;
    tcp_post_reply(q->conn, std::move(block), len, true);
    return nullptr;
}

void *tcp_answer_query(void *arg)
{
    unique_malloc<tcp_query_t> owned(static_cast<tcp_query_t *>(arg));
    tcp_query_t *q = owned.get();
    uint32_t len = q->length;
    unique_malloc<unsigned char> reply;
    (void)stat_take_upstream_asked(); // a mark left by an earlier query's background work
    client_wait_begin(tcp_early_answer, q);
    resolve_stale_mark_swap(false);
    tcp_compose_result result = tcp_compose(tcp_query_data(q), &len, false, reply);
    bool stale = resolve_stale_mark_swap(false);
    if (result == tcp_compose_result::reply && !client_answered()) {
        reply_stats_count(reply.get() + MSGBUF_PREFIX, len, true, reply_kind::normal);
        stale_answers_sent += stale;
    } else {
        reply.reset();
    }
    uint32_t posted_len = reply ? len : 0;
    tcp_post_reply(q->conn, std::move(reply), posted_len, true);
    query_health_finish_probes();
    client_wait_end();
    return nullptr;
}
