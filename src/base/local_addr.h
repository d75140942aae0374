// Whether an IPv4 address belongs to one of this host's network interfaces:
// the daemon must never send queries to itself.
#pragma once

#include <atomic>
#include <netinet/in.h>

// Shared cap of the socket-failure warnings of the interface tests.
extern std::atomic<int> servers_socket_warnings;

// True when some interface (index 1..254) carries the address.
bool is_local_addr(in_addr address);
