// The receivers' own upstream queries (see udp_async.h). An upstream socket
// is registered one-shot, so that a socket the query gave back (closed
// later by the socket pool) never reports to a finished query; a query
// still owning its socket takes it out of the set before it lets go.
#include "answer/udp_async.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "answer/dns_answer.h"
#include "answer/reply_stats.h"
#include "base/stats.h"
#include "upstream/dns_query.h"
#include "upstream/resolve_async.h"

// One query a receiver asked upstream itself.
struct udp_async_entry {
    unique_malloc<udp_query_t> q; // the datagram
    async_ask ask;            // its upstream question
    query_place place{};      // its place in the budget
    int fd = -1;              // the upstream socket registered for it
    size_t index = 0;         // its place in the loop's pending list
};

namespace {

// Answered records kept for new datagrams.
constexpr size_t ASYNC_SPARES_MAX = 16;
// Events taken by one wait.
constexpr int ASYNC_EVENTS = 64;

// Registers (add) or re-arms (modify) the upstream socket of e.
bool arm(udp_async_loop *loop, udp_async_entry *e, int fd)
{
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.ptr = e;
    if (fd == e->fd && epoll_ctl(loop->epfd, EPOLL_CTL_MOD, fd, &ev) == 0)
        return true;
    // A new socket, or the old number again after the pool closed the old one.
    e->fd = fd;
    return epoll_ctl(loop->epfd, EPOLL_CTL_ADD, fd, &ev) == 0;
}

// Takes e's socket out of the set while e still owns it (a socket given back
// may carry the number of another query's socket by now).
void disarm(udp_async_loop *loop, udp_async_entry *e)
{
    if (e->ask && async_ask_fd(e->ask.get()) >= 0)
        (void)epoll_ctl(loop->epfd, EPOLL_CTL_DEL, async_ask_fd(e->ask.get()), nullptr);
}

// Keeps q's record for a new datagram while few are kept (else it goes).
void keep_record(udp_async_loop *loop, unique_malloc<udp_query_t> q)
{
    if (loop->spares.size() < ASYNC_SPARES_MAX)
        loop->spares.push_back(std::move(q));
}

// Takes e out of the pending list (the caller owns it now).
std::unique_ptr<udp_async_entry> unlist(udp_async_loop *loop, udp_async_entry *e)
{
    size_t i = e->index;
    std::unique_ptr<udp_async_entry> owned = std::move(loop->pending[i]);
    if (i + 1 != loop->pending.size()) {
        loop->pending[i] = std::move(loop->pending.back());
        loop->pending[i]->index = i;
    }
    loop->pending.pop_back();
    return owned;
}

// Sends the gathered answers and keeps their records.
void flush(udp_async_loop *loop)
{
    udp_async_outbox &o = loop->outbox;
    udp_send_replies(o.sock, o.headers.data(), o.count);
    for (size_t i = 0; i < o.count; i++) {
        o.replies[i].buffer.reset();
        keep_record(loop, std::move(o.queries[i]));
    }
    o.count = 0;
}

// Adds q's composed reply r to the answers to send (sending those gathered
// first when there is no room, or they go out on another socket).
void send_later(udp_async_loop *loop, unique_malloc<udp_query_t> q, udp_reply_t &&r)
{
    udp_async_outbox &o = loop->outbox;
    if (o.count == o.replies.size() || (o.count > 0 && o.sock != q->socket))
        flush(loop);
    o.sock = q->socket;
    udp_reply_t &kept = o.replies[o.count];
    kept = std::move(r);
    if (kept.iov.iov_len <= ASYNC_COPY_MAX) {
        std::memcpy(o.copies[o.count].data(), kept.iov.iov_base, kept.iov.iov_len);
        kept.iov.iov_base = o.copies[o.count].data();
        kept.buffer.reset();
    }
    udp_reply_header(q.get(), &kept, &o.headers[o.count].msg_hdr);
    o.queries[o.count++] = std::move(q);
}

// The query threads take e's query over, afresh.
void hand_over(udp_async_loop *loop, std::unique_ptr<udp_async_entry> e)
{
    disarm(loop, e.get());
    e->ask.reset();
    if (query_place_hand_over(&e->place, udp_answer_query, udp_shed_query, e->q.get()) == ADMIT_OK)
        (void)e->q.release(); // the query thread has it now
}

// The ask is done: the answer is composed from the cache (which took the
// reply) and the ask's outcome, and sent; when that still takes more (a
// CNAME to another name, data not kept) the query is handed over.
void answer(udp_async_loop *loop, std::unique_ptr<udp_async_entry> e)
{
    udp_query_t *q = e->q.get();
    udp_reply_t r;
    unsigned number;
    int qtype;
    const unsigned char *name = async_ask_name(e->ask.get(), &qtype);
    resolve_known_outcome(name, qtype, async_ask_outcome(e->ask.get()), async_ask_soa_labels(e->ask.get()));
    inline_query_begin(&number);
    bool answered = udp_compose(q, true, &r);
    inline_query_end();
    resolve_known_outcome(nullptr, 0, 0, 0);
    if (!answered) {
        hand_over(loop, std::move(e));
        return;
    }
    e->ask.reset();
    query_place_release(&e->place, true);
    if (!r.buffer) {
        keep_record(loop, std::move(e->q));
        return;
    }
    stat_mark_upstream_asked();
    reply_stats_count(static_cast<const unsigned char *>(r.iov.iov_base), uint32_t(r.iov.iov_len), false,
                      reply_kind::normal);
    send_later(loop, std::move(e->q), std::move(r));
}

// e's socket is readable.
void step(udp_async_loop *loop, udp_async_entry *e)
{
    async_step s = async_ask_step(e->ask.get());
    if (s == async_step::waiting && arm(loop, e, async_ask_fd(e->ask.get())))
        return;
    std::unique_ptr<udp_async_entry> owned = unlist(loop, e);
    if (s == async_step::done)
        answer(loop, std::move(owned));
    else
        hand_over(loop, std::move(owned));
}

// Ends the queries whose server's time ran out (server failure).
void expire(udp_async_loop *loop, int64_t now)
{
    if (now < loop->next_deadline_ms)
        return;
    loop->next_deadline_ms = INT64_MAX;
    for (size_t i = loop->pending.size(); i-- > 0;) {
        udp_async_entry *e = loop->pending[i].get();
        int64_t at = async_ask_deadline_ms(e->ask.get());
        if (at > now) {
            loop->next_deadline_ms = std::min(loop->next_deadline_ms, at);
            continue;
        }
        disarm(loop, e);
        async_ask_time_out(e->ask.get());
        answer(loop, unlist(loop, e));
    }
}

} // namespace

