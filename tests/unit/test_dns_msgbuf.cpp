// The message buffer's growth rule and the OPT record appended to messages.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <malloc.h>

#include "base/log.h"
#include "base/process.h"
#include "dns/dns.h"

namespace {

// A message buffer holding a bare 12-byte header with the given ARCOUNT.
struct test_msg {
    unsigned char *block = nullptr; // the buffer
    uint32_t len = 0;               // message length
    uint32_t alloc = 0;             // allocated size

    // alloc_size must cover MSGBUF_PREFIX plus the 12 header bytes, because the count is written
    // at once. The zeroed block leaves the ID, the flags and the other counts at 0.
    test_msg(uint32_t alloc_size, uint16_t arcount)
    {
        block = static_cast<unsigned char *>(std::calloc(1, alloc_size));
        alloc = alloc_size;
        len = 12;
        dns_hdr_set_count(msg(), DNS_ARCOUNT, arcount);
    }
    ~test_msg() { std::free(block); }
    // Computed from block on each call, since append_opt_record may replace the block and an older
    // pointer would then dangle.
    unsigned char *msg() { return block + MSGBUF_PREFIX; }
};

TEST(OptRecord, AppendGrowsTheBlockAndCountsTheRecord)
{
    // The 14 bytes are exactly the 2-byte prefix and the header, so the 11-byte record needs 25
    // bytes and the block grows to 128. The length leaves out the prefix: 12 + 11 = 23.
    test_msg m(14, 0);
    ASSERT_TRUE(append_opt_record(&m.block, &m.len, &m.alloc, 1232, 0, 0, 0));
    EXPECT_EQ(m.alloc, 128u);
    EXPECT_GE(malloc_usable_size(m.block), 128u);
    EXPECT_EQ(m.len, 23u);
    EXPECT_EQ(dns_hdr_arcount(m.msg()), 1);
    // Root name, type 41, the payload size 1232 (0x04D0) in the class field, four zero bytes for
    // extended rcode, version and flags, and an empty data length.
    const unsigned char opt[11] = {0, 0, 41, 0x04, 0xD0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(m.msg() + 12, opt, 11), 0);
}

TEST(OptRecord, FieldsFromTheArguments)
{
    struct opt_case {
        int rcode;        // full rcode
        uint8_t version;  // EDNS version
        uint16_t flags;   // EDNS flags
        uint8_t ext;      // expected extended-rcode byte
    };
    // The extended byte is the rcode without its low 4 bits: 16 gives 1, 15 gives 0, and 0xFF3
    // gives 0xFF.
    for (opt_case c : {opt_case{0, 0, 0, 0}, opt_case{RC_BADVERS, 0, 0, 1}, opt_case{15, 0, 0, 0},
                       opt_case{0xFF3, 1, 0x8000, 0xFF}}) {
        SCOPED_TRACE(c.rcode);
        test_msg m(2 + 12 + 11, 3);
        unsigned char *before = m.block;
        ASSERT_TRUE(append_opt_record(&m.block, &m.len, &m.alloc, 512, c.rcode, c.version, c.flags));
        // The record fitted exactly: no reallocation.
        EXPECT_EQ(m.block, before);
        EXPECT_EQ(m.alloc, 25u);
        EXPECT_EQ(dns_hdr_arcount(m.msg()), 4);
        const unsigned char *p = m.msg() + 12;
        EXPECT_EQ(get_u16(p + 1), T_OPT);
        EXPECT_EQ(get_u16(p + 3), 512);
        EXPECT_EQ(p[5], c.ext);
        EXPECT_EQ(p[6], c.version);
        EXPECT_EQ(get_u16(p + 7), c.flags);
        EXPECT_EQ(get_u16(p + 9), 0);
    }
}

TEST(OptRecord, FailedGrowthChangesNothing)
{
    // A length whose needed size cannot be represented fails before any write.
    test_msg m(14, 7);
    unsigned char *before = m.block;
    // With prefix and record the need is UINT32_MAX - 7, which still fits, but rounding it up to a
    // multiple of 128 gives 2^32.
    m.len = UINT32_MAX - 20;
    EXPECT_FALSE(append_opt_record(&m.block, &m.len, &m.alloc, 512, 0, 0, 0));
    EXPECT_EQ(m.block, before);
    EXPECT_EQ(m.len, UINT32_MAX - 20);
    EXPECT_EQ(m.alloc, 14u);
    EXPECT_EQ(dns_hdr_arcount(m.msg()), 7);
    m.len = 12;
}

TEST(MessageBuffer, ReserveRoundsUpTo128)
{
    struct reserve_case {
        uint32_t alloc, len, add; // before
        uint32_t after;           // allocated size afterwards
    };
    // The need is 2 + len + add: 2 + 12 + 114 is exactly 128, and one more byte takes 256. A block
    // that is large enough keeps its size even when that is no multiple of 128, as 300 does; 301
    // goes to 384.
    for (reserve_case c : {reserve_case{0, 0, 1, 128}, reserve_case{14, 12, 114, 128},
                           reserve_case{14, 12, 115, 256}, reserve_case{300, 100, 198, 300},
                           reserve_case{300, 100, 199, 384}}) {
        SCOPED_TRACE(c.add);
        unsigned char *block = c.alloc ? static_cast<unsigned char *>(std::malloc(c.alloc)) : nullptr;
        uint32_t alloc = c.alloc;
        ASSERT_TRUE(msgbuf_reserve(&block, c.len, &alloc, c.add));
        EXPECT_EQ(alloc, c.after);
        block[c.after - 1] = 1; // the whole block is usable
        std::free(block);
    }
}

TEST(MessageBuffer, OptWithoutHeaderIsFatal)
{
    unsigned char *block = static_cast<unsigned char *>(std::malloc(128));
    uint32_t len = 5, alloc = 128;
    // The statement runs in a child process, so the parent still owns block and frees it below. A
    // length of 5 is less than the 12-byte header.
    EXPECT_EXIT(
        {
            main_thread_id = pthread_self();
            append_opt_record(&block, &len, &alloc, 512, 0, 0, 0);
        },
        ::testing::ExitedWithCode(FATAL_EXIT_STATUS), "dns:[0-9]+: append_opt_record: message without header");
    std::free(block);
}

} // namespace
