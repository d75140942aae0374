// Unit dns_answer, the front door: the UDP and TCP listening sockets, their
// server threads, and the thread status report for the control socket.
#pragma once

#include <array>
#include <atomic>

// Listening sockets; -1 when absent (not wanted, failed, or given up).
extern std::atomic<int> udp_listen_socket;
extern std::atomic<int> tcp_listen_socket;

// Threads receiving UDP queries at most, the UDP server thread included.
inline constexpr int UDP_MAX_RECEIVERS = 16;
// Further UDP sockets on the same address, one per further CPU at start
// (null slots -1), each served by an extra receiver thread that owns it
// from then on. Written only before the server threads start.
extern std::array<int, UDP_MAX_RECEIVERS - 1> udp_extra_sockets;

// Opens the listening sockets on server_ip:server_port (TCP unless
// no_tcp_server); with strict_setuid also switches to run_as. False when no
// socket could be opened or the switch failed. Called once, before any
// thread exists.
bool start_dns_servers();
// Starts the TCP and then the UDP server thread for the sockets that are
// open, the UDP one once the TCP socket listens; a failed thread creation
// ends the daemon through its ordinary shutdown. Called once by the main thread after the privileges are settled.
void start_server_threads();
// Writes the thread status report to fd. 0, or the negative result of the
// first failing write.
int thread_status_report(int fd);
// Writes the UDP receivers' line of the status report to fd: their number,
// how datagrams are steered to them, their CPUs and the datagrams each
// received. fd_printf's result.
int udp_receivers_report(int fd);
// Writes the TCP connection loops' line of the status report to fd (nothing
// when TCP service does not run): their number and the connections each
// holds. fd_printf's result.
int tcp_loops_report(int fd);
