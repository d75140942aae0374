// The pool of query threads and its budget: proc_limit queries that need
// upstream may be worked on at once and procq_limit more may wait for a
// query thread. When the budget is full a new query pushes out the oldest
// waiting one, and a query that has waited longer than the answer deadline
// leaves the queue too: both are answered with server failure (shed) by
// whoever took them out. A server thread puts each admitted query in the
// queue of waiting queries; a query thread lives on after its query and
// takes the next waiting one, or waits idle until it is woken for one; new
// threads are started only while fewer than proc_limit exist. A thread beyond
// a small reserve that has waited idle for proc_idle_time ends, so that a
// quiet daemon is small again; the most recently idle threads are woken
// first, so the ones that end are those a busy daemon does not need. TCP queries
// get at most half of proc_limit. Also the thread status report that the
// control socket prints.
#include "answer/query_threads.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <arpa/inet.h>
#include <semaphore.h>
#include <unordered_map>

#include "answer/dns_answer.h"
#include "answer/listeners.h"
#include "answer/rate_limit.h"
#include "base/guarded.h"
#include "base/log.h"
#include "base/stats.h"
#include "base/process.h"
#include "config/config.h"

std::atomic<int> udp_error_count{0};
std::atomic<int> tcp_error_count{0};
std::atomic<int> spawn_error_count{0};
std::atomic<int> setspecific_error_count{0};
std::atomic<unsigned long> tcp_net_capped_total{0};

uint32_t source_network(in_addr client)
{
    int prefix = std::clamp(int(cfg().net_limit_prefix), 0, 32);
    return prefix > 0 ? ntohl(client.s_addr) & (UINT32_MAX << (32 - prefix)) : 0;
}

