// The shipped example configuration is accepted as it stands, silently.
#include <gtest/gtest.h>

#include <string>

#include "config/config_parser.h"

TEST(ConfigExample, ExampleFileParses)
{
    std::string here = __FILE__;
    std::string path = here.substr(0, here.rfind("/tests/unit/")) + "/etc/rilvo.conf.example";
    global_config_t conf = global_config_defaults;
    server_sections servers;
    config_message msg;
    testing::internal::CaptureStderr();
    bool ok = read_config_file(path.c_str(), &conf, &servers, 0, &msg);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(ok) << (msg ? msg.get() : "out of memory");
    EXPECT_EQ(servers.size(), 5u);
    EXPECT_EQ(conf.query_method, CW_UDP_TCP);
    EXPECT_EQ(conf.onquery_servers, 1);
    EXPECT_EQ(servers[4].root_server, 2);
}
