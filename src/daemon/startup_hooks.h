// The steps of start-up and shutdown that belong to other subsystems, in the
// order the daemon runs them. Each returns false (or an exit status
// >= 0) when start-up must end.
#pragma once

struct global_config_t;

void startup_hook_connect_layers(); // hands lower subsystems what the higher ones provide
int startup_hook_read_config(global_config_t *conf); // into conf: -1 to go on, else the exit status
bool startup_hook_open_ping_socket();
bool startup_hook_open_listeners();
void startup_hook_load_cache();
void startup_hook_open_control_socket();
bool startup_hook_start_metrics();       // the metrics listener, when configured
bool startup_hook_start_status_thread();
bool startup_hook_start_control_thread();
void startup_hook_start_server_threads();
void startup_hook_shutdown_cache();      // save the disk cache, free the cache
void startup_hook_shutdown_sockets();    // ICMP socket, control socket, metrics listener
