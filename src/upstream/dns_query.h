// Unit dns_query: upstream resolution. The records of one upstream query
// (qserv_t) and of a resolution in progress (lookup and server chains), the
// reject-list snapshot and OPT summary used by the reply processing, and the
// entry points of the transport, the reply processing, the recursive engine
// and the cached resolution.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <netinet/in.h>
#include <utility>
#include <vector>

#include "base/owned.h"
#include "cache/cache_entry.h"
#include "config/config.h"
#include "dns/containers.h"
#include "dns/dns.h"

struct cent_t;
struct rr_t;

// ---- Results of the upstream units beside the rcodes of dns.h ----

// How reading records of a reply ended.
enum class [[nodiscard]] read_result : uint8_t {
    ok,            // read whole
    malformed,     // a record is not valid where it stands (a format error)
    truncated,     // the message ended inside a record
    out_of_memory, // memory ran out
};

// How a step of an upstream query (or the processing of its reply) ended,
// apart from the reply's rcode.
enum class query_outcome : uint8_t {
    pending,       // waits for its socket: poll, then step again
    done,          // finished with an rcode
    out_of_memory, // finished without one: memory ran out
};
// The result of qserv_step and process_reply: the outcome, and the rcode
// when it is done (ok with the main cent set).
struct [[nodiscard]] query_result {
    query_outcome outcome; // how the step ended
    dns_rcode rcode;       // the result of a done step, else ok
    bool operator==(const query_result &) const = default;
};
constexpr query_result query_done(dns_rcode rc) { return {query_outcome::done, rc}; }
inline constexpr query_result QUERY_PENDING{query_outcome::pending, dns_rcode::ok};
inline constexpr query_result QUERY_OUT_OF_MEMORY{query_outcome::out_of_memory, dns_rcode::ok};
inline constexpr query_result QUERY_SERVFAIL = query_done(dns_rcode::servfail);

// ---- States of a query (qserv_t::state) ----
inline constexpr uint16_t QSTATE_NEW = 0;         // created; no message yet
inline constexpr uint16_t QSTATE_TCP_CONNECT = 1; // message built; next step opens a TCP socket
inline constexpr uint16_t QSTATE_TCP_SEND = 2;    // connecting or sending; wait until writable
inline constexpr uint16_t QSTATE_TCP_RECEIVE = 3; // reading length and reply; wait until readable
inline constexpr uint16_t QSTATE_UDP_SEND = 4;    // message built; next step opens a UDP socket
inline constexpr uint16_t QSTATE_UDP_RECEIVE = 5; // datagram sent; wait until readable
inline constexpr uint16_t QSTATE_ABORTED = 7;     // cancelled by the caller
inline constexpr uint16_t QSTATE_FINISHED = 8;    // result delivered; no socket, no buffers

// ---- How far a server's answers are trusted (qserv_t::auth_mode) ----
inline constexpr uint8_t AUTHMODE_PROXY = 0;     // a proxy_only server: take what it says
inline constexpr uint8_t AUTHMODE_FORWARD = 1;   // a configured forwarder
inline constexpr uint8_t AUTHMODE_DELEGATED = 2; // a server found by following a delegation
inline constexpr uint8_t AUTHMODE_ROOT = 3;      // a configured root server

// ---- What was wrong with an accepted reply (qserv_t::failure) ----
inline constexpr uint8_t FAIL_NONE = 0;         // nothing
inline constexpr uint8_t FAIL_INCONSISTENT = 1; // usable but inconsistent (EDNS rcode mismatch)
inline constexpr uint8_t FAIL_REPORTED = 3;     // server reported an error; answer used tentatively

// Zone byte of an ns_list entry meaning "the same zone as the previous entry".
inline constexpr unsigned char NS_ZONE_SAME = 0xFF;

// Snapshot of one server section's reject lists; one allocation holding this
// header, then v6_count reject_v6_entry, then v4_count reject_v4_entry.
struct reject_info_t {
    reject_info_t *parent;      // enclosing snapshot (an earlier section's), or null
    int16_t reject_policy;      // CW_FAIL or CW_NEGATE
    int16_t reject_recursively; // apply to servers found by delegation too
    int32_t v4_count;           // IPv4 entries behind the IPv6 ones
    int32_t v6_count;           // IPv6 entries directly behind the header
};

