// Pieces shared by the files of the answer composer: the decoded query, the
// working lists of one reply (records already written, records and names
// waiting for the authority and additional sections) and the helpers on them.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>

#include "answer/dns_answer.h"
#include "cache/cache.h"
#include "dns/containers.h"
#include "dns/dns.h"
#include "dns/helpers.h"

// What the query's OPT record said.
struct edns_info {
    bool present;      // a usable OPT record was found
    bool seen;         // an OPT record was read, usable or not (the reply then carries one)
    uint16_t udp_size; // advertised UDP payload size
    bool do_flag;      // DNSSEC OK bit
    uint8_t version;   // EDNS version
    int ext_rcode;     // extended rcode (header rcode and the OPT's upper bits)
};

// One question as a chain_list payload: qtype, qclass, then the rhn.
struct question_t {
    uint16_t qtype;  // question type as received
    uint16_t qclass; // question class as received
};

inline const unsigned char *question_name(const question_t *q)
{
    return reinterpret_cast<const unsigned char *>(q + 1);
}

inline const question_t *question_of(chain_node *n) { return static_cast<const question_t *>(chain_payload(n)); }

// The decoded query.
struct decoded_query {
    chain_list questions; // question_t entries in message order
    bool truncated;       // the question section was cut short (TC set)
    bool questions_read;  // the question section was read whole (an error reply echoes it)
    edns_info edns;       // the OPT record's contents
};

// What the header checks decided about a query.
enum class header_outcome : uint8_t {
    answered, // the query gets a reply: decoded when the rcode is ok, else the error reply
    ignored,  // the query gets no reply at all
};
// The result of the header checks: the outcome, and the rcode of the reply
// when it is answered (ok: the query may be decoded).
struct [[nodiscard]] header_check {
    header_outcome outcome; // whether the query gets a reply
    dns_rcode rcode;        // the rcode of the error reply, ok when there is none
};

// The header checks of an n-byte query.
header_check check_header(const unsigned char *msg, uint32_t n);

// The error reply with rcode to the n-byte query: the header, the questions
// of q when q (may be null) read them whole, and an OPT record when the
// query had one or the rcode needs one (16 and up). *length receives its
// length and *rcode_out (may be null) the rcode. Null when memory ran out.
unsigned char *error_reply(const unsigned char *msg, uint32_t n, dns_rcode rcode, const decoded_query *q,
                           uint32_t *length, int *rcode_out);

// The rcode a client is told for a question whose resolution ended with
// resolved: SERVFAIL for a code the 4-bit header field cannot hold (an
// extended one would need an OPT record, and cut to 4 bits it would say
// something else, BADVERS becoming NOERROR).
dns_rcode client_rcode(dns_rcode resolved);

// Releases the questions of a decoded query.
void decoded_query_free(decoded_query *q);

// Reads the questions and the additional section of the n-byte query (at
// least a header; records of the answer and authority sections, which a
// query that passed the header checks has none of, are skipped). Returns ok,
// or the rcode of the error reply. May raise *udp_limit (when given) from
// the client's EDNS size.
dns_rcode decode_query(const unsigned char *msg, uint32_t n, decoded_query *q, uint32_t *udp_limit);

// Everything one reply is built with.
struct compose_state {
    reply_buf reply;            // the reply under construction
    entry_list_owned seen;      // records already in the reply
    entry_list_owned pending;   // NS/SOA records for the authority section, names for the additional one
    const uint32_t *udp_limit;  // UDP size limit, or null for TCP
    time_t now;                 // the time the TTLs decay to
    bool edns;                  // the client used EDNS
};

// ---- Prefetch (prefetch.cpp) ----
// With prefetch on: counts an answer from the cent's set of qtype when it is
// in the last tenth of its time, and starts its one background refresh at
// the second such answer.
void prefetch_note(const cent_t *cent, int qtype, time_t now);

