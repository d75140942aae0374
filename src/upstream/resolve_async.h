// Unit resolve_async: the first attempt at a client's question missing from
// the cache, made without a query thread. An event loop sends the question
// to the one configured server that serves it (a pooled, connected UDP
// socket with its own random port and id, as every upstream query), waits
// for the socket itself, and on the reply runs the usual reply checks and
// processing and merges the answer into the cache. Whatever is not that
// simple (more servers, TCP, a truncated or referral reply, an error, no
// reply in time) is given back to the caller, who hands the query to the
// query threads, which start it afresh.
#pragma once

#include <cstdint>
#include <memory>

struct async_ask_t;

// Releases an ask (closing its socket, giving up its in-flight lead).
struct async_ask_deleter {
    void operator()(async_ask_t *a) const;
};
using async_ask = std::unique_ptr<async_ask_t, async_ask_deleter>;

// Sends name (rhn) and qtype to its server when that is the simple case;
// null when it is not (nothing sent, or what was sent is given up again).
[[nodiscard]] async_ask async_ask_begin(const unsigned char *name, int qtype);
// The socket to wait on for the reply (readable).
int async_ask_fd(const async_ask_t *a);
// Monotonic ms when the server's time for a reply ends.
int64_t async_ask_deadline_ms(const async_ask_t *a);

// What a step on a readable socket came to.
enum class async_step {
    waiting,   // no reply yet (the socket may have changed: see async_ask_fd)
    done,      // the ask is over: the answer is in the cache, or async_ask_outcome says what failed
    hand_over, // not the simple case after all: give the query to a query thread
};
[[nodiscard]] async_step async_ask_step(async_ask_t *a);
// The server's time ran out: counted against it as for a query thread's
// query (a retest is asked for), and the ask is done with server failure.
void async_ask_time_out(async_ask_t *a);
// The outcome of a done ask: RC_OK (in the cache), RC_NAMEERR or RC_SERVFAIL,
// as a query thread's resolution of the question would have ended.
int async_ask_outcome(const async_ask_t *a);
// The question of the ask (rhn) and its type.
const unsigned char *async_ask_name(const async_ask_t *a, int *qtype);
// The SOA labels the reply gave (LABELS_UNKNOWN: none).
unsigned char async_ask_soa_labels(const async_ask_t *a);
