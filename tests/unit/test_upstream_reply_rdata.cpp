// Records of a reply into cent lists: the normalised data of each type, the
// format checks that fail the whole section, skipped records, OPT records,
// and hostile sections (loops, lengths past the end, very many records).
#include "cache/cache_entry.h"
#include "dns/rdata_layout.h"
#include "test_upstream_reply_msg.h"

namespace {

// A message whose question name "example.com." sits at offset 12, so that
// record data can point at it with 0xC0 0x0C.
const bytes PTR_EXAMPLE = {0xC0, 0x0C};

// Feeds hand-built DNS records to rrs2cent and compares its result code, read position and cent
// list with the expected ones. The table rows of this type go through one_record, which wraps one
// record in a message, parses it and owns the resulting list; its stored() then fetches the data
// to compare. Tests that need several records or broken framing build their messages directly and
// free the list themselves. Compressed names point at the question name, so a message using them
// must carry that question right after its header.
struct rr_case {
    const char *what;
    int type;
    bytes rdata;
    read_result rc; // rrs2cent result
    bytes stored;   // the record's data in the cent (when rc is ok)
};

// Runs rrs2cent over one answer record of owner "www" + pointer.
struct one_record {
    bytes msg;
    // Filled by rrs2cent and owned by this object, so pointers into it end with the one_record.
    grow_array<cent_t> *list = nullptr;
    int opts = 0;
    opt_info_t opt{};
    read_result rc;