// ---- Working lists (answer_lists.cpp); false when memory ran out ----
// Notes a record as written.
bool remember_rr(compose_state *s, const unsigned char *owner, int type, uint32_t len, const unsigned char *data);
// Queues an entry: type NS or SOA with its owner and TTL for the authority
// section, or type 0 (owner null) for a name whose addresses are wanted.
bool queue_pending(compose_state *s, int type, uint32_t len, const unsigned char *data, uint32_t ttl,
                   const unsigned char *owner);
// Appends a record unless the same record was written already.
bool append_unique_rr(compose_state *s, const unsigned char *owner, int type, uint32_t ttl, uint32_t len,
                      const unsigned char *data, int section);
// append_unique_rr for every record of a set (of that type, owned by owner); none
// for a null or empty set.
bool append_unique_rrset(compose_state *s, const unsigned char *owner, const rrset_t *set, int type, int section);
// Writes the authority records and then the additional ones from the pending list.
bool write_authority(compose_state *s);
bool write_additional(compose_state *s);

// ---- Record sets ----
// Length of the rhn stored at p if it ends within left bytes and within 256
// bytes, else -1.
int stored_name_length(const unsigned char *p, uint32_t left);
// The TTL of a set as it stands now: decayed since its time stamp, never
// below 0; local sets keep theirs.
uint32_t decayed_ttl(const rrset_t *set, time_t now);
// What is left of a negative answer's lifetime when nothing says.
inline constexpr int64_t NEGATIVE_LEFT_UNKNOWN = -1;
// What is left of the cent's negative set for qtype (a NODATA answer), or
// NEGATIVE_LEFT_UNKNOWN when it has none.
int64_t negative_type_left(const cent_t *cent, int qtype, time_t now);
// What is left of the cached negative entry that makes name a name error
// (the name's own or an ancestor's), or NEGATIVE_LEFT_UNKNOWN.
int64_t name_error_left(const unsigned char *name, time_t now);
// Index of the record to start a set at: random when randomize_recs is on.
uint32_t random_start(uint32_t count);
// The cent's set of that type when it holds at least one record, else null.
const rrset_t *cent_records(const cent_t *cent, int type);
// Number of records of the set.
uint32_t rrset_length(const rrset_t *set);
// Calls fn(record) for every record of the set, starting at random_start
// and going once around; stops with false as soon as fn returns false.
template <class F> bool rrset_each_rotated(const rrset_t *set, F &&fn)
{
    uint32_t count = rrset_length(set);
    if (count == 0)
        return true;
    const rr_t *first = set->rrs;
    for (uint32_t i = random_start(count); i > 0; i--)
        first = first->next;
    for (const rr_t *rr = first; rr; rr = rr->next)
        if (!fn(rr))
            return false;
    for (const rr_t *rr = set->rrs; rr != first; rr = rr->next)
        if (!fn(rr))
            return false;
    return true;
}

// ---- CNAME chains (answer_chain.cpp) ----
// CNAME targets followed for one question after its own lookup.
inline constexpr int CNAME_HOPS = 20;

// The names one question's chain has looked up, the question name first.
struct cname_chain {
    std::array<std::array<unsigned char, RHN_BUF_SIZE>, CNAME_HOPS + 1> names; // rhn of each name looked up
    int count;                                                                  // names in use
};

// What following one more CNAME target came to.
enum [[nodiscard]] chain_step {
    CHAIN_NEXT,     // the target is the next name to look up
    CHAIN_LOOP,     // the target names an owner met before in this chain
    CHAIN_TOO_LONG, // the target would be one more than CNAME_HOPS
};

// Starts the chain of a question.
void cname_chain_start(cname_chain *c, const unsigned char *qname);
// Adds target as the name to look up next (CHAIN_NEXT), or tells why not.
chain_step cname_chain_follow(cname_chain *c, const unsigned char *target);
// The name to look up now: the last one added.
inline const unsigned char *cname_chain_current(const cname_chain *c) { return c->names[size_t(c->count - 1)].data(); }
