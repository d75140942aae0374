// Value readers shared by the local-record sections.
#include "config/local_sections.h"
#include "dns/dns.h"

bool local_name_value(config_parse *p, unsigned char *name)
{
    char value[CONFIG_VALUE_SIZE];
    size_t n;
    if (!cfg_string(p, value, &n))
        return false;
    if (const char *error = parse_text_name(value, n, name))
        return cfg_fail(p, "%s", error);
    return true;
}
