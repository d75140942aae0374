// The neg section: names and record types declared not to exist.
#include "test_local_util.h"

namespace {

using LocalNeg = local_test;

// types = domain marks the whole name as nonexistent in the entry itself. Listed types instead
// give the name empty record sets flagged negative, and the name itself stays unflagged.
TEST_F(LocalNeg, NegativeDomainAndTypes)
{
    parse_outcome r = parse_eval(R"(
        neg { name = gone.example.; ttl = 2h; types = domain; }
        neg { name = some.example.; types = A, MX; ttl = 60; types = NSAP_PTR, A; }
        neg { name = twice.example.; types = domain; types = domain; }
        neg { name = later.example.; types = HTTPS, DNAME, TYPE65280, caa; }
    )");
    ASSERT_TRUE(r.ok) << r.error;
    auto gone = stored("gone.example.");
    ASSERT_NE(gone, nullptr);
    EXPECT_EQ(gone->dflags, DF_NEGATIVE | DF_LOCAL);
    // ttl = 2h in seconds, kept in the entry because a nonexistent domain has no set to hold it.
    EXPECT_EQ(gone->neg.ttl, 7200);
    EXPECT_EQ(gone->neg.ts, 0);

    auto some = stored("some.example.");
    ASSERT_NE(some, nullptr);
    EXPECT_EQ(some->dflags, 0);
    // A is named in both types= options but counts once, next to MX and NSAP_PTR.
    EXPECT_EQ(some->rrset_count, 3);
    for (int type : {T_A, T_MX, T_NSAP_PTR}) {
        const rrset_t *set = set_of(some, type);
        ASSERT_NE(set, nullptr) << rr_type_name(type);
        EXPECT_EQ(set->cflags, CF_NEGATIVE | CF_LOCAL);
        EXPECT_EQ(set->rrs, nullptr);
        // Each types= merges an entry of its own: the second one replaces A.
        EXPECT_EQ(set->ttl, type == T_MX ? 86400 : 60);
    }
    EXPECT_NE(stored("twice.example."), nullptr);
    // Types may be given as TYPE and a number, and caa is accepted in lower case, although a
    // lower-case "a" is refused among the errors below.
    for (int type : {T_HTTPS, T_DNAME, 65280, T_CAA}) {
        const rrset_t *set = set_of(stored("later.example."), type);
        ASSERT_NE(set, nullptr) << type;
        EXPECT_EQ(set->cflags, CF_NEGATIVE | CF_LOCAL);
    }
    // The cache answers a negative type from the local data.
    test_lookup got(process_cache(), "some.example.");
    ASSERT_NE(got.c, nullptr);
    EXPECT_TRUE(set_of(got.c, T_MX)->cflags & CF_NEGATIVE);
}

TEST_F(LocalNeg, Errors)
{
    // domain and single types exclude each other in either order, while repeating domain is
    // allowed, as twice.example. shows. An unknown name or a number above 65535 is "unrecognized";
    // OPT and TYPE250 are known but cannot be stored, hence "illegal". Tokens that are no plain
    // type name, such as a quoted string or a number, get the general message.
    struct {
        const char *text;
        const char *message;
    } cases[] = {
        {"neg { types = A; }", "you must specify a name before the types= option."},
        {"neg { name = n.; types = domain; types = A; }",
         "You may not specify types=domain together with other types!"},
        {"neg { name = n.; types = A; types = domain; }",
         "You may not specify types=domain together with other types!"},
        {"neg { name = n.; types = a; }", "unrecognized rr type 'a' used as argument for types= option."},
        {"neg { name = n.; types = A, FOO; }", "unrecognized rr type 'FOO' used as argument for types= option."},
        {"neg { name = n.; types = OPT; }", "illegal rr type 'OPT' used as argument for types= option."},
        {"neg { name = n.; types = TYPE250; }", "illegal rr type 'TYPE250' used as argument for types= option."},
        {"neg { name = n.; types = TYPE65536; }", "unrecognized rr type 'TYPE65536' used as argument for types= option."},
        {"neg { name = n.; types = on; }", "Bad argument for types= option."},
        {"neg { name = n.; types = 1; }", "Bad argument for types= option."},
        {"neg { name = n.; types = \"A\"; }", "Bad argument for types= option."},
        {"neg { name = n.; types = A, ; }", "Bad argument for types= option."},
        {"neg { name = n.; ttl = x; }", "expected a time specification for ttl option"},
        {"neg { name = .n; }", "Empty name element in domain name"},
        {"neg { name = n.; a = 1.2.3.4; }", "invalid option for neg section: a"},
    };
    for (const auto &c : cases)
        expect_eval_error(c.text, c.message);
}

} // namespace
