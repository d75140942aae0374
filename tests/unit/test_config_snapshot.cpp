// The running configuration's snapshots: a thread reads the one it pinned
// until its next refresh, a publication is whole, and an old snapshot stays
// readable while a thread still holds it.
#include <atomic>
#include <gtest/gtest.h>
#include <thread>

#include "config/config.h"
#include "test_config_change.h"

namespace {

// A configuration whose two port fields say which publication it is.
global_config_t numbered(int32_t n)
{
    global_config_t c = global_config_defaults;
    c.query_port_start = n;
    c.query_port_end = n + 1000;
    c.cache_dir = std::string(64, char('a' + n % 26)); // owned memory a freed snapshot would lose
    return c;
}

} // namespace

TEST(ConfigSnapshot, ThreadKeepsItsPinUntilItRefreshes)
{
    ASSERT_TRUE(config_publish(numbered(1)));
    std::atomic<int> step{0};
    int32_t seen[3] = {};
    std::string dir_before;
    std::thread reader([&] {
        const global_config_t &first = cfg();
        seen[0] = first.query_port_start;
        step = 1;
        while (step != 2)
            std::this_thread::yield();
        seen[1] = cfg().query_port_start; // published meanwhile, not yet refreshed
        dir_before = *first.cache_dir;      // the old snapshot is still alive
        config_refresh();
        seen[2] = cfg().query_port_start;
    });
    while (step != 1)
        std::this_thread::yield();
    EXPECT_TRUE(config_publish(numbered(2)));
    EXPECT_EQ(cfg().query_port_start, 2) << "the publishing thread reads its own publication at once";
    step = 2;
    reader.join();
    EXPECT_EQ(seen[0], 1);
    EXPECT_EQ(seen[1], 1);
    EXPECT_EQ(dir_before, std::string(64, 'b'));
    EXPECT_EQ(seen[2], 2);
}

// Readers refreshing in a loop while another thread publishes: every pass
// sees one whole configuration (the run under the thread sanitizer checks
// that the publications and the pins do not race).
TEST(ConfigSnapshot, ReadersSeeWholeConfigurationsWhilePublicationsRun)
{
    constexpr int PUBLICATIONS = 2000;
    std::atomic<bool> done{false};
    std::atomic<long> torn{0}, passes{0};
    auto read_loop = [&] {
        for (long i = 0; i < 1000000 && !done; i++) {
            config_refresh();
            const global_config_t &c = cfg();
            if (c.query_port_end != c.query_port_start + 1000 ||
                (*c.cache_dir)[63] != char('a' + c.query_port_start % 26))
                torn++;
            passes++;
        }
    };
    ASSERT_TRUE(config_publish(numbered(0)));
    std::thread readers[3] = {std::thread(read_loop), std::thread(read_loop), std::thread(read_loop)};
    for (int i = 0; i < 100000 && passes < 3; i++) // the readers run before the publications start
        std::this_thread::yield();
    for (int n = 1; n <= PUBLICATIONS; n++)
        EXPECT_TRUE(config_publish(numbered(n)));
    done = true;
    for (auto &t : readers)
        t.join();
    EXPECT_EQ(torn, 0);
    EXPECT_GT(passes, 0);
    EXPECT_EQ(cfg().query_port_start, PUBLICATIONS);
}
