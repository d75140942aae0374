// ICMP echo over raw sockets: building and matching echo requests, replies
// and the errors that quote them, and the wait for an answer that the status
// thread can interrupt.
#include "status/icmp.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <linux/icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/guarded.h"
#include "base/log.h"
#include "base/process.h"
#include "status/servers.h"
#include "status/servers_internal.h"

std::atomic<int> ping_socket{-1};

// Every raw ICMP socket receives its own copy of each ICMP datagram, so pings
// that run at the same time in different threads each take a socket of their
// own and cannot read away each other's replies. Pings beyond the pool share
// ping_socket.
namespace {
constexpr int PING_POOL_SIZE = 4;
struct ping_pool_t {
    std::array<int, PING_POOL_SIZE> fds = {-1, -1, -1, -1}; // open sockets (-1: none); [0] is ping_socket
    std::array<int, PING_POOL_SIZE> users{};                // pings using each socket
};
guarded<ping_pool_t> ping_pool;
std::atomic<int> icmp_msgs{0}; // cap of this unit's messages
constexpr size_t PING_BUF_SIZE = 1024;
constexpr int PING_NEXT = -2; // no answer within the time: send the next request

uint16_t get16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }
} // namespace

void open_ping_socket()
{
    auto pool = ping_pool.lock();
    bool was_open = pool->fds[0] >= 0;
    for (int i = 0; i < PING_POOL_SIZE && !was_open; i++) {
        int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
        if (fd < 0) {
            if (i == 0)
                log_at(LOG_WARNING, "icmp ping: socket() failed: %s", strerror(errno));
            break;
        }
        pool->fds[i] = fd;
        pool->users[i] = 0;
    }
    ping_socket = pool->fds[0];
}

// A socket still in use by a ping is left open: closing it under the ping
// would let its number be reused by another descriptor that the ping then
// reads. At shutdown the process exit closes it.
void close_ping_socket()
{
    auto pool = ping_pool.lock();
    ping_socket = -1;
    for (int i = 0; i < PING_POOL_SIZE; i++) {
        if (pool->fds[i] >= 0 && pool->users[i] == 0)
            close(pool->fds[i]);
        pool->fds[i] = -1;
    }
}

// Counts one more user of a free pool socket (idle set), else of the shared
// ping_socket. Returns the pool index, or -1 when no socket is open.
static int ping_take(int &sock, bool &idle)
{
    auto pool = ping_pool.lock();
    int slot = -1;
    for (int i = 0; i < PING_POOL_SIZE && slot < 0; i++)
        if (pool->fds[i] >= 0 && pool->users[i] == 0)
            slot = i;
    idle = slot >= 0;
    if (!idle && pool->fds[0] >= 0)
        slot = 0;
    if (slot >= 0)
        pool->users[slot]++;
    sock = slot >= 0 ? pool->fds[slot] : -1;
    return slot;
}

// A socket for one ping, as ping_take; a free one is first emptied of what
// arrived while it was idle.
static int ping_acquire(int &sock)
{
    bool idle;
    int slot = ping_take(sock, idle);
    if (idle) {
        std::array<uint8_t, PING_BUF_SIZE> junk;
        for (int i = 0; i < 4096 && recv(sock, junk.data(), junk.size(), MSG_DONTWAIT) >= 0; i++) {
        }
    }
    return slot;
}

// Ends the use of the socket that ping_acquire gave; a socket that
// close_ping_socket left open for its last user is closed now.
static void ping_release(int slot, int sock)
{
    if (slot < 0)
        return;
    bool orphan;
    {
        auto pool = ping_pool.lock();
        orphan = --pool->users[slot] == 0 && pool->fds[slot] != sock;
    }
    if (orphan)
        close(sock);
}

uint16_t icmp_checksum(std::span<const uint8_t> data)
{
    uint32_t sum = 0;
    size_t i = 0;
    for (; i + 1 < data.size(); i += 2)
        sum += get16(&data[i]);
    if (i < data.size())
        sum += uint32_t(data[i]) << 8;
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(~sum);
}

std::array<uint8_t, 8> icmp_echo_request(uint16_t id, uint16_t seq)
{
    std::array<uint8_t, 8> m = {ICMP_ECHO, 0, 0, 0, uint8_t(id >> 8), uint8_t(id), uint8_t(seq >> 8), uint8_t(seq)};
    uint16_t sum = icmp_checksum(m);
    m[2] = uint8_t(sum >> 8);
    m[3] = uint8_t(sum);
    return m;
}

