// Record data of the rr section's multi-value options: mx (name,
// preference), soa (two names and five numbers) and txt (character strings),
// in wire layout with names in rhn form and numbers in network order.
#include <array>
#include <cstdlib>
#include <cstring>

#include "base/owned.h"
#include "config/local_rr_data.h"
#include "config/local_sections.h"
#include "dns/dns.h"
#include "dns/rdata_layout.h"

namespace {

// Longest TXT data: a record's data length is 16 bits.
constexpr size_t TXT_MAX_DATA = 65535;
// The TXT buffer grows by this much whenever less than a whole
// character-string (256 bytes) is free.
constexpr size_t TXT_GROW_STEP = 512;
constexpr size_t TXT_MAX_STRING = 255;

// Requires the "," before the next SOA value.
bool soa_next(config_parse *p, const char *ordinal)
{
    bool more;
    if (!cfg_list_more(p, &more))
        return false;
    if (!more)
        return cfg_fail(p, "missing %s argument of soa= option", ordinal);
    return true;
}

// Reads a name value and appends it at data + *len.
bool append_name(config_parse *p, unsigned char *data, size_t *len)
{
    std::array<unsigned char, RHN_BUF_SIZE> name;
    if (!local_name_value(p, name.data()))
        return false;
    int n = rhn_length(name.data());
    memcpy(data + *len, name.data(), size_t(n));
    *len += size_t(n);
    return true;
}

// The data of a TXT record while its strings are read.
struct txt_data {
    unique_malloc<unsigned char> bytes; // the character-strings so far
    size_t capacity = 0;                // allocated bytes of bytes
    size_t len = 0;                     // bytes in use
};

// Makes room for one more character-string.
bool txt_reserve(txt_data &d)
{
    if (d.capacity - d.len >= TXT_MAX_STRING + 1)
        return true;
    if (!realloc_owned(d.bytes, d.capacity + TXT_GROW_STEP))
        return false;
    d.capacity += TXT_GROW_STEP;
    return true;
}

// The comma-separated strings as length-prefixed character-strings.
bool txt_strings(config_parse *p, txt_data &d)
{
    for (;;) {
        if (!txt_reserve(d))
            return cfg_out_of_memory(p);
        if (!cfg_token(p))
            return false;
        std::array<char, CONFIG_VALUE_SIZE> value;
        const char *error;
        long n = scan_string(&p->lex.pos, p->lex.end, value.data(), value.size(), &error);
        if (n < 0)
            return cfg_fail(p, "%s in %s= option", error, "txt");
        if (size_t(n) > TXT_MAX_STRING)
            return cfg_fail(p, "string longer than 255 bytes in %s= option", "txt");
        if (d.len + 1 + size_t(n) > TXT_MAX_DATA)
            return cfg_fail(p, "data exceeds maximum size (65535 bytes) in %s= option", "txt");
        d.bytes.get()[d.len++] = uint8_t(n);
        memcpy(d.bytes.get() + d.len, value.data(), size_t(n));
        d.len += size_t(n);
        bool more;
        if (!cfg_list_more(p, &more))
            return false;
        if (!more)
            return true;
    }
}

} // namespace

bool rr_mx(config_parse *p, rr_section *rr)
{
    std::array<unsigned char, 2 + RHN_BUF_SIZE> data;
    size_t len = 2;
    if (!append_name(p, data.data(), &len))
        return false;
    bool more;
    if (!cfg_list_more(p, &more))
        return false;
    if (!more)
        return cfg_fail(p, "missing second argument (preference level) of mx= option");
    long preference;
    if (!cfg_number(p, &preference, "expected unsigned integer value for second argument of mx= option"))
        return false;
    put_u16(data.data(), uint16_t(preference));
    return rr_add_record(p, rr, T_MX, data.data(), len);
}

bool rr_soa(config_parse *p, rr_section *rr)
{
    std::array<unsigned char, 2 * RHN_BUF_SIZE + 20> data;
    size_t len = 0;
    if (!append_name(p, data.data(), &len) || !soa_next(p, "2nd") ||
        !append_name(p, data.data(), &len) || !soa_next(p, "3rd"))
        return false;
    long serial;
    if (!cfg_number(p, &serial, "expected unsigned integer value for 3rd argument of soa= option"))
        return false;
    put_u32(data.data() + len, uint32_t(serial));
    len += 4;
    // refresh, retry, expire, minimum
    for (const char *ordinal : {"4th", "5th", "6th", "7th"}) {
        std::array<char, 32> description;
        snprintf(description.data(), description.size(), "%s argument of soa= option", ordinal);
        int32_t seconds;
        if (!soa_next(p, ordinal) || !cfg_time(p, &seconds, description.data()))
            return false;
        put_u32(data.data() + len, uint32_t(seconds));
        len += 4;
    }
    return rr_add_record(p, rr, T_SOA, data.data(), len);
}

bool rr_txt(config_parse *p, rr_section *rr)
{
    txt_data d;
    return txt_strings(p, d) && rr_add_record(p, rr, T_TXT, d.bytes.get(), d.len);
}

namespace {

// The TYPE of generic=: a mnemonic (HTTPS, CAA, TYPE65280, ...) or the
// number of a data type.
bool generic_type_value(config_parse *p, int *type)
{
    const char *t = cfg_token(p);
    if (!t)
        return false;
    size_t n = 0;
    while (t + n < p->lex.end && (cfg_is_letter(t[n]) || cfg_is_digit(t[n]) || t[n] == '_' || t[n] == '-'))
        n++;
    std::array<char, 16> word{};
    if (n == 0 || n >= word.size())
        return cfg_fail(p, "bad rr type in generic= option.");
    memcpy(word.data(), t, n);
    *type = -1;
    if (cfg_is_digit(word[0])) {
        char *end;
        long v = strtol(word.data(), &end, 10);
        if (*end == '\0' && v >= 1 && v <= 65535)
            *type = int(v);
    } else {
        *type = type_from_mnemonic(word.data());
    }
    if (*type < 0)
        return cfg_fail(p, "unrecognized rr type '%s' used in generic= option.", word.data());
    if (cache_index(*type) < 0)
        return cfg_fail(p, "illegal rr type '%s' used in generic= option.", word.data());
    p->lex.pos = t + n;
    return true;
}

} // namespace

bool rr_generic(config_parse *p, rr_section *rr)
{
    int type = 0;
    if (!generic_type_value(p, &type))
        return false;
    bool more;
    if (!cfg_list_more(p, &more))
        return false;
    if (!more)
        return cfg_fail(p, "missing second argument (record data) of generic= option");
    const char *t = cfg_token(p);
    if (!t)
        return false;
    // The text is taken as written: the backslash of "\#" is no escape.
    const char *close = t < p->lex.end && *t == '"' ? static_cast<const char *>(memchr(t + 1, '"', size_t(p->lex.end - t - 1))) : nullptr;
    if (!close)
        return cfg_fail(p, "expected the record data as a quoted \\# LENGTH HEX text in generic= option");
    p->lex.pos = close + 1;
    unique_malloc<unsigned char> data(static_cast<unsigned char *>(malloc(RDATA_MAX)));
    if (!data)
        return cfg_out_of_memory(p);
    size_t len = 0;
    if (const char *bad = parse_rdata_text(t + 1, size_t(close - t - 1), data.get(), &len))
        return cfg_fail(p, "%s in generic= option", bad);
    if (!rdata_fits_type(type, data.get(), len))
        return cfg_fail(p, "record data that does not fit its type in generic= option");
    return rr_add_record(p, rr, type, data.get(), len);
}
