// The TCP server thread's connections: it accepts them and reads their
// queries itself, all at once in one poll loop, so that a slow client holds
// no query thread. A query must arrive whole within tcp_qtimeout of its
// first byte, and a connection that sends nothing is closed tcp_qtimeout
// after it was accepted; when the TCP share of the budget is full, a new
// connection closes the oldest one still waiting for its query. What the
// cache or local data answer is answered here; the other queries go to a
// query thread (tcp_answer.cpp), which writes the reply. Connections of
// clients that may not ask are closed at once.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "answer/query_threads.h"
#include "answer/reply_stats.h"
#include "answer/server_threads.h"
#include "config/client_access.h"
#include "config/config.h"
#include "dns/dns.h"
#include "frame/log.h"

namespace {

// Connections accepted in one go at most, so that reading goes on under a flood of connects.
constexpr int ACCEPT_BATCH = 64;
// Longest poll wait; deadlines are checked at least this often.
constexpr int POLL_MAX_MS = 1000;

int64_t now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t qtimeout_ms() { return int64_t(global_config.tcp_qtimeout) * 1000; }

// One connection of the loop.
struct tcp_conn {
    int fd;                              // the connection (non-blocking); -1 once closed or handed on
    int64_t opened_ms;                   // monotonic time of the accept
    int64_t deadline_ms;                 // closed unless done by then
    bool writing;                        // the reply is being written (else the query is being read)
    bool started;                        // the first byte of the query came
    std::array<unsigned char, 2> prefix; // the query's length prefix
    size_t got;                          // bytes read (prefix included), or reply bytes written
    size_t need;                         // query length from the prefix; 0 until it came
    unsigned char *data;                 // malloc'd: the query while reading, the reply block while writing
    size_t reply_len;                    // bytes of the reply with its prefix
};

void close_conn(tcp_conn *c)
{
    if (c->fd >= 0)
        close(c->fd);
    c->fd = -1;
    std::free(c->data);
    c->data = nullptr;
}

// Sends what the socket takes now; closes the connection once all of the
// reply is out or the connection failed.
void write_reply(tcp_conn *c)
{
    while (c->got < c->reply_len) {
        ssize_t n = send(c->fd, c->data + c->got, c->reply_len - c->got, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return;
        if (n <= 0) {
            DEBUG_MSG("Error while writing to TCP client: %s\n", n < 0 ? strerror(errno) : "unknown error");
            break;
        }
        c->got += size_t(n);
    }
    close_conn(c);
}

// Starts writing the reply block (message at byte 2, len bytes) to the client.
void start_reply(tcp_conn *c, unsigned char *block, uint32_t len)
{
    std::free(c->data);
    put_u16(block, uint16_t(len));
    reply_stats_count(block + MSGBUF_PREFIX, len, true, reply_kind::normal);
    c->data = block;
    c->reply_len = MSGBUF_PREFIX + size_t(len);
    c->got = 0;
    c->writing = true;
    c->deadline_ms = now_ms() + qtimeout_ms();
    write_reply(c);
}

// The whole query came: answered here from the cache and local data, or
// handed to a query thread with the connection.
void query_complete(tcp_conn *c)
{
    uint32_t len = uint32_t(c->need);
    unsigned char *reply = nullptr;
    unsigned number;
    inline_query_begin(&number);
    tcp_compose_result result = tcp_compose(c->data, &len, true, &reply);
    inline_query_end();
    switch (result) {
    case tcp_compose_result::reply: start_reply(c, reply, len); return;
    case tcp_compose_result::ignore: close_conn(c); return;
    case tcp_compose_result::needs_upstream: break;
    }
    tcp_query_t *q = tcp_query_make(c->fd, c->data, c->need);
    if (!q) {
        out_of_memory_in_request();
        close_conn(c);
        return;
    }
    c->fd = -1; // the query thread owns it now
    close_conn(c);
    if (admit_query(tcp_answer_query, q, true, nullptr, tcp_shed_query) != ADMIT_OK)
        tcp_query_free(q);
}

void debug_read_error(ssize_t result)
{
    DEBUG_MSG("Error while reading from TCP client: %s\n", result < 0 ? strerror(errno) : "incomplete data");
}

// Reads what has come of the query, and deals with it once it is whole.
void read_query(tcp_conn *c)
{
    for (;;) {
        bool in_prefix = c->got < c->prefix.size();
        unsigned char *to = in_prefix ? c->prefix.data() + c->got : c->data + (c->got - c->prefix.size());
        size_t room = in_prefix ? c->prefix.size() - c->got : c->need - (c->got - c->prefix.size());
        ssize_t n = recv(c->fd, to, room, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return;
        if (n <= 0) {
            debug_read_error(n);
            if (!in_prefix && c->got - c->prefix.size() >= 2)
                tcp_reply_partial_query(c->fd, c->data, c->got - c->prefix.size());
            close_conn(c);
            return;
        }
        if (!c->started) {
            c->started = true;
            c->deadline_ms = now_ms() + qtimeout_ms();
        }
        c->got += size_t(n);
        if (c->got == c->prefix.size()) {
            c->need = get_u16(c->prefix.data());
            if (c->need == 0) {
                log_at(LOG_ERR, "TCP zero size query received.\n");
                close_conn(c);
                return;
            }
            c->data = static_cast<unsigned char *>(std::malloc(c->need));
            if (!c->data) {
                out_of_memory_in_request();
                close_conn(c);
                return;
            }
        } else if (!in_prefix && c->got == c->prefix.size() + c->need) {
            query_complete(c);
            return;
        }
    }
}

// Closes the connections whose time is up; returns the milliseconds until
// the next deadline (at most POLL_MAX_MS).
int expire(std::vector<tcp_conn> &conns, int64_t now)
{
    int64_t wait = POLL_MAX_MS;
    for (tcp_conn &c : conns) {
        if (c.deadline_ms <= now) {
            if (!c.writing)
                DEBUG_MSG("TCP client did not send its query in time.\n");
            close_conn(&c);
        } else {
            wait = std::min(wait, c.deadline_ms - now);
        }
    }
    return int(wait);
}

void drop_closed(std::vector<tcp_conn> &conns)
{
    conns.erase(std::remove_if(conns.begin(), conns.end(), [](const tcp_conn &c) { return c.fd < 0; }),
                conns.end());
}

// Makes room for one more connection when the TCP share is full: closes the
// oldest one still waiting for its query. False when all are writing replies.
bool make_room(std::vector<tcp_conn> &conns)
{
    if (int(conns.size()) < tcp_thread_limit())
        return true;
    tcp_conn *oldest = nullptr;
    for (tcp_conn &c : conns)
        if (!c.writing && (!oldest || c.opened_ms < oldest->opened_ms))
            oldest = &c;
    if (!oldest)
        return false;
    DEBUG_MSG("TCP share full: closing the oldest connection still waiting for its query.\n");
    close_conn(oldest);
    drop_closed(conns);
    count_dropped_query();
    return true;
}

// Accepts the waiting connections; false after an accept error (the caller
// pauses). The connection of a client that may not ask is closed unread.
bool accept_new(int sock, std::vector<tcp_conn> &conns, access_view *access)
{
    for (int i = 0; i < ACCEPT_BATCH; i++) {
        sockaddr_in peer{};
        socklen_t peer_len = sizeof peer;
        int fd = accept4(sock, reinterpret_cast<sockaddr *>(&peer), &peer_len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
                return true;
            if (log_cap_allows(tcp_error_count))
                log_at(LOG_ERR, "tcp accept failed: %s", strerror(errno));
            return false;
        }
        if (!access_allows(access, peer.sin_addr)) {
            // Closed unread: a client that may not ask gets nothing to wait for.
            access_refused(peer.sin_addr, true);
            close(fd);
            continue;
        }
        if (!make_room(conns)) {
            close(fd);
            count_dropped_query();
            continue;
        }
        int64_t now = now_ms();
        conns.push_back(tcp_conn{fd, now, now + qtimeout_ms(), false, false, {}, 0, 0, nullptr, 0});
    }
    return true;
}

} // namespace

[[noreturn]] void tcp_serve(int sock)
{
    // Non-blocking, so that accept_new stops when no connection waits.
    int flags = fcntl(sock, F_GETFL);
    if (flags < 0 || fcntl(sock, F_SETFL, flags | O_NONBLOCK) != 0)
        log_at(LOG_WARNING, "Could not set options on tcp socket: %s", strerror(errno));
    access_view access;
    std::vector<tcp_conn> conns;
    std::vector<pollfd> fds;
    for (;;) {
        shed_expired_waiting();
        int wait = expire(conns, now_ms());
        drop_closed(conns);
        fds.assign(1, pollfd{sock, POLLIN, 0});
        for (const tcp_conn &c : conns)
            fds.push_back(pollfd{c.fd, short(c.writing ? POLLOUT : POLLIN), 0});
        int n = poll(fds.data(), fds.size(), wait);
        if (n < 0) {
            if (errno != EINTR && log_cap_allows(tcp_error_count))
                log_at(LOG_ERR, "tcp poll failed: %s", strerror(errno));
            pause_50ms();
            continue;
        }
        for (size_t i = 1; i < fds.size(); i++) {
            tcp_conn &c = conns[i - 1];
            if (fds[i].revents == 0 || c.fd < 0)
                continue;
            if (c.writing)
                write_reply(&c);
            else
                read_query(&c);
        }
        drop_closed(conns);
        if ((fds[0].revents & POLLIN) && !accept_new(sock, conns, &access))
            pause_50ms();
    }
}