int icmp_reply_seq(const uint8_t *d, size_t len, in_addr target, uint16_t id, uint16_t seq)
{
    if (len <= 20)
        return -1;
    size_t hl = size_t(d[0] & 0x0f) * 4;
    if (len < hl + 8 || memcmp(d + 12, &target, 4) != 0)
        return -1;
    const uint8_t *icmp = d + hl;
    if (icmp[0] != ICMP_ECHOREPLY || get16(icmp + 4) != id || get16(icmp + 6) > seq)
        return -1;
    return get16(icmp + 6);
}

bool icmp_error_matches(std::span<const uint8_t, 8> sent, in_addr target, const uint8_t *d, size_t len, int type)
{
    if (len < 20 || d[9] != IPPROTO_ICMP)
        return false;
    size_t outer = size_t(d[0] & 0x0f) * 4;
    if (len < outer + 8 + 20 || d[outer] != type)
        return false;
    const uint8_t *quoted = d + outer + 8;
    size_t inner = size_t(quoted[0] & 0x0f) * 4;
    if (len < outer + 8 + inner + 8)
        return false;
    return memcmp(quoted + 16, &target, 4) == 0 && memcmp(quoted + inner, sent.data(), 8) == 0;
}

// Waits for the answer to the request seq; its result as ping4's, or
// PING_NEXT when the time ran out.
static int ping_wait(int sock, in_addr target, std::span<const uint8_t, 8> sent, uint16_t id, uint16_t seq,
                     int timeout)
{
    int64_t t0 = status_monotonic_ms();
    for (;;) {
        if (in_status_thread() && status_interrupt.load()) {
            DEBUG_MSG("server status thread interrupted.\n");
            return -1;
        }
        pollfd p{sock, POLLIN, 0};
        int rc = status_poll(&p, 1, poll_time_left(int64_t(timeout) * 1000 - (status_monotonic_ms() - t0)));
        if (rc < 0) {
            if (errno == EINTR && in_status_thread() && status_interrupt.load())
                DEBUG_MSG("poll/select interrupted in server status thread.\n");
            else if (log_cap_allows(icmp_msgs))
                log_at(LOG_WARNING, "poll/select failed: %s", strerror(errno));
            return -1;
        }
        if (rc == 0)
            return PING_NEXT;
        if (!(p.revents & (POLLIN | POLLERR))) {
            if (log_cap_allows(icmp_msgs))
                log_at(LOG_ERR, "Unhandled poll/select event in ping4() at %s, line %d.", "icmp", __LINE__);
            return -1;
        }
        std::array<uint8_t, PING_BUF_SIZE> buf;
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        ssize_t n = recvfrom(sock, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&from), &from_len);
        if (n < 0)
            return -1;
        int64_t waited = status_monotonic_ms() - t0;
        int got = icmp_reply_seq(buf.data(), size_t(n), target, id, seq);
        if (got >= 0) {
            int64_t value = int64_t(seq - got) * timeout + waited / 1000;
            return value > INT_MAX ? INT_MAX : int(value);
        }
        if (icmp_error_matches(sent, target, buf.data(), size_t(n), ICMP_DEST_UNREACH) ||
            icmp_error_matches(sent, target, buf.data(), size_t(n), ICMP_TIME_EXCEEDED))
            return -1;
        if (waited >= int64_t(timeout) * 1000)
            return PING_NEXT;
    }
}

static int ping_on(int sock, in_addr address, int timeout, int count)
{
    uint16_t id = uint16_t(random_draw() & 0xffff);
    icmp_filter filter{~((1u << ICMP_ECHOREPLY) | (1u << ICMP_DEST_UNREACH) | (1u << ICMP_TIME_EXCEEDED))};
    if (setsockopt(sock, SOL_RAW, ICMP_FILTER, &filter, sizeof filter) < 0) {
        if (log_cap_allows(icmp_msgs))
            log_at(LOG_WARNING, "icmp ping: setsockopt() failed: %s", strerror(errno));
        return -1;
    }
    for (int seq = 0; seq < count; seq++) {
        auto request = icmp_echo_request(id, uint16_t(seq));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr = address;
        if (sendto(sock, request.data(), request.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) < 0) {
            if (log_cap_allows(icmp_msgs))
                log_at(LOG_WARNING, "icmp ping: sendto() failed: %s.", strerror(errno));
            return -1;
        }
        int r = ping_wait(sock, address, request, id, uint16_t(seq), timeout);
        if (r != PING_NEXT)
            return r;
    }
    return -1;
}

int ping4(in_addr address, int timeout, int count)
{
    int sock;
    int slot = ping_acquire(sock);
    int r = slot < 0 ? -1 : ping_on(sock, address, timeout, count);
    ping_release(slot, sock);
    return r;
}

int ping_server(in_addr address, int timeout_tenths, int count)
{
    if (ping_socket < 0)
        return -1;
    return ping4(address, timeout_tenths / 10, count);
}
