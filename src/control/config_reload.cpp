// Configuration reload: parse a whole new configuration, refuse changes that
// need a restart, publish it as the newest snapshot together with the new
// server sections under exclusive access to the server data.
#include "control/config_reload.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "config/client_access.h"
#include "config/config.h"
#include "config/config_parser.h"
#include "status/icmp.h"
#include "status/servers.h"

static config_message reload_message(const char *format, ...) __attribute__((format(printf, 1, 2)));
static config_message reload_message(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    char *text = nullptr;
    if (vasprintf(&text, format, ap) < 0)
        text = nullptr;
    va_end(ap);
    return config_message(text);
}

// A file name given in the new configuration that is not the running one.
static bool differs(const std::optional<std::string> &given, const std::optional<std::string> &running)
{
    return given && given != running;
}

// Whether the new configuration changes a setting that a reload cannot
// change; *why then holds the message of the first (null when memory for it
// ran out: the reload is refused all the same).
[[nodiscard]] static bool reload_restart_needed(const global_config_t &n, const server_sections &servers,
                                                config_message *why)
{
    const global_config_t &r = cfg();
    static const char *const tail = "\nTry restarting rilvo instead.";
    const struct {
        bool changed;     // the setting differs
        const char *what; // message text before the tail
    } checks[] = {
        {differs(n.cache_dir, r.cache_dir), "the specified cache_dir directory has changed."},
        {differs(n.pid_file, r.pid_file), "the specified pid_file has changed."},
        {differs(n.scheme_file, r.scheme_file), "the specified scheme_file has changed."},
        {n.server_port != r.server_port, "the specified server_port has changed."},
        {n.server_ip.s_addr != r.server_ip.s_addr, "the specified interface address (server_ip) has changed."},
        {strcmp(n.run_as.data(), r.run_as.data()) != 0, "the specified run_as id has changed."},
        {n.daemon != r.daemon, "the daemon option has changed."},
        {n.debug != r.debug, "the debug option has changed."},
        {n.status_ctl != r.status_ctl, "the status_ctl option has changed."},
        {n.no_tcp_server != r.no_tcp_server, "the tcp_server option has changed."},
        {n.strict_setuid != r.strict_setuid, "the strict_setuid option has changed."},
        {n.ctl_perms != r.ctl_perms, "the specified ctl_perms has changed."},
        {n.metrics_port != r.metrics_port || n.metrics_ip.s_addr != r.metrics_ip.s_addr,
         "the specified metrics_listen has changed."},
        {n.shared_cache != r.shared_cache, "the shared_cache option has changed."},
    };
    for (const auto &c : checks) {
        if (c.changed) {
            *why = reload_message("Cannot reload config file: %s%s", c.what, tail);
            return true;
        }
    }
    if (!ping_socket_is_open()) {
        for (size_t i = 0; i < servers.size(); i++) {
            if (servers[i].uptest == CW_PING) {
                *why = reload_message("Cannot reload config file: the ping socket is not initialized and the "
                                      "new config contains uptest=ping in server section %i.%s",
                                      int(i), tail);
                return true;
            }
        }
    }
    return false;
}

bool reload_config(const char *file_name, config_message *errmsg)
{
    // One reload at a time: each is checked against the configuration it replaces.
    static std::mutex reload_lock;
    std::lock_guard one_at_a_time(reload_lock);
    errmsg->reset();
    const global_config_t &running = cfg();
    global_config_t fresh = running;
    fresh.cache_dir.reset();
    fresh.pid_file.reset();
    fresh.scheme_file.reset();
    fresh.delegation_only.clear();
    fresh.allow_query.reset();
    fresh.deny_query.clear();
    fresh.onquery_servers = 0;
    server_sections servers; // after the swap: the sections replaced, released last
    bool ok = read_config_file(file_name, &fresh, &servers, 0, errmsg);
    if (ok && reload_restart_needed(fresh, servers, errmsg))
        ok = false;
    if (ok) {
        // The file names need a restart to change: the running ones stay.
        fresh.cache_dir = running.cache_dir;
        fresh.pid_file = running.pid_file;
        fresh.scheme_file = running.scheme_file;
    }
    std::optional<server_exclusive> exclusive = ok ? servers_exclusive_begin(60) : std::nullopt;
    if (ok && !exclusive) {
        *errmsg = reload_message("Cannot reload config file: Timed out while waiting for access to config data.");
        ok = false;
    }
    if (ok && !config_publish(std::move(fresh))) {
        servers_exclusive_end(std::move(*exclusive), false);
        ok = false; // out of memory: *errmsg stays null
    }
    if (!ok)
        return false;
    // running is gone with the publication; cfg() is the new snapshot.
    server_list.swap(servers);
    servers_exclusive_end(std::move(*exclusive), true);
    // Out of memory keeps the lists before in effect (logged): the reload itself stands.
    (void)access_rebuild(cfg());
    return true;
}
