// Builders of the lists a server section owns: upstream addresses, name
// policies and reject networks with their masks.
#include "config/config_server.h"

#include <arpa/inet.h>
#include <array>
#include <cstdlib>
#include <cstring>
#include <new>

#include "config/config_parse.h"
#include "dns/dns.h"

namespace {

constexpr const char *BAD_ADDRESS = "bad IP address";
constexpr const char *NO_MEMORY = "out of memory!";

// The top bits of a 32-bit word, host order: all for 32 or more, none for 0 or less.
uint32_t top_bits(long n)
{
    if (n >= 32)
        return 0xffffffffu;
    if (n <= 0)
        return 0;
    return 0xffffffffu << (32 - n);
}

// The mask part of a reject specification.
struct mask_spec {
    const char *text; // text after the "/", null without one
    bool is_prefix;   // text is a decimal prefix length
    long prefix;      // the prefix length
};

mask_spec read_mask(const char *slash)
{
    mask_spec m{slash ? slash + 1 : nullptr, false, 0};
    if (m.text && cfg_is_digit(*m.text)) {
        char *after;
        m.prefix = strtol(m.text, &after, 10);
        m.is_prefix = *after == '\0';
    }
    return m;
}

const char *add_reject_v4(server_section *s, in_addr address, const mask_spec &m)
{
    in_addr mask;
    if (!m.text)
        mask.s_addr = 0xffffffffu;
    else if (m.is_prefix)
        mask.s_addr = htonl(top_bits(m.prefix));
    else if (!parse_ipv4(m.text, &mask))
        return BAD_ADDRESS;
    if (!ga_add(s->reject_v4))
        return NO_MEMORY;
    ga_last(s->reject_v4) = reject_v4_entry{address, mask};
    return nullptr;
}

const char *add_reject_v6(server_section *s, const in6_addr &address, const mask_spec &m)
{
    in6_addr mask;
    if (!m.text) {
        memset(&mask, 0xff, sizeof mask);
    } else if (m.is_prefix) {
        for (int k = 0; k < 4; k++) {
            uint32_t word = htonl(top_bits(m.prefix - 32L * k));
            memcpy(mask.s6_addr + 4 * k, &word, 4);
        }
    } else if (inet_pton(AF_INET6, m.text, &mask) != 1) {
        return BAD_ADDRESS;
    }
    if (!ga_add(s->reject_v6))
        return NO_MEMORY;
    ga_last(s->reject_v6) = reject_v6_entry{address, mask};
    return nullptr;
}

} // namespace

const char *add_upstream_addr(ga_owned<upstream_addr> &list, const char *text)
{
    in_addr address;
    if (!parse_ipv4(text, &address))
        return BAD_ADDRESS;
    if (!ga_add(list))
        return NO_MEMORY;
    ga_last(list) = upstream_addr{0, 0, address};
    return nullptr;
}

const char *add_name_policy(std::vector<name_policy_entry> &list, const char *text, size_t length, int16_t rule)
{
    int16_t exact = 1;
    if (length >= 2 && text[0] == '.') {
        text++;
        length--;
        exact = 0;
    }
    name_policy_entry entry{{}, exact, rule};
    if (const char *error = cfg_name_copy(text, length, &entry.domain))
        return *error ? error : NO_MEMORY;
    try {
        list.push_back(std::move(entry));
    } catch (const std::bad_alloc &) {
        // The list before stays whole; the parse fails as a whole anyway.
        return NO_MEMORY;
    }
    return nullptr;
}

const char *add_reject_spec(server_section *section, const char *text)
{
    const char *slash = strchr(text, '/');
    size_t address_length = slash ? static_cast<size_t>(slash - text) : strlen(text);
    std::array<char, CONFIG_VALUE_SIZE> address_text;
    if (address_length >= address_text.size())
        return BAD_ADDRESS;
    memcpy(address_text.data(), text, address_length);
    address_text[address_length] = '\0';
    mask_spec mask = read_mask(slash);

    in_addr v4;
    if (parse_ipv4(address_text.data(), &v4))
        return add_reject_v4(section, v4, mask);
    in6_addr v6;
    if (inet_pton(AF_INET6, address_text.data(), &v6) != 1)
        return BAD_ADDRESS;
    return add_reject_v6(section, v6, mask);
}
