// The disk cache file: the exact layout of what is written, the round trip
// through a restart, what the writer leaves out, and hostile or damaged
// files that the reader must stop at while keeping what it read before.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <vector>

#include "cache/cache_dump.h"
#include "cache/cache_file.h"
#include "test_cache_util.h"
#include "test_config_change.h"

namespace {

using bytes = std::vector<unsigned char>;

// Builds file contents in native byte order.
struct file_builder {
    // Plain bytes with no checks, so a test can declare counts and lengths that disagree with what
    // follows. The methods return the builder itself for chaining; reading b off a temporary
    // copies it before the temporary ends.
    bytes b; // contents so far
    file_builder &raw(const std::string &s)
    {
        // The length comes from the string, not from a terminator, so zero bytes inside are kept
        // and no final zero is added. Callers whose data holds a zero must build the string with
        // an explicit length.
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    template <class T> file_builder &num(T v)
    {
        // The static type of the argument sets the width of the field: num(int32_t(1)) adds four
        // bytes, num(uint8_t(1)) one. That is why callers cast each number; a bare literal would
        // be written as an int.
        const auto *p = reinterpret_cast<const unsigned char *>(&v);
        b.insert(b.end(), p, p + sizeof v);
        return *this;
    }
    // Entry header and name (given as rhn text without the final zero).
    file_builder &entry(const std::string &labels, int sets, uint16_t dflags = 0)
    {
        // Six bytes: name length, number of sets, 16-bit flags, then ns_labels and soa_labels. 255
        // is also what the writer puts there for the entry in NegativeEntryLayout, which leaves
        // both counts unset. The name length leaves out the final zero, so the root has length 0.
        num(uint8_t(labels.size())).num(uint8_t(sets)).num(dflags).num(uint8_t(255)).num(uint8_t(255));
        // A negative entry has no set header to carry its TTL and time stamp, so these eight bytes
        // sit between the entry header and the name.
        if (dflags & DF_NEGATIVE)
            num(int32_t(900)).num(int32_t(cache_now()));
        return raw(labels);
    }
    file_builder &set(int type, int records, uint16_t cflags = 0)
    {
        // Twelve bytes: type, record count, flags, TTL, time stamp. The count is taken as given,
        // so the caller must append that many records for a well-formed set. The time comes from
        // cache_now() at the time of the call.
        return num(uint8_t(type)).num(uint8_t(records)).num(cflags).num(int32_t(3600)).num(int32_t(cache_now()));
    }
    // A set header of the second part (types without a slot: 16-bit type).
    file_builder &other_set(int type, int records, uint16_t cflags = 0)
    {
        // One byte longer than the header written by set(), because the type takes 16 bits; 65280
        // would not fit into eight.
        return num(uint16_t(type)).num(uint8_t(records)).num(cflags).num(int32_t(3600)).num(int32_t(cache_now()));
    }
    // A 16-bit length goes before the data, so records may be longer than 255 bytes.
    file_builder &record(const std::string &data) { return num(uint16_t(data.size())).raw(data); }
    // A well-formed entry with one A record.
    file_builder &a_entry(const std::string &labels, char last)
    {
        // The address is 10.0.0.last. a_entry("\1a", 1) gives 26 bytes: 6 for the header, 2 for
        // the name, 12 for the set header, 2 for the record length and 4 for the address.
        return entry(labels, 1).set(T_A, 1).record(std::string{10, 0, 0, last});
    }
};

// Joins two expected entries into a new vector, so that a test can compare the file with both
// possible orders.
bytes cat2(const bytes &a, const bytes &b)
{
    bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// Gives each test a directory of its own and points the configuration at it, so that
// cache_save_file and cache_load_file work on a file no other test touches. The usual course is
// merge(), save(), empty_store(), load(), with the file looked at or replaced in between.
class CacheFile : public cache_store_test {
protected:
    void SetUp() override
    {
        // The base class goes first; the settings made below are then the last word for the test.
        cache_store_test::SetUp();
        // mkdtemp replaces the six X in place, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/rilvo-cache-file-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // No separator is added here: CACHE_FILE_NAME has to bring its own leading slash, or the
        // file would land beside the directory.
        path = dir + CACHE_FILE_NAME;
        config_change()->cache_dir = dir;
        // Must not be zero: with zero the writer leaves just the header and two empty counts, as
        // PurgesBeforeWriting checks.
        config_change()->perm_cache = 2048;
        config_change()->min_ttl = 0;
    }
    void TearDown() override
    {
        cache_store_test::TearDown();
        // Removes the directory with whatever a test left in it, such as a link or a second file,
        // which rmdir would refuse.
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }

    void write_file(const bytes &b)
    {
        // Opening truncates, so a test may call this repeatedly in a loop without old bytes
        // staying behind a shorter file.
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char *>(b.data()), std::streamsize(b.size()));
    }
    bytes read_file()
    {
        std::ifstream in(path, std::ios::binary);
        // The stream buffer iterator hands over raw bytes, white space included; the empty braces
        // are the end iterator. A file that cannot be opened gives an empty vector.
        return bytes(std::istreambuf_iterator<char>(in), {});
    }
    // Writes the store to the file as at exit.
    std::string save()
    {
        // The returned text is what the writer logged, so comparing it with "" asserts that there
        // was no complaint. googletest allows one stderr capture at a time, so this must not be
        // called while another is open.
        testing::internal::CaptureStderr();
        cache_save_file(cache);
        return testing::internal::GetCapturedStderr();
    }
    // Reads the file into the store as at start-up; returns the log output.
    std::string load()
    {
        testing::internal::CaptureStderr();
        cache_load_file(cache);
        return testing::internal::GetCapturedStderr();
    }
    // The dump of the whole store, blocks sorted, for comparing two stores.
    std::string dump_all()
    {
        FILE *f = tmpfile();
        cache_dump(cache, fileno(f), nullptr, false);
        // The dump writes through the descriptor and leaves the shared file offset at the end.
        // Without the rewind the loop below would read nothing.
        rewind(f);
        std::string all;
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;)
            all.append(buf, n);
        fclose(f);
        std::vector<std::string> blocks;
        // A blank line ends a block: "a\n\nb\n\n" gives "a" and "b". Text behind the last blank
        // line is left out of the result.
        for (size_t pos = 0, end; (end = all.find("\n\n", pos)) != std::string::npos; pos = end + 2)
            blocks.push_back(all.substr(pos, end - pos));
        // Two stores with the same entries may list them in a different order, so the blocks are
        // sorted before they are joined.
        std::sort(blocks.begin(), blocks.end());
        std::string out;
        for (const auto &b : blocks)
            out += b + "\n--\n";
        return out;
    }
    int files_in_dir()
    {
        // Names beginning with a dot are skipped, which takes care of "." and "..". A leftover
        // ".tmp" file is counted, since that is a suffix.
        int n = 0;
        DIR *d = opendir(dir.c_str());
        while (dirent *e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
        return n;
    }
    // A failing ASSERT returns from this helper alone; the test that called it is marked as failed
    // but runs on.
    void merge(test_cent &e) { ASSERT_TRUE(cache_merge(cache, e)); }

    std::string dir;  // the cache directory of the test
    std::string path; // the file in it
};

TEST_F(CacheFile, LocalDataIsNeverWritten)
{
    test_cent local("local.example.", DF_LOCAL);
    local.a(86400, 0, CF_LOCAL);
    merge(local);
    test_cent neg("neg.example.", DF_NEGATIVE | DF_LOCAL, 86400, 0);
    merge(neg);
    EXPECT_EQ(save(), "");
    // Version, then a zero count for each of the two parts: 12 bytes. Both counts are written even
    // when there is nothing to count.
    bytes expected = file_builder{}.raw("rv14").num(int32_t(0)).num(int32_t(0)).b;
    EXPECT_EQ(read_file(), expected);
    EXPECT_EQ(files_in_dir(), 1) << "no temporary file may stay behind";
}

TEST_F(CacheFile, NegativeEntryLayout)
{
    // Read once and used for both the entry and the expected bytes, so that the two cannot differ
    // by a second.
    int32_t now = cache_now();
    test_cent neg("abcdef.abcdefg.", DF_NEGATIVE, 900, now);
    merge(neg);
    save();
    bytes expected = file_builder{}
                         .raw("rv14")
                         .num(int32_t(1))
                         .num(uint8_t(15))
                         .num(uint8_t(0))
                         .num(uint16_t(DF_NEGATIVE))
                         .num(uint8_t(255))
                         .num(uint8_t(255))
                         .num(int32_t(900))
                         .num(now)
                         .raw("\6abcdef\7abcdefg")
                         .num(int32_t(0)) // no entry with sets of the other types
                         .b;
    EXPECT_EQ(read_file(), expected);
    // 8 bytes of version and count, 29 for the entry (6 header, 8 TTL and time, 15 name) and 4 for
    // the second count.
    EXPECT_EQ(expected.size(), 8u + 29u + 4u);
}

TEST_F(CacheFile, MixedEntryKeepsOnlyCachedSets)
{
    int32_t now = cache_now();
    test_cent e("mixed.example.");
    // The local A set must vanish while the MX set of the same name stays. The set count in the
    // expected entry is therefore 1, not 2.
    e.a(86400, 0, CF_LOCAL).rr(T_MX, 3600, now, CF_AUTH, std::string("\0\5\0", 3));
    merge(e);
    save();
    // The set header is spelled out instead of using set(), which would ask cache_now() again and
    // might get a later time than the one stored.
    bytes expected = file_builder{}
                         .raw("rv14")
                         .num(int32_t(1))
                         .num(uint8_t(14))
                         .num(uint8_t(1))
                         .num(uint16_t(0))
                         .num(uint8_t(255))
                         .num(uint8_t(255))
                         .raw("\5mixed\7example")
                         .num(uint8_t(T_MX))
                         .num(uint8_t(1))
                         .num(uint16_t(CF_AUTH))
                         .num(int32_t(3600))
                         .num(now)
                         .record(std::string("\0\5\0", 3))
                         .num(int32_t(0))
                         .b;
    EXPECT_EQ(read_file(), expected);
}

TEST_F(CacheFile, TypesWithoutASlotGoIntoTheSecondPart)
{
    int32_t now = cache_now();
    test_cent e("svc.example.");
    e.a(3600, now).rr(T_HTTPS, 3600, now, CF_AUTH, std::string("\0\1\0", 3));
    // Two calls with the same type add two records to one set, so svc.example. has two sets in the
    // second part: HTTPS with one record and 65280 with two.
    e.rr(65280, 600, now, 0, "ab").rr(65280, 600, now, 0, "cd");
    merge(e);
    // An entry with nothing for the first part. It is not counted there, so the first count is 1
    // while the second is 2.
    test_cent only("caa.example.");
    only.rr(T_CAA, 3600, now, 0, std::string("\0\5issue", 7));
    merge(only);
    test_cent local("local.example.", DF_LOCAL);
    // Local data has to be left out of the second part as well.
    local.rr(T_HTTPS, 3600, 0, CF_LOCAL, std::string("\0\1\0", 3));
    merge(local);
    save();
    bytes part1 = file_builder{}
                      .raw("rv14")
                      .num(int32_t(1))
                      .entry("\3svc\7example", 1)
                      .num(uint8_t(T_A))
                      .num(uint8_t(1))
                      .num(uint16_t(0))
                      .num(int32_t(3600))
                      .num(now)
                      .record(std::string{10, 0, 0, 1})
                      .b;
    bytes svc = file_builder{}
                    .entry("\3svc\7example", 2)
                    .num(uint16_t(T_HTTPS))
                    .num(uint8_t(1))
                    .num(uint16_t(CF_AUTH))
                    .num(int32_t(3600))
                    .num(now)
                    .record(std::string("\0\1\0", 3))
                    .num(uint16_t(65280))
                    .num(uint8_t(2))
                    .num(uint16_t(0))
                    .num(int32_t(600))
                    .num(now)
                    .record("ab")
                    .record("cd")
                    .b;
    bytes caa = file_builder{}
                    .entry("\3caa\7example", 1)
                    .num(uint16_t(T_CAA))
                    .num(uint8_t(1))
                    .num(uint16_t(0))
                    .num(int32_t(3600))
                    .num(now)
                    .record(std::string("\0\5issue", 7))
                    .b;
    bytes file = read_file();
    // The count is read from behind the first part, so the file must reach that far; stopping here
    // avoids reading past the end of the vector.
    ASSERT_GE(file.size(), part1.size() + 4);
    EXPECT_EQ(bytes(file.begin(), file.begin() + long(part1.size())), part1);
    int32_t count;
    // Copied rather than read through a cast pointer, since the offset depends on the name lengths
    // and need not be aligned.
    memcpy(&count, file.data() + part1.size(), 4);
    EXPECT_EQ(count, 2);
    // The two entries come in hash order.
    bytes rest(file.begin() + long(part1.size()) + 4, file.end());
    EXPECT_TRUE(rest == cat2(svc, caa) || rest == cat2(caa, svc));

    // And they come back, merged into the entry of the first part.
    std::string before = dump_all();
    empty_store();
    // Not in the file, but part of the dump taken before; without putting it back the comparison
    // would fail.
    merge(local);
    EXPECT_EQ(load(), "");
    EXPECT_EQ(dump_all(), before);
    expect_consistent();
}

TEST_F(CacheFile, RoundTripThroughRestart)
{
    int32_t now = cache_now();
    test_cent a("www.example.com.");
    a.a(3600, now - 100, 0, 1).a(3600, now - 100, 0, 2).rr(T_TXT, 600, now - 5, CF_AUTH, "\2hi\3 yo");
    merge(a);
    test_cent wide("Wide.Example.");
    wide.rr(T_LOC, 3600, now, 0, std::string(16, '\0'))
        .rr(T_SRV, 7200, now, CF_ADDITIONAL, std::string("\0\1\0\2\0\3\0", 7));
    // A negative set inside a positive entry: it has a TTL and a time stamp but no records, and
    // must survive the restart in that form.
    wide.set(T_AAAA, 900, now, CF_NEGATIVE);
    // Both counts fit a name of two labels. A larger one would be replaced on reading, as
    // LocalFlagsAndBadLabelCountsAreNotTaken shows.
    wide->ns_labels = 1;
    wide->soa_labels = 2;
    merge(wide);
    test_cent neg("nx.example.com.", DF_NEGATIVE, 900, now - 30);
    merge(neg);
    test_cent local("host.lan.", DF_LOCAL);
    local.a(86400, 0, CF_LOCAL);
    merge(local);
    // Taken before the big entry is merged: that one comes back shortened and would make the dumps
    // differ.
    std::string before = dump_all();
    test_cent big("big.example.");
    // The record number in two bytes, high byte first, so the records are distinct and it can be
    // told which ones came back.
    for (int i = 0; i < 300; i++)
        big.rr(T_NULL, 3600, now, 0, std::string{char(i >> 8), char(i & 0xff)});
    merge(big);

    EXPECT_EQ(save(), "");
    empty_store();
    merge(local); // the configuration is read again before the file
    EXPECT_EQ(load(), "");
    EXPECT_TRUE(purge_list_sorted());
    expect_consistent();

    // Only the first 255 records of a set are kept.
    {
        test_lookup got(cache, "big.example.");
        ASSERT_NE(got.c, nullptr);
        // The record count is an 8-bit field in the file, so 255 is the most a set can declare.
        EXPECT_EQ(rr_count(set_of(got.c, T_NULL)), 255);
        // Number 0 comes first, so the cut took records from the end of the set.
        EXPECT_EQ(get_u16(rr_data(set_of(got.c, T_NULL)->rrs)), 0);
    }
    // Removes the shortened entry so that the rest can be compared with the dump taken without it.
    cache_delete_name(cache, test_name("big.example."));
    EXPECT_EQ(dump_all(), before);
    // The label counts come back as written (a look-up would check them).
    const cent_t *w = stored("wide.example.");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->ns_labels, 1);
    EXPECT_EQ(w->soa_labels, 2);
    EXPECT_EQ(set_of(w, T_SRV)->cflags, CF_ADDITIONAL);
}

TEST_F(CacheFile, PurgesBeforeWriting)
{
    int32_t now = cache_now();
    test_cent stale("stale.example.");
    // Stored 10000 seconds ago with a TTL of 60, so it expired long before the save.
    stale.a(60, now - 10000);
    merge(stale);
    test_cent fresh("fresh.example.");
    fresh.a(3600, now);
    merge(fresh);
    save();
    // The purge acts on the store itself, not just on what goes into the file, so the stale entry
    // is gone right after saving.
    EXPECT_EQ(cache.entries(), 1);
    empty_store();
    load();
    EXPECT_EQ(test_lookup(cache, "stale.example.").c, nullptr);
    EXPECT_NE(test_lookup(cache, "fresh.example.").c, nullptr);

    // With perm_cache off nothing but the header is written.
    config_change()->perm_cache = 0;
    save();
    // 4 bytes of version and two counts of 4 bytes, although the fresh entry is still in play for
    // the store.
    EXPECT_EQ(read_file().size(), 12u);
}

TEST_F(CacheFile, RefusesWithoutTheLock)
{
    // A reader that never lets go: the writer gives up after its bounded wait.
    std::string log;
    {
        // The inner block ends the read lock before the checks below and before TearDown, which
        // works on the same store.
        cache_read_guard read(cache);
        testing::internal::CaptureStderr();
        cache_save_file(cache);
        log = testing::internal::GetCapturedStderr();
    }
    EXPECT_NE(log.find("Lock failed; could not write disk cache."), std::string::npos) << log;
    // Not even a temporary file: nothing may be created before the lock is held.
    EXPECT_EQ(files_in_dir(), 0);
}

TEST_F(CacheFile, FailedWriteKeepsThePreviousFile)
{
    test_cent e("old.example.");
    e.a(3600, cache_now());
    merge(e);
    save();
    bytes old = read_file();
    // Each entry takes more than 24 bytes, so 3000 of them go far beyond the limit of 1000 set
    // below.
    for (int i = 0; i < 3000; i++) {
        test_cent more(("h" + std::to_string(i) + ".example.").c_str());
        more.a(3600, cache_now());
        merge(more);
    }
    // The disk "fills up" after 1000 bytes of the new file.
    signal(SIGXFSZ, SIG_IGN);
    // Just the soft limit is lowered. With the hard limit left alone the process may raise it
    // again afterwards.
    rlimit limit{1000, RLIM_INFINITY};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    std::string log = save();
    // Lifted before the checks, since the limit holds for whatever file the process writes, test
    // output sent to a file included.
    limit.rlim_cur = RLIM_INFINITY;
    setrlimit(RLIMIT_FSIZE, &limit);
    EXPECT_NE(log.find("File too large"), std::string::npos) << log;
    EXPECT_EQ(read_file(), old);
    EXPECT_EQ(files_in_dir(), 1);
}

TEST_F(CacheFile, LeftoverTemporaryFileIsReplaced)
{
    // A write cut short left its temporary file; here it even points elsewhere.
    std::string victim = dir + "/victim";
    std::ofstream(victim) << "keep";
    ASSERT_EQ(symlink(victim.c_str(), (path + ".tmp").c_str()), 0);
    test_cent e("new.example.");
    e.a(3600, cache_now());
    merge(e);
    EXPECT_EQ(save(), "");
    std::ifstream in(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
    // The victim and the cache file. The link must have gone, or there would be three.
    EXPECT_EQ(files_in_dir(), 2);
    empty_store();
    EXPECT_EQ(load(), "");
    EXPECT_EQ(cache.entries(), 1);
}

TEST_F(CacheFile, MissingForeignAndEmptyFiles)
{
    std::string log = load();
    EXPECT_NE(log.find("Could not open disk cache file " + path + ": No such file or directory"), std::string::npos)
        << log;
    // An empty file is passed over in silence, unlike one that ends inside the version identifier.
    write_file({});
    EXPECT_EQ(load(), "");
    write_file(file_builder{}.raw("rv").b);
    EXPECT_NE(load().find("EOF encountered while reading cache version identifier from disk cache file."),
              std::string::npos);
    // The entry itself is well formed, so the version alone must be the reason that nothing is
    // loaded.
    write_file(file_builder{}.raw("rv12").num(int32_t(1)).a_entry("\1a", 1).b);
    log = load();
    EXPECT_NE(log.find("Cache file " + path + " ignored because of incompatible version identifier"),
              std::string::npos)
        << log;
    EXPECT_EQ(cache.entries(), 0);
}

// Two good entries, then a third one cut at every item in turn.
TEST_F(CacheFile, CutFilesKeepEntriesBefore)
{
    // "rv13" files end after their entries, so no missing second count can add a warning of its
    // own. The count promises three entries.
    bytes good = file_builder{}.raw("rv13").num(int32_t(3)).a_entry("\1a", 1).a_entry("\1b", 2).b;
    // 26 bytes: header 0 to 5, name 6 and 7, set header 8 to 19, data length 20 and 21, data 22 to
    // 25. Each cut below falls inside one of these items, for example 21 between the two length
    // bytes.
    bytes third = file_builder{}.entry("\1c", 1).set(T_A, 1).record(std::string{10, 0, 0, 3}).b;
    struct {
        size_t keep;
        const char *item;
    } cuts[] = {{3, "cache entry header"}, {7, "domain name"}, {12, "rr header"},
                {21, "rr data length"},    {24, "rr data"}};
    for (const auto &cut : cuts) {
        bytes b = good;
        b.insert(b.end(), third.begin(), third.begin() + long(cut.keep));
        write_file(b);
        std::string log = load();
        EXPECT_NE(log.find(std::string("EOF encountered while reading ") + cut.item + " from disk cache file."),
                  std::string::npos)
            << log;
        EXPECT_EQ(cache.entries(), 2) << cut.item;
        EXPECT_NE(test_lookup(cache, "b.").c, nullptr);
        EXPECT_EQ(test_lookup(cache, "c.").c, nullptr);
        expect_consistent();
        // Emptied for the next round, so that the two entries counted there come from that round's
        // file.
        empty_store();
    }
    write_file(file_builder{}.raw("rv13").b);
    EXPECT_NE(load().find("EOF encountered while reading entry count"), std::string::npos);
    write_file(file_builder{}.raw("rv13").num(int32_t(1)).entry("\1n", 0, DF_NEGATIVE).b);
    bytes neg = read_file();
    // The full file has 24 bytes: 8 before the entry, 6 header, 8 TTL and time, 2 name. Of these
    // 18 stay, which leaves the TTL whole and the time stamp missing.
    neg.resize(neg.size() - 6);
    write_file(neg);
    EXPECT_NE(load().find("EOF encountered while reading cache TTL and timestamp"), std::string::npos);
}

TEST_F(CacheFile, MalformedEntriesStopTheReading)
{
    std::string a4{10, 0, 0, 4};
    // Faults in types and names stop the reading, unlike bad record data. In the label cases,
    // "\5ab" claims five bytes with two left, and "\100" is octal for 64, one above the longest
    // label allowed.
    struct {
        const char *why;
        bytes bad;
        const char *warning;
    } cases[] = {
        {"same type twice", file_builder{}.entry("\1x", 2).set(T_A, 1).record(a4).set(T_A, 1).record(a4).b,
         "Unexpected rr type encountered (not in strict ascending order) while reading disk cache file."},
        {"descending types", file_builder{}.entry("\1x", 2).set(T_MX, 0).set(T_NS, 0).b,
         "Unexpected rr type encountered (not in strict ascending order)"},
        {"type 0", file_builder{}.entry("\1x", 1).set(0, 0).b,
         "Invalid rr type encountered while reading disk cache file."},
        {"type 52", file_builder{}.entry("\1x", 1).set(52, 0).b, "Invalid rr type encountered"},
        {"A6 is not cacheable", file_builder{}.entry("\1x", 1).set(T_A6, 0).b, "Invalid rr type encountered"},
        {"label past the end", file_builder{}.entry("\1x\5ab", 0).b,
         "Invalid domain name encountered while reading disk cache file."},
        {"empty label", file_builder{}.entry(std::string("\1x\0\1y", 4), 0).b, "Invalid domain name"},
        {"label of 64", file_builder{}.entry("\100" + std::string(64, 'q'), 0).b, "Invalid domain name"},
    };
    for (const auto &c : cases) {
        file_builder f;
        f.raw("rv13").num(int32_t(3)).a_entry("\1a", 1);
        f.b.insert(f.b.end(), c.bad.begin(), c.bad.end());
        // A good entry behind the bad one: the count of 1 checked below proves that the reader did
        // not go on to it.
        f.a_entry("\1z", 9);
        write_file(f.b);
        std::string log = load();
        EXPECT_NE(log.find(c.warning), std::string::npos) << c.why << ": " << log;
        EXPECT_EQ(cache.entries(), 1) << c.why;
        EXPECT_NE(test_lookup(cache, "a.").c, nullptr) << c.why;
        expect_consistent();
        empty_store();
    }
}

// An entry whose data breaks its type's layout, or that claims local data,
// is dropped with a warning naming it; reading goes on behind it.
TEST_F(CacheFile, DamagedEntriesAreDroppedAndReadingGoesOn)
{
    // The tail stands for the five 32-bit numbers of an SOA. Its bytes are not zero, so a name
    // that runs into it finds no final zero there and must be seen as running past the end.
    const std::string root(1, '\0'), soa_tail(20, '\1');
    // Names inside record data do carry their final zero, unlike entry names. Several cases miss
    // the required size by one byte: 19 instead of 20 for the SOA numbers, 17 instead of 18 ahead
    // of the RRSIG signer, 3 or 5 instead of 4 for A.
    struct {
        const char *why;
        int type;
        std::string data;
        uint16_t cflags;
        const char *warning;
    } cases[] = {
        {"NS label past the end", T_NS, "\5abc", 0, "(NS) dropped while reading disk cache file: record data"},
        {"CNAME without its final zero", T_CNAME, "\3abc", 0, "(CNAME)"},
        {"PTR label of 64", T_PTR, "\100" + std::string(64, 'p') + root, 0, "(PTR)"},
        {"NS followed by junk", T_NS, "\1n" + root + "j", 0, "(NS)"},
        {"MX without a name", T_MX, std::string("\0\5", 2), 0, "(MX)"},
        {"MX cut in the preference", T_MX, std::string(1, '\0'), 0, "(MX)"},
        {"SOA without its numbers", T_SOA, root + root + std::string(19, '\1'), 0, "(SOA)"},
        {"SOA name past the end", T_SOA, "\1m" + root + "\7r" + soa_tail, 0, "(SOA)"},
        {"SRV with only its numbers", T_SRV, std::string(6, '\0'), 0, "(SRV)"},
        {"MINFO with one name", T_MINFO, "\1a" + root, 0, "(MINFO)"},
        {"PX with one name", T_PX, std::string("\0\1", 2) + root, 0, "(PX)"},
        {"NAPTR strings past the end", T_NAPTR, std::string(4, '\0') + "\1u\1s\11x" + root, 0, "(NAPTR)"},
        {"RRSIG cut before the signer", T_RRSIG, std::string(17, '\0'), 0, "(RRSIG)"},
        {"A of 3 bytes", T_A, std::string(3, '\1'), 0, "(A)"},
        {"A of 5 bytes", T_A, std::string(5, '\1'), 0, "(A)"},
        {"AAAA of 4 bytes", T_AAAA, std::string(4, '\1'), 0, "(AAAA)"},
        {"TXT string past the end", T_TXT, "\2hi\5abc", 0, "(TXT)"},
        {"HINFO with one string", T_HINFO, "\3cpu", 0, "(HINFO)"},
        {"a local set", T_A, std::string(4, '\1'), CF_LOCAL, "dropped while reading disk cache file: a local record set"},
        {"a negative set with records", T_A, std::string(4, '\1'), CF_NEGATIVE, "records in a negative record set"},
    };
    for (const auto &c : cases) {
        file_builder f;
        f.raw("rv13").num(int32_t(3)).a_entry("\1a", 1);
        // A good A set first, unless the A set itself is at fault.
        bool alone = c.type == T_A;
        // The A set comes first because types must ascend and A is the lowest of those used; the
        // other way round the reader would stop for the order instead.
        f.entry("\1x\7example", alone ? 1 : 2);
        if (!alone)
            f.set(T_A, 1).record(std::string{10, 0, 0, 7});
        f.set(c.type, 1, c.cflags).record(c.data);
        f.a_entry("\1z", 9);
        write_file(f.b);
        std::string log = load();
        EXPECT_NE(log.find("Entry x.example. ("), std::string::npos) << c.why << ": " << log;
        EXPECT_NE(log.find(c.warning), std::string::npos) << c.why << ": " << log;
        // The whole entry goes, including its good A set; what stays are the entries before and
        // behind it.
        EXPECT_EQ(test_lookup(cache, "x.example.").c, nullptr) << c.why;
        EXPECT_EQ(cache.entries(), 2) << c.why;
        EXPECT_NE(test_lookup(cache, "z.").c, nullptr) << c.why;
        expect_consistent();
        empty_store();
    }
}

// Flags of local data and label counts that do not fit the name are not
// taken from the file.
TEST_F(CacheFile, LocalFlagsAndBadLabelCountsAreNotTaken)
{
    file_builder f;
    f.raw("rv13").num(int32_t(2));
    // Of the three flags just DF_AUTH may come through. The record is kept, since its set is not
    // marked as local.
    f.entry("\1w\7example", 1, DF_LOCAL | DF_WILD | DF_AUTH).set(T_A, 1).record(std::string{10, 0, 0, 7});
    // The first entry starts at byte 8, behind version and count. Its bytes 4 and 5 follow the
    // name length, the set count and the 16-bit flags.
    f.b[8 + 4] = 2; // ns_labels: the name's own two labels
    f.b[8 + 5] = 3; // soa_labels: more labels than the name has
    f.entry("\1n", 0, DF_NEGATIVE | DF_LOCAL);
    write_file(f.b);
    EXPECT_EQ(load(), "");
    // Read straight from the store, because a look-up would check the label counts.
    const cent_t *w = stored("w.example.");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->dflags, DF_AUTH);
    EXPECT_EQ(rr_count(set_of(w, T_A)), 1);
    EXPECT_EQ(w->ns_labels, 2);
    EXPECT_EQ(w->soa_labels, LABELS_UNKNOWN);
    const cent_t *n = stored("n.");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->dflags, DF_NEGATIVE);
}

