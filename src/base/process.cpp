// Thread-id slots, random numbers from the kernel's generator, and the switch
// to the run_as user.
#include "base/process.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <sys/random.h>
#include <unistd.h>

#include "base/guarded.h"
#include "base/log.h"

pthread_t main_thread_id;
pthread_t servstat_thread_id;
pthread_t control_thread_id;
pthread_t tcp_server_thread_id;
pthread_t udp_server_thread_id;
pthread_attr_t detached_attr;
pthread_key_t query_number_key;
bool query_number_key_valid = false;
int16_t status_ctl_on = 0;

void thread_name(const char *kind, int index)
{
    std::array<char, 16> name{}; // the kernel keeps 15 characters and the end
    if (index >= 0)
        (void)std::snprintf(name.data(), name.size(), "%s %d", kind, index);
    else
        (void)std::snprintf(name.data(), name.size(), "%s", kind);
    (void)pthread_setname_np(pthread_self(), name.data());
}

// A slot is a plain pthread_t so that its few single-threaded uses stay
// plain; every access between threads goes through these.
pthread_t thread_slot_read(const pthread_t &slot)
{
    return std::atomic_ref<pthread_t>(const_cast<pthread_t &>(slot)).load(std::memory_order_acquire);
}

void thread_slot_write(pthread_t &slot, pthread_t value)
{
    std::atomic_ref<pthread_t>(slot).store(value, std::memory_order_release);
}

// Query ids, source ports and ping ids must be unpredictable to outsiders, so
// draws come from the kernel's cryptographic generator, fetched in blocks and
// handed out under a lock.
namespace {
// A block of words from the kernel and how much of it is left.
struct random_block {
    std::array<uint32_t, 256> words; // words fetched from the kernel
    size_t left = 0;                 // words not yet used
    uint32_t fallback = 0x2545f491;  // the stand-in sequence, should the kernel fail
};
guarded<random_block> random_pool;
} // namespace

static bool random_refill(random_block &r)
{
    auto *p = reinterpret_cast<unsigned char *>(r.words.data());
    size_t want = sizeof r.words, got = 0;
    while (got < want) {
        ssize_t n = getrandom(p + got, want - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        got += size_t(n);
    }
    r.left = r.words.size();
    return true;
}

bool random_init()
{
    auto r = random_pool.lock();
    return random_refill(*r);
}

long random_draw()
{
    auto r = random_pool.lock();
    if (r->left == 0 && !random_refill(*r)) {
        // The kernel generator does not fail once initialised; should it, fall
        // back to a value that still differs between calls.
        r->fallback = r->fallback * 1103515245u + 12345u;
        return long(r->fallback & 0x7fffffff);
    }
    uint32_t v = r->words[--r->left];
    return long(v & 0x7fffffff);
}

bool drop_privileges(const char *user, bool use_nss)
{
    if (!user || !user[0])
        return true;
    struct passwd pw, *found = nullptr;
    std::array<char, 4096> buf;
    if (getpwnam_r(user, &pw, buf.data(), buf.size(), &found) != 0 || !found) {
        log_at(LOG_ERR, "run_as user %s could not be found.", user);
        return false;
    }
    // Threads ask at their start, but the switch covers the whole process:
    // once it is made, asking again (no longer root) must not fail.
    if (getuid() == pw.pw_uid && geteuid() == pw.pw_uid && getgid() == pw.pw_gid && getegid() == pw.pw_gid)
        return true;
    if (setgid(pw.pw_gid) != 0) {
        log_at(LOG_ERR, "Could not change group id to that of run_as user '%s': %s", user, strerror(errno));
        return false;
    }
    if (use_nss && initgroups(user, pw.pw_gid) != 0) {
        log_at(LOG_ERR, "Could not initialize the group access list of run_as user '%s': %s", user,
               strerror(errno));
        return false;
    }
    if (setuid(pw.pw_uid) != 0) {
        log_at(LOG_ERR, "Could not change user id to that of run_as user '%s': %s", user, strerror(errno));
        return false;
    }
    return true;
}