// Bytes of a reject_info_t allocation with the given entry counts.
constexpr size_t reject_info_size(uint32_t v4_count, uint32_t v6_count)
{
    return sizeof(reject_info_t) + v6_count * sizeof(reject_v6_entry) + v4_count * sizeof(reject_v4_entry);
}
inline reject_v6_entry *reject_info_v6(reject_info_t *r) { return reinterpret_cast<reject_v6_entry *>(r + 1); }
inline const reject_v6_entry *reject_info_v6(const reject_info_t *r)
{
    return reinterpret_cast<const reject_v6_entry *>(r + 1);
}
inline reject_v4_entry *reject_info_v4(reject_info_t *r)
{
    return reinterpret_cast<reject_v4_entry *>(reject_info_v6(r) + r->v6_count);
}
inline const reject_v4_entry *reject_info_v4(const reject_info_t *r)
{
    return reinterpret_cast<const reject_v4_entry *>(reject_info_v6(r) + r->v6_count);
}

// What the first OPT pseudo-record of a reply said.
struct opt_info_t {
    uint16_t udp_size;     // the OPT class field
    uint16_t ext_rcode;    // (OPT TTL byte 0 << 4) | header rcode
    uint16_t edns_version; // OPT TTL byte 1
    uint8_t do_flag;       // top bit of OPT TTL byte 2
};

// The socket of a query while one is open: closed when its owner ends or
// takes another, or, when it came from the UDP pool, handed back to the pool.
class query_socket {
  public:
    query_socket() = default;
    query_socket(query_socket &&other) noexcept : fd_(std::exchange(other.fd_, -1)), pooled_(other.pooled_) {}
    query_socket &operator=(query_socket &&other) noexcept
    {
        reset(std::exchange(other.fd_, -1), other.pooled_);
        return *this;
    }
    query_socket(const query_socket &) = delete;
    query_socket &operator=(const query_socket &) = delete;
    ~query_socket() { reset(); }

