// Test support of the upstream tests: DNS messages built byte by byte
// (including broken ones), a small loopback responder with a UDP and a TCP
// socket on one port, and a capture of the debug output.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "base/log.h"
#include "cache/cache.h"
#include "config/config.h"
#include "dns/dns.h"
#include "upstream/dns_query.h"

// How a failed expectation shows an upstream query's result.
inline void PrintTo(const query_result &r, std::ostream *os)
{
    static const char *const outcomes[] = {"pending", "done", "out of memory"};
    *os << outcomes[int(r.outcome)];
    if (r.outcome == query_outcome::done)
        *os << " " << rcode_text(r.rcode);
}

// Helpers of these tests live in a namespace of their own: other test files
// define helpers of the same names, and inline functions of one name must
// not differ between files.
namespace reply_msg_test {

using bytes = std::vector<unsigned char>;

// rhn of a dotted text name ("." is the root).
inline bytes wire_name(const char *text)
{
    unsigned char buf[RHN_BUF_SIZE];
    EXPECT_TRUE(text_to_rhn(text, buf)) << text;
    return bytes(buf, buf + rhn_length(buf));
}

inline bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline bytes u16(unsigned v) { return {uint8_t(v >> 8), uint8_t(v)}; }
inline bytes u32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
inline bytes a_data(int a, int b, int c, int d) { return {uint8_t(a), uint8_t(b), uint8_t(c), uint8_t(d)}; }
// SOA data with the given TTL fields (serial 1, refresh, retry, expire fixed).
inline bytes soa_data(const char *mname, const char *rname, uint32_t minimum)
{
    return cat({wire_name(mname), wire_name(rname), u32(1), u32(3600), u32(600), u32(86400), u32(minimum)});
}

// A DNS message assembled section by section.
struct msg_builder {
    bytes b; // the message so far

    msg_builder(uint16_t id, uint16_t flags) : b(12, 0)
    {
        put_u16(b.data(), id);
        put_u16(b.data() + 2, flags);
    }
    void count_up(int which) { dns_hdr_inc_count(b.data(), which); }
    msg_builder &question(const char *name, int type, int cls = C_IN)
    {
        append(cat({wire_name(name), u16(type), u16(cls)}));
        count_up(DNS_QDCOUNT);
        return *this;
    }
    // A record with the owner given as wire bytes (may be a pointer).
    msg_builder &rr_wire(int section, const bytes &owner, int type, uint32_t ttl, const bytes &rdata,
                         int cls = C_IN)
    {
        append(cat({owner, u16(type), u16(cls), u32(ttl), u16(unsigned(rdata.size())), rdata}));
        count_up(section);
        return *this;
    }
    msg_builder &rr(int section, const char *owner, int type, uint32_t ttl, const bytes &rdata, int cls = C_IN)
    {
        return rr_wire(section, wire_name(owner), type, ttl, rdata, cls);
    }
    msg_builder &opt(uint16_t udp, uint8_t ext_rcode = 0, uint16_t flags = 0)
    {
        append(cat({{0}, u16(T_OPT), u16(udp), {ext_rcode, 0}, u16(flags), u16(0)}));
        count_up(DNS_ARCOUNT);
        return *this;
    }
    msg_builder &append(const bytes &more)
    {
        b.insert(b.end(), more.begin(), more.end());
        return *this;
    }
    msg_builder &set_count(int which, unsigned n)
    {
        dns_hdr_set_count(b.data(), which, uint16_t(n));
        return *this;
    }
};

// Reply flags: QR plus the given bits and rcode.
inline uint16_t reply_flags(uint16_t bits, int rcode = 0) { return uint16_t(DNS_QR | bits | rcode); }

inline in_addr loopback(const char *text = "127.0.0.1")
{
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a;
}

// Waits for fd to become ready for events; false after ms milliseconds.
inline bool wait_fd(int fd, short events, int ms = 2000)
{
    pollfd p{fd, events, 0};
    return poll(&p, 1, ms) == 1;
}

// A loopback DNS responder driven by the test itself: a UDP socket and a
// listening TCP socket on the same port.
struct loopback_responder {
    int udp = -1;     // UDP socket
    int tcp = -1;     // listening TCP socket, or -1
    uint16_t port = 0; // host order

