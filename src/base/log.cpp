// Log messages (console form, journal form or syslog), debug output with the
// query-number prefix and fatal stops.
#include "base/log.h"

#include <array>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

#include "base/guarded.h"
#include "base/owned.h"
#include "base/process.h"
#include "build_settings.h"

guarded<log_output> log_lock;
int16_t debug_on = 0;
int16_t log_to_syslog = 0;
FILE *debug_stream = nullptr;

static const char *level_word(int level)
{
    if (level <= 2)
        return "critical";
    if (level == 3)
        return "error";
    if (level == 4)
        return "warning";
    return "info";
}

void log_time_prefix(char *buf, size_t size)
{
    time_t now = time(nullptr);
    struct tm tm;
    buf[0] = 0;
    if (!localtime_r(&now, &tm) || strftime(buf, size, "* %m/%d %T| ", &tm) == 0)
        buf[0] = 0;
}

bool stderr_is_journal()
{
    const char *stream = getenv("JOURNAL_STREAM");
    unsigned long long dev, ino;
    struct stat st;
    return stream && sscanf(stream, "%llu:%llu", &dev, &ino) == 2 && fstat(STDERR_FILENO, &st) == 0 &&
           (unsigned long long)(st.st_dev) == dev && (unsigned long long)(st.st_ino) == ino;
}

// out is stderr or debug_stream; the log_output is the held lock (or the
// stand-in of a message that could not wait for it).
static void log_console(log_output &, FILE *out, int level, const char *format, va_list ap)
{
    // The journal stamps each line itself and reads the priority from a
    // "<N>" prefix; it is asked once, as standard error does not change.
    static const bool journal = stderr_is_journal();
    if (journal && out == stderr) {
        fprintf(out, "<%d>rilvo: %s: ", level & LOG_PRIMASK, level_word(level));
    } else {
        std::array<char, 19> prefix;
        log_time_prefix(prefix.data(), prefix.size());
        fprintf(out, "%srilvo: %s: ", prefix.data(), level_word(level));
    }
    vfprintf(out, format, ap);
    size_t n = strlen(format);
    if (n == 0 || format[n - 1] != '\n')
        fputc('\n', out);
}

// One message, written while out is held.
static void log_write(log_output &out, int level, const char *format, va_list ap)
{
    if (log_to_syslog) {
        va_list copy;
        va_copy(copy, ap);
        openlog("rilvo", LOG_PID, LOG_DAEMON);
        vsyslog(level, format, copy);
        closelog();
        va_end(copy);
        if (debug_on)
            log_console(out, debug_stream, level, format, ap);
    } else {
        log_console(out, stderr, level, format, ap);
    }
}

// The log lock waits about ten seconds at most (1000 tries 10 ms apart); a
// holder stuck longer drops info and debug messages, while warnings and
// worse are written without the lock.
void log_at(int level, const char *format, ...)
{
    auto held = log_lock.try_lock_patiently(1000, std::chrono::milliseconds(10));
    if (!held && level > 5)
        return;
    log_output unheld; // the stand-in for a message that goes out without the lock
    va_list ap;
    va_start(ap, format);
    log_write(held ? **held : unheld, level, format, ap);
    va_end(ap);
}

namespace {

guarded<debug_cap_t> debug_cap;   // the debug rate cap, shared by all threads
thread_local bool debug_dropping; // this thread's last debug message was dropped

// Applies the cap to a new message; writes the report of earlier drops.
bool debug_admitted()
{
    time_t now = time(nullptr);
    unsigned long report;
    bool admit;
    {
        auto cap = debug_cap.lock();
        admit = debug_cap_admits(&*cap, now, &report);
    }
    if (report != 0) {
        std::array<char, 15> ts;
        struct tm tm;
        if (!localtime_r(&now, &tm) || strftime(ts.data(), ts.size(), "%m/%d %T", &tm) == 0)
            ts[0] = 0;
        fprintf(debug_stream, "- %s| %lu debug messages dropped (more than %u per second).\n", ts.data(), report,
                DEBUG_PER_SECOND);
    }
    return admit;
}

} // namespace

