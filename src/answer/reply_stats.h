// Unit reply_stats: every reply the daemon sends is counted once, where it
// goes out (UDP and TCP alike), from the message itself.
#pragma once

#include <cstdint>

// How a reply came to be.
enum class reply_kind {
    normal,  // composed for the query (cache, local data or upstream)
    early,   // sent before resolution ended, from cached data past its TTL
    refusal, // the client may not ask (REFUSED without looking anything up)
};

// Counts the reply msg of len bytes; an upstream query the calling thread
// made since its last reply (stat_mark_upstream_asked) makes it an answer
// from upstream.
void reply_stats_count(const unsigned char *msg, uint32_t len, bool tcp, reply_kind kind);
