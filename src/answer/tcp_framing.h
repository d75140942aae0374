// Queries on a TCP stream: each is a two-byte length and that many bytes,
// and may come in any number of pieces. This splits what a connection has
// read into whole queries and holds the start of one not yet whole; it also
// composes the format-error reply to a query cut short.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "dns/dns.h"
#include "dns/msgbuf.h"

// Bytes of one connection read and not yet taken as queries. Its memory is
// let go whenever it is empty, so that a quiet connection holds none.
struct tcp_inbuf {
    std::vector<unsigned char> held; // the start of the next query (and, after a stop, what follows it)
};

// What the taker did with one whole query.
enum class tcp_take { taken, stop, closed };
// Why tcp_take_queries ended.
enum class tcp_frames { done, stopped, empty_query, closed };

// Takes the whole queries of held followed by data[0, size) in order,
// handing each (message bytes, without the length) to take, which answers
// taken, stop (take no more now: the query and the rest are held for a later
// call with no new data) or closed. A zero length ends the taking
// (empty_query). What is not taken stays held.
template <class Take>
[[nodiscard]] tcp_frames tcp_take_queries(tcp_inbuf *in, const unsigned char *data, size_t size, Take &&take)
{
    if (!in->held.empty() && size > 0) {
        in->held.insert(in->held.end(), data, data + size);
        size = 0;
    }
    const unsigned char *p = in->held.empty() ? data : in->held.data();
    size_t left = in->held.empty() ? size : in->held.size();
    size_t off = 0;
    tcp_frames result = tcp_frames::done;
    while (left - off >= MSGBUF_PREFIX) {
        uint32_t len = get_u16(p + off);
        if (len == 0) {
            result = tcp_frames::empty_query;
            break;
        }
        if (left - off - MSGBUF_PREFIX < len)
            break;
        tcp_take t = take(p + off + MSGBUF_PREFIX, len);
        if (t == tcp_take::closed)
            return tcp_frames::closed;
        if (t == tcp_take::stop) {
            result = tcp_frames::stopped;
            break;
        }
        off += MSGBUF_PREFIX + len;
    }
    if (in->held.empty()) {
        in->held.assign(data + off, data + size);
    } else if (off == in->held.size()) {
        std::vector<unsigned char>().swap(in->held);
    } else {
        in->held.erase(in->held.begin(), in->held.begin() + std::ptrdiff_t(off));
    }
    return result;
}

// The reply to a query of which only the first got (>= 2) bytes came: its
// ID, QR and the query's opcode, format error; with the length in front.
std::array<unsigned char, MSGBUF_PREFIX + DNS_HEADER_SIZE> tcp_partial_reply(const unsigned char *query, size_t got);