bool debug_cap_admits(debug_cap_t *cap, time_t now, unsigned long *report)
{
    *report = 0;
    if (now != cap->second) {
        *report = cap->dropped;
        cap->dropped = 0;
        cap->written = 0;
        cap->second = now;
    }
    if (cap->written < DEBUG_PER_SECOND) {
        cap->written++;
        return true;
    }
    cap->dropped++;
    return false;
}

static void log_debug_v(bool prefix, const char *format, va_list ap)
{
    if (prefix)
        debug_dropping = !debug_admitted();
    if (debug_dropping)
        return;
    if (prefix) {
        std::array<char, 15> ts;
        time_t now = time(nullptr);
        struct tm tm;
        if (localtime_r(&now, &tm) && strftime(ts.data(), ts.size(), "%m/%d %T", &tm) != 0) {
            auto *qnum = static_cast<unsigned *>(pthread_getspecific(query_number_key));
            if (query_number_key_valid && qnum)
                fprintf(debug_stream, "%u %s| ", *qnum, ts.data());
            else
                fprintf(debug_stream, "- %s| ", ts.data());
        }
    }
    vfprintf(debug_stream, format, ap);
    fflush(debug_stream);
}

void log_debug(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    log_debug_v(true, format, ap);
    va_end(ap);
}

void log_debug_cont(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    log_debug_v(false, format, ap);
    va_end(ap);
}

namespace {
std::atomic<int> fatal_seen{int(fatal_cause::none)}; // the highest fatal_cause so far
}

fatal_cause fatal_cause_seen() { return fatal_cause(fatal_seen.load()); }

// Keeps the cause, then ends the daemon: the main thread (only while it reads
// the disk cache, before any other thread exists) exits at once; any other
// thread hands the shutdown to the main thread and ends itself.
[[noreturn]] static void fatal_end(fatal_cause cause)
{
    int seen = fatal_seen.load();
    while (seen < int(cause) && !fatal_seen.compare_exchange_weak(seen, int(cause))) {
    }
    if (pthread_equal(pthread_self(), main_thread_id))
        exit(FATAL_EXIT_STATUS);
    pthread_kill(main_thread_id, SIGTERM);
    pthread_exit(nullptr);
}

void fatal_stop() { fatal_end(fatal_cause::stop); }

void fatal_inconsistency(const char *unit, int line, const char *message)
{
    log_at(LOG_ERR, "%s:%d: %s", unit, line, message);
    fatal_end(fatal_cause::inconsistency);
}

void crash_report(const char *message)
{
    log_at(LOG_ERR, "%s", message);
    log_at(LOG_ERR, "rilvo probably crashed due to a bug. Please consider sending a bug");
    log_at(LOG_ERR, "report to %s", RILVO_BUILD_CONTACT);
}

int fd_printf(int fd, const char *format, ...)
{
    std::array<char, 256> small;
    unique_malloc<char> large; // the text when it does not fit small
    char *buf = small.data();
    va_list ap;
    va_start(ap, format);
    va_list again;
    va_copy(again, ap);
    int n = vsnprintf(small.data(), small.size(), format, ap);
    va_end(ap);
    if (n > 255) {
        large.reset(static_cast<char *>(malloc(size_t(n) + 1)));
        buf = large.get();
        if (!buf) {
            va_end(again);
            return -1;
        }
        vsnprintf(buf, size_t(n) + 1, format, again);
    }
    va_end(again);
    int result = n;
    if (n > 0) {
        for (int done = 0; done < n;) {
            ssize_t w = write(fd, buf + done, size_t(n - done));
            if (w < 0) {
                result = int(w);
                break;
            }
            done += int(w);
        }
    }
    return result;
}