    [[nodiscard]] int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives up the socket held, if any, and owns fd (one of the pool's when pooled).
    void reset(int fd = -1, bool pooled = false);

  private:
    int fd_ = -1;         // the descriptor, -1 for none
    bool pooled_ = false; // fd_ is one of the UDP pool's (released to it)
};

// One query to one upstream server; it owns its socket and message buffers.
struct qserv_t {
    sockaddr_in addr;             // the server (AF_INET, port and address in network order)
    int32_t timeout;              // seconds to wait for this server (the section's timeout)
    uint16_t cent_flags;          // cflags given to every record set built from the reply
    int16_t nocache;              // the server section has caching off
    uint16_t state;               // QSTATE_*
    uint16_t method;              // CW_UDP_ONLY, CW_TCP_ONLY, CW_TCP_UDP or CW_UDP_TCP in force
    uint8_t auth_mode;            // AUTHMODE_*
    uint8_t lean_query;           // ask for the wanted type only; 0 asks for ANY
    uint8_t edns;                 // put an OPT record into the query
    uint8_t mark_on_reply;        // mark the server up/down from the outcome; 2 = timed out
    uint8_t rd;                   // set RD in the query
    uint8_t aa;                   // result: the accepted reply counts as having AA
    uint8_t tc;                   // result: the accepted reply had TC set
    uint8_t failure;              // result: FAIL_*
    uint8_t referral;             // result: no data for the question, NS and no SOA records in authority
    uint8_t case_random;          // the question name went out in random letter case (qname_case_random)
    const unsigned char *nsdomain; // zone the server is responsible for (delegated), or null; not owned
    const reject_info_t *reject;  // reject lists applied to replies, or null; not owned
    query_socket sock;            // the socket while one is open
    uint16_t query_len;           // query message length, prefix not counted
    uint16_t reply_len;           // reply message length
    int32_t io_done;              // bytes moved so far in the current TCP send or receive
    unique_malloc<unsigned char> query_msg; // 2-byte length prefix, then the query message; or null
    unique_malloc<unsigned char> reply_msg; // the reply message (no prefix), or null
    uint16_t id;                  // message id of the current query, host order
    int32_t last_errno;           // errno of the last failure the down-marking rule looks at
    int64_t start_ms;             // when the query was first sent (monotonic), 0 = not yet
    uint8_t health_done;          // its outcome went to the health table
    uint16_t group;               // the server section it came from (health ordering within one)
};

// The queries of one resolution step, in the order they are asked.
using qserv_list = std::vector<qserv_t>;

// The chain of server lists worked on by outer calls of a descent.
struct qserv_chain_t {
    const qserv_list *list;    // a list being worked on by an outer call
    qserv_chain_t *next;       // the lists of calls further out, or null
};

// The chain of questions whose resolution is in progress up the call stack.
struct lookup_ctx_t {
    const unsigned char *name; // question name (rhn)
    int qtype;                 // question type
    lookup_ctx_t *next;        // the question further up, or null
};

// ---- Query transport ----

// Appends one query to *list. False when memory ran out: then the whole
// list has been released (empty).
[[nodiscard]] bool add_qserv(qserv_list *list, in_addr address, int port, int timeout,
                             unsigned cent_flags, int nocache, int lean_query, int edns, int auth_mode,
                             int mark_on_reply, int rd, const unsigned char *nsdomain, const reject_info_t *reject);
// Advances one query as far as it goes without waiting. name is the question
// (rhn), or null for a header-only query. With cent_out null the reply is only
// validated and its rcode returned. Pending, done with an rcode (ok with
// *cent_out set), or out of memory.
query_result qserv_step(cent_t **cent_out, const unsigned char *name, int qtype, qserv_t *qs, entry_list **ns_list_out,
               unsigned char *soa_labels_out);
// Closes the socket and releases the buffers of a query still in progress.
void qserv_cancel(qserv_t *qs);
// poll events to wait for in the query's state (0: nothing to wait for).
short qserv_poll_events(const qserv_t *qs);
// Moves a query whose TCP attempt failed or timed out to UDP: closes the
// socket, method CW_UDP_ONLY, a fresh id in the message, QSTATE_UDP_SEND.
void qserv_switch_to_udp(qserv_t *qs);
// Draws a fresh id and writes it into the query message.
void qserv_new_id(qserv_t *qs);
// Where the source ports of upstream queries come from.
struct query_ports {
    int32_t start;  // lowest source port, -1 = the kernel's choice
    int32_t end;    // highest source port
    in_addr source; // source address, 0 = any
    bool operator==(const query_ports &o) const
    {
        return start == o.start && end == o.end && source.s_addr == o.source.s_addr;
    }
};
// The configured query_port_start, query_port_end and outgoing_ip.
query_ports current_query_ports();
// Binds a new query socket to a random source port of the configured range.
bool bind_query_port(int sock);
// The same with the range and address given.
bool bind_query_port_in(int sock, const query_ports &ports);
// Removes the trailing OPT record of a query message; the new length, or 0.
unsigned strip_opt_record(unsigned char *msg, unsigned len);

// ---- Reply records into cache entries ----

// Parses count records at *pos into cents of *list (one per owner name).
// *list may have grown even when reading failed (the caller releases it).
read_result rrs2cent(const unsigned char *msg, size_t msg_len, const unsigned char **pos, size_t *left, int count,
                     unsigned cflags, int32_t ts, grow_array<cent_t> **list, int *opt_count, opt_info_t *opt);
// Turns the validated reply in qs->reply_msg into the main cent (*cent_out)
// and cache merges, releasing reply_msg. Done with ok, NXDOMAIN or SERVFAIL,
// or out of memory.
query_result process_reply(qserv_t *qs, const unsigned char *name, int qtype, dns_rcode rcode, int query_rd,
                           cent_t **cent_out, entry_list **ns_list_out, unsigned char *soa_labels_out);
// Record sets dropped from forwarders' replies as unrelated to the question, since start.
unsigned long reply_scrubbed_sets();
// Adds one record to the cent of owner in *list (created when absent).
// False when memory ran out.
[[nodiscard]] bool add_rr_to_list(grow_array<cent_t> **list, const unsigned char *owner, int type, int32_t ttl,
                                  int32_t ts, unsigned cflags, int32_t length, const void *data);
// The cent of name in list (case-insensitive), or null.
cent_t *find_cent_in_list(grow_array<cent_t> *list, const unsigned char *name);
// MINIMUM field of an SOA record in normalised form.
uint32_t soa_minimum(const rr_t *rr);
// True when the bytes begin with an uncompressed name ending within min(len, 256) bytes.
bool is_plain_name(const unsigned char *bytes, size_t len);
// cent_release on every cent, then frees the list and nulls *list.
void cent_list_free(grow_array<cent_t> **list);

// ---- Recursive query engine and cached resolution ----

// The single entry for the data of one name and type. ok with a cent that
// is not negative (the caller frees it), NXDOMAIN, or another rcode.
dns_rcode resolve_name(const unsigned char *name, int qtype, cent_t **cent_out, int hops, lookup_ctx_t *chain,
                       time_t now, unsigned char *soa_labels);
// The same with the cache's negative entries handed out as they are, and
// the servers given (a delegation followed) or, when null, the configured ones.
dns_rcode p_dns_resolve(qserv_list *servers, const unsigned char *name, int qtype, cent_t **cent_out,
                        int hops, qserv_chain_t *qchain, lookup_ctx_t *chain, time_t now, unsigned char *soa_labels);
// Cache-only resolution in the calling thread while on: a resolution whose
// answer takes more than the cache as it is (an upstream query, an uptest,
// the look at the servers' states) gives up with server failure and marks
// the attempt given up. Switching it on clears the mark.
void resolve_cache_only(bool on);
// Whether a resolution gave up since resolve_cache_only(true).
bool resolve_gave_up();
// When the only give-up since resolve_cache_only(true) was a client's
// question missing from the cache (no stale data, no shared cache, no
// server checks on the way), its name (valid until the next cache-only
// attempt of the thread) and *qtype; else null.
const unsigned char *resolve_plain_miss(int *qtype);
// The failure (RC_NAMEERR or RC_SERVFAIL) the servers gave for a client's
// question name (rhn) and qtype, asked outside a resolution: cache-only
// attempts of the calling thread take it as the question's outcome where
// the cache has nothing (the stored-data fallback applies as usual), a name
// error with the SOA labels of its reply, until it is cleared (name null).
void resolve_known_outcome(const unsigned char *name, int qtype, int rc, unsigned char soa_labels);
// Merges a fresh answer into the cache and releases it.
void resolve_merge_answer(cent_t *answer);
// Asks the servers of the list (par_queries at a time) and follows
// delegations: ok with *cent_out set, NXDOMAIN, or SERVFAIL.
dns_rcode p_recursive_query(qserv_list *servers, const unsigned char *name, int qtype, cent_t **cent_out,
                            int *nocache_out, int hops, qserv_chain_t *qchain, lookup_ctx_t *chain,
                            unsigned char *soa_labels);
// The small resolution path of root-server discovery: name and type through
// the given servers alone (one server section's addresses), with the cache.
dns_rcode simple_dns_cached_resolve(const grow_array<upstream_addr> *addrs, int port, int edns, int timeout,
                                    const unsigned char *name, int qtype, cent_t **cent_out);
// The IPv4 addresses of the root servers, asked of the given servers; null
// on failure or when fewer root-server names resolved than failed. The
// caller frees the result with ga_free.
grow_array<in_addr> *dns_rootserver_resolv(const grow_array<upstream_addr> *addrs, int port, int edns,
                                           int timeout);

// ---- The waiting client (one per query thread) ----

// Milliseconds of the monotonic clock.
int64_t monotonic_ms();
// Composes the client's answer from the cache alone and sends it. With final
// false stale data may be used, and nothing is sent (false) when the cache
// cannot answer every question; with final true the answer goes out with
// server failure for what is missing. True when an answer was sent.
using early_answer_fn = bool (*)(void *arg, bool final);
// A client starts waiting now: its stale-answer time and deadline run from
// here, and fn(arg, ...) answers it early when the resolution is slower.
void client_wait_begin(early_answer_fn fn, void *arg);
// The client's wait ends; true when it was answered early (the caller's
// answer is then not sent).
bool client_wait_end();
// A client waits and has not been answered yet.
bool client_waiting();
// The client was answered early.
bool client_answered();
// The calling thread works for a client (answered or not), which finishes
// its probes after its answer (query_health_finish_probes).
bool client_context();
// Milliseconds until the next timer of the waiting client, -1 when none.
int64_t client_wait_left_ms(int64_t now_ms);
// Runs the early answer when a timer is due. True when the client got it now.
bool client_wait_fire(int64_t now_ms);

// ---- Upstream health of queries (query_health.cpp) ----

// Outcome of a step of q (qserv_step's result) for its address's health.
void query_health_result(qserv_t *q, query_result r);
// q got no reply in its time (or the client could not wait for it).
void query_health_timeout(qserv_t *q);
// q is given up while pending because another server answered.
void query_health_cancel(qserv_t *q);
// Orders the list for the health of its addresses: held-back addresses
// leave it, the probe of an address whose back-off ended is sent for name
// and qtype and finished later by query_health_finish_probes, and within a
// group the faster addresses come first.
void query_health_filter(qserv_list *list, const unsigned char *name, int qtype);
// Waits for the probes this thread sent (each within its time) and
// records their outcomes. Called once the client has its answer.
void query_health_finish_probes();

// The resolution mode of the calling thread, saved around an early answer.
struct resolve_mode_t {
    bool cache_only; // resolutions use the cache alone
    bool gave_up;    // one of them needed more
    bool stale;      // expired data within serve_stale_max is answered (TTL 30)
};
resolve_mode_t resolve_mode_save();
void resolve_mode_restore(resolve_mode_t mode);
// Cache-only resolution that answers stale data as well (early answers).
void resolve_stale_only(bool on);
// Whether the calling thread answered stale data since the mark was last
// set; sets it to value.
bool resolve_stale_mark_swap(bool value);
// Asks the configured servers for name and qtype whatever the cache holds
// and merges the answer (a prefetch); the rcode.
dns_rcode resolve_refresh(const unsigned char *name, int qtype);
// Refreshes started by resolve_refresh.
extern std::atomic<unsigned long> prefetches_started;
// Stale answers sent to clients.
extern std::atomic<unsigned long> stale_answers_sent;

// Cap of the "unhandled poll/select event(s)" messages of the recursive
// engine and the query uptest, shared by both (log_cap_allows).
extern std::atomic<int> unhandled_poll_msgs;
