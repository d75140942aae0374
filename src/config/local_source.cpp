// The source section: hosts-format files read as local entries with the
// owner, TTL, authrec and serve_aliases settings given before each file=.
#include <array>


#include "config/local_records.h"
#include "config/local_sections.h"
#include "dns/dns.h"

namespace {

struct source_section {
    std::array<unsigned char, RHN_BUF_SIZE> owner; // NS data of every host entry, valid once has_owner is set
    bool has_owner;                                // owner= (or ns=) was given
    int32_t ttl;                                   // TTL of the entries
    unsigned dflags;                               // DF_LOCAL, or 0 with authrec=off
    uint8_t serve_aliases;                         // aliases of a hosts line get entries too
};

bool source_file(config_parse *p, source_section *src)
{
    if (!src->has_owner)
        return cfg_fail(p, "you must specify owner before file= in source records.");
    std::array<char, CONFIG_VALUE_SIZE> file_name;
    size_t n;
    if (!cfg_string(p, file_name.data(), &n))
        return false;
    config_message error;
    if (source_hosts_file(file_name.data(), src->owner.data(), src->ttl, src->dflags, src->serve_aliases, &error))
        return true;
    if (!error)
        return cfg_out_of_memory(p);
    return cfg_fail(p, "%s", error.get());
}

bool source_option(config_parse *p, int id, source_section *src)
{
    switch (id) {
    case OPT_OWNER:
        if (!local_name_value(p, src->owner.data()))
            return false;
        src->has_owner = true;
        return true;
    case OPT_TTL: return cfg_time(p, &src->ttl, "ttl option");
    case OPT_AUTHREC: {
        uint8_t on;
        if (!cfg_bool(p, &on, "Bad qualifier in authrec= option."))
            return false;
        src->dflags = on ? DF_LOCAL : 0;
        return true;
    }
    case OPT_SERVE_ALIASES: return cfg_bool(p, &src->serve_aliases, "Bad qualifier in serve_aliases= option.");
    case OPT_FILE: return source_file(p, src);
    default: return cfg_internal_error(p);
    }
}

} // namespace

bool parse_source_section(config_parse *p)
{
    source_section src{};
    src.ttl = LOCAL_DEFAULT_TTL;
    src.dflags = DF_LOCAL;
    return cfg_parse_options(p, SECTION_SOURCE, source_option, &src);
}
