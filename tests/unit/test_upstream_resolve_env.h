// Server sections for the resolution tests: a server list built from the
// section template that replaces the running one for the test, and helpers
// for the addresses of query lists.
#pragma once

#include "test_cache_util.h"

#include <arpa/inet.h>
#include <string>
#include <vector>

#include "upstream/resolve.h"
#include "upstream/server_health.h"
#include "test_config_change.h"

inline in_addr test_ip(const char *text)
{
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a;
}

inline std::string ip_text(in_addr a)
{
    char buf[32];
    return ipv4_to_text(a, buf, sizeof buf);
}

// Addresses of the queries of a list, in order.
inline std::vector<std::string> list_addresses(const qserv_list &list)
{
    std::vector<std::string> out;
    for (const qserv_t &q : list)
        out.push_back(ip_text(q.addr.sin_addr));
    return out;
}

// A fixture whose server list is built by the test and removed afterwards.
class resolve_servers_test : public cache_store_test {
protected:
    resolve_servers_test() : cache_store_test(process_cache()) {}
    server_sections saved_list; // the sections before the test

    void SetUp() override
    {
        cache_store_test::SetUp();
        config_change()->min_ttl = 0;
        health_clear();
        recheck_clear();
        saved_list.swap(server_list);
    }
    void TearDown() override
    {
        server_list.swap(saved_list);
        saved_list.clear();
        health_clear();
        recheck_clear();
        cache_store_test::TearDown();
    }
    // Appends a section with the given addresses ("-" in front: marked down).
    server_section &section(std::initializer_list<const char *> addrs, int port = 53)
    {
        server_section &s = server_list.emplace_back(server_section_defaults());
        s.port = uint16_t(port);
        for (const char *a : addrs) {
            bool down = a[0] == '-';
            EXPECT_TRUE(ga_add(s.addresses));
            ga_last(s.addresses) = upstream_addr{0, uint8_t(down ? 0 : 1), test_ip(down ? a + 1 : a)};
        }
        return s;
    }
};
