// Identical questions in flight: the first asker leads, later askers of the
// same name (in any case) and type wait for its outcome, other questions
// and a full table go on their own.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "dns/dns.h"
#include "test_upstream_reply_msg.h"
#include "upstream/resolve.h"

TEST(Inflight, SameQuestionWaitsForTheLeadersOutcome)
{
    bytes name = wire_name("burst.example.com.");
    bytes upper = wire_name("BURST.example.COM.");
    inflight_ticket lead = inflight_join(name.data(), T_A);
    ASSERT_TRUE(lead.leader);
    // Other questions are not held up by it.
    struct {
        const char *name;
        int qtype;
    } others[] = {{"burst.example.com.", T_AAAA}, {"other.example.com.", T_A}};
    for (auto &o : others) {
        inflight_ticket t = inflight_join(wire_name(o.name).data(), o.qtype);
        EXPECT_TRUE(t.leader) << o.name;
        EXPECT_FALSE(t.followed) << o.name;
        inflight_finish(&t, dns_rcode::ok);
    }
    std::atomic<int> waiting{0};
    std::vector<inflight_ticket> got(4);
    std::vector<std::thread> followers;
    for (size_t i = 0; i < got.size(); i++)
        followers.emplace_back([&, i] {
            waiting++;
            got[i] = inflight_join((i % 2 ? upper : name).data(), T_A);
        });
    while (waiting < int(got.size()))
        std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // all inside their wait
    inflight_finish(&lead, dns_rcode::nxdomain);
    for (auto &f : followers)
        f.join();
    for (auto &t : got) {
        EXPECT_FALSE(t.leader);
        EXPECT_TRUE(t.followed);
        EXPECT_FALSE(t.waited_out);
        EXPECT_EQ(t.result, dns_rcode::nxdomain);
    }
    // Once it is over the next asker leads again.
    inflight_ticket again = inflight_join(name.data(), T_A);
    EXPECT_TRUE(again.leader);
    inflight_finish(&again, dns_rcode::ok);
}

TEST(Inflight, FullTableLetsQuestionsGoOnTheirOwn)
{
    std::vector<inflight_ticket> held;
    for (int i = 0; i < 200; i++) {
        std::string n = "q" + std::to_string(i) + ".full.example.";
        held.push_back(inflight_join(wire_name(n.c_str()).data(), T_A));
    }
    int leaders = 0;
    for (auto &t : held) {
        EXPECT_FALSE(t.followed);
        leaders += t.leader;
    }
    EXPECT_EQ(leaders, 128);
    for (auto &t : held)
        inflight_finish(&t, dns_rcode::ok);
    inflight_ticket t = inflight_join(wire_name("q1.full.example.").data(), T_A);
    EXPECT_TRUE(t.leader);
    inflight_finish(&t, dns_rcode::ok);
}

// An event loop leads without waiting; a question it gives up without an
// outcome sends its waiters to ask on their own, while a finished one hands
// them its result.
TEST(Inflight, LoopLeadsWithoutWaitingAndAnAbandonedLeadSendsWaitersOnTheirOwn)
{
    bytes name = wire_name("loop.example.com.");
    for (bool abandon : {true, false}) {
        inflight_ticket lead = inflight_try_lead(name.data(), T_A);
        ASSERT_TRUE(lead.leader);
        inflight_ticket second = inflight_try_lead(name.data(), T_A);
        EXPECT_FALSE(second.leader); // asked already: nobody waits here
        EXPECT_FALSE(second.followed);
        std::atomic<bool> started{false};
        inflight_ticket got{};
        std::thread follower([&] {
            started = true;
            got = inflight_join(name.data(), T_A);
        });
        while (!started)
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (abandon)
            inflight_abandon(&lead);
        else
            inflight_finish(&lead, dns_rcode::nxdomain);
        follower.join();
        EXPECT_FALSE(lead.leader);
        EXPECT_TRUE(got.followed);
        EXPECT_EQ(got.waited_out, abandon);
        if (!abandon) {
            EXPECT_EQ(got.result, dns_rcode::nxdomain);
        }
        inflight_ticket after = inflight_join(name.data(), T_A);
        EXPECT_TRUE(after.leader);
        inflight_finish(&after, dns_rcode::ok);
    }
}
