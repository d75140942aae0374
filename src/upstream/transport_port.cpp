// Sockets of upstream queries and their source ports: every new socket gets
// a random port of query_port_start .. query_port_end, drawn without bias,
// with a bounded number of random attempts and then a walk over the range.
#include <cerrno>
#include <cstring>
#include <optional>
#include <unistd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <syslog.h>

#include "base/log.h"
#include "base/process.h"
#include "config/config.h"
#include "dns/dns.h"
#include "upstream/dns_query.h"
#include "upstream/transport_internal.h"

// Rejected draws after which the generator is considered broken.
static constexpr int MAX_PORT_DRAWS = 65536;

// Mask that keeps a 16-bit draw within the smallest power of two >= range.
static unsigned port_mask(unsigned range)
{
    if (range > 32768)
        return 65535;
    if (range == 1)
        return 0;
    unsigned mask = 1;
    while (mask < range)
        mask <<= 1;
    return mask - 1;
}

// A uniformly drawn offset below range, or nothing when the generator fails us.
static std::optional<unsigned> draw_port_offset(unsigned range, unsigned mask)
{
    for (int tries = 0; tries < MAX_PORT_DRAWS; ++tries) {
        unsigned v = unsigned(random_draw()) & 0xffff & mask;
        if (v < range)
            return v;
    }
    log_at(LOG_WARNING, "Cannot get random number < range after %d tries in %s line %d, bad random number generator?\n",
           MAX_PORT_DRAWS, "dns_query", __LINE__);
    return std::nullopt;
}

// How binding to one source port went.
enum class [[nodiscard]] bind_result : uint8_t {
    bound,      // the socket has the port
    port_taken, // in use: try another
    failed,     // binding fails for another reason
};

static bind_result try_bind(int sock, int port, in_addr source)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    sa.sin_addr = source;
    if (bind(sock, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) == 0)
        return bind_result::bound;
    if (errno == EADDRINUSE || errno == EADDRNOTAVAIL)
        return bind_result::port_taken;
    log_at(LOG_WARNING, "Could not bind to socket: %s\n", strerror(errno));
    return bind_result::failed;
}

query_ports current_query_ports()
{
    const global_config_t &c = cfg();
    return {c.query_port_start, c.query_port_end, c.outgoing_ip};
}

bool bind_query_port(int sock) { return bind_query_port_in(sock, current_query_ports()); }

bool bind_query_port_in(int sock, const query_ports &ports)
{
    int start = ports.start;
    int end = ports.end;
    if (start < 0)
        return true;
    if (unsigned(end - start) > 65535) {
        log_at(LOG_WARNING, "Illegal port range in %s line %d, dropping query!\n", "dns_query", __LINE__);
        return false;
    }
    unsigned range = unsigned(end - start) + 1;
    unsigned mask = port_mask(range);
    int port = start;
    for (unsigned failed = 0; failed < 2 * range; ++failed) {
        std::optional<unsigned> off = draw_port_offset(range, mask);
        if (!off)
            return false;
        port = start + int(*off);
        if (bind_result r = try_bind(sock, port, ports.source); r != bind_result::port_taken)
            return r == bind_result::bound;
    }
    for (int p = port == end ? start : port + 1; p != port; p = p == end ? start : p + 1) {
        if (bind_result r = try_bind(sock, p, ports.source); r != bind_result::port_taken)
            return r == bind_result::bound;
    }
    log_at(LOG_WARNING, "Out of ports in the range %d-%d, dropping query!\n", start, end);
    return false;
}

bool qserv_open_socket(qserv_t *qs, int type)
{
    // The UDP socket is made non-blocking as well: a caller that wakes up
    // without a datagram waiting then gets "pending" instead of hanging.
    // Both flags at creation spare two system calls per query.
    qs->sock.reset(socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!qs->sock) {
        DEBUG_MSG("Could not open socket: %s\n", strerror(errno));
        (void)qserv_fail(qs, QUERY_SERVFAIL);
        return false;
    }
    if (!bind_query_port(qs->sock.get())) {
        (void)qserv_fail(qs, QUERY_SERVFAIL);
        return false;
    }
    return true;
}