TEST_F(CacheFile, LongRecordsAndCounts)
{
    // Lengths around 600 need both bytes of the 16-bit length field. The three records differ in
    // size, so the checks below also show that they come back in file order.
    std::string long_txt(600, 'L'), shorter(599, 'S');
    long_txt[0] = char(255);
    write_file(file_builder{}
                   .raw("rv13")
                   .num(int32_t(2))
                   .entry("\1t", 1)
                   .set(T_NULL, 3)
                   .record(long_txt)
                   .record(shorter)
                   .record(long_txt + "!")
                   .a_entry("", 5) // the root
                   .b);
    EXPECT_EQ(load(), "");
    test_lookup t(cache, "t.");
    ASSERT_NE(t.c, nullptr);
    const rrset_t *set = set_of(t.c, T_NULL);
    ASSERT_EQ(rr_count(set), 3);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(rr_data(set->rrs)), 600), long_txt);
    EXPECT_EQ(set->rrs->next->len, 599);
    EXPECT_EQ(set->rrs->next->next->len, 601);
    EXPECT_NE(test_lookup(cache, ".").c, nullptr);

    // A count of 0 ends the reading, whatever follows.
    empty_store();
    // The entry behind the zero count is well formed, so it would show up in the store if it were
    // read.
    write_file(file_builder{}.raw("rv13").num(int32_t(0)).a_entry("\1a", 1).b);
    EXPECT_EQ(load(), "");
    EXPECT_EQ(cache.entries(), 0);
}

} // namespace

