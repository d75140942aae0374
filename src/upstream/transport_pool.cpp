// UDP sockets of upstream queries opened ahead by a pool thread, so that a
// query finds its socket bound and connected: socket(), bind() and connect()
// leave the client's path, and so does close() after the reply.
//
// What keeps the ports unpredictable: each ready socket got its own random
// port (bind_query_port_in) and serves one query only; it is connected to its
// server while it waits, so that datagrams from any other address do not
// reach it and it looks closed to a port scan like every other unused port.
// A ready socket not taken within READY_MAX_MS is closed. The number kept
// ready per server follows the demand: it doubles when a query finds none
// and halves when ready sockets expire unused, so an idle daemon holds none.
#include "upstream/transport_pool.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <pthread.h>
#include <syslog.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/guarded.h"
#include "base/log.h"
#include "base/process.h"
#include "upstream/dns_query.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int POOL_SLOTS = 8;             // servers with sockets kept ready
constexpr uint32_t SLOT_MAX = 128;        // ready sockets per server at most
constexpr uint32_t POOL_TOTAL = 256;      // ready sockets of all servers at most
constexpr uint32_t MIN_POOL = 16;         // smaller than this, no pool: queries open their own
constexpr uint32_t RANGE_SHARE = 8;       // at most 1/8 of a port range is held ready
constexpr int CLOSE_MAX = 512;            // used sockets waiting to be closed
constexpr int CLOSE_BATCH = 32;           // the pool thread is woken to close this many
constexpr uint32_t OPEN_BATCH = 64;       // sockets opened per slot and round at most
constexpr auto READY_MAX = std::chrono::milliseconds(1000); // a ready socket older than this is closed
constexpr auto CLOSE_DELAY = std::chrono::milliseconds(20); // longest wait of a used socket for its close

// A socket bound and connected ahead.
struct ready_socket {
    int fd;                      // the socket
    clock_type::time_point made; // when it was connected
};

// The ready sockets of one server.
struct pool_slot {
    sockaddr_in server;                        // the server; sin_family 0 = slot unused
    query_ports ports;                         // the port range the sockets were bound in
    std::array<ready_socket, SLOT_MAX> ring{}; // ready sockets, oldest at head
    uint32_t head;                             // index of the oldest
    uint32_t count;                            // ready sockets in ring
    uint32_t want;                             // how many to keep ready
    clock_type::time_point last_take;          // the last query that wanted one
};

// The state of the pool, under the pool's lock. The functions below that
// take it run with that lock held.
struct pool_state {
    bool enabled = false;                  // queries take from the pool
    bool thread_running = false;           // the pool thread was started
    bool refill_asked = false;             // a server needs ready sockets: the thread was woken
    bool close_asked = false;              // used sockets wait to be closed: the thread was woken
    bool thread_idle = false;              // the thread waits with no timer: a release must wake it
    std::array<pool_slot, POOL_SLOTS> slots{}; // per server
    std::array<int, CLOSE_MAX> closing{};  // used sockets to close
    int close_count = 0;                   // entries of closing in use
    unsigned long ready_taken = 0;         // sockets taken ready
    unsigned long own_opened = 0;          // sockets opened by queries themselves
};

// The pool: its state and the pool thread's wake-up.
struct pool_t {
    guarded<pool_state> state;    // everything the queries and the thread share
    std::condition_variable wake; // the pool thread waits on it (with state's lock)
};
using pool_guard = guarded<pool_state>::exclusive_guard;

// Never destroyed: the pool thread may still wait on it while the process
// exits, and destroying a condition variable that is waited on blocks.
pool_t &pool = *new pool_t;

bool same_server(const sockaddr_in &a, const sockaddr_in &b)
{
    return a.sin_family == b.sin_family && a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// Sockets that may be kept ready with this port range (0: no pool).
uint32_t pool_capacity(const query_ports &ports)
{
    uint32_t cap = POOL_TOTAL;
    if (ports.start >= 0) {
        uint32_t range = ports.end >= ports.start ? uint32_t(ports.end - ports.start) + 1 : 0;
        cap = std::min(cap, range / RANGE_SHARE);
    }
    return cap >= MIN_POOL ? cap : 0;
}

// A new socket bound in ports and connected to server.
taken_socket open_connected(const sockaddr_in &server, const query_ports &ports)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return {-1, take_result::no_socket, errno};
    if (!bind_query_port_in(fd, ports)) {
        close(fd);
        return {-1, take_result::no_port, 0};
    }
    if (connect(fd, reinterpret_cast<const sockaddr *>(&server), sizeof server) != 0) {
        int err = errno;
        close(fd);
        return {-1, take_result::no_connect, err};
    }
    return {fd, take_result::ok, 0};
}

