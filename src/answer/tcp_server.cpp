// The TCP connections, served by epoll loops so that a slow client holds no
// query thread: one loop per CPU the daemon may run on, the TCP server
// thread's (which also accepts, and hands each new connection to the loop
// with the fewest) and one more thread for each further CPU. A connection
// stays open after an answer and takes further queries, pipelined: what the
// cache or local data answer is answered in its loop at once, the other
// queries go to query threads (tcp_answer.cpp), whose replies come back
// through the loop's mailbox and are written in the order they complete (the
// ID matches them); a turn's replies to a connection go out in one write. A
// connection is
// closed when it was idle (nothing read, in flight or unwritten) for
// tcp_qtimeout, when a query does not arrive whole within tcp_qtimeout of
// its first byte, when its client reads no answer for tcp_qtimeout, or when
// the client closed it and all is written. At tcp_conn_limit connections a
// new one closes the oldest idle one, and so it does within its source
// network at tcp_net_conn_limit (the oldest over all loops: the accepting
// loop looks into the others under their locks, which each loop holds but
// while it waits for events). Connections of clients that may not ask are
// closed at once. A loop keeps its deadlines in one ordered set, so that a
// turn costs what its events cost, however many connections wait.
// Lock order: a loop's state before all that its queries lock (the cache,
// the query budget, net_conns, a mailbox); only loop 0 takes another loop's
// state, while holding its own.
#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <set>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

#include "answer/listeners.h"
#include "answer/query_threads.h"
#include "answer/reply_stats.h"
#include "answer/server_threads.h"
#include "answer/tcp_framing.h"
#include "base/guarded.h"
#include "base/log.h"
#include "base/process.h"
#include "base/stats.h"
#include "config/client_access.h"
#include "config/config.h"
#include "dns/dns.h"

