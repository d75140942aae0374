// Start-up and shutdown steps that call into the other subsystems.
#include "daemon/startup_hooks.h"

#include <cstdio>
#include <cstdlib>

#include "answer/listeners.h"
#include "base/process.h"
#include "cache/cache.h"
#include "cache/cache_file.h"
#include "cache/cache_local.h"
#include "config/client_access.h"
#include "config/config.h"
#include "config/config_parser.h"
#include "control/control.h"
#include "control/metrics_http.h"
#include "status/icmp.h"
#include "status/servers.h"
#include "upstream/query_uptest.h"
#include "upstream/transport_pool.h"

// Adapts calls into the other subsystems to the go-on or stop answers that the start-up code in
// daemon.cpp checks. Reading the configuration fills server_list, which the ping step then
// searches, while the listener and metrics steps use the published configuration through cfg().
// The shutdown steps undo this, cache first and sockets after.
void startup_hook_connect_layers() { status_probes = upstream_status_probes; }

int startup_hook_read_config(global_config_t *conf)
{
    local_entry_sink = cache_merge_local; // the local records go into the cache as they are read
    config_message errmsg;
    if (read_config_file(config_file_name, conf, &server_list, 0, &errmsg))
        return -1;
    // An empty errmsg after a failed read is reported as lack of memory.
    fprintf(stderr, "%s\n", errmsg ? errmsg.get() : "Out of memory.");
    return 3;
}

bool startup_hook_open_ping_socket()
{
    for (const server_section &s : server_list) {
        // One server tested by ping is enough to need the socket, hence the break.
        if (s.uptest == CW_PING) {
            open_ping_socket();
            break;
        }
    }
    return true;
}

bool startup_hook_open_listeners()
{
    // The access rules are built before any listener starts; if that fails, start_dns_servers is
    // not called.
    if (access_rebuild(cfg()) != access_build::ok)
        return false;
    return start_dns_servers();
}
void startup_hook_load_cache() { cache_load_file(process_cache()); }

void startup_hook_open_control_socket()
{
    if (status_ctl_on)
        control_socket_setup();
}

bool startup_hook_start_metrics()
{
    // Port 0 means no metrics listener and counts as success.
    return !cfg().metrics_port || metrics_start(cfg().metrics_ip, cfg().metrics_port);
}

bool startup_hook_start_status_thread() { return launch_status_thread() == 0; }
bool startup_hook_start_control_thread() { return control_thread_start(); }
void startup_hook_start_server_threads()
{
    udp_socket_pool_enable(true);
    start_server_threads();
}
void startup_hook_shutdown_cache()
{
    // Saving must come first, because cache_shutdown frees what is saved.
    cache_save_file(process_cache());
    cache_shutdown(process_cache());
}

void startup_hook_shutdown_sockets()
{
    close_ping_socket();
    control_socket_close();
    metrics_stop();
}
