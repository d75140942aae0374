// Access networks: what allow_query and deny_query store and their errors,
// which clients the lists in effect let ask (the local default included),
// a listener's copy following a rebuild, the capped refusal log and the
// REFUSED reply.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <ifaddrs.h>
#include <string>
#include <vector>

#include "answer/dns_answer.h"
#include "config/client_access.h"
#include "dns/dns.h"
#include "test_config_support.h"

namespace {

in_addr ip(const char *text)
{
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a;
}

std::string list_text(const std::vector<v4_network> &list)
{
    std::string out;
    for (const v4_network &n : list) {
        char a[INET_ADDRSTRLEN], m[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &n.address, a, sizeof a);
        inet_ntop(AF_INET, &n.mask, m, sizeof m);
        out += std::string(out.empty() ? "" : " ") + a + "/" + m;
    }
    return out;
}

// An IPv4 address of a non-loopback interface of this machine, "" without one.
std::string interface_address()
{
    ifaddrs *all;
    if (getifaddrs(&all) != 0)
        return "";
    std::string found;
    for (ifaddrs *i = all; i && found.empty(); i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET)
            continue;
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr, text, sizeof text);
        if (strncmp(text, "127.", 4) != 0)
            found = text;
    }
    freeifaddrs(all);
    return found;
}

// Each test starts and ends with loopback-only lists in effect.
class ClientAccess : public testing::Test {
protected:
    static void loopback_only()
    {
        parsed_config pc;
        ASSERT_TRUE(pc.string("global { allow_query = 127.0.0.0/8; }"));
        ASSERT_EQ(access_rebuild(pc.conf), access_build::ok);
    }
    void SetUp() override { loopback_only(); }
    void TearDown() override { loopback_only(); }
};

} // namespace

TEST(ConfigAccess, ListsStoreNetworksWithHostBitsCleared)
{
    struct {
        const char *options;
        const char *allow;
        const char *deny;
    } cases[] = {
        {"allow_query = 10.1.2.3;", "10.1.2.3/255.255.255.255", ""},
        {"allow_query = 10.1.2.3/24, 192.168.7.9/255.255.0.0;", "10.1.2.0/255.255.255.0 192.168.0.0/255.255.0.0", ""},
        {"allow_query = 0.0.0.0/0; allow_query = 10.0.0.0/8;", "0.0.0.0/0.0.0.0 10.0.0.0/255.0.0.0", ""},
        {"deny_query = 127.0.0.2/32; deny_query = 172.16.5.5/12;", "",
         "127.0.0.2/255.255.255.255 172.16.0.0/255.240.0.0"},
    };
    for (const auto &c : cases) {
        parsed_config pc;
        ASSERT_TRUE(pc.string((std::string("global { ") + c.options + " }").c_str())) << c.options << pc.error;
        EXPECT_EQ(list_text(pc.conf.allow_query.value_or(std::vector<v4_network>{})), c.allow) << c.options;
        EXPECT_EQ(list_text(pc.conf.deny_query), c.deny) << c.options;
    }
}

TEST(ConfigAccess, BadNetworksAreErrorsWithTheirLine)
{
    const char *cases[][2] = {
        {"allow_query = 10.0.0.0/33;", "bad value for allow_query."},
        {"allow_query = 10/8;", "bad value for allow_query."},
        {"allow_query = 10.0.0.0/;", "bad value for allow_query."},
        {"allow_query = 10.0.0.0/24x;", "bad value for allow_query."},
        {"allow_query = 10.0.0.0/8, any;", "bad value for allow_query."},
        {"deny_query = 10.0.0.0/255.255.0;", "bad value for deny_query."},
        {"deny_query = 1.2.3.4.5;", "bad value for deny_query."},
        {"deny_query = 1.2.3.4/-1;", "bad value for deny_query."},
    };
    for (const auto &c : cases) {
        parsed_config pc;
        EXPECT_FALSE(pc.file(std::string("global {\n") + c[0] + "\n}\n")) << c[0];
        EXPECT_EQ(pc.error, std::string("Error in config file (line 2): ") + c[1]) << c[0];
    }
}

