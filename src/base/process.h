// Process-wide services: thread-id slots, the shared
// detached attribute, the query-number key, random numbers and the switch to
// an unprivileged user.
#pragma once

#include <cstdint>
#include <pthread.h>

extern pthread_t main_thread_id;      // the main thread; target of fatal_stop
extern pthread_t servstat_thread_id;  // server status thread, main_thread_id = not running
extern pthread_t control_thread_id;   // control thread, main_thread_id = not running
extern pthread_t tcp_server_thread_id; // TCP server thread, main_thread_id = not running
extern pthread_t udp_server_thread_id; // UDP server thread, main_thread_id = not running
extern pthread_attr_t detached_attr;  // every thread is created detached with it
extern pthread_key_t query_number_key; // query thread's serial number for debug prefixes
extern bool query_number_key_valid;   // the key has been created
extern int16_t status_ctl_on;         // control socket in use (copy of status_ctl)

bool random_init();
long random_draw(); // non-negative 31-bit value

// Switches the process to user; with use_nss its supplementary groups are
// looked up as well.
bool drop_privileges(const char *user, bool use_nss);

// Names the calling thread "<kind>" or, with index >= 0, "<kind> <index>"
// (cut to the system's 15 characters), as ps and top show it.
void thread_name(const char *kind, int index = -1);

// Reads a thread-id slot as one whole value.
pthread_t thread_slot_read(const pthread_t &slot);
void thread_slot_write(pthread_t &slot, pthread_t value);
