// Fuzz target: the shared cache's value decoder over arbitrary values, as
// read from the store under a key. Input: one byte choosing the key's name
// (odd: a.example.; even: the name the value itself claims, so that the
// fuzzer gets past the name check), then the value. A value it accepts must
// encode to a value that decodes again and encodes the same way; merged
// into the cache as a fetch does, it must leave a consistent store and be
// answered (for each of its types, for A and for ANY) with a reply that
// parses. A fatal check reached on the way ends the process, which the
// fuzzer reports.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <string>
#include <vector>

#include "answer/dns_answer.h"
#include "base/log.h"
#include "base/process.h"
#include "cache/cache.h"
#include "cache/shared_value.h"
#include "config/config.h"
#include "dns/dns.h"
#include "fuzz_ask.h"
#include "fuzz_start.h"

namespace {

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

// The reader's clock: the seeds' time stamps are a little earlier.
constexpr int32_t FUZZ_NOW = 2'000'000'100;
// Offsets of the claimed name in a value: after the magic and the version.
constexpr size_t AT_NAME_LENGTH = 5, AT_NAME = 6;

// The key's name into name (RHN_BUF_SIZE bytes): the value's own name when
// its labels are whole, else a.example.
void key_name(const uint8_t *value, size_t size, bool fixed, unsigned char *name)
{
    static const unsigned char a_example[] = "\x01" "a" "\x07" "example";
    std::vector<unsigned char> n(a_example, a_example + sizeof a_example); // with the root label
    if (!fixed && size > AT_NAME_LENGTH && value[AT_NAME_LENGTH] <= size - AT_NAME) {
        size_t len = value[AT_NAME_LENGTH], off = 0;
        while (off < len && value[AT_NAME + off] != 0 && value[AT_NAME + off] <= RHN_MAX_LABEL &&
               off + 1 + value[AT_NAME + off] <= len)
            off += 1u + value[AT_NAME + off];
        if (off == len && len + 1 <= RHN_BUF_SIZE) {
            n.assign(value + AT_NAME, value + AT_NAME + len);
            n.push_back(0);
        }
    }
    std::copy(n.begin(), n.end(), name);
}

// The earliest time stamp in cent: encoding at that time keeps its sets.
int32_t earliest(const cent_t *cent)
{
    int32_t ts = cent->neg.ts;
    bool first = !(cent->dflags & DF_NEGATIVE);
    (void)cent_each_rrset(cent, [&](int, const rrset_t *set) {
        ts = first || set->ts < ts ? set->ts : ts;
        first = false;
        return true;
    });
    return ts;
}

// Encoding the decoded entry gives a value that decodes, and the same value
// again from that.
void check_round_trip(const cent_t *cent, const unsigned char *name)
{
    int32_t now = earliest(cent), ttl = 0, ttl2 = 0;
    std::string once, twice;
    if (!shared_value_encode(cent, now, &once, &ttl))
        return;
    check(ttl > 0);
    cent_t again{};
    shared_decode rc =
        shared_value_decode(reinterpret_cast<const unsigned char *>(once.data()), once.size(), name, FUZZ_NOW, &again);
    if (rc == shared_decode::no_memory)
        return;
    check(rc == shared_decode::ok);
    check(shared_value_encode(&again, now, &twice, &ttl2) && twice == once && ttl2 == ttl);
    cent_release(&again);
}

// The decoded entry merged into the cache (as a fetch does) and asked for.
void check_merged(cent_t *cent, const unsigned char *name)
{
    std::vector<int> types = {T_A, T_ANY};
    for (uint16_t type : cacheable_types)
        if (cent_rrset(cent, cache_index(type)))
            types.push_back(type);
    for (int i = 0; cent->generic && i < cent->generic->count; i++)
        types.push_back(cent->generic->types[size_t(i)]);
    if (!cache_merge(process_cache(), cent))
        return;
    char why[256];
    check(cache_check_invariants(process_cache(), why, sizeof why));
    for (int type : types)
        fuzz_ask(name, type);
    cache_write_guard write(process_cache());
    dns_hash_free_all(write.store());
    check(write.store().bytes == 0 && write.store().entries == 0 && write.store().purge.head == nullptr);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    check(fuzz_start_cache_target({}));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t *value = data + 1;
    size_t value_size = size - 1;
    unsigned char name[RHN_BUF_SIZE];
    key_name(value, value_size, data[0] & 1, name);
    cent_t cent{};
    if (shared_value_decode(value, value_size, name, FUZZ_NOW, &cent) != shared_decode::ok)
        return 0;
    check(rhn_length(cent.name) == rhn_length(name));
    check_round_trip(&cent, name);
    check_merged(&cent, name);
    cent_release(&cent);
    return 0;
}