    explicit loopback_responder(bool with_tcp = true, const char *addr = "127.0.0.1")
    {
        for (int tries = 0; tries < 50 && tcp < 0; ++tries) {
            udp = bound_socket(SOCK_DGRAM, addr, 0);
            sockaddr_in sa{};
            socklen_t len = sizeof sa;
            getsockname(udp, reinterpret_cast<sockaddr *>(&sa), &len);
            port = ntohs(sa.sin_port);
            if (!with_tcp)
                return;
            tcp = bound_socket(SOCK_STREAM, addr, port);
            if (tcp >= 0) {
                listen(tcp, 8);
                return;
            }
            close(udp);
        }
        ADD_FAILURE() << "no loopback port for UDP and TCP";
    }
    ~loopback_responder()
    {
        if (udp >= 0)
            close(udp);
        if (tcp >= 0)
            close(tcp);
    }
    static int bound_socket(int type, const char *addr, uint16_t port)
    {
        int fd = socket(AF_INET, type, 0);
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr = loopback(addr);
        if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }
    // The next UDP query and where it came from; empty after a wait of ms.
    bytes udp_query(sockaddr_in *from, int ms = 2000)
    {
        if (!wait_fd(udp, POLLIN, ms))
            return {};
        bytes buf(65536);
        socklen_t len = sizeof *from;
        ssize_t n = recvfrom(udp, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(from), &len);
        buf.resize(n > 0 ? size_t(n) : 0);
        return buf;
    }
    void udp_send(const bytes &msg, const sockaddr_in &to)
    {
        sendto(udp, msg.data(), msg.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    }
    int accept_conn(int ms = 2000)
    {
        if (!wait_fd(tcp, POLLIN, ms))
            return -1;
        return accept(tcp, nullptr, nullptr);
    }
    // Reads one length-prefixed query from a connection.
    static bytes tcp_query(int conn, int ms = 2000)
    {
        bytes got;
        size_t want = 2;
        while (got.size() < want) {
            if (!wait_fd(conn, POLLIN, ms))
                return {};
            unsigned char buf[4096];
            ssize_t n = recv(conn, buf, std::min(sizeof buf, want - got.size()), 0);
            if (n <= 0)
                return {};
            got.insert(got.end(), buf, buf + n);
            if (got.size() == 2)
                want = 2 + get_u16(got.data());
        }
        return bytes(got.begin() + 2, got.end());
    }
    static bytes framed(const bytes &msg) { return cat({u16(unsigned(msg.size())), msg}); }
};

// The reply to a query: same id and question, the given flags, then records
// added by the caller.
inline msg_builder reply_to(const bytes &query, uint16_t flags)
{
    msg_builder m(get_u16(query.data()), flags);
    const unsigned char *p = query.data() + 12;
    size_t n = 0;
    if (dns_hdr_qdcount(query.data())) {
        n = size_t(rhn_length(p)) + 4;
        m.append(bytes(p, p + n));
        m.count_up(DNS_QDCOUNT);
    }
    return m;
}

// Collects debug output in a temporary file while alive.
struct debug_capture {
    FILE *file;        // where debug output goes
    int16_t saved_on;   // debug_on before
    FILE *saved_stream; // debug_stream before
    debug_capture() : file(tmpfile()), saved_on(debug_on), saved_stream(debug_stream)
    {
        debug_stream = file;
        debug_on = 1;
    }
    ~debug_capture()
    {
        debug_on = saved_on;
        debug_stream = saved_stream;
        fclose(file);
    }
    std::string text()
    {
        fflush(file);
        std::string out;
        rewind(file);
        for (int c; (c = fgetc(file)) != EOF;)
            out += char(c);
        return out;
    }
    bool has(const std::string &s) { return text().find(s) != std::string::npos; }
};

// The outputs of qserv_step and process_reply, and the query list, released
// between cases and at the end.
struct query_outputs {
    qserv_list list;                      // the queries
    cent_t *cent = nullptr;               // main cent handed out
    entry_list *ns = nullptr;             // name-server list handed out
    unsigned char soa = LABELS_UNKNOWN;   // SOA-label output
    void reset()
    {
        list.clear();
        if (cent)
            cent_free(cent);
        cent = nullptr;
        entry_list_free(ns);
        ns = nullptr;
        soa = LABELS_UNKNOWN;
    }
    ~query_outputs() { reset(); }
};

// A cache entry from the store, freed on scope exit.
struct cached {
    cent_t *c; // private copy, or null
    explicit cached(const char *name) : c(cache_lookup(process_cache(), wire_name(name).data(), nullptr)) {}
    ~cached()
    {
        if (c)
            cent_free(c);
    }
    cached(const cached &) = delete;
    cached &operator=(const cached &) = delete;
};

} // namespace reply_msg_test
using namespace reply_msg_test;
