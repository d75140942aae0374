// Feeds arbitrary messages to decompress_name and checks that every name it
// accepts is a well-formed rhn that survives a compress/decompress round trip.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dns/dns.h"

namespace {

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

// The labels of name are 1..63 bytes and the whole takes len bytes.
void check_rhn(const unsigned char *name, unsigned len)
{
    check(len >= 1 && len <= 256);
    unsigned off = 0;
    while (name[off] != 0) {
        check(name[off] <= 63);
        off += 1u + name[off];
        check(off < len);
    }
    check(off + 1 == len);
    check(rhn_length(name) == int(len));
}

// Writes name twice behind a header (the second time compressed against the
// first, with a prefix label), then reads both back.
void round_trip(const unsigned char *name, unsigned len, unsigned char first_byte)
{
    std::vector<unsigned char> msg(12, 0);
    entry_list *table = nullptr;
    unsigned char buf[256];
    unsigned w = compress_name(name, buf, int(msg.size()), &table);
    check(w == len);
    msg.insert(msg.end(), buf, buf + w);
    // A longer name sharing the suffix, when it still fits.
    unsigned char longer[256];
    bool have_longer = len + 2 <= 256;
    if (have_longer) {
        longer[0] = 1;
        longer[1] = first_byte;
        std::memcpy(longer + 2, name, len);
        w = compress_name(longer, buf, int(msg.size()), &table);
        check(w > 0 && w <= len + 2);
        msg.insert(msg.end(), buf, buf + w);
    }
    w = compress_name(name, buf, int(msg.size()), &table);
    check(w == 2 || (len == 1 && w == 1));
    msg.insert(msg.end(), buf, buf + w);
    entry_list_free(table);

    std::vector<unsigned char> exact(msg);
    const unsigned char *pos = exact.data() + 12;
    size_t left = exact.size() - 12;
    unsigned char out[256];
    unsigned out_len;
    check(decompress_name(exact.data(), exact.size(), &pos, &left, out, &out_len) == wire_result::ok);
    check(out_len == len && rhn_equal(out, name));
    if (have_longer) {
        check(decompress_name(exact.data(), exact.size(), &pos, &left, out, &out_len) == wire_result::ok);
        check(rhn_equal(out, longer));
    }
    check(decompress_name(exact.data(), exact.size(), &pos, &left, out, &out_len) == wire_result::ok);
    check(rhn_equal(out, name));
    check(left == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4)
        return 0;
    // Two bytes choose the start offset, two the field length; the rest is the message.
    size_t start = size_t(data[0]) << 8 | data[1];
    size_t field = size_t(data[2]) << 8 | data[3];
    std::vector<unsigned char> msg(data + 4, data + size);
    if (msg.empty())
        return 0;
    start %= msg.size() + 1; // the end itself is a legal (failing) position
    const unsigned char *pos = msg.data() + start;
    size_t left = field;
    // Read names one after the other until one fails.
    for (int n = 0; n < 64; n++) {
        unsigned char out[256];
        unsigned out_len = 0;
        const unsigned char *before = pos;
        size_t left_before = left;
        wire_result rc = decompress_name(msg.data(), msg.size(), &pos, &left, out, &out_len);
        if (rc != wire_result::ok) {
            check(pos == before && left == left_before);
            break;
        }
        size_t consumed = size_t(pos - before);
        check(consumed >= 1 && consumed <= left_before && left == left_before - consumed);
        check(pos <= msg.data() + msg.size());
        check_rhn(out, out_len);
        char text[1100];
        size_t text_size = (size_t(out_len) * 4 + data[n % size]) % sizeof text;
        char *t = rhn_to_text(out, text, text_size);
        check(text_size == 0 ? t == nullptr : std::strlen(text) < text_size);
        round_trip(out, out_len, data[n % size]);
    }
    return 0;
}
