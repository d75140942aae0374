// Value readers shared by the local-record sections.
#include <array>

#include "config/local_sections.h"
#include "dns/dns.h"

bool local_name_value(config_parse *p, unsigned char *name)
{
    std::array<char, CONFIG_VALUE_SIZE> value;
    size_t n;
    if (!cfg_string(p, value.data(), &n))
        return false;
    // A null result means the name was converted. The error text goes through "%s" so that a
    // percent sign in it stays literal.
    if (const char *error = parse_text_name(value.data(), n, name))
        return cfg_fail(p, "%s", error);
    return true;
}
