// The query threads behind the listeners: the budget of threads (admission
// and waiting for a turn), the per-kind message caps, the records a server
// thread hands to an answer thread, and the answer threads themselves.
#pragma once

#include <atomic>
#include <cstdint>
#include <netinet/in.h>
#include <pthread.h>

// Counters of the query-thread budget, guarded by query_thread_lock.
struct query_thread_counts {
    unsigned long threads_spawned; // query threads created since start
    unsigned long queries_dropped; // queries refused because no thread could be had
    int threads_total;             // query threads that exist now (waiting or active)
    int threads_active;            // query threads past admission
    int tcp_threads;               // TCP connection threads among threads_total
    int query_serial;              // number of the last thread that became active
};
extern pthread_mutex_t query_thread_lock;
extern query_thread_counts query_threads; // only under query_thread_lock

// Message caps: each event counts, its message is logged only the first ten times.
extern std::atomic<int> udp_error_count;
extern std::atomic<int> tcp_error_count;
extern std::atomic<int> spawn_error_count;
extern std::atomic<int> setspecific_error_count;

// One received datagram; allocated with room for udpbufsize bytes of data
// behind it, and owned by its answer thread.
struct udp_query_t {
    sockaddr_in client;   // sender of the query, the reply's destination
    int if_index;         // interface the query arrived on
    in_addr reply_source; // source address of the reply
    in_addr dest_addr;    // destination address of the query datagram
    int socket;           // socket the query arrived on
    int length;           // query bytes received
};

inline unsigned char *udp_query_data(udp_query_t *q) { return reinterpret_cast<unsigned char *>(q + 1); }

// Starts a detached query thread running fn(arg) within the budget; a TCP
// connection's thread also within tcp_thread_limit. False when the query
// was dropped (counted); the caller then still owns arg.
bool admit_query(void *(*fn)(void *), void *arg, bool tcp);
// Threads that TCP connections may hold at once: half of proc_limit, at
// least one. A connection holds its thread until its query came or
// tcp_qtimeout passed, so idle connections must not take every turn.
int tcp_thread_limit();
// Blocks until fewer than proc_limit threads are active, then counts this
// one as active; returns its query number.
unsigned wait_for_turn();
// Drops privileges unless strict_setuid already did; a failure is fatal.
void thread_drop_privileges();
// Makes number the query number of this thread's debug messages.
void set_query_number(unsigned *number);
// Sleeps the 50 ms pause of the server and waiting threads.
void pause_50ms();

// Accounts for one query thread; its end releases the thread's budget
// whichever way the thread leaves (also through fatal_stop).
struct query_thread_slot {
    bool tcp;            // a TCP connection's thread (counted in tcp_threads)
    bool active = false; // the thread has passed wait_for_turn
    explicit query_thread_slot(bool is_tcp) : tcp(is_tcp) {}
    query_thread_slot(const query_thread_slot &) = delete;
    query_thread_slot &operator=(const query_thread_slot &) = delete;
    ~query_thread_slot();
};

void *udp_answer_thread(void *arg); // arg: udp_query_t *
void *tcp_answer_thread(void *arg); // arg: malloc'd int holding the connection

// Cuts the reply message of len bytes to at most limit bytes, keeping whole
// records only and adjusting the counts, and sets TC. Returns the new length.
uint32_t cut_reply(unsigned char *msg, uint32_t len, uint32_t limit);
