// The answer to one UDP datagram, worked on by a query thread (or by the
// UDP server thread when the cache alone answers): has the reply composed,
// cuts it to the client's size limit and sends it from the address the
// query was sent to.
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>

#include "answer/dns_answer.h"
#include "answer/query_threads.h"
#include "answer/reply_stats.h"
#include "base/log.h"
#include "base/stats.h"
#include "dns/dns.h"
#include "upstream/dns_query.h"

namespace {

// How a reply is composed.
enum compose_mode_t {
    COMPOSE_FULL,       // resolving what the cache lacks
    COMPOSE_CACHE,      // from the cache alone, or not at all
    COMPOSE_EARLY,      // from the cache with stale data, or not at all
    COMPOSE_EARLY_FINAL // from the cache with stale data, server failure for the rest
};

// Composes the reply into r; false when the mode gave up (nothing composed).
bool compose_in_mode(udp_query_t *q, compose_mode_t mode, udp_reply_t *r)
{
    uint32_t limit = UDP_DEFAULT_LIMIT;
    uint32_t len = uint32_t(q->length);
    int rcode = 0;
    r->buffer = nullptr;
    r->stale = false;
    resolve_stale_mark_swap(false);
    unique_malloc<unsigned char> reply;
    if (mode == COMPOSE_EARLY || mode == COMPOSE_EARLY_FINAL) {
        reply.reset(compose_early_reply(udp_query_data(q), &len, &limit, mode == COMPOSE_EARLY_FINAL, &rcode));
        if (!reply)
            return false;
    } else {
        if (mode == COMPOSE_CACHE)
            resolve_cache_only(true);
        reply.reset(process_query(udp_query_data(q), &len, &limit, &rcode));
        if (mode == COMPOSE_CACHE) {
            resolve_cache_only(false);
            if (resolve_gave_up())
                return false;
        }
    }
    r->stale = mode != COMPOSE_EARLY && mode != COMPOSE_EARLY_FINAL && resolve_stale_mark_swap(false);
    if (!reply)
        return true;
    unsigned char *msg = reply.get() + MSGBUF_PREFIX;
    if (len > limit)
        len = cut_reply(msg, len, limit);
    DEBUG_MSG("Outbound msg len %li, tc=%u, rc=\"%s\"\n", long(len), unsigned(dns_hdr_flag(msg, DNS_TC)),
              rcode_text(rcode));
    r->buffer = std::move(reply);
    r->iov = iovec{msg, len};
    return true;
}

// Sends the composed reply r to q's client.
void send_reply(udp_query_t *q, udp_reply_t *r, reply_kind kind)
{
    msghdr m;
    udp_reply_header(q, r, &m);
    reply_stats_count(static_cast<const unsigned char *>(r->iov.iov_base), uint32_t(r->iov.iov_len), false, kind);
    // No pending error (SO_ERROR) to clear afterwards: the kernel records
    // ICMP errors only on connected UDP sockets or with IP_RECVERR, and the
    // listening socket is neither.
    if (sendmsg(q->socket, &m, 0) < 0)
        udp_send_error();
}

// The early answer of the client wait (early_answer_fn).
bool udp_early_answer(void *arg, bool final)
{
    auto *q = static_cast<udp_query_t *>(arg);
    udp_reply_t r;
    if (!compose_in_mode(q, final ? COMPOSE_EARLY_FINAL : COMPOSE_EARLY, &r) || !r.buffer)
        return false;
    send_reply(q, &r, reply_kind::early);
    return true;
}

} // namespace

bool udp_compose(udp_query_t *q, bool cache_only, udp_reply_t *r)
{
    return compose_in_mode(q, cache_only ? COMPOSE_CACHE : COMPOSE_FULL, r);
}

void udp_reply_header(udp_query_t *q, udp_reply_t *r, msghdr *m)
{
    q->reply_source = q->dest_addr;
    *m = msghdr{};
    m->msg_name = &q->client;
    m->msg_namelen = sizeof q->client;
    m->msg_iov = &r->iov;
    m->msg_iovlen = 1;
    m->msg_control = r->control.data();
    m->msg_controllen = r->control.size();
    cmsghdr *c = CMSG_FIRSTHDR(m);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_ifindex = q->if_index;
    info.ipi_spec_dst = q->dest_addr;
    info.ipi_addr = q->dest_addr;
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    if (debug_on) {
        std::array<char, INET_ADDRSTRLEN> client, source;
        log_debug("Answering to: %s", ipv4_to_text(q->client.sin_addr, client.data(), client.size()));
        log_debug_cont(", source address: %s\n", ipv4_to_text(q->reply_source, source.data(), source.size()));
    }
}

void udp_send_error()
{
    if (log_cap_allows(udp_error_count))
        log_at(LOG_ERR, "Error in udp send: %s", strerror(errno));
}

void udp_send_replies(int sock, mmsghdr *msgs, size_t n)
{
    for (size_t sent = 0; sent < n;) {
        int k = sendmmsg(sock, msgs + sent, unsigned(n - sent), 0);
        if (k <= 0) {
            // The first of the rest failed: the others still get their try.
            udp_send_error();
            k = 1;
        }
        sent += size_t(k);
    }
}

bool udp_answer(udp_query_t *q, bool cache_only)
{
    udp_reply_t r;
    if (!udp_compose(q, cache_only, &r))
        return false;
    if (!r.buffer)
        return true;
    // A client answered early has had its reply.
    if (!client_answered()) {
        send_reply(q, &r, reply_kind::normal);
        stale_answers_sent += r.stale;
    }
    return true;
}

void *udp_shed_query(void *arg)
{
    auto *q = static_cast<udp_query_t *>(arg);
    std::array<unsigned char, SHORT_REPLY_MAX> reply;
    uint32_t n = short_reply(udp_query_data(q), uint32_t(q->length), uint16_t(DNS_RA | RC_SERVFAIL), reply);
    if (n == 0)
        return q;
    DEBUG_MSG("Query shed from the queue: answered with server failure.\n");
    udp_reply_t r;
    r.iov = iovec{reply.data(), n};
    msghdr m;
    udp_reply_header(q, &r, &m);
    if (sendmsg(q->socket, &m, 0) < 0)
        udp_send_error();
    return q;
}

void *udp_answer_query(void *arg)
{
    auto *q = static_cast<udp_query_t *>(arg);
    (void)stat_take_upstream_asked(); // a mark left by an earlier query's background work
    client_wait_begin(udp_early_answer, q);
    udp_answer(q, false);
    query_health_finish_probes();
    client_wait_end();
    return q;
}