namespace {

// Connections accepted in one go at most, so that reading goes on under a flood of connects.
constexpr int ACCEPT_BATCH = 64;
// Longest wait for events; deadlines are checked at least this often.
constexpr int WAIT_MAX_MS = 1000;
// Events taken from the epoll set per wait.
constexpr int EVENT_BATCH = 256;
// How long the listener rests after an accept error (such as no file descriptor left).
constexpr int ACCEPT_PAUSE_MS = 100;
// Unwritten reply bytes of a connection above which its further queries wait
// unread: a client that does not read its answers does not grow the buffer.
constexpr size_t OUT_HIGH = 32 * 1024;
// Bytes read from a connection per recv call.
constexpr size_t READ_CHUNK = 16 * 1024;
// Reads of one connection per loop turn, so that one busy client does not starve the others.
constexpr int READS_PER_TURN = 4;
// Milliseconds between two log lines about the connection limit.
constexpr int64_t CAP_LOG_GAP_MS = 60 * 1000;
// Open files the daemon may need besides its TCP connections (sockets, cache and log files).
constexpr rlim_t FILES_BESIDE_CONNS = 256;
// Ids in the epoll set of the listening socket and the wake-up; connections count from 1.
constexpr uint64_t LISTENER_ID = 0;
constexpr uint64_t WAKE_ID = UINT64_MAX;
// Most epoll loops (threads serving connections); a connection's id modulo this is its loop's index.
constexpr int TCP_MAX_LOOPS = 16;

int64_t now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t qtimeout_ms() { return int64_t(cfg().tcp_qtimeout) * 1000; }

// A reply of a query thread on its way to the server thread.
struct tcp_posted {
    uint64_t conn;                     // the connection's id
    unique_malloc<unsigned char> data; // the reply's block, message at byte 2; null: no reply
    uint32_t len;        // message bytes behind the prefix
    bool done;           // the query's work ended (it no longer counts as in flight)
};


// One connection of the loop.
struct tcp_conn {
    uint64_t id;                    // unique over the daemon's run, names the connection in the mailbox and epoll set
    int fd;                         // the connection (non-blocking); -1 once closed
    in_addr peer;                   // the client's address
    uint32_t net;                   // its source network (tcp_net_conn_limit)
    int64_t active_ms;              // last accept, query or completed answer (the idle timer)
    int64_t partial_ms;             // first byte of the query being read; -1 when none is
    int64_t write_ms;               // last progress writing while bytes wait unwritten
    int64_t timer_ms;               // base of this connection's entry in the deadline set; -1 none
    uint32_t events;                // the events the epoll set waits for on fd
    int pending;                    // queries of this connection at the query threads
    bool eof;                       // the client has finished sending
    bool touched;                   // on the loop's list of connections to write and settle this turn
    tcp_inbuf in;                   // bytes read and not yet taken as queries
    std::vector<unsigned char> out; // reply bytes not yet written, from out_off
    size_t out_off;                 // bytes of out already written
};

using conn_map = std::unordered_map<uint64_t, tcp_conn>;
// (base ms, connection id) of every connection with a deadline, which is
// base + tcp_qtimeout: all deadlines are the same time after their base, so
// the first entry is always the next one due.
using timer_set = std::set<std::pair<int64_t, uint64_t>>;

// One loop's state, under its lock (see loop_slot).
struct tcp_loop {
    int index;                      // the loop's place in loop_slots
    int ep;                         // the epoll set
    int sock;                       // the listening socket (loop 0 only; -1 in the others)
    int wake;                       // the mailbox's eventfd, -1 when none could be made
    access_view access;             // who may ask
    uint64_t next_seq;              // makes the id of the loop's next connection
    int64_t cap_log_ms;             // when the connection limit was last logged; -1 never
    int64_t net_cap_log_ms;         // when a network's connection cap was last logged; -1 never
    int64_t accept_resume_ms;       // when the resting listener is taken back into the set; -1 not resting
    conn_map conns;                 // the open connections by id
    timer_set timers;               // their deadlines
    std::vector<tcp_posted> batch;  // replies taken from the mailbox
    std::vector<uint64_t> touched;  // connections served this turn: written and settled at its end
    std::vector<unsigned char> scratch; // READ_CHUNK bytes that each recv reads into
};

// A loop: its state (held by the loop's thread but while it waits for
// events, and by the accepting loop while it adds a connection there or
// looks for the oldest idle one), its mailbox and what others read of it.
struct loop_slot {
    guarded<tcp_loop> state;       // the connections and the epoll set
    guarded<std::vector<tcp_posted>> mailbox; // replies of the query threads not yet taken by the loop
    std::atomic<int> wake{-1};     // wakes the loop's wait when the mailbox fills (eventfd; -1 none)
    std::atomic<int> conn_count{0}; // open connections of the loop (where the next one goes)
};
std::array<loop_slot, TCP_MAX_LOOPS> loop_slots;
// Loops running; set before the first connection is accepted.
std::atomic<int> loop_count{1};
// Whether the loops were set up (TCP service runs).
std::atomic<bool> loops_ready{false};
using loop_guard = guarded<tcp_loop>::exclusive_guard;

// Open connections of all loops (tcp_conn_limit).
std::atomic<int> open_conns{0};
// Open connections by source network (tcp_net_conn_limit), over all loops.
guarded<std::unordered_map<uint32_t, int>> net_conns;

size_t unwritten(const tcp_conn &c) { return c.out.size() - c.out_off; }

bool idle(const tcp_conn &c) { return c.pending == 0 && unwritten(c) == 0 && c.in.held.empty(); }

bool may_read(const tcp_conn &c) { return c.fd >= 0 && !c.eof && unwritten(c) < OUT_HIGH; }

void close_conn(tcp_conn *c)
{
    if (c->fd >= 0)
        close(c->fd); // leaves the epoll set with it
    c->fd = -1;
}

// Writes what the socket takes now; false when the connection failed (closed then).
bool flush(tcp_conn *c)
{
    while (unwritten(*c) > 0) {
        ssize_t n = send(c->fd, c->out.data() + c->out_off, unwritten(*c), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return true;
        if (n <= 0) {
            DEBUG_MSG("Error while writing to TCP client: %s\n", n < 0 ? strerror(errno) : "unknown error");
            close_conn(c);
            return false;
        }
        c->out_off += size_t(n);
        c->write_ms = now_ms();
    }
    std::vector<unsigned char>().swap(c->out); // a connection that caught up holds no buffer
    c->out_off = 0;
    if (c->eof && c->pending == 0)
        close_conn(c);
    return true;
}

// Queues the reply block (message at byte 2, len bytes) behind the
// unwritten ones. The replies of a turn are written together
// at its end (one send for all the answers a connection's reads brought),
// or at once when OUT_HIGH bytes wait.
void add_reply(tcp_conn *c, unique_malloc<unsigned char> block, uint32_t len)
{
    put_u16(block.get(), uint16_t(len));
    if (unwritten(*c) == 0)
        c->write_ms = now_ms(); // the slow-reader timer counts from the first byte waiting
    c->out.insert(c->out.end(), block.get(), block.get() + MSGBUF_PREFIX + size_t(len));
    block.reset();
    if (unwritten(*c) >= OUT_HIGH)
        (void)flush(c); // a failed write closes the connection, which the caller sees
}

// One whole query of len bytes: answered here from the cache and local
// data, or handed to a query thread. False when the connection was closed.
bool take_query(tcp_conn *c, const unsigned char *query, uint32_t len)
{
    unique_malloc<unsigned char> reply;
    unsigned number;
    uint32_t reply_len = len;
    inline_query_begin(&number);
    tcp_compose_result result = tcp_compose(query, &reply_len, true, reply);
    inline_query_end();
    c->active_ms = now_ms();
    switch (result) {
    case tcp_compose_result::reply:
        reply_stats_count(reply.get() + MSGBUF_PREFIX, reply_len, true, reply_kind::normal);
        add_reply(c, std::move(reply), reply_len);
        return c->fd >= 0;
    case tcp_compose_result::ignore: close_conn(c); return false;
    case tcp_compose_result::needs_upstream: break;
    }
    unique_malloc<tcp_query_t> owned = tcp_query_make(c->id, query, len);
    if (!owned) {
        out_of_memory_in_request();
        close_conn(c);
        return false;
    }
    c->pending++;
    tcp_query_t *q = owned.release(); // tcp_answer_query or tcp_shed_query frees it
    // No room in the budget: answered with server failure, the connection stays.
    if (admit_query(tcp_answer_query, q, true, nullptr, tcp_shed_query, &c->peer) != ADMIT_OK)
        tcp_shed_query(q);
    return true;
}

// Takes the whole queries of what was held and data[0, size), while the
// client reads its answers.
void take_queries(tcp_conn *c, const unsigned char *data, size_t size)
{
    int taken = 0;
    tcp_frames r = tcp_take_queries(&c->in, data, size, [c, &taken](const unsigned char *q, uint32_t len) {
        if (unwritten(*c) >= OUT_HIGH)
            return tcp_take::stop;
        if (!take_query(c, q, len))
            return tcp_take::closed;
        taken++;
        return tcp_take::taken;
    });
    if (r == tcp_frames::closed)
        return;
    if (r == tcp_frames::empty_query) {
        log_at(LOG_ERR, "TCP zero size query received.\n");
        close_conn(c);
        return;
    }
    if (c->in.held.empty())
        c->partial_ms = -1;
    else if (taken > 0 || c->partial_ms < 0)
        c->partial_ms = now_ms();
}

// The client closed its side: a query cut short gets the format-error reply
// when its ID came; the answers still due are written before the close.
void client_finished(tcp_conn *c)
{
    const std::vector<unsigned char> &held = c->in.held;
    if (held.empty()) {
        c->eof = true;
        if (c->pending == 0 && unwritten(*c) == 0)
            close_conn(c);
        return;
    }
    DEBUG_MSG("Error while reading from TCP client: %s\n", "incomplete data");
    if (unwritten(*c) > 0 && !flush(c))
        return;
    if (unwritten(*c) == 0 && held.size() >= MSGBUF_PREFIX + 2)
        tcp_reply_partial_query(c->fd, held.data() + MSGBUF_PREFIX, held.size() - MSGBUF_PREFIX);
    close_conn(c);
}

// Reads what has come (up to READS_PER_TURN chunks) and takes its queries.
void read_some(tcp_conn *c, std::vector<unsigned char> &scratch)
{
    for (int i = 0; i < READS_PER_TURN && may_read(*c); i++) {
        ssize_t n = recv(c->fd, scratch.data(), scratch.size(), MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            break;
        if (n < 0) {
            DEBUG_MSG("Error while reading from TCP client: %s\n", strerror(errno));
            close_conn(c);
            return;
        }
        if (n == 0) {
            client_finished(c);
            return;
        }
        if (c->partial_ms < 0)
            c->partial_ms = now_ms();
        take_queries(c, scratch.data(), size_t(n));
        if (size_t(n) < scratch.size())
            break;
    }
}

// Where connection c's deadline counts from: the base of the set entry, or -1 for none.
int64_t timer_base(const tcp_conn &c)
{
    if (unwritten(c) > 0)
        return c.write_ms;
    if (!c.in.held.empty())
        return c.partial_ms;
    if (c.pending > 0)
        return -1;
    return c.active_ms;
}

// Brings the loop's records of connection c up to date after its state
// changed: a closed one is removed (c is gone then), an open one gets the
// events and the deadline it needs now.
void settle(tcp_loop *l, tcp_conn *c)
{
    int64_t base = c->fd >= 0 ? timer_base(*c) : -1;
    if (base != c->timer_ms) {
        if (c->timer_ms >= 0) {
            auto node = l->timers.extract({c->timer_ms, c->id});
            if (base >= 0) {
                node.value() = {base, c->id};
                l->timers.insert(std::move(node));
            }
        } else {
            l->timers.emplace(base, c->id);
        }
        c->timer_ms = base;
    }
    if (c->fd < 0) {
        {
            auto nets = net_conns.lock();
            if (auto it = nets->find(c->net); it != nets->end() && --it->second <= 0)
                nets->erase(it);
        }
        open_conns--;
        loop_slots[size_t(l->index)].conn_count--;
        l->conns.erase(c->id);
        return;
    }
    uint32_t want = (may_read(*c) ? uint32_t(EPOLLIN) : 0) | (unwritten(*c) > 0 ? uint32_t(EPOLLOUT) : 0);
    if (want == c->events)
        return;
    epoll_event ev{want, {.u64 = c->id}};
    if (epoll_ctl(l->ep, EPOLL_CTL_MOD, c->fd, &ev) == 0) {
        c->events = want;
    } else {
        if (log_cap_allows(tcp_error_count))
            log_at(LOG_ERR, "tcp epoll_ctl failed: %s", strerror(errno));
        close_conn(c);
        settle(l, c);
    }
}

// Puts connection c on the list of those written and settled at the end of the turn.
void touch(tcp_loop *l, tcp_conn *c)
{
    if (!c->touched) {
        c->touched = true;
        l->touched.push_back(c->id);
    }
}

// The end of a turn: every connection served in it writes what its replies
// left unwritten (one send for all of them) and is settled.
void finish_touched(tcp_loop *l)
{
    for (uint64_t id : l->touched) {
        auto it = l->conns.find(id);
        if (it == l->conns.end())
            continue; // closed and settled in the turn already
        tcp_conn &c = it->second;
        c.touched = false;
        if (c.fd >= 0 && unwritten(c) > 0)
            (void)flush(&c); // closes the connection when the write fails
        settle(l, &c);
    }
    l->touched.clear();
}

// Hands the replies in the mailbox to their connections (dropped when the connection is gone).
void take_posted(tcp_loop *l)
{
    {
        auto posted = loop_slots[size_t(l->index)].mailbox.lock();
        l->batch.swap(*posted);
    }
    for (tcp_posted &p : l->batch) {
        auto it = l->conns.find(p.conn);
        if (it == l->conns.end())
            continue;
        tcp_conn &c = it->second;
        if (p.done) {
            c.pending--;
            c.active_ms = now_ms();
        }
        if (p.data && c.fd >= 0)
            add_reply(&c, std::move(p.data), p.len);
        if (c.fd >= 0 && c.eof && c.pending == 0 && unwritten(c) == 0)
            close_conn(&c);
        touch(l, &c);
    }
    l->batch.clear(); // frees the blocks no connection took (the vector keeps its room)
}

// Closes the connections whose time is up; returns the milliseconds until
// the next deadline (at most WAIT_MAX_MS).
int expire(tcp_loop *l, int64_t now)
{
    int64_t qtimeout = qtimeout_ms();
    while (!l->timers.empty() && l->timers.begin()->first + qtimeout <= now) {
        tcp_conn &c = l->conns.at(l->timers.begin()->second);
        if (unwritten(c) > 0) {
            DEBUG_MSG("TCP client did not read its answers in time.\n");
            // Reset: what the kernel still holds for it is dropped too.
            linger reset{1, 0};
            setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        } else if (!c.in.held.empty()) {
            DEBUG_MSG("TCP client did not send its query in time.\n");
        }
        close_conn(&c);
        settle(l, &c);
    }
    int64_t wait = WAIT_MAX_MS;
    if (!l->timers.empty())
        wait = std::min(wait, l->timers.begin()->first + qtimeout - now);
    if (l->accept_resume_ms >= 0)
        wait = std::min(wait, l->accept_resume_ms - now);
    return int(std::max<int64_t>(wait, 0));
}

void log_cap(tcp_loop *l, const char *what)
{
    int64_t now = now_ms();
    if (l->cap_log_ms >= 0 && now - l->cap_log_ms < CAP_LOG_GAP_MS)
        return;
    l->cap_log_ms = now;
    log_at(LOG_WARNING, "TCP connection limit (tcp_conn_limit %d) reached: %s.", int(cfg().tcp_conn_limit),
           what);
}

// The oldest idle connection of loop l (of source network net unless
// any_net); null when none is idle. The deadline set is ordered by when each
// became idle.
tcp_conn *oldest_idle(tcp_loop *l, bool any_net, uint32_t net)
{
    for (const auto &[base, id] : l->timers) {
        tcp_conn &c = l->conns.at(id);
        if (c.fd >= 0 && (any_net || c.net == net) && idle(c))
            return &c;
    }
    return nullptr;
}

// Closes the oldest idle connection over all loops (of source network net
// unless any_net); false when none is idle. Runs in the accepting loop
// self, which holds its own lock; the others are locked meanwhile.
bool close_oldest_idle(tcp_loop *self, bool any_net, uint32_t net)
{
    std::vector<loop_guard> others;
    others.reserve(size_t(loop_count.load()));
    tcp_loop *where = self;
    tcp_conn *oldest = oldest_idle(self, any_net, net);
    for (int i = 0; i < loop_count.load(); i++) {
        if (i == self->index)
            continue;
        others.push_back(loop_slots[size_t(i)].state.lock());
        tcp_loop *l = &*others.back();
        tcp_conn *c = oldest_idle(l, any_net, net);
        if (c && (!oldest || c->timer_ms < oldest->timer_ms)) {
            oldest = c;
            where = l;
        }
    }
    if (!oldest)
        return false;
    close_conn(oldest);
    settle(where, oldest);
    return true;
}

// Makes room for one more connection at the limit: closes the oldest idle
// one. False when none is idle.
bool make_room(tcp_loop *l)
{
    if (open_conns.load() < cfg().tcp_conn_limit)
        return true;
    if (!close_oldest_idle(l, true, 0)) {
        log_cap(l, "new connections are refused while none is idle");
        return false;
    }
    log_cap(l, "closing the oldest idle connection for a new one");
    return true;
}

// Open connections from source network net.
int net_conn_count(uint32_t net)
{
    auto nets = net_conns.lock();
    auto it = nets->find(net);
    return it == nets->end() ? 0 : it->second;
}

// Makes room for one more connection from network net at its cap
// (tcp_net_conn_limit): closes that network's oldest idle connection. False
// when none of its connections is idle; both count as cap hits.
bool make_net_room(tcp_loop *l, uint32_t net, in_addr peer)
{
    int cap = cfg().tcp_net_conn_limit;
    if (cap <= 0 || net_conn_count(net) < cap)
        return true;
    bool closed = close_oldest_idle(l, false, net);
    tcp_net_capped_total++;
    stat_add(stat_id::tcp_net_capped);
    int64_t now = now_ms();
    if (l->net_cap_log_ms < 0 || now - l->net_cap_log_ms >= CAP_LOG_GAP_MS) {
        l->net_cap_log_ms = now;
        std::array<char, INET_ADDRSTRLEN> ip;
        log_at(LOG_WARNING, "TCP connections from %s reached tcp_net_conn_limit %d: %s.",
               inet_ntop(AF_INET, &peer, ip.data(), ip.size()), cap,
               closed ? "closing its oldest idle connection for a new one" : "its new connections are refused");
    }
    return closed;
}

// Takes the listener out of the epoll set (rest) or back into it.
void arm_listener(tcp_loop *l, bool on)
{
    epoll_event ev{EPOLLIN, {.u64 = LISTENER_ID}};
    if (epoll_ctl(l->ep, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, l->sock, &ev) != 0 && log_cap_allows(tcp_error_count))
        log_at(LOG_ERR, "tcp epoll_ctl failed on the listening socket: %s", strerror(errno));
    l->accept_resume_ms = on ? -1 : now_ms() + ACCEPT_PAUSE_MS;
}

// Takes connection fd from peer (source network net) into loop l.
void join_loop(tcp_loop *l, int fd, in_addr peer, uint32_t net)
{
    uint64_t id = l->next_seq++ * TCP_MAX_LOOPS + uint64_t(l->index);
    epoll_event ev{EPOLLIN, {.u64 = id}};
    if (epoll_ctl(l->ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
        if (log_cap_allows(tcp_error_count))
            log_at(LOG_ERR, "tcp epoll_ctl failed: %s", strerror(errno));
        close(fd);
        return;
    }
    int64_t now = now_ms();
    tcp_conn &c =
        l->conns.emplace(id, tcp_conn{id, fd, peer, net, now, -1, 0, -1, EPOLLIN, 0, false, false, {}, {}, 0})
            .first->second;
    open_conns++;
    loop_slots[size_t(l->index)].conn_count++;
    {
        auto nets = net_conns.lock();
        (*nets)[net]++;
    }
    settle(l, &c);
}

// The loop with the fewest connections.
int quietest_loop()
{
    int best = 0;
    int fewest = loop_slots[0].conn_count.load(std::memory_order_relaxed);
    for (int i = 1; i < loop_count.load(); i++) {
        int n = loop_slots[size_t(i)].conn_count.load(std::memory_order_relaxed);
        if (n < fewest) {
            best = i;
            fewest = n;
        }
    }
    return best;
}

// A new connection fd from peer, accepted by loop l and taken into the loop
// with the fewest connections unless the limit leaves no room.
void add_conn(tcp_loop *l, int fd, in_addr peer)
{
    uint32_t net = source_network(peer);
    if (!make_net_room(l, net, peer)) {
        close(fd);
        return;
    }
    if (!make_room(l)) {
        close(fd);
        count_dropped_query();
        return;
    }
    // Replies go out as soon as they are written: a turn's replies are gathered into one write already.
    int one = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int target = quietest_loop();
    if (target == l->index) {
        join_loop(l, fd, peer, net);
    } else {
        loop_guard other = loop_slots[size_t(target)].state.lock();
        join_loop(&*other, fd, peer, net);
    }
}

// Accepts the waiting connections; after an accept error the listener
// rests a while (the other connections are served meanwhile). The
// connection of a client that may not ask is closed unread.
void accept_new(tcp_loop *l)
{
    for (int i = 0; i < ACCEPT_BATCH; i++) {
        sockaddr_in peer{};
        socklen_t peer_len = sizeof peer;
        int fd = accept4(l->sock, reinterpret_cast<sockaddr *>(&peer), &peer_len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
                return;
            if (log_cap_allows(tcp_error_count))
                log_at(LOG_ERR, "tcp accept failed: %s", strerror(errno));
            arm_listener(l, false);
            return;
        }
        if (!access_allows(&l->access, peer.sin_addr)) {
            // Closed unread: a client that may not ask gets nothing to wait for.
            access_refused(peer.sin_addr, true);
            close(fd);
            continue;
        }
        add_conn(l, fd, peer.sin_addr);
    }
}

// Serves the events the epoll set reported for connection c.
void serve_events(tcp_loop *l, tcp_conn *c, uint32_t events)
{
    bool broken = events & (EPOLLERR | EPOLLHUP);
    if ((events & EPOLLOUT) || broken) {
        if (unwritten(*c) > 0 && !flush(c))
            return;
        if (!c->in.held.empty() && unwritten(*c) < OUT_HIGH)
            take_queries(c, nullptr, 0);
    }
    if (c->fd >= 0 && ((events & EPOLLIN) || broken) && may_read(*c))
        read_some(c, l->scratch);
    // Both directions are gone (reset, or closed after its end): nothing more can be delivered.
    if (c->fd >= 0 && broken && !may_read(*c))
        close_conn(c);
}

void drain_wake(int fd)
{
    uint64_t count;
    if (read(fd, &count, sizeof count) < 0 && errno != EAGAIN)
        DEBUG_MSG("TCP wake-up read failed: %s\n", strerror(errno));
}

// Raises the soft limit of open files so that tcp_conn_limit connections
// fit beside the daemon's other files, as far as the hard limit allows.
void raise_file_limit()
{
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0)
        return;
    rlim_t want = rlim_t(cfg().tcp_conn_limit) + FILES_BESIDE_CONNS;
    if (files.rlim_max != RLIM_INFINITY)
        want = std::min(want, files.rlim_max);
    if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < want) {
        files.rlim_cur = want;
        if (setrlimit(RLIMIT_NOFILE, &files) != 0)
            log_at(LOG_WARNING, "Could not raise the open file limit to %lu: %s", (unsigned long)want,
                   strerror(errno));
    }
}

// Sets up loop index: its epoll set and wake-up; false when no epoll set
// could be made (the caller then runs fewer loops).
bool loop_init(tcp_loop *l, int index)
{
    l->index = index;
    l->sock = -1;
    l->ep = epoll_create1(EPOLL_CLOEXEC);
    if (l->ep < 0) {
        if (log_cap_allows(tcp_error_count))
            log_at(LOG_ERR, "Could not create the TCP epoll set: %s", strerror(errno));
        return false;
    }
    l->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{EPOLLIN, {.u64 = WAKE_ID}};
    if (l->wake >= 0 && epoll_ctl(l->ep, EPOLL_CTL_ADD, l->wake, &ev) != 0) {
        close(l->wake);
        l->wake = -1;
    }
    if (l->wake < 0)
        log_at(LOG_ERR, "Could not create the TCP wake-up: %s", strerror(errno));
    loop_slots[size_t(index)].wake = l->wake;
    l->next_seq = 1;
    l->cap_log_ms = -1;
    l->net_cap_log_ms = -1;
    l->accept_resume_ms = -1;
    l->scratch.resize(READ_CHUNK);
    return true;
}

// Makes loop 0, the accepting one, on the listening socket sock.
void first_loop_init(tcp_loop *l, int sock)
{
    // Non-blocking, so that accept_new stops when no connection waits.
    int flags = fcntl(sock, F_GETFL);
    if (flags < 0 || fcntl(sock, F_SETFL, flags | O_NONBLOCK) != 0)
        log_at(LOG_WARNING, "Could not set options on tcp socket: %s", strerror(errno));
    raise_file_limit();
    while (!loop_init(l, 0))
        pause_50ms();
    l->sock = sock;
    arm_listener(l, true);
}

// One turn of loop g: waits for events (or the next deadline) and serves
// them; the loop's lock is let go during the wait.
void loop_turn(loop_guard &g, std::array<epoll_event, EVENT_BATCH> &events)
{
    tcp_loop *l = &*g;
    shed_expired_waiting();
    take_posted(l);
    finish_touched(l);
    int64_t now = now_ms();
    if (l->accept_resume_ms >= 0 && now >= l->accept_resume_ms)
        arm_listener(l, true);
    int wait = expire(l, now);
    // Without the wake-up, replies of the query threads are taken at the next turn.
    int ep = l->ep;
    int timeout = l->wake >= 0 ? wait : std::min(wait, 10);
    int n = g.unlocked([&] { return epoll_wait(ep, events.data(), int(events.size()), timeout); });
    // After the wait: what arrived after a reload is served with the new configuration.
    config_refresh();
    if (n < 0) {
        if (errno != EINTR && log_cap_allows(tcp_error_count))
            log_at(LOG_ERR, "tcp epoll_wait failed: %s", strerror(errno));
        if (errno != EINTR)
            pause_50ms();
        return;
    }
    bool accept = false;
    for (int i = 0; i < n; i++) {
        uint64_t id = events[size_t(i)].data.u64;
        if (id == LISTENER_ID) {
            accept = true;
        } else if (id == WAKE_ID) {
            drain_wake(l->wake); // before the mailbox is taken, so that no wake-up is lost
            take_posted(l);
        } else if (auto it = l->conns.find(id); it != l->conns.end() && it->second.fd >= 0) {
            serve_events(l, &it->second, events[size_t(i)].events);
            touch(l, &it->second);
        }
    }
    if (accept)
        accept_new(l);
    finish_touched(l);
}

[[noreturn]] void run_loop(loop_guard g)
{
    std::array<epoll_event, EVENT_BATCH> events;
    for (;;)
        loop_turn(g, events);
}

// A further loop's thread; arg is its index.
void *loop_thread(void *arg)
{
    thread_drop_privileges();
    auto index = size_t(reinterpret_cast<intptr_t>(arg));
    thread_name("tcp", int(index));
    run_loop(loop_slots[index].state.lock());
}

// Loops for the CPUs the daemon may run on (at least one, at most TCP_MAX_LOOPS).
int loops_wanted()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    return std::clamp(CPU_COUNT(&set), 1, TCP_MAX_LOOPS);
}

// Starts the further loops (1 .. wanted-1); those that could not be set up
// or started are left out. Sets loop_count.
void start_further_loops(int wanted)
{
    int running = 1;
    for (int i = 1; i < wanted; i++) {
        {
            loop_guard g = loop_slots[size_t(i)].state.lock();
            if (!loop_init(&*g, i))
                break;
        }
        pthread_t thread;
        int err = pthread_create(&thread, &detached_attr, loop_thread, reinterpret_cast<void *>(intptr_t(i)));
        if (err != 0) {
            log_at(LOG_WARNING, "Could not create a TCP connection thread: %s", strerror(err));
            loop_guard g = loop_slots[size_t(i)].state.lock();
            close(g->ep);
            if (g->wake >= 0)
                close(g->wake);
            loop_slots[size_t(i)].wake = -1;
            break;
        }
        running++;
    }
    loop_count = running;
}

} // namespace

