// The UDP server thread and the extra receivers, one per further listening
// socket, which takes the datagrams of one CPU (udp_steering.cpp): each receives the datagrams waiting on its socket with their
// destination addresses. One receive call takes every datagram already
// waiting, up to a batch. A receiver answers itself, at once and whatever
// the state of the query budget, the queries of a batch that the cache and
// local data answer, and sends their replies in one call; only the others
// go to the query threads, all of a batch under one hold of the budget's
// lock (a full budget sheds the oldest waiting query for a new one). A query
// from a client that may not ask, or over the rate limit, is dealt with
// before it takes any of that.
// A plain forwarded miss the receiver may ask upstream itself (udp_async.cpp)
// instead, waiting for the reply together with its socket.
// Query records come back from answered queries and are reused. A receiver
// wakes at least once a second to shed queries that waited too long.
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include "answer/dns_answer.h"
#include "answer/listeners.h"
#include "answer/query_threads.h"
#include "answer/rate_limit.h"
#include "answer/reply_stats.h"
#include "answer/server_threads.h"
#include "answer/udp_async.h"
#include "answer/udp_steering.h"
#include "base/log.h"
#include "base/process.h"
#include "config/client_access.h"
#include "config/config.h"
#include "dns/dns.h"

namespace {

// Datagrams taken by one receive call at most.
constexpr int UDP_BATCH = 16;
// Size of the ancillary data buffer of a received datagram.
constexpr size_t UDP_CONTROL_SIZE = 512;

// The records and receive buffers of one batch.
struct udp_batch {
    // One per slot, reused; null until needed. Raw: they are lent to the query threads as void *.
    std::array<udp_query_t *, UDP_BATCH> records{};
    std::array<mmsghdr, UDP_BATCH> msgs;            // the receive call's headers
    std::array<iovec, UDP_BATCH> iov;               // data buffers of the records
    alignas(cmsghdr) std::array<std::array<unsigned char, UDP_CONTROL_SIZE>, UDP_BATCH> control; // packet information
};

// A zero-filled record with room for size bytes: the one kept from before
// when it is large enough, else a new one (null when memory ran out).
udp_query_t *fresh_record(udp_query_t *kept, size_t size)
{
    if (kept && kept->capacity >= size) {
        size_t capacity = kept->capacity;
        std::memset(kept, 0, sizeof *kept);
        kept->capacity = capacity;
        return kept;
    }
    std::free(kept);
    auto *q = static_cast<udp_query_t *>(std::calloc(1, sizeof(udp_query_t) + size));
    if (q)
        q->capacity = size;
    return q;
}

// Readies the first want slots for a receive of datagrams of up to size
// bytes; returns how many are ready (0 when memory ran out at once).
int prepare_batch(udp_batch *b, int want, size_t size)
{
    for (int i = 0; i < want; i++) {
        udp_query_t *q = b->records[size_t(i)] = fresh_record(b->records[size_t(i)], size);
        if (!q)
            return i;
        b->iov[size_t(i)] = iovec{udp_query_data(q), size};
        msghdr &m = b->msgs[size_t(i)].msg_hdr;
        m = msghdr{};
        m.msg_name = &q->client;
        m.msg_namelen = sizeof q->client;
        m.msg_iov = &b->iov[size_t(i)];
        m.msg_iovlen = 1;
        m.msg_control = b->control[size_t(i)].data();
        m.msg_controllen = UDP_CONTROL_SIZE;
    }
    return want;
}

// Copies the packet information of a received datagram into q; false when
// there is none.
bool take_packet_info(msghdr *msg, udp_query_t *q)
{
    for (cmsghdr *c = CMSG_FIRSTHDR(msg); c; c = CMSG_NXTHDR(msg, c)) {
        if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO)
            continue;
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        q->if_index = info.ipi_ifindex;
        q->reply_source = info.ipi_spec_dst;
        q->dest_addr = info.ipi_addr;
        return true;
    }
    return false;
}

// Sends the short reply with flags to the datagram of length bytes in q.
void send_short_reply(udp_query_t *q, uint32_t length, uint16_t flags, int sock)
{
    std::array<unsigned char, SHORT_REPLY_MAX> reply;
    uint32_t n = short_reply(udp_query_data(q), length, flags, reply);
    if (n == 0)
        return;
    udp_reply_t r;
    r.iov = iovec{reply.data(), n};
    msghdr m;
    udp_reply_header(q, &r, &m);
    reply_stats_count(reply.data(), n, false, reply_kind::refusal);
    if (sendmsg(sock, &m, 0) < 0)
        udp_send_error();
}

