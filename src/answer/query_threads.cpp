// The budget of query threads: proc_limit may work at once, procq_limit
// more may wait for a turn (by polling), further queries are dropped; TCP
// connections get at most half of proc_limit of them. Also the thread
// status report that the control socket prints.
#include "answer/query_threads.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "answer/listeners.h"
#include "config/config.h"
#include "frame/log.h"
#include "frame/process.h"

pthread_mutex_t query_thread_lock = PTHREAD_MUTEX_INITIALIZER;
query_thread_counts query_threads = {};

std::atomic<int> udp_error_count{0};
std::atomic<int> tcp_error_count{0};
std::atomic<int> spawn_error_count{0};
std::atomic<int> setspecific_error_count{0};

void pause_50ms()
{
    timespec ts{0, 50 * 1000 * 1000};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

int tcp_thread_limit() { return std::max(1, global_config.proc_limit / 2); }

bool admit_query(void *(*fn)(void *), void *arg, bool tcp)
{
    pthread_mutex_lock(&query_thread_lock);
    if (query_threads.threads_total >= global_config.proc_limit + global_config.procq_limit ||
        (tcp && query_threads.tcp_threads >= tcp_thread_limit())) {
        query_threads.queries_dropped++;
        pthread_mutex_unlock(&query_thread_lock);
        return false;
    }
    query_threads.threads_total++;
    query_threads.threads_spawned++;
    query_threads.tcp_threads += tcp;
    pthread_mutex_unlock(&query_thread_lock);
    pthread_t thread;
    int err = pthread_create(&thread, &detached_attr, fn, arg);
    if (err == 0)
        return true;
    if (log_cap_allows(spawn_error_count))
        log_at(LOG_WARNING, "pthread_create failed: %s", strerror(err));
    pthread_mutex_lock(&query_thread_lock);
    query_threads.threads_total--;
    query_threads.threads_spawned--;
    query_threads.tcp_threads -= tcp;
    query_threads.queries_dropped++;
    pthread_mutex_unlock(&query_thread_lock);
    return false;
}

unsigned wait_for_turn()
{
    pthread_mutex_lock(&query_thread_lock);
    while (query_threads.threads_active >= global_config.proc_limit) {
        pthread_mutex_unlock(&query_thread_lock);
        pause_50ms();
        pthread_mutex_lock(&query_thread_lock);
    }
    query_threads.threads_active++;
    unsigned number = unsigned(++query_threads.query_serial);
    pthread_mutex_unlock(&query_thread_lock);
    return number;
}

query_thread_slot::~query_thread_slot()
{
    pthread_mutex_lock(&query_thread_lock);
    query_threads.threads_total--;
    query_threads.tcp_threads -= tcp;
    if (active)
        query_threads.threads_active--;
    pthread_mutex_unlock(&query_thread_lock);
}

void thread_drop_privileges()
{
    if (!global_config.strict_setuid && !drop_privileges(global_config.run_as.data()))
        fatal_stop();
}

void set_query_number(unsigned *number)
{
    if (!debug_on || !query_number_key_valid)
        return;
    if (int err = pthread_setspecific(query_number_key, number);
        err != 0 && log_cap_allows(setspecific_error_count))
        log_at(LOG_ERR, "pthread_setspecific failed: %s", strerror(err));
}

static bool thread_running(const pthread_t &slot)
{
    return !pthread_equal(thread_slot_read(slot), thread_slot_read(main_thread_id));
}

int thread_status_report(int fd)
{
    pthread_mutex_lock(&query_thread_lock);
    query_thread_counts c = query_threads;
    pthread_mutex_unlock(&query_thread_lock);
    int rc = fd_printf(fd, "\nThread status:\n==============\n");
    if (rc >= 0 && thread_running(servstat_thread_id))
        rc = fd_printf(fd, "server status thread is running.\n");
    if (rc >= 0 && thread_running(control_thread_id))
        rc = fd_printf(fd, "rilvo control thread is running.\n");
    if (rc >= 0 && thread_running(tcp_server_thread_id))
        rc = fd_printf(fd, "tcp server thread is running.\n");
    if (rc >= 0 && thread_running(udp_server_thread_id))
        rc = fd_printf(fd, "udp server thread is running.\n");
    if (rc >= 0)
        rc = fd_printf(fd, "%lu query threads spawned in total (%lu queries dropped).\n", c.threads_spawned,
                       c.queries_dropped);
    if (rc >= 0)
        rc = fd_printf(fd, "%i running query threads (%i active, %i queued).\n", c.threads_total,
                       c.threads_active, c.threads_total - c.threads_active);
    return rc < 0 ? rc : 0;
}