udp_async_loop::udp_async_loop() = default;

udp_async_loop::~udp_async_loop()
{
    flush(this);
    for (std::unique_ptr<udp_async_entry> &e : pending) {
        disarm(this, e.get());
        e->ask.reset();
        query_place_release(&e->place, false);
    }
    if (epfd >= 0)
        close(epfd);
}

void udp_async_open(udp_async_loop *loop, int sock)
{
    loop->epfd = epoll_create1(EPOLL_CLOEXEC);
    if (loop->epfd < 0)
        return;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr; // the listening socket
    if (epoll_ctl(loop->epfd, EPOLL_CTL_ADD, sock, &ev) != 0) {
        close(loop->epfd);
        loop->epfd = -1;
    }
}

bool udp_async_take(udp_async_loop *loop, udp_query_t *q)
{
    int qtype;
    const unsigned char *name = loop->epfd >= 0 ? resolve_plain_miss(&qtype) : nullptr;
    if (!name)
        return false;
    auto e = std::make_unique<udp_async_entry>();
    if (!query_place_take(q->client.sin_addr, &e->place))
        return false;
    e->ask = async_ask_begin(name, qtype);
    if (!e->ask || !arm(loop, e.get(), async_ask_fd(e->ask.get()))) {
        e->ask.reset();
        query_place_release(&e->place, false);
        return false;
    }
    e->q.reset(q);
    e->index = loop->pending.size();
    loop->next_deadline_ms = std::min(loop->next_deadline_ms, async_ask_deadline_ms(e->ask.get()));
    loop->pending.push_back(std::move(e));
    return true;
}

udp_query_t *udp_async_spare(udp_async_loop *loop)
{
    if (loop->spares.empty())
        return nullptr;
    udp_query_t *q = loop->spares.back().release(); // the receiver's batch holds it from here
    loop->spares.pop_back();
    return q;
}

bool udp_async_busy(const udp_async_loop *loop) { return !loop->pending.empty(); }

void udp_async_wait(udp_async_loop *loop, int max_ms)
{
    int64_t now = monotonic_ms();
    int64_t until = now + max_ms;
    std::array<epoll_event, ASYNC_EVENTS> events;
    for (;;) {
        expire(loop, now);
        flush(loop);
        if (loop->pending.empty())
            return;
        int64_t wait = std::clamp<int64_t>(std::min(until, loop->next_deadline_ms) - now, 0, INT_MAX);
        int n = epoll_wait(loop->epfd, events.data(), ASYNC_EVENTS, int(wait));
        bool readable = false;
        for (int i = 0; i < n; i++) {
            auto *e = static_cast<udp_async_entry *>(events[size_t(i)].data.ptr);
            if (e)
                step(loop, e);
            else
                readable = true;
        }
        flush(loop);
        if (n < 0 && errno != EINTR)
            return;
        now = monotonic_ms();
        if (readable || now >= until)
            return;
    }
}
