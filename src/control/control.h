// The control socket: a unix-domain stream socket in the cache directory
// through which the control program reads status and changes the daemon.
#pragma once

// Seconds from the accept within which a connection must deliver its whole
// request, so that a client that sends nothing or drips cannot hold it.
inline constexpr int CTL_READ_TIMEOUT_SECONDS = 5;
// Connections served at once, each by a thread of its own; the commands
// themselves run one at a time.
inline constexpr int CTL_MAX_CONNECTIONS = 32;

extern char *ctl_socket_path; // path kept for removal at exit, null when unused

void control_socket_setup();  // start-up: remove, create and bind the socket
bool control_thread_start();  // start-up: the thread serving the socket
void control_socket_close();  // shutdown: close and remove the socket

// Serves one accepted connection: reads the request within the deadline
// above, runs its command (one command at a time in the daemon), replies
// and discards what the command left unread. The caller closes the
// descriptor.
void ctl_serve_connection(int fd);

// Runs one command on an accepted connection (after its code was read).
void ctl_run_command(int fd, unsigned command);
