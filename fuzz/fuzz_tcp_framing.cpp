// Feeds an arbitrary byte stream to the TCP query framing in pieces of
// varying size, with the taker now and then asking to stop (as the server
// does while a client does not read its answers), and checks the queries
// taken against a reading of the whole stream at once: the same queries in
// the same order, the rest held (no memory when nothing is), a zero length
// reported where it is, and the format-error reply to what is held.
// Input: 4 bytes seed of the piece sizes and stops, then the stream.
#include <cstdint>
#include <cstring>
#include <vector>

#include "answer/tcp_framing.h"

namespace {

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

// A small deterministic generator for the piece sizes and stops.
struct pick {
    uint32_t state; // xorshift state, never 0
    uint32_t next()
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
};

// What reading the whole stream at once gives.
struct whole_reading {
    std::vector<std::vector<unsigned char>> queries; // the whole queries in order
    size_t used;                                     // bytes they take, prefixes included
    bool empty_query;                                // a zero length follows them
};

whole_reading read_whole(const unsigned char *p, size_t n)
{
    whole_reading w{{}, 0, false};
    while (n - w.used >= MSGBUF_PREFIX) {
        size_t len = get_u16(p + w.used);
        if (len == 0) {
            w.empty_query = true;
            break;
        }
        if (n - w.used - MSGBUF_PREFIX < len)
            break;
        w.queries.emplace_back(p + w.used + MSGBUF_PREFIX, p + w.used + MSGBUF_PREFIX + len);
        w.used += MSGBUF_PREFIX + len;
    }
    return w;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4)
        return 0;
    uint32_t seed;
    std::memcpy(&seed, data, 4);
    pick rng{seed | 1};
    const unsigned char *stream = data + 4;
    size_t n = size - 4;
    whole_reading whole = read_whole(stream, n);

    tcp_inbuf in;
    std::vector<std::vector<unsigned char>> taken;
    tcp_frames last = tcp_frames::done;
    size_t fed = 0;
    auto take = [&](const unsigned char *q, uint32_t len) {
        if (rng.next() % 4 == 0)
            return tcp_take::stop;
        check(len > 0);
        taken.emplace_back(q, q + len);
        return tcp_take::taken;
    };
    while (last != tcp_frames::empty_query && (fed < n || last == tcp_frames::stopped)) {
        if (last == tcp_frames::stopped) {
            // The client's further bytes wait unread until the held queries are taken.
            last = tcp_take_queries(&in, nullptr, 0, take);
            continue;
        }
        size_t piece = std::min<size_t>(n - fed, 1 + rng.next() % (rng.next() % 2 ? 3 : 700));
        last = tcp_take_queries(&in, stream + fed, piece, take);
        fed += piece;
    }
    check(taken == whole.queries);
    check((last == tcp_frames::empty_query) == whole.empty_query);
    check(in.held.size() == fed - whole.used && (fed == n || whole.empty_query));
    check(std::equal(in.held.begin(), in.held.end(), stream + whole.used));
    check(!in.held.empty() || in.held.capacity() == 0);
    if (in.held.size() >= MSGBUF_PREFIX + 2) {
        auto reply = tcp_partial_reply(in.held.data() + MSGBUF_PREFIX, in.held.size() - MSGBUF_PREFIX);
        check(get_u16(reply.data()) == DNS_HEADER_SIZE);
        check(std::memcmp(reply.data() + MSGBUF_PREFIX, in.held.data() + MSGBUF_PREFIX, 2) == 0);
        uint16_t flags = dns_hdr_flags(reply.data() + MSGBUF_PREFIX);
        check((flags & DNS_QR) && (flags & 0xf) == RC_FORMAT);
    }
    return 0;
}