// Queues fd to be closed by the pool thread; false when full.
bool queue_close(pool_state &p, int fd)
{
    if (p.close_count == CLOSE_MAX)
        return false;
    p.closing[size_t(p.close_count++)] = fd;
    return true;
}

// Every ready socket of the slot goes to be closed (those that find no room
// are closed here: a rare case).
void slot_flush(pool_state &p, pool_slot *s)
{
    for (; s->count > 0; s->count--) {
        int fd = s->ring[s->head].fd;
        s->head = (s->head + 1) % SLOT_MAX;
        if (!queue_close(p, fd))
            close(fd);
    }
    s->head = 0;
}

uint32_t ready_total(const pool_state &p)
{
    uint32_t n = 0;
    for (const pool_slot &s : p.slots)
        n += s.count;
    return n;
}

// The slot of server for ports, made from the least recently used one when
// there is none.
pool_slot *slot_for(pool_state &p, const sockaddr_in &server, const query_ports &ports, clock_type::time_point now)
{
    pool_slot *oldest = &p.slots[0];
    for (pool_slot &s : p.slots) {
        if (same_server(s.server, server)) {
            if (!(s.ports == ports)) {
                slot_flush(p, &s);
                s.ports = ports;
                s.want = 0;
            }
            return &s;
        }
        if (s.server.sin_family == 0 || s.last_take < oldest->last_take)
            oldest = &s;
    }
    slot_flush(p, oldest);
    *oldest = pool_slot{};
    oldest->server = server;
    oldest->ports = ports;
    oldest->last_take = now;
    return oldest;
}

// Wakes the pool thread to open sockets (once until it looks).
void ask_refill(pool_state &p)
{
    if (!p.refill_asked) {
        p.refill_asked = true;
        pool.wake.notify_one();
    }
}

void *pool_thread_main(void *);

// Takes a ready socket for server, or -1; asks for more.
int take_ready(pool_state &p, const sockaddr_in &server, const query_ports &ports)
{
    uint32_t cap = pool_capacity(ports);
    if (!p.enabled || !p.thread_running || cap == 0)
        return -1;
    auto now = clock_type::now();
    pool_slot *s = slot_for(p, server, ports, now);
    s->last_take = now;
    int fd = -1;
    if (s->count > 0) {
        fd = s->ring[s->head].fd;
        s->head = (s->head + 1) % SLOT_MAX;
        s->count--;
    } else {
        s->want = std::min({SLOT_MAX, s->want * 2 + 8, cap});
    }
    // Refilled when a quarter is left: one wake-up per many queries.
    if (s->count <= s->want / 4)
        ask_refill(p);
    return fd;
}

} // namespace

taken_socket udp_socket_take(const sockaddr_in &server)
{
    query_ports ports = current_query_ports();
    int fd;
    {
        pool_guard p = pool.state.lock();
        fd = take_ready(*p, server, ports);
        if (fd >= 0)
            p->ready_taken++;
        else
            p->own_opened++;
    }
    if (fd >= 0)
        return {fd, take_result::ok, 0};
    return open_connected(server, ports);
}

void udp_socket_release(int fd)
{
    if (fd < 0)
        return;
    {
        pool_guard p = pool.state.lock();
        if (p->enabled && p->thread_running && queue_close(*p, fd)) {
            // A full batch, or the first one while the thread has no timer.
            if ((p->close_count == 1 && p->thread_idle) || p->close_count == CLOSE_BATCH) {
                p->close_asked = true;
                pool.wake.notify_one();
            }
            return;
        }
    }
    close(fd);
}

void udp_socket_pool_enable(bool on)
{
    pool_guard held = pool.state.lock();
    pool_state &p = *held;
    p.enabled = on;
    if (on && !p.thread_running) {
        pthread_t thread;
        int err = pthread_create(&thread, &detached_attr, pool_thread_main, nullptr);
        if (err == 0)
            p.thread_running = true;
        else
            log_at(LOG_WARNING, "pthread_create failed: %s", strerror(err));
    }
    if (on)
        return;
    for (pool_slot &s : p.slots) {
        slot_flush(p, &s);
        s = pool_slot{};
    }
    for (int i = 0; i < p.close_count; i++)
        close(p.closing[size_t(i)]);
    p.close_count = 0;
}

pool_counts udp_socket_pool_counts()
{
    pool_guard p = pool.state.lock();
    return {p->ready_taken, p->own_opened};
}

