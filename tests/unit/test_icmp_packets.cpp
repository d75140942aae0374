// Echo requests, the checksum, and the recognition of echo replies and of
// ICMP errors that quote one of our requests.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <vector>

#include "status/icmp.h"

namespace {
// The address stays in network byte order, so the builders below can copy it byte for byte into a
// header.
in_addr ip(const char *text)
{
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a;
}

// An IPv4 header of ihl words with protocol ICMP from src to dst.
std::vector<uint8_t> ipv4_header(in_addr src, in_addr dst, int ihl = 5, uint8_t proto = 1)
{
    std::vector<uint8_t> h(size_t(ihl) * 4, 0);
    // The high nibble is IP version 4, the low one the header length in 32-bit words. With ihl 6
    // the byte is 0x46 and the header has 24 bytes, the last four being zeroed options. Total
    // length and header checksum also stay zero, so the cases that expect a match hold only if the
    // matching does not rely on them.
    h[0] = uint8_t(0x40 | ihl);
    h[8] = 64;
    h[9] = proto;
    memcpy(&h[12], &src, 4);
    memcpy(&h[16], &dst, 4);
    return h;
}

// The type comes last so that the same builder can make an echo request (8), which must not pass
// for a reply. The ICMP checksum is left zero.
std::vector<uint8_t> echo_reply(in_addr from, uint16_t id, uint16_t seq, int ihl = 5, uint8_t type = 0)
{
    auto d = ipv4_header(from, ip("198.51.100.1"), ihl);
    std::vector<uint8_t> icmp = {type, 0, 0, 0, uint8_t(id >> 8), uint8_t(id), uint8_t(seq >> 8), uint8_t(seq)};
    d.insert(d.end(), icmp.begin(), icmp.end());
    return d;
}

// An ICMP error of type from a router quoting the request sent to target.
std::vector<uint8_t> icmp_error(uint8_t type, in_addr target, const std::array<uint8_t, 8> &quoted_request,
                                int inner_ihl = 5)
{
    // With the default inner header the datagram has 20 + 8 + 20 + 8 = 56 bytes. Its outer source
    // is the router and not the target, so a match has to come from the quoted header and request.
    auto d = ipv4_header(ip("203.0.113.1"), ip("198.51.100.1"));
    std::vector<uint8_t> icmp = {type, 1, 0, 0, 0, 0, 0, 0};
    d.insert(d.end(), icmp.begin(), icmp.end());
    auto inner = ipv4_header(ip("198.51.100.1"), target, inner_ihl);
    d.insert(d.end(), inner.begin(), inner.end());
    d.insert(d.end(), quoted_request.begin(), quoted_request.end());
    return d;
}
} // namespace

TEST(IcmpPackets, Checksum)
{
    // The 16-bit words add up to 0x2ddf0. Folding the carry back in gives 0xddf2, and the
    // complement of that is 0x220d.
    const uint8_t sample[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    EXPECT_EQ(icmp_checksum(sample), 0x220d);
    const uint8_t odd[] = {0x01, 0x02, 0x03};
    // An odd last byte counts as the high half of a word padded with zero: 0x0102 + 0x0300 =
    // 0x0402, complement 0xfbfd.
    EXPECT_EQ(icmp_checksum(odd), uint16_t(~(0x0102 + 0x0300)));

    auto req = icmp_echo_request(0xbeef, 3);
    EXPECT_EQ(req[0], 8);
    EXPECT_EQ(req[1], 0);
    EXPECT_EQ(req[4] << 8 | req[5], 0xbeef);
    EXPECT_EQ(req[6] << 8 | req[7], 3);
    EXPECT_EQ(icmp_checksum(req), 0) << "a message with its checksum sums to zero";
}

TEST(IcmpPackets, EchoReplyMatching)
{
    in_addr target = ip("198.51.100.2");
    struct Case {
        const char *what;
        std::vector<uint8_t> datagram;
        int seq; // expected result when waiting for sequence 1
    };
    // While sequence 1 is awaited, replies to 0 and 1 return their own number, so a late answer to
    // an earlier request still counts. Sequence 2 is beyond the awaited one and gives -1.
    const Case cases[] = {
        {"the reply", echo_reply(target, 0x1234, 1), 1},
        {"late reply to the first request", echo_reply(target, 0x1234, 0), 0},
        {"header with options", echo_reply(target, 0x1234, 1, 6), 1},
        {"reply to a later request", echo_reply(target, 0x1234, 2), -1},
        {"other identifier", echo_reply(target, 0x1235, 1), -1},
        {"other source", echo_reply(ip("198.51.100.3"), 0x1234, 1), -1},
        {"an echo request", echo_reply(target, 0x1234, 1, 5, 8), -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(icmp_reply_seq(c.datagram.data(), c.datagram.size(), target, 0x1234, 1), c.seq) << c.what;

    auto reply = echo_reply(target, 0x1234, 1);
    // Just the length passed is shortened. The buffer still holds the whole 28-byte reply, so
    // reading past the given length would produce a match and fail the test.
    EXPECT_EQ(icmp_reply_seq(reply.data(), 20, target, 0x1234, 1), -1) << "header only";
    EXPECT_EQ(icmp_reply_seq(reply.data(), 27, target, 0x1234, 1), -1) << "cut inside the ICMP header";
    // 15 words is the longest header the length nibble can express, 60 bytes. The 7 bytes after it
    // are one short of an ICMP header.
    auto options = echo_reply(target, 0x1234, 1, 15);
    EXPECT_EQ(icmp_reply_seq(options.data(), 60 + 7, target, 0x1234, 1), -1) << "long header, cut message";
}

TEST(IcmpPackets, ErrorMatching)
{
    in_addr target = ip("192.0.2.200");
    auto sent = icmp_echo_request(0x4242, 1);
    // Same identifier as the sent request but another sequence number, so comparing the identifier
    // alone would not tell them apart.
    auto other = icmp_echo_request(0x4242, 0);
    std::array<uint8_t, 8> sent_arr = sent;

    struct Case {
        const char *what;
        std::vector<uint8_t> datagram;
        int type;
        bool match;
    };
    auto unreachable = icmp_error(3, target, sent);
    auto not_icmp = unreachable;
    // Byte 9 of the outer header is the protocol, and 17 is UDP. The quote behind it stays intact,
    // so the outer protocol alone must rule the datagram out.
    not_icmp[9] = 17;
    // The quoted header starts at byte 28, so the cut at 40 leaves 12 of its 20 bytes. The other
    // cut leaves 55 of 56 bytes and loses just the last byte of the quoted request.
    const Case cases[] = {
        {"unreachable quoting the request", unreachable, 3, true},
        {"time exceeded quoting the request", icmp_error(11, target, sent), 11, true},
        {"asked for the other type", unreachable, 11, false},
        {"quotes another request", icmp_error(3, target, other), 3, false},
        {"quotes a request to someone else", icmp_error(3, ip("192.0.2.201"), sent), 3, false},
        {"quoted header with options", icmp_error(3, target, sent, 7), 3, true},
        {"outer protocol not ICMP", not_icmp, 3, false},
        {"cut before the end of the quote",
         std::vector<uint8_t>(unreachable.begin(), unreachable.end() - 1), 3, false},
        {"cut inside the quoted header",
         std::vector<uint8_t>(unreachable.begin(), unreachable.begin() + 40), 3, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(icmp_error_matches(sent_arr, target, c.datagram.data(), c.datagram.size(), c.type), c.match)
            << c.what;
}
