// Unit dns_answer, how UDP queries are spread over the per-CPU listening
// sockets: each receiver thread stands for a CPU of its own, and a classic
// BPF program on the sockets' group hands each datagram to the socket of the
// receiver of the CPU that received it, or, when that CPU has none, to a
// socket drawn at random. How the kernel would hash the clients' addresses
// and ports then no longer decides how busy each receiver is.
#pragma once

#include <cstdint>

#include "answer/listeners.h"

// Chooses the receivers' CPUs: the lowest of the CPUs the calling thread may
// run on, one per receiver, at most UDP_MAX_RECEIVERS. Returns how many
// receivers there are room for (1 when the kernel does not say). Called once,
// before the sockets are opened and before any thread exists.
int udp_receivers_plan();

// Attaches the steering program for receivers 0 .. count - 1 to the socket
// group of sock (receiver i owns the i-th socket that joined the group).
// With one receiver there is nothing to steer. A failure is logged once and
// leaves the kernel's hashing in place. Called only while no receiver thread
// of the sockets after the count exists.
void udp_steer(int sock, int count);

// Counts n datagrams received by receiver index.
void udp_receiver_count(int index, int n);
