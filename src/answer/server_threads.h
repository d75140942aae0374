// What the two server threads share: giving up a kind of service, the
// out-of-memory report, and the UDP server thread for the starter.
#pragma once

#include <atomic>
#include <pthread.h>

// Ends one kind of service: closes its socket, marks its thread not running
// and stops the daemon when the other socket is gone too. Ends the thread.
[[noreturn]] void give_up_service(std::atomic<int> &own, pthread_t &slot, std::atomic<int> &other);
// "Out of memory in request handling." within its cap.
void out_of_memory_in_request();
// Receives the datagrams of udp_listen_socket and admits their queries.
void *udp_server_thread(void *);
// Sets up the TCP connection loops on the listening socket sock and starts
// the further ones' threads; then the TCP server thread runs the first loop
// in tcp_serve: it accepts the connections, reads their queries, answers
// hits and hands the rest on.
void tcp_serve_prepare(int sock);
[[noreturn]] void tcp_serve();
