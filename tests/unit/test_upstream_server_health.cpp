// The health table of upstream addresses: hold-back after two failures in
// a row with a doubling back-off up to server_backoff_max, one probe at a
// time, recovery, round-trip bands, and the bound on learned addresses.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "config/config.h"
#include "upstream/server_health.h"
#include "test_config_change.h"

namespace {

// Drives the health table with clock values passed in as milliseconds, so back-offs of several
// seconds are checked without waiting. A test asks for a choice, reports an outcome as failure,
// success or cancellation for the same address and port, and asks again; each answer depends on
// the whole sequence so far. The table outlives a single test, so the fixture empties it before
// and after each one.
in_addr ip(uint32_t host_order)
{
    in_addr a;
    a.s_addr = htonl(host_order);
    return a;
}

const in_addr A = ip(0x7f000001);

// Restores the table and the option a test changes.
struct health_fixture : ::testing::Test {
    // Read when the fixture is constructed, before a test body can change the option.
    int32_t saved_max = cfg().server_backoff_max;
    void SetUp() override { health_clear(); }
    void TearDown() override
    {
        health_clear();
        config_change()->server_backoff_max = saved_max;
    }
    health_choice_t choose(int64_t now, in_addr a = A, bool learned = false)
    {
        // The band is dropped here; the round-trip test calls health_choose itself to see it.
        int32_t band = 0;
        return health_choose(a, 53, learned, now, &band);
    }
};

} // namespace

using ServerHealth = health_fixture;

TEST_F(ServerHealth, BackOffDoublesUpToTheMaximumAndAProbeAtATime)
{
    config_change()->server_backoff_max = 5;
    ASSERT_EQ(choose(0), HEALTH_USE);
    health_failure(A, 53, HEALTH_TIMED_OUT, "timed out", 0);
    EXPECT_EQ(choose(10), HEALTH_USE) << "one failure does not hold an address back";
    // (failure number, back-off it starts in ms)
    struct {
        // Failure 1 was reported above, so the rows start at 2. The option is in seconds: after
        // 4000 ms the next doubling would be 8000, which the maximum of 5 cuts to 5000.
        int failure;
        int64_t backoff_ms;
    } steps[] = {{2, 1000}, {3, 2000}, {4, 4000}, {5, 5000}, {6, 5000}};
    int64_t now = 10;
    for (const auto &s : steps) {
        health_failure(A, 53, HEALTH_BAD_RCODE, "REFUSED", now);
        // The hold ends exactly at the back-off: failure 2 at 10 means skip at 1009 and probe at
        // 1010. That probe then fails at 1010 and starts the 2000 ms step.
        EXPECT_EQ(choose(now + s.backoff_ms - 1), HEALTH_SKIP) << s.failure;
        now += s.backoff_ms;
        EXPECT_EQ(choose(now), HEALTH_PROBE) << s.failure;
        EXPECT_EQ(choose(now), HEALTH_SKIP) << "a second probe while one is out, failure " << s.failure;
    }
    health_success(A, 53, 12, now);
    EXPECT_EQ(choose(now), HEALTH_USE);
    health_failure(A, 53, HEALTH_TIMED_OUT, "timed out", now);
    EXPECT_EQ(choose(now), HEALTH_USE) << "a good reply cleared the count";
}

TEST_F(ServerHealth, CancelledProbeKeepsTheAddressHeldBack)
{
    EXPECT_EQ(choose(0), HEALTH_USE);
    health_failure(A, 53, HEALTH_TIMED_OUT, "timed out", 0);
    health_failure(A, 53, HEALTH_TIMED_OUT, "timed out", 0);
    ASSERT_EQ(choose(1000), HEALTH_PROBE);
    // The probe let out at 1000 is cancelled 300 ms later. The address is held for another 1000 ms
    // from 1300, so the back-off is neither lifted nor doubled.
    health_cancelled(A, 53, 300, true, 1300);
    EXPECT_EQ(choose(2299), HEALTH_SKIP);
    EXPECT_EQ(choose(2300), HEALTH_PROBE);
}

TEST_F(ServerHealth, RoundTripBandsAndSnapshot)
{
    const in_addr B = ip(0x7f000002);
    int32_t band = -1;
    ASSERT_EQ(health_choose(B, 53, false, 0, &band), HEALTH_USE);
    EXPECT_EQ(band, 0) << "not measured";
    health_success(B, 53, 180, 0);
    EXPECT_EQ(health_choose(B, 53, false, 0, &band), HEALTH_USE);
    EXPECT_EQ(band, 180 / HEALTH_RTT_BAND_MS);
    health_success(B, 53, 20, 0);
    std::vector<health_view_t> view = health_snapshot(0);
    ASSERT_EQ(view.size(), 1u);
    // The first measurement is taken as it is, later ones weigh one eighth: (1260 + 20) / 8 = 160.
    EXPECT_EQ(view[0].srtt_ms, (180 * 7 + 20) / 8);
    EXPECT_EQ(view[0].failures, 0);
}

TEST_F(ServerHealth, LearnedAddressesAreBoundedLeastRecentlyUsedFirst)
{
    const in_addr configured = ip(0x0a000001);
    EXPECT_EQ(choose(0, configured), HEALTH_USE);
    // Rising times make the lowest addresses the least recently used. Ten more than the bound are
    // added, so 0x0b000000 to 0x0b000009 have to go.
    for (uint32_t i = 0; i < HEALTH_LEARNED_MAX + 10; i++)
        EXPECT_EQ(choose(int64_t(i) + 1, ip(0x0b000000 + i), true), HEALTH_USE);
    std::vector<health_view_t> view = health_snapshot(0);
    EXPECT_EQ(view.size(), HEALTH_LEARNED_MAX + 1);
    EXPECT_FALSE(view[0].learned) << "configured addresses are never dropped";
    for (const health_view_t &h : view)
        EXPECT_GE(ntohl(h.address.s_addr), h.learned ? 0x0b000000u + 10 : 0u) << "the oldest learned went first";
}
