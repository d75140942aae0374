// The control socket: a unix-domain stream socket in the cache directory
// through which the control program reads status and changes the daemon.
#pragma once

// Seconds a connection may take to deliver its request before it is dropped,
// so that a client that connects and sends nothing cannot hold the thread.
inline constexpr int CTL_READ_TIMEOUT_SECONDS = 5;

extern char *ctl_socket_path; // path kept for removal at exit, null when unused

void control_socket_setup();  // start-up: remove, create and bind the socket
bool control_thread_start();  // start-up: the thread serving the socket
void control_socket_close();  // shutdown: close and remove the socket

// Serves one accepted connection: reads the request with the time-outs
// above, runs its command, replies and discards what the command left
// unread. The caller closes the descriptor.
void ctl_serve_connection(int fd);

// Runs one command on an accepted connection (after its code was read).
void ctl_run_command(int fd, unsigned command);