TEST_F(ClientAccess, ListsDecideWhoMayAsk)
{
    std::string own = interface_address();
    struct {
        const char *options;
        const char *client;
        bool allowed;
    } cases[] = {
        {"server_ip = 127.0.0.1;", "127.0.0.1", true},
        {"server_ip = 127.0.0.1;", "127.9.9.9", true},
        {"server_ip = 127.0.0.1;", own.empty() ? "192.0.2.1" : own.c_str(), false},
        {"server_ip = any;", "127.0.0.2", true},
        {"server_ip = any;", "198.51.100.7", false},
        {"server_ip = any; deny_query = 127.0.0.2/32;", "127.0.0.2", false},
        {"server_ip = any; deny_query = 127.0.0.2/32;", "127.0.0.3", true},
        {"allow_query = 10.0.0.0/8;", "10.200.1.1", true},
        {"allow_query = 10.0.0.0/8;", "127.0.0.1", false},
        {"allow_query = 10.0.0.0/8; deny_query = 10.5.0.0/16;", "10.5.3.3", false},
        {"allow_query = 0.0.0.0/0;", "203.0.113.200", true},
    };
    for (const auto &c : cases) {
        parsed_config pc;
        ASSERT_TRUE(pc.string((std::string("global { ") + c.options + " }").c_str())) << pc.error;
        testing::internal::CaptureStderr();
        ASSERT_EQ(access_rebuild(pc.conf), access_build::ok);
        testing::internal::GetCapturedStderr();
        access_view view;
        EXPECT_EQ(access_allows(&view, ip(c.client)), c.allowed) << c.options << " from " << c.client;
    }
    if (own.empty())
        return;
    parsed_config pc;
    ASSERT_TRUE(pc.string("global { server_ip = any; }"));
    ASSERT_EQ(access_rebuild(pc.conf), access_build::ok);
    access_view view;
    EXPECT_TRUE(access_allows(&view, ip(own.c_str()))) << own << " is on an interface";
}

TEST_F(ClientAccess, ViewFollowsARebuildAndWarnsOnceForAnyAddress)
{
    access_view view;
    EXPECT_FALSE(access_allows(&view, ip("10.1.1.1")));
    parsed_config open;
    ASSERT_TRUE(open.string("global { allow_query = 0.0.0.0/0; }"));
    std::vector<std::string> logs;
    for (int i = 0; i < 2; i++) {
        testing::internal::CaptureStderr();
        ASSERT_EQ(access_rebuild(open.conf), access_build::ok);
        logs.push_back(testing::internal::GetCapturedStderr());
    }
    EXPECT_NE(logs[0].find("rilvo answers queries from any address"), std::string::npos) << logs[0];
    EXPECT_EQ(logs[1], "");
    EXPECT_TRUE(access_allows(&view, ip("10.1.1.1")));
}

TEST_F(ClientAccess, RefusalsAreLoggedOncePerNetwork)
{
    testing::internal::CaptureStderr();
    for (const char *client : {"10.77.1.5", "10.77.1.9", "10.77.2.5", "10.77.1.5"})
        access_refused(ip(client), false);
    access_refused(ip("10.77.2.77"), true);
    std::string log = testing::internal::GetCapturedStderr();
    size_t lines = 0;
    for (size_t at = 0; (at = log.find("Refused", at)) != std::string::npos; at++)
        lines++;
    EXPECT_EQ(lines, 2u) << log;
    EXPECT_NE(log.find("Refused a query from 10.77.1.5"), std::string::npos) << log;
    EXPECT_NE(log.find("Refused a query from 10.77.2.5"), std::string::npos) << log;
}

