// Unit transport_pool: the UDP sockets of upstream queries, opened ahead.
// A socket is bound to a random query port and connected to its server by a
// pool thread before a query needs it, and used for one query only: after
// its reply it goes back to the pool thread to be closed, never to another
// query. A query that finds none ready opens its own, as every query does
// while the pool is off (the default; the daemon turns it on at start).
#pragma once

#include <netinet/in.h>

// How taking a socket ended.
enum class take_result {
    ok,         // fd is bound and connected
    no_socket,  // socket() failed
    no_port,    // no query port could be bound (logged)
    no_connect, // connect() failed; err holds its errno
};

// A socket for one query to a server.
struct taken_socket {
    int fd;             // the socket, -1 unless ok
    take_result result; // how it went
    int err;            // errno of the failing call
};

// A non-blocking UDP socket bound to a random query port and connected to
// server: a ready one of the pool, else a new one.
[[nodiscard]] taken_socket udp_socket_take(const sockaddr_in &server);
// Ends the use of a socket of udp_socket_take: closed, by the pool thread
// while the pool is on.
void udp_socket_release(int fd);
// Turns the pool on (its thread started the first time) or off; off closes
// every socket it holds (the thread stays, idle).
void udp_socket_pool_enable(bool on);
// Counts since start: sockets taken ready from the pool, sockets opened by
// the query itself.
struct pool_counts {
    unsigned long ready; // taken ready
    unsigned long own;   // opened on the query's path
};
pool_counts udp_socket_pool_counts();
