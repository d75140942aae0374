// Snapshots of server sections' reject lists, taken while the server data is
// read and kept until the resolution that uses them ends.
#include <cstdlib>
#include <cstring>

#include "upstream/resolve.h"

// A null return has two meanings: with *oom untouched both reject lists are empty, with *oom set
// to true the allocation failed. The function never sets *oom to false, so callers must do that
// first.
const reject_info_t *reject_info_build(reject_chain_t *chain, const server_section *section, bool *oom)
{
    uint32_t n4 = ga_count(section->reject_v4), n6 = ga_count(section->reject_v6);
    if (n4 == 0 && n6 == 0)
        return nullptr;
    // A single block holds the header and both entry arrays, so one free releases the whole
    // snapshot.
    auto *r = static_cast<reject_info_t *>(std::malloc(reject_info_size(n4, n6)));
    if (!r) {
        *oom = true;
        return nullptr;
    }
    r->parent = chain->last;
    r->reject_policy = section->reject_policy;
    r->reject_recursively = section->reject_recursively;
    r->v4_count = int32_t(n4);
    r->v6_count = int32_t(n6);
    if (n6)
        std::memcpy(reject_info_v6(r), ga_elems(section->reject_v6), n6 * sizeof(reject_v6_entry));
    if (n4)
        std::memcpy(reject_info_v4(r), ga_elems(section->reject_v4), n4 * sizeof(reject_v4_entry));
    // Linked in last, once filled; from here the chain owns r and callers only borrow the pointer.
    chain->last = r;
    return r;
}

reject_chain_t::~reject_chain_t() { reject_chain_free(this); }

void reject_chain_free(reject_chain_t *chain)
{
    // The parent link is read before its node is freed; chain->last ends null, so a second call
    // does nothing.
    while (reject_info_t *r = chain->last) {
        chain->last = r->parent;
        std::free(r);
    }
}
