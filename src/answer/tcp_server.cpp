// The TCP server thread's connections, all served in one poll loop so that
// a slow client holds no query thread. A connection stays open after an
// answer and takes further queries, pipelined: what the cache or local data
// answer is answered here at once, the other queries go to query threads
// (tcp_answer.cpp), whose replies come back through the mailbox and are
// written in the order they complete (the ID matches them). A connection is
// closed when it was idle (nothing read, in flight or unwritten) for
// tcp_qtimeout, when a query does not arrive whole within tcp_qtimeout of
// its first byte, when its client reads no answer for tcp_qtimeout, or when
// the client closed it and all is written. At tcp_conn_limit connections a
// new one closes the oldest idle one. Connections of clients that may not
// ask are closed at once.
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "answer/query_threads.h"
#include "answer/reply_stats.h"
#include "answer/server_threads.h"
#include "base/log.h"
#include "config/client_access.h"
#include "config/config.h"
#include "dns/dns.h"

namespace {

// Connections accepted in one go at most, so that reading goes on under a flood of connects.
constexpr int ACCEPT_BATCH = 64;
// Longest poll wait; deadlines are checked at least this often.
constexpr int POLL_MAX_MS = 1000;
// Unwritten reply bytes of a connection above which its further queries wait
// unread: a client that does not read its answers does not grow the buffer.
constexpr size_t OUT_HIGH = 32 * 1024;
// Bytes read from a connection per recv call.
constexpr size_t READ_CHUNK = 16 * 1024;
// Reads of one connection per loop turn, so that one busy client does not starve the others.
constexpr int READS_PER_TURN = 4;
// Seconds between two log lines about the connection limit.
constexpr int64_t CAP_LOG_GAP_MS = 60 * 1000;

int64_t now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t qtimeout_ms() { return int64_t(global_config.tcp_qtimeout) * 1000; }

// A reply of a query thread on its way to the server thread.
struct tcp_posted {
    uint64_t conn;       // the connection's id
    unsigned char *data; // malloc'd block, message at byte 2; null: no reply
    uint32_t len;        // message bytes behind the prefix
    bool done;           // the query's work ended (it no longer counts as in flight)
};

// The replies handed from the query threads to the server thread.
struct tcp_mailbox {
    pthread_mutex_t lock;            // guards posted
    std::vector<tcp_posted> posted;  // replies not yet taken by the server thread
};
tcp_mailbox mailbox{PTHREAD_MUTEX_INITIALIZER, {}};
// Wakes the server thread's poll when the mailbox fills (eventfd; -1 before it runs).
std::atomic<int> wake_fd{-1};

// One connection of the loop.
struct tcp_conn {
    uint64_t id;                    // unique over the daemon's run, names the connection in the mailbox
    int fd;                         // the connection (non-blocking); -1 once closed
    int64_t active_ms;              // last accept, query or completed answer (the idle timer)
    int64_t partial_ms;             // first byte of the query being read; -1 when none is
    int64_t write_ms;               // last progress writing while bytes wait unwritten
    int pending;                    // queries of this connection at the query threads
    bool eof;                       // the client has finished sending
    std::vector<unsigned char> in;  // bytes read and not yet taken as queries
    std::vector<unsigned char> out; // reply bytes not yet written, from out_off
    size_t out_off;                 // bytes of out already written
};

using conn_map = std::unordered_map<uint64_t, tcp_conn>;

size_t unwritten(const tcp_conn &c) { return c.out.size() - c.out_off; }

bool idle(const tcp_conn &c) { return c.pending == 0 && unwritten(c) == 0 && c.in.empty(); }

void close_conn(tcp_conn *c)
{
    if (c->fd >= 0)
        close(c->fd);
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
    c->out.clear();
    c->out_off = 0;
    if (c->eof && c->pending == 0)
        close_conn(c);
    return true;
}

// Queues the reply block (message at byte 2, len bytes) behind the
// unwritten ones and frees it; written straight away when nothing waits.
void add_reply(tcp_conn *c, unsigned char *block, uint32_t len)
{
    put_u16(block, uint16_t(len));
    size_t total = MSGBUF_PREFIX + size_t(len);
    size_t sent = 0;
    if (unwritten(*c) == 0) {
        ssize_t n = send(c->fd, block, total, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            DEBUG_MSG("Error while writing to TCP client: %s\n", strerror(errno));
            close_conn(c);
            std::free(block);
            return;
        }
        sent = n > 0 ? size_t(n) : 0;
        c->write_ms = now_ms();
    }
    c->out.insert(c->out.end(), block + sent, block + total);
    std::free(block);
}

// One whole query of len bytes: answered here from the cache and local
// data, or handed to a query thread. False when the connection was closed.
bool take_query(tcp_conn *c, const unsigned char *query, uint32_t len)
{
    unsigned char *reply = nullptr;
    unsigned number;
    uint32_t reply_len = len;
    inline_query_begin(&number);
    tcp_compose_result result = tcp_compose(query, &reply_len, true, &reply);
    inline_query_end();
    c->active_ms = now_ms();
    switch (result) {
    case tcp_compose_result::reply:
        reply_stats_count(reply + MSGBUF_PREFIX, reply_len, true, reply_kind::normal);
        add_reply(c, reply, reply_len);
        return c->fd >= 0;
    case tcp_compose_result::ignore: close_conn(c); return false;
    case tcp_compose_result::needs_upstream: break;
    }
    tcp_query_t *q = tcp_query_make(c->id, query, len);
    if (!q) {
        out_of_memory_in_request();
        close_conn(c);
        return false;
    }
    c->pending++;
    // No room in the budget: answered with server failure, the connection stays.
    if (admit_query(tcp_answer_query, q, true, nullptr, tcp_shed_query) != ADMIT_OK)
        tcp_shed_query(q);
    return true;
}

// Takes the whole queries read so far, while the client reads its answers.
void take_queries(tcp_conn *c)
{
    size_t off = 0;
    while (c->fd >= 0 && unwritten(*c) < OUT_HIGH && c->in.size() - off >= MSGBUF_PREFIX) {
        uint32_t len = get_u16(c->in.data() + off);
        if (len == 0) {
            log_at(LOG_ERR, "TCP zero size query received.\n");
            close_conn(c);
            return;
        }
        if (c->in.size() - off - MSGBUF_PREFIX < len)
            break;
        if (!take_query(c, c->in.data() + off + MSGBUF_PREFIX, len))
            return;
        off += MSGBUF_PREFIX + len;
    }
    if (c->fd < 0)
        return;
    c->in.erase(c->in.begin(), c->in.begin() + std::ptrdiff_t(off));
    if (c->in.empty())
        c->partial_ms = -1;
    else if (off > 0 || c->partial_ms < 0)
        c->partial_ms = now_ms();
}

// The client closed its side: a query cut short gets the format-error reply
// when its ID came; the answers still due are written before the close.
void client_finished(tcp_conn *c)
{
    if (c->in.empty()) {
        c->eof = true;
        if (c->pending == 0 && unwritten(*c) == 0)
            close_conn(c);
        return;
    }
    DEBUG_MSG("Error while reading from TCP client: %s\n", "incomplete data");
    if (unwritten(*c) > 0 && !flush(c))
        return;
    if (unwritten(*c) == 0 && c->in.size() >= MSGBUF_PREFIX + 2)
        tcp_reply_partial_query(c->fd, c->in.data() + MSGBUF_PREFIX, c->in.size() - MSGBUF_PREFIX);
    close_conn(c);
}

bool may_read(const tcp_conn &c) { return c.fd >= 0 && !c.eof && unwritten(c) < OUT_HIGH; }

// Reads what has come (up to READS_PER_TURN chunks) and takes its queries.
void read_some(tcp_conn *c)
{
    for (int i = 0; i < READS_PER_TURN && may_read(*c); i++) {
        size_t had = c->in.size();
        c->in.resize(had + READ_CHUNK);
        ssize_t n = recv(c->fd, c->in.data() + had, READ_CHUNK, MSG_DONTWAIT);
        c->in.resize(had + size_t(std::max<ssize_t>(n, 0)));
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
        take_queries(c);
        if (size_t(n) < READ_CHUNK)
            break;
    }
}

// Hands the replies in the mailbox to their connections (dropped when the connection is gone).
void take_posted(conn_map &conns, std::vector<tcp_posted> &batch)
{
    batch.clear();
    pthread_mutex_lock(&mailbox.lock);
    batch.swap(mailbox.posted);
    pthread_mutex_unlock(&mailbox.lock);
    for (const tcp_posted &p : batch) {
        auto it = conns.find(p.conn);
        if (it == conns.end() || it->second.fd < 0) {
            std::free(p.data);
            continue;
        }
        tcp_conn &c = it->second;
        if (p.done) {
            c.pending--;
            c.active_ms = now_ms();
        }
        if (p.data)
            add_reply(&c, p.data, p.len);
        if (c.fd >= 0 && c.eof && c.pending == 0 && unwritten(c) == 0)
            close_conn(&c);
    }
}

// When connection c's time is up: the next deadline, or -1 for none.
int64_t deadline(const tcp_conn &c)
{
    if (unwritten(c) > 0)
        return c.write_ms + qtimeout_ms();
    if (!c.in.empty())
        return c.partial_ms + qtimeout_ms();
    if (c.pending > 0)
        return -1;
    return c.active_ms + qtimeout_ms();
}

// Closes the connections whose time is up and removes the closed ones;
// returns the milliseconds until the next deadline (at most POLL_MAX_MS).
int expire(conn_map &conns, int64_t now)
{
    int64_t wait = POLL_MAX_MS;
    for (auto it = conns.begin(); it != conns.end();) {
        tcp_conn &c = it->second;
        int64_t due = c.fd >= 0 ? deadline(c) : 0;
        if (c.fd >= 0 && due >= 0 && due <= now) {
            if (unwritten(c) > 0) {
                DEBUG_MSG("TCP client did not read its answers in time.\n");
                // Reset: what the kernel still holds for it is dropped too.
                linger reset{1, 0};
                setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            } else if (!c.in.empty())
                DEBUG_MSG("TCP client did not send its query in time.\n");
            close_conn(&c);
        } else if (due >= 0) {
            wait = std::min(wait, due - now);
        }
        if (c.fd < 0)
            it = conns.erase(it);
        else
            ++it;
    }
    return int(std::max<int64_t>(wait, 0));
}

// State of the accept side.
struct tcp_acceptor {
    int sock;             // the listening socket
    access_view access;   // who may ask
    uint64_t next_id;     // id of the next connection
    int64_t cap_log_ms;   // when the connection limit was last logged; -1 never
};

void log_cap(tcp_acceptor *a, const char *what)
{
    int64_t now = now_ms();
    if (a->cap_log_ms >= 0 && now - a->cap_log_ms < CAP_LOG_GAP_MS)
        return;
    a->cap_log_ms = now;
    log_at(LOG_WARNING, "TCP connection limit (tcp_conn_limit %d) reached: %s.", int(global_config.tcp_conn_limit),
           what);
}

// Makes room for one more connection at the limit: closes the oldest idle
// one. False when none is idle.
bool make_room(conn_map &conns, tcp_acceptor *a)
{
    if (int64_t(conns.size()) < global_config.tcp_conn_limit)
        return true;
    tcp_conn *oldest = nullptr;
    for (auto &[id, c] : conns)
        if (c.fd >= 0 && idle(c) &&
            (!oldest || c.active_ms < oldest->active_ms || (c.active_ms == oldest->active_ms && c.id < oldest->id)))
            oldest = &c;
    if (!oldest) {
        log_cap(a, "new connections are refused while none is idle");
        return false;
    }
    log_cap(a, "closing the oldest idle connection for a new one");
    close_conn(oldest);
    conns.erase(oldest->id);
    return true;
}

// Accepts the waiting connections; false after an accept error (the caller
// pauses). The connection of a client that may not ask is closed unread.
bool accept_new(conn_map &conns, tcp_acceptor *a)
{
    for (int i = 0; i < ACCEPT_BATCH; i++) {
        sockaddr_in peer{};
        socklen_t peer_len = sizeof peer;
        int fd = accept4(a->sock, reinterpret_cast<sockaddr *>(&peer), &peer_len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
                return true;
            if (log_cap_allows(tcp_error_count))
                log_at(LOG_ERR, "tcp accept failed: %s", strerror(errno));
            return false;
        }
        if (!access_allows(&a->access, peer.sin_addr)) {
            // Closed unread: a client that may not ask gets nothing to wait for.
            access_refused(peer.sin_addr, true);
            close(fd);
            continue;
        }
        if (!make_room(conns, a)) {
            close(fd);
            count_dropped_query();
            continue;
        }
        uint64_t id = a->next_id++;
        conns.emplace(id, tcp_conn{id, fd, now_ms(), -1, 0, 0, false, {}, {}, 0});
    }
    return true;
}

// Serves the events poll reported for connection c.
void serve_events(tcp_conn *c, short revents)
{
    if (revents & (POLLOUT | POLLERR | POLLHUP)) {
        if (unwritten(*c) > 0 && !flush(c))
            return;
        if (!c->in.empty())
            take_queries(c);
    }
    if ((revents & (POLLIN | POLLERR | POLLHUP)) && may_read(*c))
        read_some(c);
    else if ((revents & (POLLERR | POLLHUP)) && c->fd >= 0 && c->eof && unwritten(*c) > 0)
        close_conn(c);
}

void drain_wake(int fd)
{
    uint64_t count;
    if (read(fd, &count, sizeof count) < 0 && errno != EAGAIN)
        DEBUG_MSG("TCP wake-up read failed: %s\n", strerror(errno));
}

} // namespace