namespace {

// What one round of the pool thread does outside the lock.
struct pool_round {
    std::array<int, CLOSE_MAX + SLOT_MAX * POOL_SLOTS> close_fds; // sockets to close
    int close_count = 0;                                         // entries in use
    std::array<uint32_t, POOL_SLOTS> open{};                     // sockets to open per slot
    std::array<sockaddr_in, POOL_SLOTS> server{};                // the slot's server then
    std::array<query_ports, POOL_SLOTS> ports{};                 // and its port range
};

// Collects the round's work; the time of the next expiry.
clock_type::time_point collect(pool_state &p, pool_round *r, clock_type::time_point now)
{
    auto next = clock_type::time_point::max();
    for (int i = 0; i < p.close_count; i++)
        r->close_fds[size_t(r->close_count++)] = p.closing[size_t(i)];
    p.close_count = 0;
    uint32_t total = ready_total(p);
    for (size_t k = 0; k < p.slots.size(); k++) {
        pool_slot &s = p.slots[k];
        bool expired = false;
        while (s.count > 0 && now - s.ring[s.head].made >= READY_MAX) {
            r->close_fds[size_t(r->close_count++)] = s.ring[s.head].fd;
            s.head = (s.head + 1) % SLOT_MAX;
            s.count--;
            total--;
            expired = true;
        }
        if (expired)
            s.want /= 2;
        if (s.count > 0)
            next = std::min(next, s.ring[s.head].made + READY_MAX);
        uint32_t cap = pool_capacity(s.ports);
        if (!p.enabled || s.server.sin_family == 0 || s.count >= s.want || total >= cap)
            continue;
        r->open[k] = std::min({s.want - s.count, cap - total, OPEN_BATCH});
        total += r->open[k];
        r->server[k] = s.server;
        r->ports[k] = s.ports;
    }
    return next;
}

// Puts a socket opened for slot k of the round into its slot, or has it
// closed when the slot changed meanwhile.
void place(pool_state &p, const pool_round &r, size_t k, int fd)
{
    pool_slot &s = p.slots[k];
    if (p.enabled && same_server(s.server, r.server[k]) && s.ports == r.ports[k] && s.count < SLOT_MAX) {
        s.ring[(s.head + s.count) % SLOT_MAX] = ready_socket{fd, clock_type::now()};
        s.count++;
    } else if (!queue_close(p, fd)) {
        close(fd);
    }
}

bool round_has_work(const pool_round &r)
{
    if (r.close_count > 0)
        return true;
    for (uint32_t n : r.open)
        if (n > 0)
            return true;
    return false;
}

// With the pool's lock let go meanwhile: opens the round's sockets and
// places them.
void open_round(const pool_round &r, pool_guard &g)
{
    std::array<std::array<int, OPEN_BATCH>, POOL_SLOTS> made;
    std::array<uint32_t, POOL_SLOTS> made_count{};
    g.unlocked([&] {
        for (int i = 0; i < r.close_count; i++)
            close(r.close_fds[size_t(i)]);
        for (size_t k = 0; k < POOL_SLOTS; k++) {
            for (uint32_t n = 0; n < r.open[k]; n++) {
                taken_socket t = open_connected(r.server[k], r.ports[k]);
                if (t.fd < 0)
                    break; // the query that needs one opens its own and sees why
                made[k][made_count[k]++] = t.fd;
            }
        }
    });
    for (size_t k = 0; k < POOL_SLOTS; k++)
        for (uint32_t n = 0; n < made_count[k]; n++)
            place(*g, r, k, made[k][n]);
}

// The pool thread was asked to look.
bool woken(const pool_state &p) { return p.refill_asked || p.close_asked; }

void *pool_thread_main(void *)
{
    thread_name("socket pool");
    auto r = std::make_unique<pool_round>();
    pool_guard g = pool.state.lock();
    for (;;) {
        // Used sockets are closed in batches: a few wait for more, up to
        // CLOSE_DELAY, unless sockets are to be opened.
        if (g->close_count > 0 && g->close_count < CLOSE_BATCH && !g->refill_asked) {
            auto until = clock_type::now() + CLOSE_DELAY;
            while (!g->refill_asked && g->close_count < CLOSE_BATCH && g.wait_until(pool.wake, until)) {
            }
        }
        g->refill_asked = g->close_asked = false;
        *r = pool_round{};
        auto next = collect(*g, r.get(), clock_type::now());
        if (round_has_work(*r)) {
            open_round(*r, g);
            continue;
        }
        if (next == clock_type::time_point::max()) {
            g->thread_idle = true;
            while (!woken(*g))
                g.wait(pool.wake);
            g->thread_idle = false;
        } else {
            while (!woken(*g) && g.wait_until(pool.wake, next)) {
            }
        }
    }
}

} // namespace