namespace {

// An admitted query not yet taken by a query thread.
struct query_job {
    query_fn fn;       // works on the query
    query_fn shed;     // answers it with server failure instead (null: nothing to answer)
    void *arg;         // the query, owned by fn or shed once it runs
    bool tcp;          // a TCP connection (counted in tcp_threads)
    int64_t queued_ms; // monotonic time it was admitted
    bool has_net;      // counted in the places of its source network
    uint32_t net;      // that network (host order), when has_net
};

// One query thread of the pool; allocated by its starter, owned by the thread.
struct query_worker {
    sem_t wake;              // posted when the idle thread is to look for work
    query_job job;           // the job being worked on
    unsigned number;         // query number of that job (debug prefix)
    bool has_job;            // the thread is working on job
    bool listed_idle;        // the thread is on the idle stack
    bool left;               // the thread ended idle, its counts already taken out
    query_worker *next_idle; // next thread on the idle stack
};

// The pool's state, in the budget record. Every
// waiting query is sure to be taken: while one waits, a thread is starting,
// or proc_limit are active, or every thread is active and one will finish.
struct query_pool_t {
    unique_malloc<query_job[]> waiting; // ring of admitted queries waiting for a thread
    uint32_t capacity;  // slots of the ring
    uint32_t head;      // slot of the oldest waiting query
    uint32_t count;     // waiting queries
    query_worker *idle; // idle threads, the most recently idle first
    int workers;        // query threads that exist
    int starting;       // threads woken or created that have not looked for work yet
    std::array<void *, 64> spares; // query records handed back, for the next queries
    int spare_count;    // records in spares
    std::unordered_map<uint32_t, int> net_places; // admitted queries per source network (proc_net_share)
};

// The budget: its counts and the pool, one record under one lock.
struct query_budget_t {
    query_thread_counts counts; // the figures of the thread report
    query_pool_t pool;          // the waiting queries and the threads
};

// A mutex that spins a little before it sleeps: the budget's lock is held
// only for a few memory operations.
struct adaptive_mutex {
    pthread_mutex_t m = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP; // the lock
    void lock() { pthread_mutex_lock(&m); }
    void unlock() { pthread_mutex_unlock(&m); }
};

guarded<query_budget_t, adaptive_mutex> query_budget;
using budget_guard = guarded<query_budget_t, adaptive_mutex>::exclusive_guard;

// Query threads that never end when idle (fewer when proc_limit is lower).
constexpr int IDLE_RESERVE = 4;

// Smallest ring of waiting queries.
constexpr uint32_t RING_START = 16;

int budget() { return cfg().proc_limit + cfg().procq_limit; }

int64_t monotonic_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// How long a query may wait for a query thread: the answer deadline
// (query_deadline, or timeout where that is off); 0: no limit.
int64_t wait_limit_ms()
{
    int32_t seconds = cfg().query_deadline > 0 ? cfg().query_deadline : cfg().timeout;
    return seconds > 0 ? int64_t(seconds) * 1000 : 0;
}

// On the locked budget: whether the oldest waiting query has waited too long.
bool head_expired(const query_budget_t &b, int64_t now)
{
    int64_t limit = wait_limit_ms();
    return b.pool.count > 0 && limit > 0 && now - b.pool.waiting[b.pool.head].queued_ms > limit;
}

// Places in the budget the queries of one source network may hold; 0: no such cap.
int net_cap()
{
    int share = cfg().proc_net_share;
    return share > 0 ? std::max(1, int(int64_t(cfg().proc_limit) * share / 100)) : 0;
}

// On the locked budget: the end of a job's place in the budget under its network.
void release_place(query_budget_t &b, const query_job &job)
{
    if (!job.has_net)
        return;
    auto it = b.pool.net_places.find(job.net);
    if (it != b.pool.net_places.end() && --it->second <= 0)
        b.pool.net_places.erase(it);
}

// On the locked budget: takes the oldest waiting query out of the queue as shed: it
// will not run, and no longer counts in the budget.
query_job pop_shed(query_budget_t &b)
{
    query_job job = b.pool.waiting[b.pool.head];
    b.pool.head = (b.pool.head + 1) % b.pool.capacity;
    b.pool.count--;
    b.counts.threads_total--;
    b.counts.tcp_threads -= job.tcp;
    b.counts.queries_shed++;
    release_place(b, job);
    return job;
}

// Shed queries taken out under the lock, answered after it is let go.
struct shed_batch {
    std::array<query_job, 2 * ADMIT_BATCH_MAX> jobs; // the queries taken out
    int count = 0;                                   // entries of jobs in use
};

// On the locked budget: takes out the waiting queries past the deadline, as many as fit.
void shed_expired(query_budget_t &b, shed_batch *batch, int64_t now)
{
    while (batch->count < int(batch->jobs.size()) && head_expired(b, now))
        batch->jobs[size_t(batch->count++)] = pop_shed(b);
}

// Without the lock: answers the shed queries. Records they hand back go to
// the admitted queries (args[i] null) of the n whose spares slot is still
// empty, or are freed.
void answer_shed(shed_batch *b, void **args, void **spares, int n)
{
    int slot = 0;
    for (int i = 0; i < b->count; i++) {
        const query_job &job = b->jobs[size_t(i)];
        unique_malloc<void> record(job.shed ? job.shed(job.arg) : nullptr);
        if (!record)
            continue;
        while (spares && slot < n && (args[slot] || spares[slot]))
            slot++;
        if (spares && slot < n)
            spares[slot] = record.release(); // the caller reuses it
    }
    b->count = 0;
}

// On the locked budget: appends a job to the ring, growing it; false when memory ran out.
bool ring_push(query_budget_t &b, query_job job)
{
    if (b.pool.count == b.pool.capacity) {
        uint32_t capacity = b.pool.capacity ? 2 * b.pool.capacity : RING_START;
        unique_malloc<query_job[]> ring(static_cast<query_job *>(std::malloc(capacity * sizeof(query_job))));
        if (!ring)
            return false;
        for (uint32_t i = 0; i < b.pool.count; i++)
            ring[i] = b.pool.waiting[(b.pool.head + i) % b.pool.capacity];
        b.pool.waiting = std::move(ring); // the old ring goes
        b.pool.capacity = capacity;
        b.pool.head = 0;
    }
    b.pool.waiting[(b.pool.head + b.pool.count) % b.pool.capacity] = job;
    b.pool.count++;
    return true;
}

// On the locked budget: removes the waiting job of arg (into *job); false when a thread took it.
bool ring_remove(query_budget_t &b, void *arg, query_job *job)
{
    for (uint32_t i = b.pool.count; i-- > 0;) {
        if (b.pool.waiting[(b.pool.head + i) % b.pool.capacity].arg != arg)
            continue;
        *job = b.pool.waiting[(b.pool.head + i) % b.pool.capacity];
        query_pool_t &q = b.pool;
        for (uint32_t j = i + 1; j < q.count; j++)
            q.waiting[(q.head + j - 1) % q.capacity] = q.waiting[(q.head + j) % q.capacity];
        b.pool.count--;
        return true;
    }
    return false;
}

// A job that does nothing: what runs for a shed query that has nothing to answer.
void *no_answer(void *) { return nullptr; }

// On the locked budget: gives w the oldest waiting query when one may become active.
// One that has waited past the deadline is shed instead: w answers it with
// server failure.
bool take_waiting(query_budget_t &b, query_worker *w)
{
    if (b.pool.count == 0 || b.counts.threads_active >= cfg().proc_limit)
        return false;
    if (head_expired(b, monotonic_ms())) {
        b.counts.queries_shed++;
        query_job &head = b.pool.waiting[b.pool.head];
        head.fn = head.shed ? head.shed : no_answer;
    }
    w->job = b.pool.waiting[b.pool.head];
    b.pool.head = (b.pool.head + 1) % b.pool.capacity;
    b.pool.count--;
    b.counts.threads_active++;
    w->number = unsigned(++b.counts.query_serial);
    w->has_job = true;
    return true;
}

// What the lock holder must do for waiting queries once it has let go.
struct pool_action {
    query_worker *wake = nullptr; // an idle thread to post
    bool start = false;           // start a new thread (already counted)
};

// On the locked budget: with queries waiting and no thread on its way to them, picks an
// idle thread to wake or has a new one started (while fewer than proc_limit
// exist). One thread at a time is on its way: each that takes a query calls
// the next when more wait, and threads that finish take waiting queries
// themselves, so a busy pool wakes nobody.
pool_action call_for_waiting(query_budget_t &b)
{
    pool_action act;
    if (b.pool.count == 0 || b.pool.starting > 0 ||
        b.counts.threads_active >= cfg().proc_limit)
        return act;
    if (b.pool.idle) {
        act.wake = b.pool.idle;
        b.pool.idle = act.wake->next_idle;
        act.wake->listed_idle = false;
        b.pool.starting++;
    } else if (b.pool.workers < cfg().proc_limit) {
        act.start = true;
        b.pool.workers++;
        b.pool.starting++;
    }
    return act;
}

// On the locked budget: takes a record handed back by a query into the
// spares; false when there is no room (record keeps it).
bool keep_spare(query_budget_t &b, unique_malloc<void> &record)
{
    if (b.pool.spare_count == int(b.pool.spares.size()))
        return false;
    b.pool.spares[size_t(b.pool.spare_count++)] = record.release();
    return true;
}

// On the locked budget: the end of an active query.
void finish_job(query_budget_t &b, query_worker *w)
{
    w->has_job = false;
    b.counts.threads_active--;
    b.counts.threads_total--;
    b.counts.tcp_threads -= w->job.tcp;
    release_place(b, w->job);
}

void set_query_number(unsigned *number)
{
    if (!debug_on || !query_number_key_valid)
        return;
    if (int err = pthread_setspecific(query_number_key, number);
        err != 0 && number && log_cap_allows(setspecific_error_count))
        log_at(LOG_ERR, "pthread_setspecific failed: %s", strerror(err));
}

bool start_worker();

// Carries out what call_for_waiting decided, without the lock.
void act_on(pool_action act)
{
    if (act.wake)
        sem_post(&act.wake->wake);
    else if (act.start)
        start_worker();
}

// Keeps the counts exact when a query thread ends, which happens only when
// its query ends the thread (fatal_stop); frees the thread's record.
struct worker_end {
    unique_malloc<query_worker> w; // the ending thread's record
    explicit worker_end(query_worker *worker) : w(worker) {}
    worker_end(const worker_end &) = delete;
    worker_end &operator=(const worker_end &) = delete;
    ~worker_end()
    {
        if (w->left) {
            sem_destroy(&w->wake);
            return;
        }
        pool_action act;
        {
            budget_guard g = query_budget.lock();
            if (w->has_job)
                finish_job(*g, w.get());
            g->pool.workers--;
            act = call_for_waiting(*g);
        }
        act_on(act);
        sem_destroy(&w->wake);
    }
};

// The thread woken or new, with the lock (g): takes waiting queries until
// there are none, then goes idle (and lets go of the lock while it works).
void work_while_waiting(budget_guard &g, query_worker *w)
{
    g->pool.starting--;
    while (take_waiting(*g, w)) {
        pool_action act = call_for_waiting(*g);
        unique_malloc<void> record(g.unlocked([&] {
            config_refresh(); // each query reads the configuration newest at its start
            act_on(act);
            set_query_number(&w->number);
            void *kept = w->job.fn(w->job.arg);
            set_query_number(nullptr);
            return kept;
        }));
        finish_job(*g, w);
        if (record && !keep_spare(*g, record))
            g.unlocked([&] { record.reset(); }); // freed without the lock
    }
    w->next_idle = g->pool.idle;
    g->pool.idle = w;
    w->listed_idle = true;
}

// On the locked budget: takes the idle thread w off the idle stack.
void unlist_idle(query_budget_t &b, query_worker *w)
{
    query_worker **link = &b.pool.idle;
    while (*link != w)
        link = &(*link)->next_idle;
    *link = w->next_idle;
    w->listed_idle = false;
}

// On the locked budget, w timed out waiting idle: whether it ends now. A thread beyond
// the reserve does, unless a wake-up is already on its way to it.
bool leave_idle(query_budget_t &b, query_worker *w)
{
    if (!w->listed_idle || b.pool.workers <= std::min(IDLE_RESERVE, cfg().proc_limit))
        return false;
    unlist_idle(b, w);
    b.pool.workers--;
    w->left = true;
    return true;
}

// Waits idle until w is woken (true) or has ended after proc_idle_time
// without work (false: the thread is to return).
bool wait_idle(query_worker *w)
{
    int32_t idle_s = cfg().proc_idle_time;
    timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += idle_s;
    for (;;) {
        int r = idle_s > 0 ? sem_clockwait(&w->wake, CLOCK_MONOTONIC, &until) : sem_wait(&w->wake);
        if (r == 0)
            return true;
        if (errno != ETIMEDOUT)
            continue;
        config_refresh(); // proc_limit and proc_idle_time as they are now
        bool ends, woken;
        {
            budget_guard g = query_budget.lock();
            ends = leave_idle(*g, w);
            woken = !w->listed_idle && !ends;
        }
        if (ends)
            return false;
        if (woken) {
            while (sem_wait(&w->wake) != 0 && errno == EINTR) {
            }
            return true;
        }
        idle_s = cfg().proc_idle_time; // one of the reserve: waits on
        clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_sec += idle_s;
    }
}

void *query_worker_main(void *arg)
{
    auto *w = static_cast<query_worker *>(arg);
    worker_end end{w};
    thread_drop_privileges();
    thread_name("query");
    for (;;) {
        config_refresh();
        {
            budget_guard g = query_budget.lock();
            work_while_waiting(g, w);
        }
        if (!wait_idle(w))
            return nullptr;
    }
}

// Starts a new query thread, already counted in workers and starting; on
// failure takes the counts back.
bool start_worker()
{
    unique_malloc<query_worker> w(static_cast<query_worker *>(std::calloc(1, sizeof(query_worker))));
    int err = ENOMEM;
    if (w && sem_init(&w->wake, 0, 0) == 0) {
        pthread_t thread;
        err = pthread_create(&thread, &detached_attr, query_worker_main, w.get());
        if (err == 0) {
            (void)w.release(); // the thread owns it (worker_end)
            return true;
        }
        sem_destroy(&w->wake);
    }
    w.reset();
    if (log_cap_allows(spawn_error_count))
        log_at(LOG_WARNING, "pthread_create failed: %s", strerror(err));
    budget_guard g = query_budget.lock();
    g->pool.workers--;
    g->pool.starting--;
    return false;
}

// On the locked budget: drops a query that was counted admitted.
void undo_admission(query_budget_t &b, const query_job &job)
{
    b.counts.threads_total--;
    b.counts.threads_spawned--;
    b.counts.tcp_threads -= job.tcp;
    b.counts.queries_dropped++;
    release_place(b, job);
}

} // namespace

