// The source section and hosts-format files: host, alias and reverse
// entries with the owner's NS record, skipped lines and errors.
#include "config/local_records.h"
#include "test_local_util.h"

namespace {

using LocalHosts = local_test;

// The lines cover, in order, a host with an alias and a trailing comment, an empty and a blank
// line, an address without a name, a bad address, a bad host name before a good alias, a tab as
// separator, and a bad alias between two good ones.
const char HOSTS[] = "# a hosts file\n"
                     "192.0.2.7 host1 alias1   # the first host\n"
                     "\n"
                     "   \t\n"
                     "192.0.2.8\n"
                     "notanaddress host3\n"
                     "192.0.2.9 bad..name alias9\n"
                     "2001:db8::7\thost6.example\n"
                     "10.0.0.1\thost4 alias4a bad..alias alias4c\n"
                     "10.0.0.2 host5"; // no final line break

TEST_F(LocalHosts, HostsFileWithAliases)
{
    std::string hosts = file("hosts", HOSTS);
    // The settings stand before file= because a file is read with the values in force at that
    // point.
    parse_outcome r = parse_eval("source { owner = localhost.; ttl = 10m; serve_aliases = on; file = \"" + hosts +
                                 "\"; }");
    ASSERT_TRUE(r.ok) << r.error;
    struct {
        const char *name;
        int type;
        // The addresses are raw network-order bytes. They contain zeros, so each literal needs its
        // explicit length; without it the string would end at the first zero byte. The IPv6
        // address is put together from 4 + 11 + 1 = 16 bytes.
        std::string addr;
    } found[] = {
        {"host1.", T_A, std::string("\xc0\x00\x02\x07", 4)},
        {"alias1.", T_A, std::string("\xc0\x00\x02\x07", 4)},
        {"host6.example.", T_AAAA, std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\7"},
        {"host4.", T_A, std::string("\x0a\x00\x00\x01", 4)},
        {"alias4a.", T_A, std::string("\x0a\x00\x00\x01", 4)},
        {"host5.", T_A, std::string("\x0a\x00\x00\x02", 4)},
    };
    for (const auto &f : found) {
        auto e = stored(f.name);
        ASSERT_NE(e, nullptr) << f.name;
        EXPECT_EQ(e->dflags, DF_LOCAL);
        EXPECT_EQ(rr_datas(set_of(e, f.type)), std::vector<std::string>{f.addr}) << f.name;
        // ttl = 10m in seconds.
        EXPECT_EQ(set_of(e, f.type)->ttl, 600);
        EXPECT_EQ(set_of(e, f.type)->cflags, CF_LOCAL);
        // The owner given in the section becomes the NS record of hosts and aliases alike.
        EXPECT_EQ(rr_datas(set_of(e, T_NS)), std::vector<std::string>{rhn("localhost.")}) << f.name;
    }
    // Only the host names get reverse entries.
    auto ptr = stored("7.2.0.192.in-addr.arpa.");
    ASSERT_NE(ptr, nullptr);
    EXPECT_EQ(rr_datas(set_of(ptr, T_PTR)), std::vector<std::string>{rhn("host1.")});
    EXPECT_EQ(rr_datas(set_of(ptr, T_NS)), std::vector<std::string>{rhn("localhost.")});
    EXPECT_EQ(set_of(ptr, T_PTR)->ttl, 600);
    EXPECT_NE(stored("7.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa."), nullptr);
    // Unusable lines, and the rest of a line after an unusable alias, are skipped.
    for (const char *absent : {"host3.", "alias9.", "bad.", "alias4c.", "8.2.0.192.in-addr.arpa."})
        EXPECT_EQ(stored(absent), nullptr) << absent;
    EXPECT_EQ(process_cache().entries(), 10);
}

TEST_F(LocalHosts, SettingsApplyToTheFilesThatFollow)
{
    std::string a = file("a", "192.0.2.1 one alias-one\n"), b = file("b", "192.0.2.2 two alias-two\n");
    // File a is read with the defaults: authoritative, no aliases, one day of TTL. The changes
    // after it affect file b alone. ns= is accepted in place of owner=, and the later owner=
    // replaces its value.
    parse_outcome r = parse_eval("source { ns = ns.a.; file = \"" + a + "\"; authrec = off; serve_aliases = yes; " +
                                 "owner = ns.b.; file = \"" + b + "\"; }");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(stored("one.")->dflags, DF_LOCAL);
    EXPECT_EQ(stored("alias-one."), nullptr);
    EXPECT_EQ(set_of(stored("one."), T_A)->ttl, 86400);
    // authrec = off leaves DF_LOCAL out of the forward entry, and the reverse entry follows it.
    EXPECT_EQ(stored("two.")->dflags, 0);
    EXPECT_EQ(stored("2.2.0.192.in-addr.arpa.")->dflags, 0);
    EXPECT_NE(stored("alias-two."), nullptr);
    EXPECT_EQ(rr_datas(set_of(stored("two."), T_NS)), std::vector<std::string>{rhn("ns.b.")});
}

TEST_F(LocalHosts, Errors)
{
    std::string missing = dir + "/none";
    // A directory and a device are refused as not regular; /dev/zero would otherwise supply bytes
    // without end and no line break. The overlong line is the second of its file, which checks the
    // line number in the message too.
    struct {
        std::string text;
        std::string message;
    } cases[] = {
        {"source { file = \"/etc/hosts\"; }", "you must specify owner before file= in source records."},
        {"source { owner = o.; file = \"" + missing + "\"; }",
         "Failed to source " + missing + ": No such file or directory"},
        {"source { owner = o.; file = \"" + dir + "\"; }", "Failed to source " + dir + ": not a regular file"},
        {"source { owner = o.; file = \"/dev/zero\"; }", "Failed to source /dev/zero: not a regular file"},
        {"source { owner = o.; file = \"" + file("long", "192.0.2.1 a\n#" + std::string(70000, 'x')) + "\"; }",
         "Failed to source " + dir + "/long: line longer than 65536 bytes in line 2"},
        {"source { authrec = perhaps; }", "Bad qualifier in authrec= option."},
        {"source { serve_aliases = 2; }", "Bad qualifier in serve_aliases= option."},
        {"source { ttl = 3q; }", "invalid time specification for ttl option: allowed suffixes are w,d,h,m,s."},
        {"source { owner = a..b; }", "Empty name element in domain name"},
        {"source { name = x.; }", "invalid option for source section: name"},
    };
    for (const auto &c : cases)
        expect_eval_error(c.text, c.message);
}

TEST_F(LocalHosts, AddHostEntry)
{
    test_name name("direct.example."), owner("o.example.");
    // Address bytes in network order. The reverse name lists them backwards, 9.100.51.198.
    const unsigned char addr[4] = {198, 51, 100, 9};
    EXPECT_EQ(add_host_entry(name, owner, addr, T_A, 4, 300, DF_LOCAL, false), 1);
    EXPECT_EQ(stored("9.100.51.198.in-addr.arpa."), nullptr);
    // Adding the same host again succeeds as well, and this time the last argument asks for the
    // reverse entry.
    EXPECT_EQ(add_host_entry(name, owner, addr, T_A, 4, 300, DF_LOCAL, true), 1);
    EXPECT_NE(stored("9.100.51.198.in-addr.arpa."), nullptr);
    // A record type that has no reverse form leaves the forward entry only.
    test_name other("other.example.");
    // The forward entry is stored before the reverse one is tried, so -1 does not mean that the
    // cache is unchanged.
    EXPECT_EQ(add_host_entry(other, owner, addr, T_MX, 4, 300, DF_LOCAL, true), -1);
    EXPECT_NE(stored("other.example."), nullptr);
}

} // namespace