namespace {

// The second part of an "rv14" file keeps the first part's strictness: a type
// with a slot, a meta type, types out of order or a negative entry stop the
// reading; data that does not fit its type drops the entry alone. An "rv13"
// file never has a second part: whatever follows its entries is not read.
TEST_F(CacheFile, SecondPartFaults)
{
    // Each fault sits between two good entries. The one before must stay in either case; goes_on
    // tells whether the one behind is reached.
    struct {
        const char *why;
        bytes bad;
        const char *warning;
        bool goes_on; // the entry behind it is read
    } cases[] = {
        {"a type with a slot", file_builder{}.entry("\1x", 1).other_set(T_A, 0).b,
         "Invalid rr type encountered while reading disk cache file.", false},
        {"a meta type", file_builder{}.entry("\1x", 1).other_set(250, 0).b, "Invalid rr type encountered", false},
        {"OPT", file_builder{}.entry("\1x", 1).other_set(T_OPT, 0).b, "Invalid rr type encountered", false},
        {"descending types", file_builder{}.entry("\1x", 2).other_set(T_HTTPS, 0).other_set(T_SVCB, 0).b,
         "Unexpected rr type encountered (not in strict ascending order)", false},
        {"a negative entry", file_builder{}.entry("\1x", 0, DF_NEGATIVE).b,
         "Negative entry among the sets of other types while reading disk cache file.", false},
        {"a bad name", file_builder{}.entry("\1x\5ab", 0).b, "Invalid domain name encountered", false},
        {"type 65535", file_builder{}.entry("\1x", 1).other_set(65535, 0).b, "Invalid rr type encountered", false},
        {"a DNAME that is no name", file_builder{}.entry("\1x", 1).other_set(T_DNAME, 1).record("\5ab").b,
         "Entry x. (DNAME) dropped while reading disk cache file: record data that does not fit its type.", true},
        {"a local set", file_builder{}.entry("\1x", 1).other_set(T_CAA, 1, CF_LOCAL).record("").b,
         "Entry x. (CAA) dropped while reading disk cache file: a local record set.", true},
    };
    for (const auto &c : cases) {
        file_builder f;
        // The first part is sound and has its own count. The 3 opens the second part: b, the
        // faulty entry and z.
        f.raw("rv14").num(int32_t(1)).a_entry("\1a", 1).num(int32_t(3));
        f.entry("\1b", 1).other_set(65280, 1).record("ok");
        f.b.insert(f.b.end(), c.bad.begin(), c.bad.end());
        f.entry("\1z", 1).other_set(T_HTTPS, 1).record(std::string("\0\1\0", 3));
        write_file(f.b);
        std::string log = load();
        EXPECT_NE(log.find(c.warning), std::string::npos) << c.why << ": " << log;
        EXPECT_NE(test_lookup(cache, "a.").c, nullptr) << c.why;
        EXPECT_NE(set_of(test_lookup(cache, "b.").c, 65280), nullptr) << c.why;
        EXPECT_EQ(test_lookup(cache, "x.").c, nullptr) << c.why;
        // z is found just when the fault cost a single entry instead of ending the reading.
        EXPECT_EQ(test_lookup(cache, "z.").c != nullptr, c.goes_on) << c.why;
        expect_consistent();
        empty_store();
    }
    // The second part's entry count cut short.
    write_file(file_builder{}.raw("rv14").num(int32_t(1)).a_entry("\1a", 1).num(uint16_t(0)).b);
    EXPECT_NE(load().find("EOF encountered while reading entry count from disk cache file."), std::string::npos);
    EXPECT_NE(test_lookup(cache, "a.").c, nullptr);
    empty_store();
    // An old file followed by what would be a second part: not read, no warning.
    write_file(file_builder{}.raw("rv13").num(int32_t(1)).a_entry("\1a", 1).num(int32_t(1)).entry("\1x", 1).b);
    EXPECT_EQ(load(), "");
    EXPECT_EQ(cache.entries(), 1);
}

} // namespace
