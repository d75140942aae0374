// Start-up sequence, becoming a daemon, the signal-wait loop and shutdown.
#include "daemon/daemon.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <string_view>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log.h"
#include "base/process.h"
#include "base/stats.h"
#include "build_settings.h"
#include "config/config.h"
#include "daemon/cmdline.h"
#include "daemon/startup_hooks.h"

#ifndef __has_feature
#define __has_feature(x) 0
#endif
#if defined(__SANITIZE_ADDRESS__) || __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#define RILVO_LEAK_CHECK 1
#endif

// The signals that end the daemon; only the main thread takes them.
static sigset_t awaited_signals;

// Writes the login name of the real user, or its number when it has none.
static void print_real_user(FILE *out)
{
    uid_t uid = getuid();
    struct passwd *pw = getpwuid(uid);
    if (pw)
        fprintf(out, "%s\n", pw->pw_name);
    else
        fprintf(out, "%i\n", int(uid));
}

static void warn_implicit_uptest_users()
{
    if (!cfg().run_as[0] || !cfg().strict_setuid)
        return;
    for (const server_section &s : server_list) {
        if (s.uptest != CW_EXEC || s.uptest_user[0])
            continue;
        fprintf(stderr, "Warning: uptest command \"%s\" will implicitly be executed as user ",
                s.uptest_cmd ? s.uptest_cmd->c_str() : "");
        print_real_user(stderr);
    }
}

// Removes a pid file left behind and creates it afresh, never through a
// symbolic link. Returns the descriptor, or -1 after reporting.
static int open_pid_file()
{
    const char *name = cfg().pid_file->c_str();
    if (unlink(name) != 0 && errno != ENOENT) {
        log_at(LOG_ERR, "Error: could not unlink pid file %s: %s", name, strerror(errno));
        return -1;
    }
    int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        log_at(LOG_ERR, "Error: could not open pid file %s: %s", name, strerror(errno));
    return fd;
}

static void open_debug_file()
{
    std::string name = *cfg().cache_dir;
    name += "/rilvo.debug";
    debug_stream = fopen(name.c_str(), "w");
    if (!debug_stream)
        log_at(LOG_WARNING, "Warning: could not open debug file %s: %s", name.c_str(), strerror(errno));
}

// Forks twice and detaches; the intermediate process writes the pid file.
static void become_daemon(int pid_fd)
{
    pid_t pid = fork();
    if (pid < 0) {
        log_at(LOG_ERR, "Could not become a daemon: fork #1 failed: %s", strerror(errno));
        exit(1);
    }
    if (pid > 0)
        exit(0);
    if (setsid() < 0) {
        log_at(LOG_ERR, "Could not become a daemon: setsid failed: %s", strerror(errno));
        _exit(1);
    }
    pid = fork();
    if (pid < 0) {
        log_at(LOG_ERR, "Could not become a daemon: fork #2 failed: %s", strerror(errno));
        _exit(1);
    }
    if (pid > 0) {
        int status = 0;
        if (pid_fd >= 0) {
            if (fd_printf(pid_fd, "%i\n", int(pid)) < 0) {
                log_at(LOG_ERR, "Error: could not write to pid file %s: %s", cfg().pid_file->c_str(),
                       strerror(errno));
                status = 1;
            }
            if (close(pid_fd) < 0) {
                log_at(LOG_ERR, "Error: could not close pid file %s: %s", cfg().pid_file->c_str(),
                       strerror(errno));
                status = 1;
            }
        }
        _exit(status);
    }
    if (pid_fd >= 0)
        close(pid_fd);
    if (chdir("/") < 0)
        log_at(LOG_WARNING, "Cannot chdir to root directory: %s", strerror(errno));
    int in = open("/dev/null", O_RDONLY);
    int out = in >= 0 ? open("/dev/null", O_WRONLY) : -1;
    if (in < 0 || out < 0) {
        log_at(LOG_ERR, "Could not become a daemon: open for /dev/null failed: %s", strerror(errno));
        _exit(1);
    }
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    if (in > 2)
        close(in);
    if (out > 2)
        close(out);
    if (cfg().debug)
        open_debug_file();
}

static void ignore_sigpipe()
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGPIPE, &sa, nullptr) != 0)
        log_at(LOG_ERR, "Could not call sigaction to ignore SIGPIPE: %s", strerror(errno));
}

// Saves and frees the cache and exits. After an inconsistency the cache may
// hold the very data that caused it, so nothing is saved (the previous disk
// cache file stays) and nothing is freed. A daemon that stopped itself exits
// with FATAL_EXIT_STATUS; the cause is read again at the end because a thread
// may fail while the cache is being saved.
[[noreturn]] static void shutdown_daemon(int sig)
{
    if (fatal_cause_seen() == fatal_cause::inconsistency)
        log_at(LOG_WARNING, "Disk cache not written after an internal inconsistency.");
    else
        startup_hook_shutdown_cache();
    if (sig) // a stop asked for by the administrator is no warning
        log_at(sig == SIGTERM || sig == SIGINT ? LOG_NOTICE : LOG_WARNING, "Caught signal %i. Exiting.", sig);
    startup_hook_shutdown_sockets();
    if (debug_on && cfg().daemon && debug_stream && fclose(debug_stream) != 0)
        log_at(LOG_WARNING, "Could not close debug file: %s", strerror(errno));
#if RILVO_LEAK_CHECK
    // _exit skips LeakSanitizer's check at exit, so run it here; it does
    // nothing under detect_leaks=0.
    __lsan_do_leak_check();
#endif
    _exit(fatal_cause_seen() == fatal_cause::none ? 0 : FATAL_EXIT_STATUS);
}

