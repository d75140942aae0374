// The early answer to a client whose resolution is slow: composed from the
// cache alone, with stale data where fresh data is missing, while the
// resolution itself goes on in the same thread (see upstream/client_wait).
#include <cstdlib>

#include "answer/dns_answer.h"
#include "base/owned.h"
#include "upstream/dns_query.h"

unsigned char *compose_early_reply(const unsigned char *query, uint32_t *length, uint32_t *udp_limit, bool final,
                                   int *rcode)
{
    resolve_mode_t saved = resolve_mode_save();
    bool outer_stale = resolve_stale_mark_swap(false);
    resolve_stale_only(true);
    unique_malloc<unsigned char> reply(process_query(query, length, udp_limit, rcode));
    bool gave_up = resolve_gave_up();
    resolve_mode_restore(saved);
    bool stale = resolve_stale_mark_swap(outer_stale);
    if (gave_up && !final)
        return nullptr;
    if (reply && stale)
        stale_answers_sent++;
    return reply.release();
}
