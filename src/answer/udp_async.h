// The receivers' own upstream queries: a cache miss that is a plain
// forwarded question (resolve_async) is asked by the receiver itself, which
// waits for the reply in one epoll set with its listening socket, and
// answers it from the cache once the reply is merged, from the address the
// query was sent to. Whatever is not that simple goes to the query threads,
// which start it afresh; a query asked here holds its place in the budget
// meanwhile.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <sys/socket.h>
#include <vector>

#include "answer/query_threads.h"

struct udp_async_entry;

// Replies gathered for one send call at most.
inline constexpr size_t ASYNC_OUTBOX = 16;
// A gathered reply up to this size is copied into the outbox and its block
// freed at once: blocks held until the send would leave holes among the
// cache's entries, allocated meanwhile (the resident memory grew by about
// 8 % with them).
inline constexpr size_t ASYNC_COPY_MAX = 1232;

// The answers of one pass over the replies that came in, sent together:
// one call, and the client woken once for several.
struct udp_async_outbox {
    std::array<udp_reply_t, ASYNC_OUTBOX> replies;     // the composed replies
    std::array<std::array<unsigned char, ASYNC_COPY_MAX>, ASYNC_OUTBOX> copies; // their messages, when small enough
    std::array<mmsghdr, ASYNC_OUTBOX> headers;         // their send headers (pointing into replies and queries)
    std::array<unique_malloc<udp_query_t>, ASYNC_OUTBOX> queries; // the answered queries, kept until sent
    size_t count = 0;                                  // replies gathered
    int sock = -1;                                     // the listening socket they go out on
};

// One receiver's queries in flight; used by that receiver's thread alone.
struct udp_async_loop {
    int epfd = -1;                                         // epoll set: the listening socket, the upstream sockets
    std::vector<std::unique_ptr<udp_async_entry>> pending; // queries waiting for their replies
    std::vector<unique_malloc<udp_query_t>> spares;        // records of answered queries, for new datagrams
    int64_t next_deadline_ms = INT64_MAX;                  // earliest server deadline among pending (or later)
    udp_async_outbox outbox;                               // answers not sent yet
    udp_async_loop();
    udp_async_loop(const udp_async_loop &) = delete;
    udp_async_loop &operator=(const udp_async_loop &) = delete;
    ~udp_async_loop();
};

// Readies the loop of the receiver on the listening socket sock (without an
// epoll set every miss goes to the query threads).
void udp_async_open(udp_async_loop *loop, int sock);
// Right after q's cache-only composition gave up: true when the receiver
// asked upstream itself and the loop owns q now.
[[nodiscard]] bool udp_async_take(udp_async_loop *loop, udp_query_t *q);
// A record of an answered query for the next datagram (null: none).
udp_query_t *udp_async_spare(udp_async_loop *loop);
// Whether queries wait for replies (the receiver then waits with the loop).
bool udp_async_busy(const udp_async_loop *loop);
// Works the replies and deadlines of the pending queries until the
// listening socket is readable, none is pending or max_ms passed.
void udp_async_wait(udp_async_loop *loop, int max_ms);
