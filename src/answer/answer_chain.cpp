// The names one question's CNAME chain passes through: a target that names
// an owner met before is a loop, and a chain longer than the hop limit is
// cut off; both end the question with SERVFAIL instead of repeating records.
#include <cstring>

#include "answer/answer_internal.h"
#include "base/log.h"
#include "dns/helpers.h"

void cname_chain_start(cname_chain *c, const unsigned char *qname)
{
    rhncpy(c->names[0].data(), qname);
    c->count = 1;
}

chain_step cname_chain_follow(cname_chain *c, const unsigned char *target)
{
    for (int i = 0; i < c->count; i++)
        if (rhn_equal(c->names[size_t(i)].data(), target)) {
            DEBUG_MSG("CNAME chain loops back to a name met before: SERVFAIL.\n");
            return CHAIN_LOOP;
        }
    if (c->count >= int(c->names.size())) {
        DEBUG_MSG("CNAME chain longer than %d targets: SERVFAIL.\n", CNAME_HOPS);
        return CHAIN_TOO_LONG;
    }
    rhncpy(c->names[size_t(c->count)].data(), target);
    c->count++;
    return CHAIN_NEXT;
}
