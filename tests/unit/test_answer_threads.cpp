// The pool of query threads and its budget: admission up to proc_limit +
// procq_limit, the oldest waiting query shed for a new one when it is full,
// waiting queries past the answer deadline shed, waiting queries taken in
// order by threads that finish, threads reused across queries, exact counts
// whichever way a query ends, and the thread status report.
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "answer/listeners.h"
#include "answer/query_threads.h"
#include "base/process.h"
#include "test_answer_util.h"
#include "test_config_change.h"

namespace {

std::atomic<bool> release_blockers{false};
std::atomic<int> blockers_active{0};

// A query that holds its query thread until released.
void *blocker(void *)
{
    blockers_active++;
    while (!release_blockers)
        usleep(1000);
    blockers_active--;
    return nullptr;
}

// Queries that note the order they ran in and the thread that ran them.
std::mutex ran_lock;
std::vector<long> ran_order;
std::vector<pthread_t> ran_by;
void *note_run(void *arg)
{
    std::lock_guard<std::mutex> hold(ran_lock);
    ran_order.push_back(long(reinterpret_cast<intptr_t>(arg)));
    ran_by.push_back(pthread_self());
    return nullptr;
}

// Shed queries note their order too.
std::vector<long> shed_order;
void *note_shed(void *arg)
{
    std::lock_guard<std::mutex> hold(ran_lock);
    shed_order.push_back(long(reinterpret_cast<intptr_t>(arg)));
    return nullptr;
}

void *as_arg(long i) { return reinterpret_cast<void *>(i); }

query_thread_counts counts()
{
    return query_thread_counts_now();
}

std::string report()
{
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    EXPECT_EQ(thread_status_report(fds[1]), 0);
    close(fds[1]);
    std::string out;
    char buf[512];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        out.append(buf, size_t(n));
    close(fds[0]);
    return out;
}

// The pool's line of the thread report: how many query threads exist
// (threads earlier tests started may still be there, idle).
std::string pool_line()
{
    std::string out = report();
    size_t at = out.find(" query threads exist");
    size_t start = out.rfind('\n', at) + 1;
    return out.substr(start, out.find('\n', at) - start);
}

// The thread report without the pool's line.
std::string report_without_pool()
{
    std::string out = report();
    std::string line = pool_line() + "\n";
    if (size_t at = out.find(line); at != std::string::npos)
        out.erase(at, line.size());
    return out;
}

bool wait_until(bool (*cond)())
{
    for (int i = 0; i < 5000 && !cond(); i++)
        usleep(1000);
    return cond();
}

bool all_finished() { return counts().threads_total == 0; }

class AnswerThreads : public answer_test {
protected:
    void SetUp() override
    {
        answer_test::SetUp();
        pthread_attr_init(&detached_attr);
        pthread_attr_setdetachstate(&detached_attr, PTHREAD_CREATE_DETACHED);
        main_thread_id = servstat_thread_id = control_thread_id = tcp_server_thread_id = udp_server_thread_id =
            pthread_self();
        config_change()->proc_limit = 2;
        config_change()->procq_limit = 1;
        // Queries of an earlier test have finished; their counts start again.
        release_blockers = true;
        ASSERT_TRUE(wait_until(all_finished));
        release_blockers = false;
        query_thread_counts_clear(); // nothing is admitted any more: all counts start at 0
        std::lock_guard<std::mutex> hold(ran_lock);
        ran_order.clear();
        ran_by.clear();
    }
};

TEST_F(AnswerThreads, AFullBudgetShedsTheOldestWaitingQueryForANewOne)
{
    release_blockers = false;
    shed_order.clear();
    for (int i = 0; i < 2; i++)
        ASSERT_EQ(admit_query(blocker, nullptr, false), ADMIT_OK) << i;
    ASSERT_TRUE(wait_until([] { return blockers_active == 2; }));
    // proc_limit 2 active, procq_limit 1 waiting: each new one pushes out the one waiting.
    for (long i = 1; i <= 3; i++)
        ASSERT_EQ(admit_query(note_run, as_arg(i), false, nullptr, note_shed), ADMIT_OK) << i;
    query_thread_counts c = counts();
    EXPECT_EQ(c.threads_spawned, 5u);
    EXPECT_EQ(c.queries_shed, 2u);
    EXPECT_EQ(c.queries_dropped, 0u);
    EXPECT_EQ(c.threads_total, 3);
    EXPECT_EQ(c.threads_active, 2);
    EXPECT_EQ(report_without_pool(), "\nThread status:\n==============\n"
                        "5 query threads spawned in total (0 queries dropped).\n"
                        "3 running query threads (2 active, 1 queued).\n"
                        "2 waiting queries answered with server failure (budget full or past the deadline).\n");
    release_blockers = true;
    ASSERT_TRUE(wait_until(all_finished));
    std::lock_guard<std::mutex> hold(ran_lock);
    EXPECT_EQ(shed_order, (std::vector<long>{1, 2}));
    EXPECT_EQ(ran_order, std::vector<long>{3});
}

TEST_F(AnswerThreads, AFullBudgetWithNothingWaitingDropsTheNewQuery)
{
    config_change()->procq_limit = 0;
    release_blockers = false;
    for (int i = 0; i < 2; i++)
        ASSERT_EQ(admit_query(blocker, nullptr, false), ADMIT_OK) << i;
    ASSERT_TRUE(wait_until([] { return blockers_active == 2; }));
    EXPECT_EQ(admit_query(note_run, as_arg(1), false, nullptr, note_shed), ADMIT_FULL);
    query_thread_counts c = counts();
    EXPECT_EQ(c.queries_dropped, 1u);
    EXPECT_EQ(c.queries_shed, 0u);
    release_blockers = true;
    ASSERT_TRUE(wait_until(all_finished));
}

// A query that waited longer than the answer deadline (query_deadline, else
// timeout) is shed: by the next admission, by a server thread's periodic
// call, or by the query thread that would have taken it.
TEST_F(AnswerThreads, QueriesWaitingPastTheDeadlineAreShed)
{
    config_change()->proc_limit = 1;
    config_change()->procq_limit = 5;
    config_change()->query_deadline = 0;
    config_change()->timeout = 1; // query_deadline off: timeout is the deadline
    release_blockers = false;
    shed_order.clear();
    ASSERT_EQ(admit_query(blocker, nullptr, false), ADMIT_OK);
    ASSERT_TRUE(wait_until([] { return blockers_active == 1; }));
    ASSERT_EQ(admit_query(note_run, as_arg(1), false, nullptr, note_shed), ADMIT_OK);
    ASSERT_EQ(admit_query(note_run, as_arg(2), false, nullptr, note_shed), ADMIT_OK);
    shed_expired_waiting();
    EXPECT_EQ(counts().queries_shed, 0u) << "not yet";
    usleep(1100 * 1000);
    ASSERT_EQ(admit_query(note_run, as_arg(3), false, nullptr, note_shed), ADMIT_OK);
    EXPECT_EQ(counts().queries_shed, 2u) << "the admission took out the two";
    usleep(1100 * 1000);
    shed_expired_waiting();
    EXPECT_EQ(counts().queries_shed, 3u);
    ASSERT_EQ(admit_query(note_run, as_arg(4), false, nullptr, note_shed), ADMIT_OK);
    usleep(1100 * 1000);
    release_blockers = true; // the thread that finishes finds 4 too old
    ASSERT_TRUE(wait_until(all_finished));
    EXPECT_EQ(counts().queries_shed, 4u);
    std::lock_guard<std::mutex> hold(ran_lock);
    EXPECT_EQ(shed_order, (std::vector<long>{1, 2, 3, 4}));
    EXPECT_TRUE(ran_order.empty());
}

TEST_F(AnswerThreads, TcpConnectionsTakeAtMostHalfOfProcLimit)
{
    config_change()->proc_limit = 4;
    config_change()->procq_limit = 4;
    release_blockers = false;
    EXPECT_EQ(tcp_thread_limit(), 2);
    ASSERT_EQ(admit_query(blocker, nullptr, true), ADMIT_OK);
    ASSERT_EQ(admit_query(blocker, nullptr, true), ADMIT_OK);
    EXPECT_EQ(admit_query(blocker, nullptr, true), ADMIT_FULL);
    // UDP queries still get the other turns.
    ASSERT_EQ(admit_query(blocker, nullptr, false), ADMIT_OK);
    ASSERT_EQ(admit_query(blocker, nullptr, false), ADMIT_OK);
    ASSERT_TRUE(wait_until([] { return blockers_active == 4; }));
    query_thread_counts c = counts();
    EXPECT_EQ(c.tcp_threads, 2);
    EXPECT_EQ(c.queries_dropped, 1u);

    release_blockers = true;
    ASSERT_TRUE(wait_until(all_finished));
    EXPECT_EQ(counts().tcp_threads, 0);
    ASSERT_EQ(admit_query(note_run, nullptr, true), ADMIT_OK) << "the TCP share is free again";
    ASSERT_TRUE(wait_until(all_finished));
    config_change()->proc_limit = 1;
    EXPECT_EQ(tcp_thread_limit(), 1);
}

TEST_F(AnswerThreads, WaitingQueriesRunInOrderOnTheThreadsThatFinish)
{
    config_change()->proc_limit = 1;
    config_change()->procq_limit = 5;
    release_blockers = false;
    ASSERT_EQ(admit_query(blocker, nullptr, false), ADMIT_OK);
    ASSERT_TRUE(wait_until([] { return blockers_active == 1; }));
    for (long i = 1; i <= 4; i++)
        ASSERT_EQ(admit_query(note_run, reinterpret_cast<void *>(i), false), ADMIT_OK);
    EXPECT_EQ(counts().threads_active, 1);
    release_blockers = true;
    ASSERT_TRUE(wait_until(all_finished));
    // An idle thread is handed the next query: still the one thread.
    ASSERT_EQ(admit_query(note_run, reinterpret_cast<void *>(5), false), ADMIT_OK);
    ASSERT_TRUE(wait_until(all_finished));
    std::lock_guard<std::mutex> hold(ran_lock);
    EXPECT_EQ(ran_order, (std::vector<long>{1, 2, 3, 4, 5}));
    for (pthread_t t : ran_by)
        EXPECT_TRUE(pthread_equal(t, ran_by[0]));
    EXPECT_EQ(counts().query_serial, 6);
}

TEST_F(AnswerThreads, RecordsHandedBackAreGivenToTheNextAdmission)
{
    // A query hands its record back; a later admission passes it on.
    void *record = std::malloc(64);
    ASSERT_EQ(admit_query([](void *arg) -> void * { return arg; }, record, false), ADMIT_OK);
    ASSERT_TRUE(wait_until(all_finished));
    void *spare = nullptr;
    ASSERT_EQ(admit_query(note_run, nullptr, false, &spare), ADMIT_OK);
    EXPECT_EQ(spare, record);
    std::free(spare);
    ASSERT_TRUE(wait_until(all_finished));
    ASSERT_EQ(admit_query(note_run, nullptr, false, &spare), ADMIT_OK);
    EXPECT_EQ(spare, nullptr) << "none left";
    ASSERT_TRUE(wait_until(all_finished));
}

TEST_F(AnswerThreads, AQueryThatEndsItsThreadIsCountedFinished)
{
    config_change()->proc_limit = 1;
    ASSERT_EQ(admit_query([](void *) -> void * { pthread_exit(nullptr); }, nullptr, false), ADMIT_OK);
    ASSERT_TRUE(wait_until(all_finished));
    EXPECT_EQ(counts().threads_active, 0);
    // The pool starts a new thread for the next query.
    ASSERT_EQ(admit_query(note_run, reinterpret_cast<void *>(7), false), ADMIT_OK);
    ASSERT_TRUE(wait_until(all_finished));
    std::lock_guard<std::mutex> hold(ran_lock);
    EXPECT_EQ(ran_order, std::vector<long>{7});
}

TEST_F(AnswerThreads, IdleThreadsBeyondTheReserveEnd)
{
    config_change()->proc_limit = 8;
    config_change()->proc_idle_time = 1;
    for (int i = 0; i < 8; i++)
        ASSERT_EQ(admit_query(blocker, nullptr, false), ADMIT_OK) << i;
    ASSERT_TRUE(wait_until([] { return blockers_active == 8; }));
    EXPECT_EQ(pool_line(), "8 query threads exist (0 idle; idle ones beyond 4 end after 1 s).");
    release_blockers = true;
    ASSERT_TRUE(wait_until(all_finished));
    // A second idle: four end, the reserve stays.
    for (int i = 0; i < 40 && pool_line().rfind("4 query threads exist", 0) != 0; i++)
        usleep(100 * 1000);
    EXPECT_EQ(pool_line(), "4 query threads exist (4 idle; idle ones beyond 4 end after 1 s).");
    // The reserve takes the next query at once.
    ASSERT_EQ(admit_query(note_run, as_arg(9), false), ADMIT_OK);
    ASSERT_TRUE(wait_until(all_finished));
    EXPECT_EQ(pool_line().substr(0, 24), "4 query threads exist (4");
    // A lower proc_limit lowers the reserve (and leaves the later tests at most their proc_limit).
    config_change()->proc_limit = 2;
    for (int i = 0; i < 40 && pool_line().rfind("2 query threads exist", 0) != 0; i++)
        usleep(100 * 1000);
    EXPECT_EQ(pool_line(), "2 query threads exist (2 idle; idle ones beyond 2 end after 1 s).");
    std::lock_guard<std::mutex> hold(ran_lock);
    EXPECT_EQ(ran_order, std::vector<long>{9});
}

in_addr address(const char *text)
{
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
    return a;
}

TEST_F(AnswerThreads, OneSourceNetworkHoldsOnlyItsShare)
{
    config_change()->proc_limit = 4;
    config_change()->procq_limit = 4;
    config_change()->proc_net_share = 50; // two places per /24 network
    struct {
        const char *source; // client of the query
        int result;         // what admission says
    } cases[] = {
        {"10.0.0.1", ADMIT_OK},   {"10.0.0.9", ADMIT_OK},  // the network's two places
        {"10.0.0.1", ADMIT_FULL}, {"10.0.0.200", ADMIT_FULL},
        {"10.0.1.1", ADMIT_OK},   {"10.0.1.2", ADMIT_OK},  // another network has its own
    };
    for (const auto &c : cases) {
        in_addr a = address(c.source);
        EXPECT_EQ(admit_query(blocker, nullptr, false, nullptr, nullptr, &a), c.result) << c.source;
    }
    // Without a source (background work) a query is not held to a share.
    EXPECT_EQ(admit_query(note_run, as_arg(1), false), ADMIT_OK);
    query_thread_counts c = counts();
    EXPECT_EQ(c.queries_net_capped, 2u);
    EXPECT_EQ(c.queries_dropped, 0u);
    EXPECT_NE(report().find("2 queries refused: their source network held its share (proc_net_share 50%).\n"),
              std::string::npos);
    // Finished queries give their places back.
    release_blockers = true;
    ASSERT_TRUE(wait_until(all_finished));
    in_addr a = address("10.0.0.1");
    EXPECT_EQ(admit_query(note_run, as_arg(2), false, nullptr, nullptr, &a), ADMIT_OK);
    ASSERT_TRUE(wait_until(all_finished));
}

TEST_F(AnswerThreads, ReportNamesTheRunningServerThreads)
{
    pthread_t other;
    ASSERT_EQ(pthread_create(&other, nullptr, [](void *) -> void * { return nullptr; }, nullptr), 0);
    udp_server_thread_id = other;
    control_thread_id = other;
    EXPECT_EQ(report_without_pool(), "\nThread status:\n==============\n"
                        "rilvo control thread is running.\n"
                        "udp server thread is running.\n"
                        "0 query threads spawned in total (0 queries dropped).\n"
                        "0 running query threads (0 active, 0 queued).\n"
                        "0 waiting queries answered with server failure (budget full or past the deadline).\n");
    pthread_join(other, nullptr);
    // A failing write is passed on.
    EXPECT_LT(thread_status_report(-1), 0);
}

} // namespace
