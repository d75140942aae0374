// The rr section: records of one local name, built into a working entry and
// handed to the local data's sink at the closing brace, with the wildcard
// rule and the optional reverse-lookup entries of its addresses.
#include <arpa/inet.h>
#include <array>
#include <cstring>
#include <new>

#include "config/local_records.h"
#include "config/local_rr_data.h"
#include "config/local_sections.h"
#include "dns/dns.h"

namespace {

// Collects the options of one section in an rr_section on parse_rr_section's stack and hands the
// result over in one piece. rr_option deals with the settings and passes the rest to rr_record,
// which insists on a name and ends in rr_add_record, directly or through the data builders of the
// multi-value options. Only rr_end gives the entry to the sink, so an error in an earlier option
// drops the whole section. Order matters: authrec= must precede name=, name= must precede records,
// and ttl= affects only records after it.
constexpr char NAME_FIRST[] = "you must specify a name before a,ptr,cname,mx,ns(owner) and soa records.";

bool rr_name(config_parse *p, rr_section *rr)
{
    if (rr->has_name)
        return cfg_fail(p, "You may specify only one name in a rr section.");
    std::array<unsigned char, RHN_BUF_SIZE> name;
    if (!local_name_value(p, name.data()))
        return false;
    try {
        rr->entry.name.assign(name.data(), name.data() + rhn_length(name.data()));
    } catch (const std::bad_alloc &) {
        return cfg_out_of_memory(p);
    }
    // The flags are fixed at this point, which is why rr_authrec refuses to run once a name is
    // present.
    rr->entry.dflags = uint16_t(rr->dflags);
    rr->has_name = true;
    return true;
}

bool rr_authrec(config_parse *p, rr_section *rr)
{
    if (rr->has_name)
        return cfg_fail(p, "The authrec= option has no effect unless it precedes name= in a rr section.");
    uint8_t on;
    if (!cfg_bool(p, &on, "Bad qualifier in authrec= option."))
        return false;
    rr->dflags = on ? DF_LOCAL : 0;
    return true;
}

// IPv4 is tried first, then IPv6, and the binary address is stored in network order: "::1" becomes
// an AAAA record of 16 bytes.
bool rr_address(config_parse *p, rr_section *rr)
{
    std::array<char, CONFIG_VALUE_SIZE> value;
    size_t n;
    if (!cfg_string(p, value.data(), &n))
        return false;
    in_addr v4;
    in6_addr v6;
    if (parse_ipv4(value.data(), &v4))
        return rr_add_record(p, rr, T_A, &v4, 4);
    if (inet_pton(AF_INET6, value.data(), &v6) == 1)
        return rr_add_record(p, rr, T_AAAA, &v6, 16);
    return cfg_fail(p, "bad IP address in a= option.");
}

// Serves the types whose whole data is a single name, stored in rhn form at its exact length.
bool rr_name_record(config_parse *p, rr_section *rr, int type)
{
    std::array<unsigned char, RHN_BUF_SIZE> name;
    if (!local_name_value(p, name.data()))
        return false;
    return rr_add_record(p, rr, type, name.data(), size_t(rhn_length(name.data())));
}

bool rr_record(config_parse *p, int id, rr_section *rr)
{
    // Checked before the id, so txt= and generic= need a name as well, though the message does not
    // list them.
    if (!rr->has_name)
        return cfg_fail(p, "%s", NAME_FIRST);
    switch (id) {
    case OPT_A: return rr_address(p, rr);
    case OPT_PTR: return rr_name_record(p, rr, T_PTR);
    case OPT_CNAME: return rr_name_record(p, rr, T_CNAME);
    case OPT_OWNER: return rr_name_record(p, rr, T_NS);
    case OPT_MX: return rr_mx(p, rr);
    case OPT_SOA: return rr_soa(p, rr);
    case OPT_TXT: return rr_txt(p, rr);
    case OPT_GENERIC: return rr_generic(p, rr);
    default: return cfg_internal_error(p);
    }
}

// The settings handled here may come before name=. reverse= may stand anywhere in the section, as
// it is read only in rr_end.
bool rr_option(config_parse *p, int id, rr_section *rr)
{
    switch (id) {
    case OPT_NAME: return rr_name(p, rr);
    case OPT_AUTHREC: return rr_authrec(p, rr);
    case OPT_TTL: return cfg_time(p, &rr->ttl, "ttl option");
    case OPT_REVERSE: return cfg_bool(p, &rr->reverse, "bad qualifier in reverse= option.");
    case OPT_SPF: return cfg_fail(p, "Missing support for caching SPF records in rr section");
    default: return rr_record(p, id, rr);
    }
}

// The message of a "*" name whose parent holds no data yet.
bool no_wildcard_parent(config_parse *p, const unsigned char *name)
{
    // Two buffers, because both texts are needed in the same call. name + 2 skips the length byte
    // and the "*" of the first label, leaving the parent name.
    std::array<char, 1024> parent_text;
    std::array<char, 1024> name_text;
    return cfg_fail(p, "You must define some records for '%s' before you can define records for the wildcard name '%s'",
                    rhn_to_text(name + 2, parent_text.data(), parent_text.size()),
                    rhn_to_text(name, name_text.data(), name_text.size()));
}

// A name whose first label is "*" needs its shortened name in the cache,
// which then learns that a wildcard lies below it (the sink checks both).
bool rr_end(config_parse *p, rr_section *rr)
{
    // Catches a section that ended without a name or a record option, for example one holding only
    // ttl=.
    if (!rr->has_name)
        return cfg_fail(p, "%s", NAME_FIRST);
    // Set for every rr section, whatever its name; host entries and neg entries leave it false.
    rr->entry.wildcard_rule = true;
    rr->entry.reverse = rr->reverse != 0;
    switch (local_entry_done(rr->entry)) {
    case local_merge::ok: return true;
    case local_merge::out_of_memory: return cfg_out_of_memory(p);
    case local_merge::no_wildcard_parent: return no_wildcard_parent(p, rr->entry.name.data());
    // The section fails here although its forward entry is already merged and stays in effect.
    case local_merge::bad_reverse:
        return cfg_fail(p, "Can't convert IP address in a= option into form suitable for reverse resolving.");
    }
    return cfg_internal_error(p);
}

} // namespace

// Copies the data, so callers may pass stack buffers or memory they free afterwards. The record
// takes the TTL in force now: with ttl=60, an address, then ttl=90 and another address, the two
// records get 60 and 90.
bool rr_add_record(config_parse *p, rr_section *rr, int type, const void *data, size_t len)
{
    auto *bytes = static_cast<const unsigned char *>(data);
    try {
        std::vector<unsigned char> bytes_copy(bytes, bytes + len);
        rr->entry.rrs.push_back(local_rr{uint16_t(type), CF_LOCAL, rr->ttl, std::move(bytes_copy)});
    } catch (const std::bad_alloc &) {
        return cfg_out_of_memory(p);
    }
    return true;
}

bool parse_rr_section(config_parse *p)
{
    rr_section rr{};
    rr.dflags = DF_LOCAL;
    rr.ttl = LOCAL_DEFAULT_TTL;
    // rr_end must run only after the options were read without error; the && keeps a half-read
    // section from reaching the sink.
    return cfg_parse_options(p, SECTION_RR, rr_option, &rr) && rr_end(p, &rr);
}
