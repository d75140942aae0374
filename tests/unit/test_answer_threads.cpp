// The query-thread budget: admission up to proc_limit + procq_limit, the
// waiting for a turn, exact counts whichever way a thread ends, and the
// thread status report.
#include <atomic>
#include <string>
#include <unistd.h>

#include "answer/listeners.h"
#include "answer/query_threads.h"
#include "frame/process.h"
#include "test_answer_util.h"

namespace {

std::atomic<bool> release_blockers{false};
std::atomic<int> blockers_active{0};

// A query thread that holds its turn until released; a TCP connection's
// thread when arg is not null.
void *blocker(void *arg)
{
    query_thread_slot slot(arg != nullptr);
    wait_for_turn();
    slot.active = true;
    blockers_active++;
    while (!release_blockers)
        usleep(1000);
    blockers_active--;
    return nullptr;
}

query_thread_counts counts()
{
    pthread_mutex_lock(&query_thread_lock);
    query_thread_counts c = query_threads;
    pthread_mutex_unlock(&query_thread_lock);
    return c;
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

bool wait_until(bool (*cond)())
{
    for (int i = 0; i < 5000 && !cond(); i++)
        usleep(1000);
    return cond();
}

class AnswerThreads : public answer_test {
protected:
    void SetUp() override
    {
        answer_test::SetUp();
        pthread_attr_init(&detached_attr);
        pthread_attr_setdetachstate(&detached_attr, PTHREAD_CREATE_DETACHED);
        main_thread_id = servstat_thread_id = control_thread_id = tcp_server_thread_id = udp_server_thread_id =
            pthread_self();
        global_config.proc_limit = 2;
        global_config.procq_limit = 1;
    }
};

TEST_F(AnswerThreads, BudgetAdmitsActiveAndWaitingThreadsAndDropsTheRest)
{
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(admit_query(blocker, nullptr, false)) << i;
    EXPECT_FALSE(admit_query(blocker, nullptr, false));
    EXPECT_FALSE(admit_query(blocker, nullptr, false));
    ASSERT_TRUE(wait_until([] { return blockers_active == 2; }));
    usleep(120 * 1000); // the third keeps waiting through its polls
    query_thread_counts c = counts();
    EXPECT_EQ(c.threads_spawned, 3u);
    EXPECT_EQ(c.queries_dropped, 2u);
    EXPECT_EQ(c.threads_total, 3);
    EXPECT_EQ(c.threads_active, 2);
    EXPECT_EQ(report(), "\nThread status:\n==============\n"
                        "3 query threads spawned in total (2 queries dropped).\n"
                        "3 running query threads (2 active, 1 queued).\n");

    release_blockers = true;
    ASSERT_TRUE(wait_until([] { return counts().threads_total == 0; }));
    c = counts();
    EXPECT_EQ(c.threads_active, 0);
    EXPECT_EQ(c.query_serial, 3) << "each thread got its own query number";
}

TEST_F(AnswerThreads, TcpConnectionsTakeAtMostHalfOfProcLimit)
{
    global_config.proc_limit = 4;
    global_config.procq_limit = 4;
    int tcp = 1;
    EXPECT_EQ(tcp_thread_limit(), 2);
    ASSERT_TRUE(admit_query(blocker, &tcp, true));
    ASSERT_TRUE(admit_query(blocker, &tcp, true));
    EXPECT_FALSE(admit_query(blocker, &tcp, true));
    // UDP queries still get the other turns.
    ASSERT_TRUE(admit_query(blocker, nullptr, false));
    ASSERT_TRUE(admit_query(blocker, nullptr, false));
    ASSERT_TRUE(wait_until([] { return blockers_active == 4; }));
    query_thread_counts c = counts();
    EXPECT_EQ(c.tcp_threads, 2);
    EXPECT_EQ(c.queries_dropped, 1u);

    release_blockers = true;
    ASSERT_TRUE(wait_until([] { return counts().threads_total == 0; }));
    EXPECT_EQ(counts().tcp_threads, 0);
    EXPECT_TRUE(admit_query([](void *) -> void * {
        query_thread_slot slot(true);
        return nullptr;
    }, nullptr, true)) << "the TCP share is free again";
    ASSERT_TRUE(wait_until([] { return counts().threads_total == 0; }));
    global_config.proc_limit = 1;
    EXPECT_EQ(tcp_thread_limit(), 1);
}

TEST_F(AnswerThreads, ReportNamesTheRunningServerThreads)
{
    pthread_t other;
    ASSERT_EQ(pthread_create(&other, nullptr, [](void *) -> void * { return nullptr; }, nullptr), 0);
    udp_server_thread_id = other;
    control_thread_id = other;
    EXPECT_EQ(report(), "\nThread status:\n==============\n"
                        "rilvo control thread is running.\n"
                        "udp server thread is running.\n"
                        "0 query threads spawned in total (0 queries dropped).\n"
                        "0 running query threads (0 active, 0 queued).\n");
    pthread_join(other, nullptr);
    // A failing write is passed on.
    EXPECT_LT(thread_status_report(-1), 0);
}

} // namespace
