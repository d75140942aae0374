// The answer to one TCP connection, worked on by a query thread: reads one length-prefixed query
// within tcp_qtimeout, writes its reply and closes the connection. A query
// cut short by the client still gets a format-error reply when its ID came.
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "answer/dns_answer.h"
#include "answer/query_threads.h"
#include "config/config.h"
#include "dns/dns.h"
#include "frame/log.h"
#include "upstream/dns_query.h"

namespace {

struct free_deleter {
    void operator()(void *p) const { std::free(p); }
};
using malloc_ptr = std::unique_ptr<unsigned char, free_deleter>;

// Owns the accepted connection and its descriptor cell.
struct connection {
    int *cell; // malloc'd cell holding the descriptor
    explicit connection(int *c) : cell(c) {}
    connection(const connection &) = delete;
    connection &operator=(const connection &) = delete;
    ~connection()
    {
        close(*cell);
        std::free(cell);
    }
    int fd() const { return *cell; }
};

bool wait_readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, global_config.tcp_qtimeout * 1000) > 0;
}

void debug_read_error(ssize_t result)
{
    DEBUG_MSG("Error while reading from TCP client: %s\n", result < 0 ? strerror(errno) : "incomplete data");
}

// Writes all len bytes; false (after the debug message) when a write fails.
bool write_all(int fd, const unsigned char *data, size_t len)
{
    while (len > 0) {
        ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
        if (n <= 0) {
            DEBUG_MSG("Error while writing to TCP client: %s\n", n < 0 ? strerror(errno) : "unknown error");
            return false;
        }
        data += n;
        len -= size_t(n);
    }
    return true;
}

// The format-error reply to a query of which only got (>= 2) bytes came.
void reply_partial_query(int fd, const unsigned char *query, size_t got)
{
    std::array<unsigned char, MSGBUF_PREFIX + DNS_HEADER_SIZE> reply{};
    put_u16(reply.data(), DNS_HEADER_SIZE);
    unsigned char *msg = reply.data() + MSGBUF_PREFIX;
    msg[0] = query[0];
    msg[1] = query[1];
    uint16_t opcode_bits = got > 2 ? uint16_t(query[2] << 8) & DNS_OPCODE_MASK : 0;
    dns_hdr_set_flags(msg, uint16_t(DNS_QR | opcode_bits | DNS_RA | RC_FORMAT));
    write_all(fd, reply.data(), reply.size());
}

// Reads the query of len bytes into buf; false when it did not all arrive.
bool read_query(int fd, unsigned char *buf, size_t len)
{
    size_t got = 0;
    while (got < len) {
        if (!wait_readable(fd))
            return false;
        ssize_t n = read(fd, buf + got, len - got);
        if (n <= 0) {
            debug_read_error(n);
            if (got >= 2)
                reply_partial_query(fd, buf, got);
            return false;
        }
        got += size_t(n);
    }
    return true;
}

// Reads the 2-byte length prefix; 0 when none came (or it was 0).
size_t read_length(int fd)
{
    if (!wait_readable(fd))
        return 0;
    std::array<unsigned char, 2> prefix;
    ssize_t n = read(fd, prefix.data(), prefix.size());
    if (n != 2) {
        debug_read_error(n);
        return 0;
    }
    size_t len = get_u16(prefix.data());
    if (len == 0)
        log_at(LOG_ERR, "TCP zero size query received.\n");
    return len;
}

// The query of a connection, for its early answer.
struct tcp_client_t {
    int fd;                     // the connection
    const unsigned char *query; // the query message
    uint32_t length;            // its length
};

// The early answer of the client wait (early_answer_fn).
bool tcp_early_answer(void *arg, bool final)
{
    auto *c = static_cast<tcp_client_t *>(arg);
    uint32_t reply_len = c->length;
    malloc_ptr reply(compose_early_reply(c->query, &reply_len, nullptr, final, nullptr));
    if (!reply)
        return false;
    put_u16(reply.get(), uint16_t(reply_len));
    write_all(c->fd, reply.get(), MSGBUF_PREFIX + size_t(reply_len));
    return true;
}

void answer_connection(int fd)
{
    size_t len = read_length(fd);
    if (len == 0)
        return;
    malloc_ptr query(static_cast<unsigned char *>(std::malloc(len)));
    if (!query) {
        if (log_cap_allows(memory_error_count))
            log_at(LOG_ERR, "Out of memory in request handling.");
        return;
    }
    if (!read_query(fd, query.get(), len))
        return;
    uint32_t reply_len = uint32_t(len);
    tcp_client_t client{fd, query.get(), reply_len};
    client_wait_begin(tcp_early_answer, &client);
    malloc_ptr reply(process_query(query.get(), &reply_len, nullptr, nullptr));
    bool answered = client_wait_end();
    query.reset();
    if (!reply || answered)
        return;
    put_u16(reply.get(), uint16_t(reply_len));
    write_all(fd, reply.get(), MSGBUF_PREFIX + size_t(reply_len));
}

} // namespace

void *tcp_answer_query(void *arg)
{
    connection conn(static_cast<int *>(arg));
    answer_connection(conn.fd());
    return nullptr;
}