// Whether the datagram of length bytes in q is to be answered as usual:
// when its client may not ask it gets REFUSED, and over the rate limit it is
// dropped or answered with TC, at once.
bool goes_on(udp_query_t *q, uint32_t length, int sock, access_view *access, int64_t *now)
{
    if (!access_allows(access, q->client.sin_addr)) {
        access_refused(q->client.sin_addr, false);
        send_short_reply(q, length, RC_REFUSED, sock);
        return false;
    }
    int32_t limit = cfg().rate_limit;
    if (limit <= 0)
        return true;
    if (*now == 0)
        *now = rrl_now();
    rrl_verdict v = rrl_check(q->client.sin_addr, limit, *now);
    if (v == rrl_verdict::truncate)
        send_short_reply(q, length, DNS_TC, sock);
    return v == rrl_verdict::answer;
}

// Answers from the cache and local data alone the queries of the n batch
// slots listed in slots; the replies go out in one send call. A plain miss
// that the receiver asks upstream itself leaves the batch (its slot gets a
// spare record of the loop's).
// The slots of those that take more than the cache are moved to the front
// of slots: returns how many.
int answer_from_cache(udp_batch *b, int *slots, int n, int sock, udp_async_loop *async)
{
    std::array<udp_reply_t, UDP_BATCH> replies;
    std::array<mmsghdr, UDP_BATCH> out;
    int ready = 0, missed = 0;
    for (int k = 0; k < n; k++) {
        udp_query_t *q = b->records[size_t(slots[k])];
        udp_reply_t &r = replies[size_t(ready)];
        unsigned number;
        inline_query_begin(&number);
        bool answered = udp_compose(q, true, &r);
        inline_query_end();
        if (!answered && udp_async_take(async, q)) {
            b->records[size_t(slots[k])] = udp_async_spare(async);
            continue;
        }
        if (!answered) {
            slots[missed++] = slots[k];
            continue;
        }
        if (!r.buffer)
            continue;
        udp_reply_header(q, &r, &out[size_t(ready)].msg_hdr);
        reply_stats_count(static_cast<const unsigned char *>(r.iov.iov_base), uint32_t(r.iov.iov_len), false,
                          reply_kind::normal);
        ready++;
    }
    udp_send_replies(sock, out.data(), size_t(ready));
    return missed; // the replies' blocks go with replies
}

// Deals with the queries of the n datagrams received: those the cache and
// local data answer are answered here, the rest are admitted to the query
// threads. A slot whose record went to a query thread gets a record handed
// back (or none). Returns false when a datagram had no packet information
// or no query thread could take a query (the server thread then pauses). A
// query from a client that access does not allow is refused here, and one
// over the rate limit is dropped or truncated.
bool serve_batch(udp_batch *b, int n, int sock, access_view *access, udp_async_loop *async)
{
    std::array<int, UDP_BATCH> slots; // batch slots of the queries to deal with
    int good = 0;
    int64_t now = 0; // second of the rate limit, read once when needed
    bool pause = false;
    for (int i = 0; i < n; i++) {
        udp_query_t *q = b->records[size_t(i)];
        if (!take_packet_info(&b->msgs[size_t(i)].msg_hdr, q)) {
            if (log_cap_allows(udp_error_count))
                log_at(LOG_ERR, "Could not discover udp destination address");
            pause = true;
            continue;
        }
        if (!goes_on(q, b->msgs[size_t(i)].msg_len, sock, access, &now))
            continue;
        q->socket = sock;
        q->length = int(b->msgs[size_t(i)].msg_len);
        slots[size_t(good++)] = i;
    }
    int missed = answer_from_cache(b, slots.data(), good, sock, async);
    std::array<void *, UDP_BATCH> args, spares;
    std::array<in_addr, UDP_BATCH> sources;
    for (int k = 0; k < missed; k++) {
        args[size_t(k)] = b->records[size_t(slots[size_t(k)])];
        sources[size_t(k)] = b->records[size_t(slots[size_t(k)])]->client.sin_addr;
    }
    int result = admit_queries(udp_answer_query, udp_shed_query, args.data(), missed, false, spares.data(),
                               sources.data());
    for (int k = 0; k < missed; k++)
        if (!args[size_t(k)])
            b->records[size_t(slots[size_t(k)])] = static_cast<udp_query_t *>(spares[size_t(k)]);
    return !pause && result != ADMIT_FAILED;
}

