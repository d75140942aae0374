// Fuzz target: an upstream reply through process_reply (question check,
// record parsing and normalisation, the acceptance rules, negative caching,
// the name-server list and the cache merge). The first two bytes choose the
// query's settings; with bit 0 of the first the rest gets a valid header and
// question in front (counts from the input), so that the fuzzer reaches the
// record sections at once.
#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cache/cache.h"
#include "config/config.h"
#include "dns/dns.h"
#include "upstream/dns_query.h"

namespace {

const unsigned char question_name[] = "\3www\7example\3com";
const unsigned char zone_name[] = "\7example\3com";
constexpr int qtypes[] = {T_A, T_NS, T_ANY, T_MX, T_AAAA, T_CNAME, T_SOA, T_HTTPS};
constexpr int16_t domain_pols[] = {CW_ON, CW_OFF, CW_AUTH, CW_AUTH};
constexpr int16_t rrs_pols[] = {CW_ON, CW_OFF, CW_DEFAULT, CW_AUTH};

struct fuzz_env {
    reject_info_t *reject;                   // 10.0.0.0/8 and fd00::/8
    std::vector<rhn_name> deleg_only;        // "com."
};

fuzz_env make_env()
{
    fuzz_env env{};
    env.reject = static_cast<reject_info_t *>(calloc(1, reject_info_size(1, 1)));
    env.reject->v4_count = 1;
    env.reject->v6_count = 1;
    inet_pton(AF_INET, "10.0.0.0", &reject_info_v4(env.reject)[0].address);
    inet_pton(AF_INET, "255.0.0.0", &reject_info_v4(env.reject)[0].mask);
    inet_pton(AF_INET6, "fd00::", &reject_info_v6(env.reject)[0].address);
    inet_pton(AF_INET6, "ff00::", &reject_info_v6(env.reject)[0].mask);
    env.deleg_only.push_back(rhn_name{3, 'c', 'o', 'm', 0});
    return env;
}

const fuzz_env env = make_env();

std::vector<unsigned char> build_message(uint8_t mode, int qtype, const uint8_t *data, size_t size)
{
    if (!(mode & 1))
        return std::vector<unsigned char>(data, data + size);
    std::vector<unsigned char> msg(12, 0);
    memcpy(msg.data(), data, size < 12 ? size : 12);
    msg[2] |= 0x80;            // QR
    put_u16(msg.data() + 4, 1); // one question
    msg.insert(msg.end(), question_name, question_name + sizeof question_name);
    unsigned char tail[4];
    put_u16(tail, uint16_t(qtype));
    put_u16(tail + 2, C_IN);
    msg.insert(msg.end(), tail, tail + 4);
    if (size > 12)
        msg.insert(msg.end(), data + 12, data + size);
    return msg;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2 || size > 65535)
        return 0;
    uint8_t mode = data[0], pols = data[1];
    data += 2;
    size -= 2;
    int qtype = qtypes[(mode >> 1) & 7];
    int lean = (mode >> 4) & 1;
    std::vector<unsigned char> msg = build_message(mode, lean ? qtype : T_ANY, data, size);
    if (msg.size() < DNS_HEADER_SIZE || msg.size() > 65535)
        return 0;
    bool published = config_edit([pols](global_config_t &c) {
        c.neg_domain_pol = domain_pols[pols & 3];
        c.neg_rrs_pol = rrs_pols[(pols >> 2) & 3];
        c.delegation_only = (pols & 0x10) ? env.deleg_only : std::vector<rhn_name>{};
    });
    if (!published)
        abort();
    qserv_list list;
    in_addr server{};
    if (!add_qserv(&list, server, 53, 5, (pols & 0x20) ? CF_NOPURGE : 0, 0, lean, 0, (mode >> 5) & 3, 0,
                   (pols >> 6) & 1, (mode & 0x80) ? zone_name : nullptr, (pols & 0x80) ? env.reject : nullptr))
        return 0; // no memory for the query record: nothing to try
    qserv_t &q = list[0];
    q.reply_msg.reset(static_cast<unsigned char *>(malloc(msg.size())));
    memcpy(q.reply_msg.get(), msg.data(), msg.size());
    q.reply_len = uint16_t(msg.size());
    cent_t *cent = nullptr;
    entry_list *ns = nullptr;
    unsigned char soa = 255;
    query_result r =
        process_reply(&q, question_name, qtype, dns_hdr_rcode_of(msg.data()), (pols >> 6) & 1, &cent, &ns, &soa);
    if (r == query_done(dns_rcode::ok)) {
        if (!cent)
            abort(); // success always hands out the main cent
        cent_free(cent);
    } else if (cent || ns) {
        abort(); // failures hand out nothing
    }
    entry_list_free(ns);
    return 0;
}
