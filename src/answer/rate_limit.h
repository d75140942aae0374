// Response rate limiting for a server reachable from outside: the answers
// over UDP to each client /24 network counted per second in a bounded table
// of the networks lately heard from, and what a query over the limit gets.
#pragma once

#include <cstdint>
#include <netinet/in.h>

// What becomes of one more UDP query of a client network.
enum class rrl_verdict : uint8_t {
    answer,   // within the limit: answered as usual
    drop,     // over the limit: no reply
    truncate, // over the limit: an empty reply with TC, so that a real client asks over TCP
};

// The verdict for one more query from client at monotonic second now, with
// limit (> 0) answers per second per /24 network. Over the limit a network's
// queries are dropped and truncated in turn, the first one dropped. Counts
// the queries that are not answered.
[[nodiscard]] rrl_verdict rrl_check(in_addr client, int32_t limit, int64_t now);
// The monotonic second rrl_check counts in.
int64_t rrl_now();
// The line of the thread status report (while a rate limit is set) counting
// the queries over the limit; fd_printf's result.
int rrl_report(int fd);
