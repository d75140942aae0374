// Unit dns_answer, the composer's side: process_query turns one client query
// message into one reply message (header checks, questions, EDNS, answers
// from resolve_name with CNAME following, authority and additional data),
// and append_rr writes one record with its names compressed.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "dns/containers.h"

// Sections a record is appended to; each increments its header count.
inline constexpr int SECTION_ANSWER = 1;
inline constexpr int SECTION_AUTHORITY = 2;
inline constexpr int SECTION_ADDITIONAL = 3;

// Largest UDP limit a query starts with; EDNS may raise it up to udpbufsize.
inline constexpr uint32_t UDP_DEFAULT_LIMIT = 512;
// Largest message the TCP length prefix (and any DNS message) can carry.
inline constexpr uint32_t DNS_MAX_MESSAGE = 65535;

// Largest question short_reply echoes: a name of up to 255 bytes, its type
// and class.
inline constexpr uint32_t SHORT_REPLY_QUESTION_MAX = 255 + 4;

// Largest reply short_reply writes: a header, one question and an OPT record
// of 11 bytes.
inline constexpr uint32_t SHORT_REPLY_MAX = 12 + SHORT_REPLY_QUESTION_MAX + 11;

// The reply of a header and a question to the query of n bytes into out,
// with QR and flags (such as RC_REFUSED, or DNS_TC) set: the query's ID,
// opcode and RD, its question when it has one that reads whole without
// compression, and an OPT record when the query's additional section starts
// with one after such a question. Returns the reply's length; 0 when the message gets none
// (shorter than a header, or a response).
uint32_t short_reply(const unsigned char *query, uint32_t n, uint16_t flags,
                     std::array<unsigned char, SHORT_REPLY_MAX> &out);

// Out-of-memory events while handling requests; shared with the listeners.
extern std::atomic<int> memory_error_count;

// A reply under construction: a message buffer (2 prefix bytes, then the
// message) with the compression table of the names written into it.
struct reply_buf {
    unsigned char *block; // the malloc'd block, message at block + 2
    uint32_t len;         // message length (without the prefix)
    uint32_t alloc;       // allocated size of block (with the prefix)
    entry_list *names;    // compression table: message offset and name of each name written
    bool overflowed;      // a record was left out because the message reached DNS_MAX_MESSAGE
};

// Composes the reply to the query of *length bytes. For UDP, udp_limit
// points at the size limit (512 on entry; EDNS may raise it); for TCP it is
// null. rcode (may be null) receives the reply's rcode. Returns the reply
// block (message at byte 2, length in *length), or null when the query is
// to be ignored or memory ran out. The caller frees the block.
unsigned char *process_query(const unsigned char *query, uint32_t *length, uint32_t *udp_limit, int *rcode);

// The reply to the query from the cache alone, stale data included, for a
// client answered before its resolution ends (arguments as for
// process_query). Without final, null when the cache cannot answer every
// question; with final, server failure stands for what is missing. A reply
// holding stale data counts as a stale answer sent.
unsigned char *compose_early_reply(const unsigned char *query, uint32_t *length, uint32_t *udp_limit, bool final,
                                   int *rcode);

// Appends one record (data uncompressed, names in rhn form) to the section.
// Names in the data of the types that carry them are compressed. With
// udp_limit in the additional section a record that would pass the limit is
// left out (still true). False when memory ran out.
bool append_rr(reply_buf *reply, const unsigned char *owner, int type, uint32_t ttl, uint32_t data_len,
               const unsigned char *data, int section, const uint32_t *udp_limit);
