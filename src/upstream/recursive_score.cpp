// The score that decides between replies, and the word that names a score
// in the debug output.
#include "upstream/resolve.h"

int reply_score(bool final, const qserv_t *qs)
{
    return 8 * (final ? 1 : 0) + 2 * (3 - qs->failure) + (qs->tc ? 0 : 1);
}

const char *reply_quality_word(int score)
{
    if ((score & 6) == 0)
        return "reportedly failed";
    if (!(score & 2))
        return "inconsistent";
    if (!(score & 1))
        return "truncated";
    if (score & 8)
        return "good";
    return "non-authoritative";
}