void pause_50ms()
{
    timespec ts{0, 50 * 1000 * 1000};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

int tcp_thread_limit() { return std::max(1, cfg().proc_limit / 2); }

void count_dropped_query() { query_budget.lock()->counts.queries_dropped++; }

query_thread_counts query_thread_counts_now()
{
    budget_guard g = query_budget.lock();
    return g->counts;
}

void query_thread_counts_clear()
{
    budget_guard g = query_budget.lock();
    g->counts = query_thread_counts{};
}

namespace {

// On the locked budget: makes room for one more query when the budget is full, by
// shedding the oldest waiting one; false when none waits (or the TCP share
// is full: a waiting query gives no room there).
bool room_for_one(query_budget_t &b, bool tcp, shed_batch *batch)
{
    if (tcp && b.counts.tcp_threads >= tcp_thread_limit())
        return false;
    if (b.counts.threads_total < budget())
        return true;
    if (b.pool.count == 0 || batch->count == int(batch->jobs.size()))
        return false;
    batch->jobs[size_t(batch->count++)] = pop_shed(b);
    return true;
}

// On the locked budget: whether the query from source (null: none) may take one more
// place of its network's share; counts it when not. *net receives the network.
bool net_allows(query_budget_t &b, const in_addr *source, uint32_t *net)
{
    int cap = net_cap();
    if (!source || cap == 0)
        return true;
    *net = source_network(*source);
    auto it = b.pool.net_places.find(*net);
    if (it == b.pool.net_places.end() || it->second < cap)
        return true;
    b.counts.queries_net_capped++;
    stat_add(stat_id::queries_net_capped);
    return false;
}

// With the budget locked (g): admits the n queries (bit i of the result: args[i] is in
// the queue); *result says why the last one dropped was.
uint64_t admit_locked(budget_guard &g, query_fn fn, query_fn shed, void **args, int n, bool tcp, void **spares,
                      const in_addr *sources, shed_batch *pushed_out, int *result)
{
    query_budget_t &b = *g;
    uint64_t admitted = 0;
    int64_t now = monotonic_ms();
    shed_expired(b, pushed_out, now);
    for (int i = 0; i < n; i++) {
        if (spares)
            spares[i] = nullptr;
        uint32_t net = 0;
        bool counted = sources && net_cap() > 0;
        if (!net_allows(b, sources ? &sources[i] : nullptr, &net)) {
            *result = ADMIT_FULL;
            continue;
        }
        if (!room_for_one(b, tcp, pushed_out)) {
            b.counts.queries_dropped++;
            *result = ADMIT_FULL;
            continue;
        }
        if (!ring_push(b, query_job{fn, shed, args[i], tcp, now, counted, net})) {
            b.counts.queries_dropped++;
            *result = ADMIT_FAILED;
            if (log_cap_allows(memory_error_count))
                log_at(LOG_ERR, "Out of memory in request handling.");
            continue;
        }
        b.counts.threads_total++;
        b.counts.threads_spawned++;
        b.counts.tcp_threads += tcp;
        if (counted)
            b.pool.net_places[net]++;
        if (spares && b.pool.spare_count > 0)
            spares[i] = b.pool.spares[size_t(--b.pool.spare_count)];
        admitted |= uint64_t(1) << i;
    }
    pool_action act = call_for_waiting(b);
    bool no_thread = g.unlocked([&] {
        if (act.wake)
            sem_post(&act.wake->wake);
        return !act.wake && act.start && !start_worker();
    });
    // No thread came: the queries are dropped unless one took them meanwhile.
    for (int i = 0; no_thread && i < n; i++) {
        query_job job;
        if (!(admitted & (uint64_t(1) << i)) || !ring_remove(b, args[i], &job))
            continue;
        admitted &= ~(uint64_t(1) << i);
        undo_admission(b, job);
        *result = ADMIT_FAILED;
    }
    return admitted;
}

int admit_jobs(query_fn fn, query_fn shed, void **args, int n, bool tcp, void **spares, const in_addr *sources)
{
    if (n > ADMIT_BATCH_MAX)
        fatal_inconsistency("dns_answer", __LINE__, "admit_queries: batch too large");
    int result = ADMIT_OK;
    shed_batch pushed_out;
    uint64_t admitted;
    {
        budget_guard g = query_budget.lock();
        admitted = admit_locked(g, fn, shed, args, n, tcp, spares, sources, &pushed_out, &result);
    }
    for (int i = 0; i < n; i++)
        if (admitted & (uint64_t(1) << i))
            args[i] = nullptr;
    answer_shed(&pushed_out, args, spares, n);
    return result;
}

} // namespace

int admit_queries(query_fn fn, query_fn shed, void **args, int n, bool tcp, void **spares, const in_addr *sources)
{
    return admit_jobs(fn, shed, args, n, tcp, spares, sources);
}

int admit_query(query_fn fn, void *arg, bool tcp, void **spare, query_fn shed, const in_addr *source)
{
    return admit_queries(fn, shed, &arg, 1, tcp, spare, source);
}

namespace {

// With the budget locked (g), just after arg was queued and counted: wakes or
// starts a thread for the waiting queries; false when none came and arg is
// still queued (it is then taken out and its admission undone).
bool thread_called(budget_guard &g, void *arg)
{
    pool_action act = call_for_waiting(*g);
    bool no_thread = g.unlocked([&] {
        if (act.wake)
            sem_post(&act.wake->wake);
        return !act.wake && act.start && !start_worker();
    });
    query_job job;
    if (no_thread && ring_remove(*g, arg, &job)) {
        undo_admission(*g, job);
        return false;
    }
    return true;
}

} // namespace

bool admit_spare(query_fn fn, query_fn shed, void *arg)
{
    budget_guard g = query_budget.lock();
    query_budget_t &b = *g;
    bool room = b.pool.count == 0 && b.counts.threads_total < budget() &&
                b.counts.threads_active < cfg().proc_limit - 1 &&
                ring_push(b, query_job{fn, shed, arg, false, monotonic_ms(), false, 0});
    if (!room)
        return false;
    b.counts.threads_total++;
    b.counts.threads_spawned++;
    return thread_called(g, arg);
}

bool query_place_take(const in_addr &source, query_place *p)
{
    *p = query_place{};
    budget_guard g = query_budget.lock();
    query_budget_t &b = *g;
    if (b.pool.count > 0 || b.counts.threads_active >= cfg().proc_limit || b.counts.threads_total >= budget())
        return false;
    uint32_t net = 0;
    int cap = net_cap();
    if (cap > 0) {
        net = source_network(source);
        auto it = b.pool.net_places.find(net);
        if (it != b.pool.net_places.end() && it->second >= cap)
            return false;
        b.pool.net_places[net]++;
    }
    b.counts.threads_total++;
    b.counts.threads_active++;
    *p = query_place{true, cap > 0, net};
    return true;
}

namespace {

// On the locked budget: the end of a place's active count and of its network's share.
void end_place(query_budget_t &b, query_place *p)
{
    b.counts.threads_active--;
    b.counts.threads_total--;
    release_place(b, query_job{nullptr, nullptr, nullptr, false, 0, p->has_net, p->net});
    p->held = false;
}

} // namespace

void query_place_release(query_place *p, bool answered)
{
    if (!p->held)
        return;
    pool_action act;
    {
        budget_guard g = query_budget.lock();
        end_place(*g, p);
        g->counts.queries_async += answered;
        act = call_for_waiting(*g); // an active place came free
    }
    act_on(act);
}

int query_place_hand_over(query_place *p, query_fn fn, query_fn shed, void *arg)
{
    budget_guard g = query_budget.lock();
    query_budget_t &b = *g;
    query_job job{fn, shed, arg, false, monotonic_ms(), p->has_net, p->net};
    b.counts.threads_active--; // waiting now: still in threads_total, in its network's places
    p->held = false;
    if (!ring_push(b, job)) {
        b.counts.threads_total--;
        b.counts.queries_dropped++;
        release_place(b, job);
        return ADMIT_FAILED;
    }
    b.counts.threads_spawned++;
    b.counts.queries_handed_over++;
    if (thread_called(g, arg))
        return ADMIT_OK;
    b.counts.queries_handed_over--;
    return ADMIT_FAILED;
}

void shed_expired_waiting()
{
    shed_batch expired;
    int64_t now = monotonic_ms();
    {
        budget_guard g = query_budget.lock();
        shed_expired(*g, &expired, now);
    }
    answer_shed(&expired, nullptr, nullptr, 0);
}

void inline_query_begin(unsigned *number)
{
    if (!debug_on)
        return;
    *number = unsigned(++query_budget.lock()->counts.query_serial);
    set_query_number(number);
}

void inline_query_end()
{
    if (debug_on)
        set_query_number(nullptr);
}

void thread_drop_privileges()
{
    if (!cfg().strict_setuid && !drop_privileges(cfg().run_as.data(), cfg().use_nss))
        fatal_stop();
}

static bool thread_running(const pthread_t &slot)
{
    return !pthread_equal(thread_slot_read(slot), thread_slot_read(main_thread_id));
}

int thread_status_report(int fd)
{
    query_thread_counts c;
    int workers, idle = 0;
    {
        budget_guard g = query_budget.lock();
        c = g->counts;
        workers = g->pool.workers;
        for (const query_worker *w = g->pool.idle; w; w = w->next_idle)
            idle++;
    }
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
    if (rc >= 0)
        rc = fd_printf(fd, "%i query threads exist (%i idle; idle ones beyond %i end after %li s).\n", workers,
                       idle, std::min(IDLE_RESERVE, cfg().proc_limit), long(cfg().proc_idle_time));
    if (rc >= 0)
        rc = fd_printf(fd, "%lu waiting queries answered with server failure (budget full or past the deadline).\n",
                       c.queries_shed);
    if (rc >= 0 && c.queries_async + c.queries_handed_over > 0)
        rc = fd_printf(fd, "%lu queries answered by the receivers after their own upstream query (%lu handed "
                           "over to the query threads).\n",
                       c.queries_async, c.queries_handed_over);
    if (rc >= 0 && cfg().proc_net_share > 0)
        rc = fd_printf(fd, "%lu queries refused: their source network held its share (proc_net_share %i%%).\n",
                       c.queries_net_capped, int(cfg().proc_net_share));
    if (rc >= 0 && cfg().tcp_net_conn_limit > 0)
        rc = fd_printf(fd,
                       "%lu TCP connections closed or refused at their source network's cap "
                       "(tcp_net_conn_limit %i).\n",
                       tcp_net_capped_total.load(), int(cfg().tcp_net_conn_limit));
    if (rc >= 0 && cfg().rate_limit > 0)
        rc = rrl_report(fd);
    return rc < 0 ? rc : 0;
}
