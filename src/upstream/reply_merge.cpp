// Merging the rest of an accepted reply into the cache: everything but the
// main cent (which goes to the caller), without the answer section when the
// answer is negative, and never the root's records from a delegated server
// or names outside a delegated server's zone.
#include <array>

#include "base/log.h"
#include "cache/cache.h"
#include "dns/dns.h"
#include "upstream/dns_query.h"
#include "upstream/reply_internal.h"
#include "upstream/transport_internal.h"

static constexpr const char *section_words[SECT_COUNT] = {"answer", "authority", "additional"};

// Merges a cent unless a rule keeps it out of the cache.
static void merge_one(const reply_ctx &c, const cent_t *cent, int section)
{
    std::array<char, RHN_BUF_SIZE * 4> name;
    std::array<char, RHN_BUF_SIZE * 4> zone;
    if (c.qs->auth_mode == AUTHMODE_DELEGATED && cent->name[0] == 0) {
        DEBUG_MSG("Record(s) for root domain in %s section from %s dropped.\n", section_words[section],
                  QS_SERVER(c.qs));
        return;
    }
    if (!reply_name_in_zone(c, cent->name)) {
        DEBUG_MSG("Record for %s not in nsdomain %s; dropped.\n", rhn_to_text(cent->name, name.data(), name.size()),
                  rhn_to_text(c.qs->nsdomain, zone.data(), zone.size()));
        return;
    }
    cache_merge(process_cache(), cent);
}

void reply_merge(reply_ctx &c)
{
    if (c.qs->failure != FAIL_NONE || c.rejected)
        return;
    grow_array<cent_t> *answer = c.lists[SECT_ANSWER];
    for (uint32_t i = 1; i < ga_count(answer); ++i) {
        const cent_t *cent = &ga_at(answer, i);
        if (!c.main_empty) {
            merge_one(c, cent, SECT_ANSWER);
        } else if (debug_on) {
            std::array<char, RHN_BUF_SIZE * 4> qname;
            std::array<char, RHN_BUF_SIZE * 4> name;
            log_debug("Reply from %s is negative for %s, dropping record(s) for %s in answer section.\n",
                      QS_SERVER(c.qs), rhn_to_text(c.name, qname.data(), qname.size()),
                      rhn_to_text(cent->name, name.data(), name.size()));
        }
    }
    for (int s = SECT_AUTHORITY; s < SECT_COUNT; ++s)
        for (uint32_t i = 0; i < ga_count(c.lists[s]); ++i)
            merge_one(c, &ga_at(c.lists[s], i), s);
}