// Sheds the waiting queries past the deadline at most once a coarse second.
struct shed_clock {
    time_t last = 0; // coarse monotonic second of the last check
};

void shed_now_and_then(shed_clock *c)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    if (now.tv_sec == c->last)
        return;
    c->last = now.tv_sec;
    shed_expired_waiting();
}

// Set when the UDP service is given up: the extra receivers end.
std::atomic<bool> receivers_stopping{false};

// Wakes the extra receivers blocked in a receive once the service is given
// up: each then closes its socket and ends.
void stop_extra_receivers()
{
    receivers_stopping = true;
    for (int sock : udp_extra_sockets)
        if (sock >= 0)
            shutdown(sock, SHUT_RD);
}

// The receive loop of receiver index on its socket sock: the UDP server
// thread (index 0, on the first socket) or an extra receiver. The UDP server
// thread gives up the service when memory runs out at once; an extra
// receiver then just tries again later, and ends once the service is given
// up (its receive returns at once on the shut-down socket).
void udp_serve(int sock, int index)
{
    bool extra = index > 0;
    udp_batch b;
    access_view access;
    shed_clock shed;
    udp_async_loop async;
    udp_async_open(&async, sock);
    // The receive returns after a second without datagrams, for the shedding.
    timeval tick{1, 0};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    for (;;) {
        shed_now_and_then(&shed);
        // Read once: the refresh below may change udpbufsize between the allocation and the serving.
        size_t size = size_t(cfg().udpbufsize);
        int want = prepare_batch(&b, UDP_BATCH, size);
        if (want == 0) {
            out_of_memory_in_request();
            if (!extra) {
                stop_extra_receivers();
                give_up_service(udp_listen_socket, udp_server_thread_id, tcp_listen_socket);
            }
            pause_50ms();
            continue;
        }
        int flags = MSG_WAITFORONE;
        if (udp_async_busy(&async)) {
            udp_async_wait(&async, 1000);
            flags |= MSG_DONTWAIT;
        }
        int n = recvmmsg(sock, b.msgs.data(), unsigned(want), flags, nullptr);
        // After the wait: what arrived after a reload is served with the new configuration.
        config_refresh();
        if (extra && receivers_stopping.load())
            return; // what a shut-down socket returns is no datagram
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                continue;
            if (log_cap_allows(udp_error_count))
                log_at(LOG_ERR, "error in UDP recv: %s", strerror(errno));
            pause_50ms();
            continue;
        }
        udp_receiver_count(index, n);
        if (!serve_batch(&b, n, sock, &access, &async))
            pause_50ms();
    }
}

// An extra receiver; arg is its index in udp_extra_sockets.
void *udp_receiver_thread(void *arg)
{
    auto slot = size_t(reinterpret_cast<intptr_t>(arg));
    int sock = udp_extra_sockets[slot];
    thread_drop_privileges();
    thread_name("udp", int(slot) + 1);
    udp_serve(sock, int(slot) + 1);
    close(sock);
    return nullptr;
}

// Starts a receiver thread for each extra socket, so that cache hits are
// answered on every CPU without a hand-over. When a thread cannot be
// started, its socket and the ones after it are closed, the last first (a
// socket leaving the group moves the group's last one into its place, which
// would send another CPU's datagrams to it), and the datagrams are steered
// over the receivers that run.
void start_extra_receivers()
{
    for (size_t i = 0; i < udp_extra_sockets.size() && udp_extra_sockets[i] >= 0; i++) {
        pthread_t thread;
        void *arg = reinterpret_cast<void *>(intptr_t(i));
        int err = pthread_create(&thread, &detached_attr, udp_receiver_thread, arg);
        if (err == 0)
            continue;
        log_at(LOG_WARNING, "Could not create a udp receiver thread: %s", strerror(err));
        for (size_t k = udp_extra_sockets.size(); k-- > i;) {
            if (udp_extra_sockets[k] >= 0)
                close(udp_extra_sockets[k]);
            udp_extra_sockets[k] = -1;
        }
        udp_steer(udp_listen_socket.load(), int(i) + 1);
        break;
    }
}

} // namespace

void *udp_server_thread(void *)
{
    thread_drop_privileges();
    thread_name("udp", 0);
    start_extra_receivers();
    udp_serve(udp_listen_socket.load(), 0);
    return nullptr;
}
