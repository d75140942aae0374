// The query threads behind the listeners: a pool of worker threads that the
// server threads feed with the queries that need upstream, the budget
// (proc_limit queries worked on at once, procq_limit more waiting; when it
// is full the oldest waiting one is shed for a new one), the per-kind
// message caps, and the records a server thread hands to a worker.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include "base/owned.h"

// Counters of the query budget; they live with the pool under its lock
// (query_threads.cpp), and others see copies.
struct query_thread_counts {
    unsigned long threads_spawned; // queries handed to the query threads since start
    unsigned long queries_dropped; // queries refused because the budget was spent
    unsigned long queries_shed;    // waiting queries answered with server failure instead (pushed out, too old)
    unsigned long queries_net_capped; // queries refused because their source network held its share (proc_net_share)
    int threads_total;             // queries admitted and not yet finished (waiting or active)
    int threads_active;            // queries being worked on by a query thread
    int tcp_threads;               // TCP connections among threads_total
    int query_serial;              // number of the last query that became active
    unsigned long queries_async;   // queries a receiver answered after its own upstream query (no query thread)
    unsigned long queries_handed_over; // queries a receiver asked upstream and then handed to the query threads
};
// A copy of the counts as they are now.
query_thread_counts query_thread_counts_now();
// Sets all counts to 0; only while nothing is admitted (tests start with it).
void query_thread_counts_clear();

// Message caps: each event counts, its message is logged only the first ten times.
extern std::atomic<int> udp_error_count;
extern std::atomic<int> tcp_error_count;
extern std::atomic<int> spawn_error_count;
extern std::atomic<int> setspecific_error_count;

// TCP connections closed or refused at their source network's cap (tcp_net_conn_limit).
extern std::atomic<unsigned long> tcp_net_capped_total;
// The source network of a client for the per-network caps: its address
// (host order) cut to net_limit_prefix bits.
uint32_t source_network(in_addr client);

// One received datagram; allocated with room for udpbufsize bytes of data
// behind it, and owned by its answer function, which hands it back to the
// pool for the next datagram.
struct udp_query_t {
    sockaddr_in client;   // sender of the query, the reply's destination
    int if_index;         // interface the query arrived on
    in_addr reply_source; // source address of the reply
    in_addr dest_addr;    // destination address of the query datagram
    int socket;           // socket the query arrived on
    int length;           // query bytes received
    size_t capacity;      // room for data behind the record
};

inline unsigned char *udp_query_data(udp_query_t *q) { return reinterpret_cast<unsigned char *>(q + 1); }

// Works on one admitted query; it owns arg from its start. Returns a
// malloc'd query record to be kept for a later query (see admit_query), or
// null. A shed function of the same form answers the query with server
// failure instead, without resolving it.
using query_fn = void *(*)(void *arg);

// Results of admit_query.
inline constexpr int ADMIT_OK = 0;     // a query thread has the query (or will have it)
inline constexpr int ADMIT_FULL = 1;   // dropped: proc_limit + procq_limit queries are admitted
inline constexpr int ADMIT_FAILED = 2; // dropped: no query thread could be started

// Hands fn(arg) to a query thread within the budget (a TCP query also
// within tcp_thread_limit): to an idle one, to a new one while fewer than
// proc_limit exist, or to the queue of waiting queries. When the budget is
// full the oldest waiting query is shed to make room (answered with shed,
// counted), and so is every one that has waited longer than the answer
// deadline (query_deadline, else timeout). Unless ADMIT_OK the query was
// dropped (counted: nothing waits to be shed) and the caller still owns
// arg. With ADMIT_OK and spare given, *spare receives a record that an
// earlier query handed back (or null), which the caller owns. With source
// (the client's address) given, the query also counts in its source
// network's share of the budget (proc_net_share): a network that holds its
// share gets no more (ADMIT_FULL, counted in queries_net_capped).
int admit_query(query_fn fn, void *arg, bool tcp, void **spare = nullptr, query_fn shed = nullptr,
                const in_addr *source = nullptr);
// The most queries one admit_queries call takes.
inline constexpr int ADMIT_BATCH_MAX = 64;
// admit_query for n queries of one kind in order, under one hold of the
// lock: args[i] becomes null when that query was admitted and, with spares
// given, spares[i] receives a record handed back (or null); sources, when given, holds the
// client of each. Returns ADMIT_OK when all were admitted, otherwise why the last dropped one was.
int admit_queries(query_fn fn, query_fn shed, void **args, int n, bool tcp, void **spares,
                  const in_addr *sources = nullptr);