TEST(ShortReply, EchoesIdFlagsAWholeQuestionAndEdns)
{
    const unsigned char query[] = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 1,
                                   3, 'f', 'o', 'o', 0, 0, 1, 0, 1, 0, 0, 41, 16, 0, 0, 0, 0, 0, 0, 0};
    std::vector<unsigned char> pointer(query, query + 12);
    pointer.insert(pointer.end(), {0xc0, 12, 0, 1, 0, 1});
    std::vector<unsigned char> two(query, query + 21);
    two[5] = 2;
    std::vector<unsigned char> response(query, query + 21);
    response[2] |= 0x80;
    std::vector<unsigned char> plain(query, query + 21);
    plain[11] = 0;
    std::vector<unsigned char> opt_cut(query, query + 30);
    std::vector<unsigned char> not_opt(query, query + sizeof query);
    not_opt[23] = 1;
    std::vector<unsigned char> with_answer(query, query + sizeof query);
    with_answer[7] = 1;
    // An A record of the name (a pointer to the question) before the OPT record.
    const unsigned char a_record[] = {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 1};
    std::vector<unsigned char> opt_second(query, query + 21);
    opt_second[11] = 2;
    opt_second.insert(opt_second.end(), a_record, a_record + sizeof a_record);
    opt_second.insert(opt_second.end(), query + 21, query + sizeof query);
    std::vector<unsigned char> first_cut(opt_second.begin(), opt_second.begin() + 21 + 14);
    std::vector<unsigned char> opt_named(query, query + sizeof query);
    opt_named.insert(opt_named.begin() + 21, {0xc0, 12});
    opt_named.erase(opt_named.begin() + 23);
    struct {
        const char *what;
        std::vector<unsigned char> msg;
        uint32_t length; // expected reply length, 0: no reply
        bool opt;        // the reply ends in an OPT record
    } cases[] = {
        {"question and OPT", std::vector<unsigned char>(query, query + sizeof query), 32, true},
        {"question, no additional record", plain, 21, false},
        {"OPT record cut short", opt_cut, 21, false},
        {"other additional record", not_opt, 21, false},
        {"answer record before the additional one", with_answer, 21, false},
        {"OPT after another additional record", opt_second, 32, true},
        {"additional record before OPT cut short", first_cut, 21, false},
        {"OPT record with a name other than the root", opt_named, 21, false},
        {"compressed question", pointer, 12, false},
        {"two questions", two, 12, false},
        {"question cut short", std::vector<unsigned char>(query, query + 19), 12, false},
        {"response", response, 0, false},
        {"short header", std::vector<unsigned char>(query, query + 11), 0, false},
    };
    for (const auto &c : cases) {
        std::array<unsigned char, SHORT_REPLY_MAX> out;
        uint32_t n = short_reply(c.msg.data(), uint32_t(c.msg.size()), RC_REFUSED, out);
        ASSERT_EQ(n, c.length) << c.what;
        if (n == 0)
            continue;
        EXPECT_EQ(dns_hdr_id(out.data()), 0x1234) << c.what;
        EXPECT_EQ(dns_hdr_flags(out.data()), DNS_QR | DNS_RD | RC_REFUSED) << c.what;
        EXPECT_EQ(dns_hdr_qdcount(out.data()), n > 12 ? 1 : 0) << c.what;
        EXPECT_EQ(dns_hdr_arcount(out.data()), c.opt ? 1 : 0) << c.what;
        uint32_t question = n - 12 - (c.opt ? 11 : 0);
        EXPECT_EQ(std::memcmp(out.data() + 12, query + 12, question), 0) << c.what;
        if (!c.opt)
            continue;
        const unsigned char *opt = out.data() + 12 + question;
        EXPECT_EQ(opt[0], 0) << c.what;
        EXPECT_EQ(get_u16(opt + 1), T_OPT) << c.what;
        EXPECT_EQ(get_u16(opt + 3), uint16_t(cfg().udpbufsize)) << c.what;
        EXPECT_EQ(std::memcmp(opt + 5, "\0\0\0\0\0\0", 6), 0) << c.what << ": version, rcode, flags, length";
    }
}