void tcp_post_reply(uint64_t conn, unsigned char *block, uint32_t len, bool done)
{
    pthread_mutex_lock(&mailbox.lock);
    bool was_empty = mailbox.posted.empty();
    mailbox.posted.push_back(tcp_posted{conn, block, len, done});
    pthread_mutex_unlock(&mailbox.lock);
    int fd = wake_fd.load();
    uint64_t one = 1;
    if (was_empty && fd >= 0 && write(fd, &one, sizeof one) < 0 && errno != EAGAIN)
        DEBUG_MSG("TCP wake-up failed: %s\n", strerror(errno));
}

[[noreturn]] void tcp_serve(int sock)
{
    // Non-blocking, so that accept_new stops when no connection waits.
    int flags = fcntl(sock, F_GETFL);
    if (flags < 0 || fcntl(sock, F_SETFL, flags | O_NONBLOCK) != 0)
        log_at(LOG_WARNING, "Could not set options on tcp socket: %s", strerror(errno));
    int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0)
        log_at(LOG_ERR, "Could not create the TCP wake-up: %s", strerror(errno));
    wake_fd = wake;
    tcp_acceptor acceptor{sock, {}, 1, -1};
    conn_map conns;
    std::vector<pollfd> fds;
    std::vector<tcp_conn *> polled;
    std::vector<tcp_posted> batch;
    for (;;) {
        shed_expired_waiting();
        take_posted(conns, batch);
        int wait = expire(conns, now_ms());
        fds.assign({pollfd{sock, POLLIN, 0}, pollfd{wake, POLLIN, 0}});
        polled.clear();
        for (auto &[id, c] : conns) {
            short events = short((may_read(c) ? POLLIN : 0) | (unwritten(c) > 0 ? POLLOUT : 0));
            fds.push_back(pollfd{c.fd, events, 0});
            polled.push_back(&c);
        }
        // Without the wake-up, replies of the query threads are taken at the next turn.
        int n = poll(fds.data(), fds.size(), wake >= 0 ? wait : std::min(wait, 10));
        if (n < 0) {
            if (errno != EINTR && log_cap_allows(tcp_error_count))
                log_at(LOG_ERR, "tcp poll failed: %s", strerror(errno));
            pause_50ms();
            continue;
        }
        if (fds[1].revents & POLLIN)
            drain_wake(wake);
        take_posted(conns, batch);
        for (size_t i = 2; i < fds.size(); i++)
            if (fds[i].revents != 0 && polled[i - 2]->fd >= 0)
                serve_events(polled[i - 2], fds[i].revents);
        if ((fds[0].revents & POLLIN) && !accept_new(conns, &acceptor))
            pause_50ms();
    }
}