void tcp_post_reply(uint64_t conn, unique_malloc<unsigned char> block, uint32_t len, bool done)
{
    loop_slot &slot = loop_slots[size_t(conn % TCP_MAX_LOOPS)];
    bool was_empty;
    {
        auto posted = slot.mailbox.lock();
        was_empty = posted->empty();
        posted->push_back(tcp_posted{conn, std::move(block), len, done});
    }
    int fd = slot.wake.load();
    uint64_t one = 1;
    if (was_empty && fd >= 0 && write(fd, &one, sizeof one) < 0 && errno != EAGAIN)
        DEBUG_MSG("TCP wake-up failed: %s\n", strerror(errno));
}

void tcp_serve_prepare(int sock)
{
    {
        loop_guard g = loop_slots[0].state.lock();
        first_loop_init(&*g, sock);
    }
    start_further_loops(loops_wanted());
    loops_ready = true;
}

[[noreturn]] void tcp_serve() { run_loop(loop_slots[0].state.lock()); }

int tcp_loops_report(int fd)
{
    if (!loops_ready.load())
        return 0;
    int n = loop_count.load();
    if (n < 2)
        return fd_printf(fd, "1 tcp connection loop: %i open connections.\n", loop_slots[0].conn_count.load());
    int rc = fd_printf(fd, "%i tcp connection loops, open connections per loop:", n);
    for (int i = 0; i < n && rc >= 0; i++)
        rc = fd_printf(fd, " %i%s", loop_slots[size_t(i)].conn_count.load(), i + 1 < n ? "," : ".\n");
    return rc;
}