    explicit one_record(int type, const bytes &rdata, int cls = C_IN)
    {
        msg_builder m(1, reply_flags(0));
        m.question("example.com.", T_A);
        size_t start = m.b.size();
        m.rr_wire(DNS_ANCOUNT, cat({{3, 'w', 'w', 'w'}, PTR_EXAMPLE}), type, 300, rdata, cls);
        msg = m.b;
        // The position must lie in msg, the buffer also passed as the message start, because
        // compression offsets count from there. Pointers into m.b would dangle after the
        // constructor.
        const unsigned char *pos = msg.data() + start;
        size_t left = msg.size() - start;
        rc = rrs2cent(msg.data(), msg.size(), &pos, &left, 1, 0, 1000, &list, &opts, &opt);
        // A section read with success must be consumed to its last byte, even if its record was
        // skipped. After a failure the position is left unchecked.
        if (rc == read_result::ok) {
            EXPECT_EQ(left, 0u);
            EXPECT_EQ(pos, msg.data() + msg.size());
        }
    }
    ~one_record() { cent_list_free(&list); }
    // Data of the single stored record of type, or empty.
    bytes stored(int type)
    {
        // One record has one owner, so anything but a single cent counts as nothing stored.
        if (ga_count(list) != 1)
            return {};
        // cache_index turns the type into the index cent_rrset wants, which works for types with
        // and without a slot alike.
        const rrset_t *set = cent_rrset(&ga_at(list, 0), cache_index(type));
        if (!set || !set->rrs)
            return {};
        return bytes(rr_data(set->rrs), rr_data(set->rrs) + set->rrs->len);
    }
};

TEST(ReplyRdata, NormalisationAndFormatChecks)
{
    bytes example = wire_name("example.com.");
    bytes www = wire_name("www.example.com.");
    // 6 bytes on the wire that must grow to the 17 bytes of www in the cent.
    bytes compressed_www = cat({{3, 'w', 'w', 'w'}, PTR_EXAMPLE});
    // The five 32-bit fields after the two SOA names make 20 bytes. The rows with 19 and 21 bytes
    // miss that by one on either side.
    bytes soa_tail = cat({u32(1), u32(2), u32(3), u32(4), u32(5)});
    // Two 16-bit numbers and three length-prefixed strings, the last one empty, come before the
    // NAPTR name. The row ending in {0, 0} has two empty strings and then no length byte for the
    // third.
    bytes naptr_head = cat({u16(10), u16(20), {1, 'U'}, {3, 'E', '2', 'U'}, {0}});
    // An RRSIG has 18 fixed bytes before the signer's name, so the 17-byte row ends before a name
    // could start.
    bytes sig_fixed(18, 7);
    // Names are expanded in the types whose layout is known, and the bytes around them are kept.
    // The size limit shows in the NXT row: 2 pointer bytes and 1028 others are 1030 bytes as
    // received, but the name expands to 13 bytes and the total to 1041, one over 1040. In the
    // IPSECKEY rows the second byte selects the gateway: 0 none, 1 four address bytes, 2 sixteen,
    // 3 a name; 4 is refused.
    const rr_case cases[] = {
        {"A", T_A, a_data(192, 0, 2, 1), read_result::ok, a_data(192, 0, 2, 1)},
        {"A of 5 bytes", T_A, {1, 2, 3, 4, 5}, read_result::malformed, {}},
        {"AAAA of 4 bytes", T_AAAA, a_data(1, 2, 3, 4), read_result::malformed, {}},
        {"AAAA", T_AAAA, bytes(16, 0x20), read_result::ok, bytes(16, 0x20)},
        {"CNAME compressed", T_CNAME, compressed_www, read_result::ok, www},
        {"CNAME trailing junk", T_CNAME, cat({www, {0}}), read_result::malformed, {}},
        {"CNAME past RDATA", T_CNAME, {3, 'w', 'w'}, read_result::malformed, {}},
        {"NS to itself", T_NS, PTR_EXAMPLE, read_result::ok, example},
        {"MX", T_MX, cat({u16(10), PTR_EXAMPLE}), read_result::ok, cat({u16(10), example})},
        {"MX of 1 byte", T_MX, {0}, read_result::malformed, {}},
        {"RP two names", T_RP, cat({PTR_EXAMPLE, compressed_www}), read_result::ok, cat({example, www})},
        {"SOA", T_SOA, cat({PTR_EXAMPLE, compressed_www, soa_tail}), read_result::ok, cat({example, www, soa_tail})},
        {"SOA tail short", T_SOA, cat({PTR_EXAMPLE, PTR_EXAMPLE, bytes(19, 0)}), read_result::malformed, {}},
        {"SOA trailing junk", T_SOA, cat({PTR_EXAMPLE, PTR_EXAMPLE, bytes(21, 0)}), read_result::malformed, {}},
        {"PX", T_PX, cat({u16(1), PTR_EXAMPLE, PTR_EXAMPLE}), read_result::ok, cat({u16(1), example, example})},
        {"SRV", T_SRV, cat({u16(1), u16(2), u16(53), PTR_EXAMPLE}), read_result::ok, cat({u16(1), u16(2), u16(53), example})},
        {"SRV of 5 bytes", T_SRV, bytes(5, 0), read_result::malformed, {}},
        {"NAPTR", T_NAPTR, cat({naptr_head, PTR_EXAMPLE}), read_result::ok, cat({naptr_head, example})},
        {"NAPTR string past end", T_NAPTR, cat({u16(10), u16(20), {9, 'U'}}), read_result::malformed, {}},
        {"NAPTR length byte at end", T_NAPTR, cat({u16(10), u16(20), {0, 0}}), read_result::malformed, {}},
        {"NXT", T_NXT, cat({PTR_EXAMPLE, {0x40, 1}}), read_result::ok, cat({example, {0x40, 1}})},
        {"NXT too big", T_NXT, cat({PTR_EXAMPLE, bytes(1040 - example.size() + 1, 0)}), read_result::malformed, {}},
        {"IPSECKEY no gateway", T_IPSECKEY, {10, 0, 2, 9, 9}, read_result::ok, {10, 0, 2, 9, 9}},
        {"IPSECKEY v4 gateway short", T_IPSECKEY, {10, 1, 2, 1, 2, 3}, read_result::malformed, {}},
        {"IPSECKEY v6 gateway short", T_IPSECKEY, cat({{10, 2, 2}, bytes(15, 1)}), read_result::malformed, {}},
        {"IPSECKEY gateway type 4", T_IPSECKEY, {10, 4, 2, 0}, read_result::malformed, {}},
        {"IPSECKEY plain name", T_IPSECKEY, cat({{10, 3, 2}, www, {0xAA}}), read_result::ok, cat({{10, 3, 2}, www, {0xAA}})},
        {"IPSECKEY compressed name", T_IPSECKEY, cat({{10, 3, 2}, PTR_EXAMPLE, {0xAA}}), read_result::ok,
         cat({{10, 3, 2}, example, {0xAA}})},
        {"RRSIG of 17 bytes", T_RRSIG, bytes(17, 0), read_result::malformed, {}},
        {"RRSIG compressed signer", T_RRSIG, cat({sig_fixed, PTR_EXAMPLE, {1, 2, 3}}), read_result::ok,
         cat({sig_fixed, example, {1, 2, 3}})},
        {"RRSIG plain signer", T_RRSIG, cat({sig_fixed, example, {1, 2, 3}}), read_result::ok,
         cat({sig_fixed, example, {1, 2, 3}})},
        {"NSEC compressed", T_NSEC, cat({compressed_www, {0, 1, 0x40}}), read_result::ok, cat({www, {0, 1, 0x40}})},
        {"NSEC name past RDATA", T_NSEC, {5, 'a'}, read_result::malformed, {}},
        {"TXT as received", T_TXT, {3, 'a', 'b', 'c'}, read_result::ok, {3, 'a', 'b', 'c'}},
        // Types without a slot: opaque data, a pointer-like byte pair stays as it is.
        {"HTTPS opaque", T_HTTPS, cat({{0, 1}, PTR_EXAMPLE, {0, 0, 1, 0, 3, 2, 'h', '3'}}), read_result::ok,
         cat({{0, 1}, PTR_EXAMPLE, {0, 0, 1, 0, 3, 2, 'h', '3'}})},
        {"private type opaque", 65280, {0xde, 0xad, 0xbe, 0xef}, read_result::ok, {0xde, 0xad, 0xbe, 0xef}},
        {"A6 opaque", T_A6, {0x80, 1, 2, 3}, read_result::ok, {0x80, 1, 2, 3}},
        {"empty CAA", T_CAA, {}, read_result::ok, {}},
        // DNAME holds a name: expanded like a CNAME's.
        {"DNAME compressed", T_DNAME, PTR_EXAMPLE, read_result::ok, example},
        {"DNAME with trailing junk", T_DNAME, cat({example, {1}}), read_result::malformed, {}},
        {"empty TXT", T_TXT, {}, read_result::ok, {}},
    };
    // Each row gets its own message and list, and the checks are not fatal, so one bad row does
    // not hide the rest.
    for (const rr_case &c : cases) {
        one_record r(c.type, c.rdata);
        EXPECT_EQ(r.rc, c.rc) << c.what;
        // Failed rows have no expected data, so only the result code counts for them.
        if (c.rc == read_result::ok) {
            EXPECT_EQ(r.stored(c.type), c.stored) << c.what;
            // What the cache takes from a reply passes the disk cache's check.
            EXPECT_TRUE(rdata_fits_type(c.type, c.stored.data(), c.stored.size())) << c.what;
        }
    }
}

// The data is a valid IPv4 address, so in the C_CH row for T_A only the class can be the reason
// for skipping. The C_IN rows use type numbers that cannot name cacheable data, such as 0 and
// T_ANY.
TEST(ReplyRdata, OtherClassesAndUncacheableTypesAreSkipped)
{
    struct {
        int type, cls;
    } cases[] = {{T_A, C_CH}, {T_HTTPS, C_CH}, {128, C_IN}, {T_ANY, C_IN}, {0, C_IN}, {65535, C_IN}};
    for (auto &c : cases) {
        one_record r(c.type, a_data(1, 2, 3, 4), c.cls);
        // Skipping is no error: the rest of a section must stay usable. The constructor has
        // already checked that the skipped record was stepped over.
        EXPECT_EQ(r.rc, read_result::ok);
        EXPECT_EQ(ga_count(r.list), 0u) << c.type;
    }
}

TEST(ReplyRdata, OptRecordsAreCountedNotStored)
{
    // The header rcode 3 supplies the low four bits of the extended rcode checked below.
    msg_builder m(1, reply_flags(0, 3));
    size_t start = m.b.size();
    // Two OPT records that differ in size and flags, then an ordinary record to show that parsing
    // goes on after them.
    m.opt(4096, 0x01, 0x8000).opt(512).rr(DNS_ARCOUNT, "a.example.", T_A, 5, a_data(1, 2, 3, 4));
    const unsigned char *pos = m.b.data() + start;
    size_t left = m.b.size() - start;
    grow_array<cent_t> *list = nullptr;
    int opts = 0;
    opt_info_t opt{};
    EXPECT_EQ(rrs2cent(m.b.data(), m.b.size(), &pos, &left, 3, 0, 1, &list, &opts, &opt), read_result::ok);
    EXPECT_EQ(opts, 2);
    EXPECT_EQ(opt.udp_size, 4096) << "the first OPT fills the summary";
    // The OPT byte 1 forms the upper bits and the header rcode the lower four: 16 + 3 = 19.
    EXPECT_EQ(opt.ext_rcode, (1 << 4) | 3);
    EXPECT_EQ(opt.do_flag, 1);
    EXPECT_EQ(ga_count(list), 1u) << "only the A record";
    // No guard owns this list; the checks above are non-fatal so that this line is reached.
    cent_list_free(&list);
}

TEST(ReplyRdata, PlainNameTest)
{
    bytes www = wire_name("www.example.com.");
    EXPECT_TRUE(is_plain_name(www.data(), www.size()));
    EXPECT_FALSE(is_plain_name(www.data(), www.size() - 1)) << "final zero outside";
    EXPECT_FALSE(is_plain_name(PTR_EXAMPLE.data(), 2));
    // A length byte of 64 is one more than a label may have, although 64 bytes and a final zero do
    // follow.
    bytes label64 = cat({{64}, bytes(64, 'a'), {0}});
    EXPECT_FALSE(is_plain_name(label64.data(), label64.size()));
    bytes long_name;
    // Five labels of 1 + 63 bytes and the final zero make 321 bytes. Each label is legal by
    // itself, so only the total length can be refused.
    for (int i = 0; i < 5; ++i)
        long_name = cat({long_name, {63}, bytes(63, 'x')});
    long_name.push_back(0);
    EXPECT_FALSE(is_plain_name(long_name.data(), long_name.size())) << "over 256 bytes";
}

// A section of many records parses whole; hostile record framing yields an
// error and never reads past the message.
TEST(ReplyRdata, HostileSections)
{
    // Parses count records from offset start. The count comes from the caller, not from the
    // header, whose answer count stays 0 in these messages.
    auto run = [](const bytes &msg, size_t start, int count, grow_array<cent_t> **list) {
        // A copy of exactly the message size, so that ASan sees any over-read.
        auto *copy = static_cast<unsigned char *>(malloc(msg.size()));
        memcpy(copy, msg.data(), msg.size());
        const unsigned char *pos = copy + start;
        size_t left = msg.size() - start;
        int opts = 0;
        opt_info_t opt{};
        read_result rc = rrs2cent(copy, msg.size(), &pos, &left, count, 0, 1, list, &opts, &opt);
        // The message is gone before the caller walks the list, so the list must not point into
        // it.
        free(copy);
        return rc;
    };
    msg_builder base(1, reply_flags(0));
    base.question("example.com.", T_A);
    // This is 29, small enough for the low byte of a pointer, which lets the cases below aim at
    // their own record.
    size_t start = base.b.size();
    // Missing bytes give truncated, bad names give malformed. The two bad owners have no fixed
    // part after them either and still count as malformed, so the name is judged first. The CNAME
    // data starts 12 bytes into its record, after a 2-byte owner and 10 fixed bytes, hence the
    // pointer to start + 12.
    struct {
        const char *what;
        bytes tail;
        int count;
        read_result rc;
    } cases[] = {
        {"count past the records", cat({PTR_EXAMPLE, u16(T_A), u16(1), u32(5), u16(4), a_data(1, 2, 3, 4)}), 2,
         read_result::truncated},
        {"fixed part cut", cat({PTR_EXAMPLE, u16(T_A), u16(1), u32(5)}), 1, read_result::truncated},
        {"RDLENGTH past the end", cat({PTR_EXAMPLE, u16(T_A), u16(1), u32(5), u16(400), a_data(1, 2, 3, 4)}), 1,
         read_result::truncated},
        {"HTTPS RDLENGTH past the end", cat({PTR_EXAMPLE, u16(T_HTTPS), u16(1), u32(5), u16(9), {0, 1, 0}}), 1,
         read_result::truncated},
        {"private type RDLENGTH one past", cat({PTR_EXAMPLE, u16(65280), u16(1), u32(5), u16(3), {1, 2}}), 1,
         read_result::truncated},
        {"owner pointing at itself", {0xC0, uint8_t(start)}, 1, read_result::malformed},
        {"owner pointing past the end", {0xFF, 0xFF}, 1, read_result::malformed},
        {"CNAME data pointing at itself",
         cat({PTR_EXAMPLE, u16(T_CNAME), u16(1), u32(5), u16(2), {0xC0, uint8_t(start + 12)}}), 1, read_result::malformed},
    };
    for (auto &c : cases) {
        grow_array<cent_t> *list = nullptr;
        EXPECT_EQ(run(cat({base.b, c.tail}), start, c.count, &list), c.rc) << c.what;
        cent_list_free(&list);
    }
    // 4000 records: 2000 addresses of one name, 2000 names.
    bytes many = base.b;
    for (int i = 0; i < 2000; ++i) {
        // The index is split over the last two bytes, so no two addresses are equal: i = 1999
        // gives 10.0.7.207.
        many = cat({many, PTR_EXAMPLE, u16(T_A), u16(1), u32(5), u16(4), a_data(10, 0, i >> 8, i & 255)});
        // The index in base 26 gives two letters and a digit, unique for each i: 1999 = 2 * 676 +
        // 24 * 26 + 23 becomes xy.2.example.com.
        many = cat({many, {2, uint8_t('a' + i % 26), uint8_t('a' + i / 26 % 26), 1, uint8_t('0' + i / 676)},
                    PTR_EXAMPLE, u16(T_A), u16(1), u32(5), u16(4), a_data(10, 1, 0, 1)});
    }
    grow_array<cent_t> *list = nullptr;
    // Fatal on failure, because the lines below reach into the first cent.
    ASSERT_EQ(run(many, start, 4000, &list), read_result::ok);
    // One cent for example.com., which gathers 2000 records, and one for each of the 2000 other
    // names.
    EXPECT_EQ(ga_count(list), 2001u);
    int n = 0;
    // Cents keep the order in which their names first appear, so example.com. is at index 0.
    for (const rr_t *rr = cent_rrset(&ga_at(list, 0), cache_index(T_A))->rrs; rr; rr = rr->next)
        ++n;
    EXPECT_EQ(n, 2000);
    cent_list_free(&list);
}

} // namespace