void daemon_block_signals()
{
    sigemptyset(&awaited_signals);
    for (int sig : {SIGHUP, SIGINT, SIGABRT, SIGFPE, SIGTERM})
        sigaddset(&awaited_signals, sig);
    pthread_sigmask(SIG_BLOCK, &awaited_signals, nullptr);
}

void daemon_wait_for_signals()
{
    for (;;) {
        int sig = 0;
        int rc = sigwait(&awaited_signals, &sig);
        if (rc == EINTR)
            continue;
        if (rc != 0) {
            log_at(LOG_ERR, "sigwait failed: %s", strerror(rc));
            sig = 0;
        }
        config_refresh(); // the shutdown saves the cache with the settings in effect
        if (sig && debug_on)
            log_debug("Signal %i caught.\n", sig);
        shutdown_daemon(sig);
    }
}

// Steps of start-up up to the first thread: configuration, pid file,
// sockets, daemon mode. Returns -1 to go on, or an exit status.
static int startup_prepare(int argc, char **argv, int &pid_fd)
{
    global_config_t draft = global_config_defaults;
    int rc = cmdline_parse(argc, argv, &draft);
    if (rc >= 0)
        return rc;
    // Messages while the file is read go where the command line sends them.
    log_to_syslog = draft.daemon;
    if (!config_publish(draft))
        return 1;
    rc = startup_hook_read_config(&draft);
    if (rc >= 0)
        return rc;
    if (cmdline_flags.check_config)
        return 0; // the errors were printed while reading
    if (cmdline_flags.print_user) {
        if (draft.run_as[0])
            printf("%s\n", draft.run_as.data());
        else
            print_real_user(stdout);
        return 0;
    }
    try {
        if (!draft.cache_dir)
            draft.cache_dir = RILVO_BUILD_CACHE_DIR;
        if (!draft.scheme_file)
            draft.scheme_file = "/var/lib/pcmcia/scheme";
    } catch (const std::bad_alloc &) {
        return 1;
    }
    if (!config_publish(std::move(draft)))
        return 1;
    status_ctl_on = cfg().status_ctl;
    log_to_syslog = cfg().daemon;
    warn_implicit_uptest_users();
    if (cfg().daemon && cfg().pid_file && (pid_fd = open_pid_file()) < 0)
        return 1;
    if (!startup_hook_open_ping_socket())
        return 1;
    if (!random_init())
        return 1;
    if (!startup_hook_open_listeners())
        return 1;
    ignore_sigpipe();
    umask(077);
    return -1;
}

int rilvo_main(int argc, char **argv)
{
    main_thread_id = pthread_self();
    servstat_thread_id = control_thread_id = tcp_server_thread_id = udp_server_thread_id = main_thread_id;
    startup_hook_connect_layers();
    int pid_fd = -1;
    int rc = startup_prepare(argc, argv, pid_fd);
    if (rc >= 0) {
        fflush(stdout);
        exit(rc);
    }
    if (cfg().daemon)
        become_daemon(pid_fd);
    else
        debug_stream = stdout;
    debug_on = cfg().debug && debug_stream;
    if (cfg().verbosity >= 0)
        log_at(LOG_INFO, "rilvo-%s starting.\n", RILVO_VERSION);
    if (debug_on) {
        log_debug("Debug messages activated\n");
        log_debug("Using IPv4.\n");
    }
    pthread_attr_init(&detached_attr);
    pthread_attr_setdetachstate(&detached_attr, PTHREAD_CREATE_DETACHED);
    stats_mark_start();
    startup_hook_load_cache();
    startup_hook_open_control_socket();

    daemon_block_signals();
    // The listener's thread starts with the signals blocked, like every other.
    if (!startup_hook_start_metrics())
        _exit(1);
    if (int err = pthread_key_create(&query_number_key, nullptr)) {
        log_at(LOG_ERR, "pthread_key_create failed: %s", strerror(err));
        _exit(1);
    }
    query_number_key_valid = true;

    bool status_failed = !startup_hook_start_status_thread();
    if (!cfg().strict_setuid && !drop_privileges(cfg().run_as.data(), cfg().use_nss))
        _exit(1);
    bool control_failed = status_ctl_on && !startup_hook_start_control_thread();
    startup_hook_start_server_threads();
    if (!status_failed && !control_failed && debug_on)
        log_debug("All threads started successfully.\n");
    daemon_wait_for_signals();
}