// Hands fn(arg) to a query thread for background work (a prefetch) only
// while no query waits and, with it, at least one query thread stays free;
// false (the caller still owns arg) when there is no such room. shed
// releases arg should the job be shed after all.
bool admit_spare(query_fn fn, query_fn shed, void *arg);
// A place in the budget held by a query that a receiver works on itself
// (its upstream query in flight): it counts as an active query.
struct query_place {
    bool held;    // the place is taken
    bool has_net; // counted in its source network's places
    uint32_t net; // that network (host order), when has_net
};
// Takes a place for a query from source worked on without a query thread:
// only while no admitted query waits, fewer than proc_limit are active and
// the source network has room (nothing is counted when there is none).
[[nodiscard]] bool query_place_take(const in_addr &source, query_place *p);
// The place is free again; answered: its query was answered (counted).
void query_place_release(query_place *p, bool answered);
// Hands the query of the place to a query thread, which starts it afresh,
// keeping its place: ADMIT_OK (fn or shed owns arg), else ADMIT_FAILED
// (counted dropped, the place is free, the caller still owns arg).
[[nodiscard]] int query_place_hand_over(query_place *p, query_fn fn, query_fn shed, void *arg);
// Sheds the waiting queries past the answer deadline; the server threads
// call it when they wake without a query, so that none waits on unanswered.
void shed_expired_waiting();
// Debug query number of a query a server thread answers itself (set for
// the debug prefix only while debug output is on); end clears it.
void inline_query_begin(unsigned *number);
void inline_query_end();
// Queries that TCP connections may have in flight at once: half of
// proc_limit, at least one, so that pipelining clients leave turns for UDP.
int tcp_thread_limit();
// Drops privileges unless strict_setuid already did; a failure is fatal.
void thread_drop_privileges();
// Sleeps the 50 ms pause of a server thread after a receive error.
void pause_50ms();

void *udp_answer_query(void *arg); // arg: udp_query_t *, handed back
// Sheds a waiting UDP query: answers it with server failure (arg as above).
void *udp_shed_query(void *arg);
// Answers the datagram q. With cache_only the answer is composed from the
// cache alone: false (nothing sent) when it takes more.
bool udp_answer(udp_query_t *q, bool cache_only);

// The reply to one datagram, composed and ready to be sent.
struct udp_reply_t {
    unique_malloc<unsigned char> buffer; // process_query's block holding the message; null: no reply
    bool stale;            // the reply holds stale data
    iovec iov;             // the message within buffer
    alignas(cmsghdr) std::array<unsigned char, CMSG_SPACE(sizeof(in_pktinfo))> control; // the source address
};
// Composes the reply to q into r (r->buffer null when there is none to
// send); with cache_only from the cache alone: false, and nothing composed,
// when it takes more.
bool udp_compose(udp_query_t *q, bool cache_only, udp_reply_t *r);
// Fills m to send r to q's client from the address q was sent to.
void udp_reply_header(udp_query_t *q, udp_reply_t *r, msghdr *m);
// Logs a failed send of a reply (within the message cap), from errno.
void udp_send_error();
// Sends the n replies of msgs on sock in as few calls as the kernel takes;
// a reply that fails is logged and the others still get their try.
void udp_send_replies(int sock, mmsghdr *msgs, size_t n);
// A TCP query read by the TCP server thread, handed to a query thread;
// malloc'd with the query bytes behind it.
struct tcp_query_t {
    uint64_t conn;   // id of the connection it came on (its reply goes there)
    uint32_t length; // query bytes behind the record
};
inline unsigned char *tcp_query_data(tcp_query_t *q) { return reinterpret_cast<unsigned char *>(q + 1); }
// A record for the query of length bytes on connection conn (null when
// memory ran out).
unique_malloc<tcp_query_t> tcp_query_make(uint64_t conn, const unsigned char *query, size_t length);
// Composes the reply to a TCP query; the function's result says whether
// reply holds one (its block, message at byte 2 and *len bytes long), the
// query is to be ignored, or (with cache_only) it takes more than the cache
// and local data.
enum class tcp_compose_result { reply, ignore, needs_upstream };
[[nodiscard]] tcp_compose_result tcp_compose(const unsigned char *query, uint32_t *len, bool cache_only,
                                             unique_malloc<unsigned char> &reply);
// The format-error reply to a TCP query of which only got (>= 2) bytes
// came, sent if the socket takes it at once.
void tcp_reply_partial_query(int fd, const unsigned char *query, size_t got);
// Answers a TCP query in full (arg: tcp_query_t *, freed).
void *tcp_answer_query(void *arg);
// Sheds a TCP query: answers it with server failure (arg as above).
void *tcp_shed_query(void *arg);
// Hands the reply block (message at byte 2, len bytes; or null) for
// connection conn to the TCP server thread; done: the query's work ended.
// Any thread may call it.
void tcp_post_reply(uint64_t conn, unique_malloc<unsigned char> block, uint32_t len, bool done);
// Counts a query (or connection) dropped without a query thread.
void count_dropped_query();

// Cuts the reply message of len bytes to at most limit bytes, keeping whole
// records only and adjusting the counts, and sets TC. Returns the new length.
uint32_t cut_reply(unsigned char *msg, uint32_t len, uint32_t limit);
