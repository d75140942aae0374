// ICMP ping of upstream servers over raw sockets opened at start-up, while the
// process still may open them.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <span>

extern std::atomic<int> ping_socket; // the raw ICMP socket, -1 when not open

// Opens ping_socket (and a few companions, so that pings of different threads
// each get every reply); a failure is logged and leaves ping_socket -1.
void open_ping_socket();
// Closes all ping sockets (shutdown); one that a ping still uses is closed
// when that ping ends.
void close_ping_socket();

// -1 when no ping socket is open, else ping4 with timeout_tenths / 10 seconds.
int ping_server(in_addr address, int timeout_tenths, int count);
// Sends up to count echo requests, one at a time, waiting timeout seconds for
// each; -1 on failure, else a non-negative value (an answer came).
int ping4(in_addr address, int timeout, int count);

// Internet checksum of data.
uint16_t icmp_checksum(std::span<const uint8_t> data);
// The 8-byte echo request with identifier id and sequence number seq.
std::array<uint8_t, 8> icmp_echo_request(uint16_t id, uint16_t seq);
// The sequence number of the echo reply in datagram (starting with its IPv4
// header) from target with identifier id and a sequence number at most seq;
// -1 when it is not such a reply.
int icmp_reply_seq(const uint8_t *datagram, size_t len, in_addr target, uint16_t id, uint16_t seq);
// The datagram is an ICMP error of the given type quoting the echo request
// sent to target.
bool icmp_error_matches(std::span<const uint8_t, 8> sent, in_addr target, const uint8_t *datagram, size_t len,
                        int type);

inline bool ping_socket_is_open() { return ping_socket >= 0; }
