// The neg section: a local name declared not to exist (types=domain), or
// record types declared not to exist for it (a list of type mnemonics).
#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "config/local_records.h"
#include "config/local_sections.h"
#include "dns/dns.h"

namespace {

constexpr char BAD_TYPES[] = "Bad argument for types= option.";
constexpr char DOMAIN_AND_TYPES[] = "You may not specify types=domain together with other types!";

struct neg_section {
    std::array<unsigned char, RHN_BUF_SIZE> name; // the name, valid once has_name is set
    bool has_name;                                // name= was given
    int32_t ttl;                                  // TTL of what follows
    bool domain_given;                            // types=domain was given
    bool types_given;                             // a list of types was given
};

// The record type whose mnemonic is exactly the n characters at text (the
// names of 1..51 as written), a later type's mnemonic or TYPEnnn, or 0.
int type_by_mnemonic(const char *text, size_t n)
{
    for (int type = T_MIN; type <= T_MAX; type++) {
        const char *name = rr_type_name(type);
        if (strlen(name) == n && memcmp(name, text, n) == 0)
            return type;
    }
    std::array<char, 16> word{};
    if (n >= word.size())
        return 0;
    memcpy(word.data(), text, n);
    int type = type_from_mnemonic(word.data());
    return type > T_MAX ? type : 0;
}

// The entry of the section's name, as the sink takes it.
local_entry neg_entry(const neg_section *ng, uint16_t dflags, int32_t ttl)
{
    const unsigned char *name = ng->name.data();
    return local_entry{rhn_name(name, name + rhn_length(name)), dflags, ttl, false, false, {}};
}

bool neg_domain(config_parse *p, neg_section *ng)
{
    if (ng->types_given)
        return cfg_fail(p, "%s", DOMAIN_AND_TYPES);
    try {
        if (local_entry_done(neg_entry(ng, DF_NEGATIVE | DF_LOCAL, ng->ttl)) != local_merge::ok)
            return cfg_out_of_memory(p);
    } catch (const std::bad_alloc &) {
        return cfg_out_of_memory(p);
    }
    ng->domain_given = true;
    return true;
}

// One type of the list into the entry as an empty negative set.
bool neg_add_type(config_parse *p, neg_section *ng, local_entry *e, const char *t, size_t n)
{
    if (n == 0)
        return cfg_fail(p, "%s", BAD_TYPES);
    int type = type_by_mnemonic(t, n);
    if (type == 0)
        return cfg_fail(p, "unrecognized rr type '%.*s' used as argument for types= option.", int(n), t);
    if (cache_index(type) < 0)
        return cfg_fail(p, "illegal rr type '%.*s' used as argument for types= option.", int(n), t);
    bool listed = std::any_of(e->rrs.begin(), e->rrs.end(), [type](const local_rr &rr) { return rr.type == type; });
    if (!listed)
        e->rrs.push_back(local_rr{uint16_t(type), CF_NEGATIVE | CF_LOCAL, ng->ttl, {}});
    p->lex.pos = t + n;
    return true;
}

bool neg_type_list(config_parse *p, neg_section *ng, local_entry *e)
{
    for (;;) {
        const char *t = cfg_token(p);
        if (!t || !neg_add_type(p, ng, e, t, scan_keyword(t, p->lex.end)))
            return false;
        bool more;
        if (!cfg_list_more(p, &more))
            return false;
        if (!more)
            return local_entry_done(*e) == local_merge::ok || cfg_out_of_memory(p);
    }
}

bool neg_types(config_parse *p, neg_section *ng)
{
    if (!ng->has_name)
        return cfg_fail(p, "you must specify a name before the types= option.");
    const char *t = cfg_token(p);
    if (!t)
        return false;
    size_t n = scan_keyword(t, p->lex.end);
    if (n == 0)
        return cfg_fail(p, "%s", BAD_TYPES);
    int word = lookup_value_word(t, int(n));
    if (word == CW_DOMAIN) {
        p->lex.pos = t + n;
        return neg_domain(p, ng);
    }
    if (word != CW_ERROR)
        return cfg_fail(p, "%s", BAD_TYPES);
    if (ng->domain_given)
        return cfg_fail(p, "%s", DOMAIN_AND_TYPES);
    bool ok;
    try {
        local_entry e = neg_entry(ng, 0, 0);
        ok = neg_type_list(p, ng, &e);
    } catch (const std::bad_alloc &) {
        ok = cfg_out_of_memory(p);
    }
    ng->types_given = ok;
    return ok;
}

bool neg_option(config_parse *p, int id, neg_section *ng)
{
    switch (id) {
    case OPT_NAME:
        if (!local_name_value(p, ng->name.data()))
            return false;
        ng->has_name = true;
        return true;
    case OPT_TTL: return cfg_time(p, &ng->ttl, "ttl option");
    case OPT_TYPES: return neg_types(p, ng);
    default: return cfg_internal_error(p);
    }
}

} // namespace

bool parse_neg_section(config_parse *p)
{
    neg_section ng{};
    ng.ttl = LOCAL_DEFAULT_TTL;
    return cfg_parse_options(p, SECTION_NEG, neg_option, &ng);
}
