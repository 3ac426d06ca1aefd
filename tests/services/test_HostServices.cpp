/*
 * Exercises OSServices and ZetPaths against the running system: fixed paths, System V shared
 * memory, local time, random bytes, text conversion, files, bounded copies and threads. Path-based
 * cases use fixtures that supply m_root, and expected names are composed from it. Failures are
 * expected as exceptions, and several cases prefill their outputs to prove that a refused call
 * wrote nothing. Shared memory is checked between processes: a forked child returns a bool that
 * the parent collects with Reap, while pipes fix the order of steps. TimeTest pins the time zone
 * of the whole process and puts it back, because local midnight decides its results.
 */
#include "services/OSServices.h"

#include "services/Logger.h"
#include "services/ckExcept.h"
#include "ServicesTestUtil.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

namespace {

using HostTest = svctest::IpcRootFixture;

// ---- Fixed paths ----

TEST_F(HostTest, FixedPathsLieBelowTheRoot)
{
    EXPECT_EQ(m_root, ZetPaths::Root());
    EXPECT_EQ(m_root + "/tmp/log.txt", ZetPaths::LogFile());
    EXPECT_EQ(m_root + "/tmp/ascii.txt", ZetPaths::AsciiTraceFile());
    // The effective user id is part of the folder name, so users sharing one root keep their IPC
    // files apart: user 1000 gets /tmp/.zetp11-1000.
    EXPECT_EQ(m_root + "/tmp/.zetp11-" + std::to_string(geteuid()), ZetPaths::IpcDir());
    EXPECT_EQ(m_root + "/usr/local/lib/libZetPinDialog.so",
              ZetPaths::LibFile("libZetPinDialog.so"));
    EXPECT_EQ(m_root + "/etc/zetNimbaATRList.cfg", ZetPaths::EtcFile("zetNimbaATRList.cfg"));

    char* name = nullptr;
    unsigned long length = 0;
    // The call allocates the name with new[] and hands it over, so the caller frees it with
    // delete[].
    EXPECT_TRUE(OSServices::GetFileName(&name, &length));
    ASSERT_NE(nullptr, name);
    EXPECT_EQ(ZetPaths::LogFile(), name);
    EXPECT_EQ(ZetPaths::LogFile().size() + 1, length); // counted with the terminator
    delete[] name;

    // Missing folders below the root are made; nothing outside it.
    ZetPaths::PrepareParentFolders(m_root + "/etc/deep/er/file.cfg");
    // The last path component counts as a file name: er is made as a folder, file.cfg is not made
    // at all.
    EXPECT_TRUE(svctest::Exists(m_root + "/etc/deep/er"));
    EXPECT_FALSE(svctest::Exists(m_root + "/etc/deep/er/file.cfg"));
    // This path starts with the same characters as the root without lying below it. For a root
    // /tmp/r it is /tmp/r-outside/x/file, which a plain comparison of prefixes would take for an
    // inside path.
    const std::string outside = m_root + "-outside/x/file";
    ZetPaths::PrepareParentFolders(outside);
    EXPECT_FALSE(svctest::Exists(m_root + "-outside"));
}

// ---- Shared memory ----

TEST_F(HostTest, SegmentMadeByOneProcessIsSeenByAnother)
{
    bool created = false;
    const int id = OSServices::SharedMemoryCreate("P11BASETOKEReader 0", 4096, created);
    EXPECT_TRUE(created);
    struct stat st;
    // The blank in the segment name becomes an underscore in the file name. lstat examines the
    // entry itself, so a link in its place could not borrow the mode of its target.
    ASSERT_EQ(0, lstat((ZetPaths::IpcDir() + "/P11BASETOKEReader_0").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    struct shmid_ds ds;
    ASSERT_EQ(0, shmctl(id, IPC_STAT, &ds));
    // The kernel keeps status flags above the permission bits in this field, hence the mask.
    EXPECT_EQ(0600u, ds.shm_perm.mode & 0777);

    auto* block = static_cast<unsigned char*>(OSServices::SharedMemoryAddress(id));
    // A new System V segment is filled with zeros, so a byte other than zero here would mean that
    // an old segment was picked up.
    EXPECT_EQ(std::vector<unsigned char>(4096, 0), std::vector<unsigned char>(block, block + 4096));
    std::strcpy(reinterpret_cast<char*>(block), "from the parent");
    EXPECT_EQ(1u, OSServices::SharedMemoryGetNumAttached(id));

    // The pipes keep the two processes in step: the child reports once it has attached and
    // written, the parent counts, then lets the child detach. Without them the attachment counts
    // below would depend on scheduling.
    svctest::Pipe attached, done;
    const pid_t child = svctest::Spawn([&] {
        // Left in place, the inherited attachment would be counted next to the child's own, and
        // the parent would read 3 instead of 2.
        OSServices::SharedMemoryAddressRelease(block); // the attachment inherited through fork
        // Starts as true so that the false checked below must come from the call, which finds the
        // existing segment.
        bool again = true;
        const int same = OSServices::SharedMemoryCreate("P11BASETOKEReader 0", 4096, again);
        auto* view = static_cast<char*>(OSServices::SharedMemoryAddress(same));
        const bool ok = !again && same == id && std::strcmp(view, "from the parent") == 0;
        // Offset 100 lies well past the 16 bytes of the parent's text, so both texts stay readable
        // in the block.
        std::strcpy(view + 100, "from the child");
        attached.Send('a');
        // Holds the attachment until the parent has counted it.
        done.Receive();
        OSServices::SharedMemoryAddressRelease(view);
        return ok;
    });
    testkit::ChildGuard childGuard(child);
    ASSERT_EQ('a', attached.Receive());
    EXPECT_EQ(2u, OSServices::SharedMemoryGetNumAttached(id));
    EXPECT_STREQ("from the child", reinterpret_cast<char*>(block) + 100);
    done.Send('d');
    EXPECT_TRUE(svctest::Reap(child));
    // The child has ended by now, so its attachment is gone and the parent's remains.
    EXPECT_EQ(1u, OSServices::SharedMemoryGetNumAttached(id));

    // The last one out removes it: marked, then gone with the last detach.
    OSServices::SharedMemoryRelease(id);
    OSServices::SharedMemoryAddressRelease(block);
    EXPECT_THROW(OSServices::SharedMemoryGetNumAttached(id), ckeGeneralError);
    // The name can be used again after the removal: created must be true, as the old segment may
    // not be handed out a second time.
    const int fresh = OSServices::SharedMemoryCreate("P11BASETOKEReader 0", 4096, created);
    EXPECT_TRUE(created);
    OSServices::SharedMemoryRelease(fresh);
}

// Covers the refusals: a request larger than the existing segment, ids and addresses that belong
// to no segment, a name that would step out of the folder, and a segment owned by someone else.
TEST_F(HostTest, SegmentTooSmallOrForeignIsRefused)
{
    bool created = false;
    const int small = OSServices::SharedMemoryCreate("small", 64, created);
    // The segment behind the name has 64 bytes and cannot grow, so the larger request has to fail
    // instead of returning a block that is too short.
    EXPECT_THROW(OSServices::SharedMemoryCreate("small", 62264, created), ckeGeneralError);
    OSServices::SharedMemoryRelease(small);

    EXPECT_THROW(OSServices::SharedMemoryAddress(-1), ckeGeneralError);
    EXPECT_THROW(OSServices::SharedMemoryRelease(-1), ckeGeneralError);
    // A stack address was never returned by an attach, so the detach must report an error.
    int notAttached = 0;
    EXPECT_THROW(OSServices::SharedMemoryAddressRelease(&notAttached), ckeGeneralError);
    // Segment names become file names in the IPC folder, where this one would mean the parent
    // folder.
    EXPECT_THROW(OSServices::SharedMemoryCreate("..", 64, created), ckeGeneralError);

    if (geteuid() != 0)
        return;
    const int id = OSServices::SharedMemoryCreate("foreign", 64, created);
    struct shmid_ds ds;
    // IPC_SET writes owner, group and mode together, so the current values are read first and only
    // the owner is changed.
    ASSERT_EQ(0, shmctl(id, IPC_STAT, &ds));
    ds.shm_perm.uid = 4242;
    ASSERT_EQ(0, shmctl(id, IPC_SET, &ds));
    // A segment given away to another user at the name's recorded key is never used: the name
    // moves to a new key and a segment of its own.
    const int moved = OSServices::SharedMemoryCreate("foreign", 64, created);
    EXPECT_TRUE(created);
    EXPECT_NE(id, moved);
    OSServices::SharedMemoryRelease(moved);
    // The name now leads to the other segment, so this one is removed by its id. System V segments
    // outlive their process and would otherwise stay in the system.
    shmctl(id, IPC_RMID, nullptr);
}

// Zero is a valid segment id, not a sign of failure. The test guards against code that treats it
// as "no segment" and skips the release or the removal.
TEST_F(HostTest, SegmentIdZeroIsReleasedAndRemovedLikeAnyOther)
{
    if (!m_freshIpc)
        GTEST_SKIP() << "needs a private IPC namespace (root)";
    // The new IPC namespace is entered in a child, which leaves the parent's namespace as it was.
    // The child reports by return value, since a failed expectation in a forked process would not
    // reach the parent's test result.
    const pid_t child = svctest::Spawn([] {
        if (unshare(CLONE_NEWIPC) != 0)
            return false;
        bool created = false;
        // In an empty namespace the first segment gets id 0. The check below confirms this,
        // because the rest would prove nothing with another id.
        const int id = OSServices::SharedMemoryCreate("first segment", 128, created);
        if (id != 0 || !created)
            return false;
        void* block = OSServices::SharedMemoryAddress(0);
        if (OSServices::SharedMemoryGetNumAttached(0) != 1)
            return false;
        OSServices::SharedMemoryAddressRelease(block);
        // Detaching alone does not remove the segment: it has not been marked for removal yet, so
        // it can still be queried and shows 0 attachments.
        if (OSServices::SharedMemoryGetNumAttached(0) != 0)
            return false;
        OSServices::SharedMemoryRelease(0);
        struct shmid_ds ds;
        return shmctl(0, IPC_STAT, &ds) != 0; // gone
    });
    testkit::ChildGuard childGuard(child);
    EXPECT_TRUE(svctest::Reap(child));
}

// ---- Time ----

class TimeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* tz = std::getenv("TZ");
        // Remembers whether TZ was set at all, because an empty TZ and a missing one mean
        // different things and must be restored differently.
        m_hadTz = tz != nullptr;
        if (m_hadTz)
            m_oldTz = tz;
        // POSIX counts the offset westwards, so CET-1 is one hour ahead of UTC. M3.5.0 and M10.5.0
        // are the last Sundays of March and October. With the rule written out, the test needs no
        // installed zone files.
        setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1); // Central Europe with its summer time
        // Makes the C library read TZ again; localtime_r is not required to notice a changed
        // variable by itself.
        tzset();
    }
    void TearDown() override
    {
        if (m_hadTz)
            setenv("TZ", m_oldTz.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    // Splits eight digits into the CK_DATE fields, which hold characters without a terminator:
    // "20240131" becomes 2024, 01 and 31. Shorter text would be read past its end.
    static CK_DATE Date(const char* digits)
    {
        CK_DATE d;
        std::memcpy(d.year, digits, 4);
        std::memcpy(d.month, digits + 4, 2);
        std::memcpy(d.day, digits + 6, 2);
        return d;
    }
    // Builds the expected moments without using the pinned zone: timegm takes the fields as UTC.
    // struct tm counts years from 1900 and months from 0, so January 2024 is stored as 124 and 0.
    static time_t Utc(int y, int mo, int d, int h, int mi, int s)
    {
        struct tm tm = {};
        tm.tm_year = y - 1900;
        tm.tm_mon = mo - 1;
        tm.tm_mday = d;
        tm.tm_hour = h;
        tm.tm_min = mi;
        tm.tm_sec = s;
        return timegm(&tm);
    }
    bool m_hadTz = false;
    std::string m_oldTz;
};

TEST_F(TimeTest, DateWithDaysElapsesAtOneSecondPastLocalMidnight)
{
    // The days are calendar days, not blocks of 86400 seconds. 31 March 2024 begins at 23:00 UTC
    // on the 30th; 24 hours later it is 01:00 CEST, one hour too late. The right border for one
    // day is 22:00:01 UTC on the 31st, because the offset has grown to two hours.
    struct Case {
        const char* date;
        unsigned days;
        time_t moment; // the first second at which it counts as elapsed
    } const cases[] = {
        {"20240131", 1, Utc(2024, 1, 31, 23, 0, 1)},  // 1 Feb 00:00:01 CET
        {"20240131", 0, Utc(2024, 1, 30, 23, 0, 1)},  // the date itself
        {"20241231", 1, Utc(2024, 12, 31, 23, 0, 1)}, // into the next year
        {"20240228", 2, Utc(2024, 2, 29, 23, 0, 1)},  // leap day passed over
        {"20240331", 1, Utc(2024, 3, 31, 22, 0, 1)},  // 1 Apr 00:00:01 CEST: summer time began
        {"20241027", 1, Utc(2024, 10, 27, 23, 0, 1)}, // 28 Oct 00:00:01 CET: winter time again
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.date) + " + " + std::to_string(c.days));
        const CK_DATE d = Date(c.date);
        // Probes the last second before the border, the border itself and a day later, so an error
        // of one second in either direction shows up.
        EXPECT_FALSE(OSServices::TimeHasElapsedAt(d, c.days, c.moment - 1));
        EXPECT_TRUE(OSServices::TimeHasElapsedAt(d, c.days, c.moment));
        EXPECT_TRUE(OSServices::TimeHasElapsedAt(d, c.days, c.moment + 86400));
    }
    const CK_DATE past = Date("20000101");
    EXPECT_TRUE(OSServices::TimeHasElapsed(past, 1));
    const CK_DATE future = Date("29990101");
    EXPECT_FALSE(OSServices::TimeHasElapsed(future, 1));
    // The largest day count lies more than eleven million years ahead. If it wrapped round or were
    // taken as -1, the date would wrongly count as elapsed in 2030.
    EXPECT_FALSE(OSServices::TimeHasElapsedAt(past, 0xFFFFFFFFu, Utc(2030, 1, 1, 0, 0, 0)));
}

TEST_F(TimeTest, DateWithHourMinuteAndStoredTimeBoundaries)
{
    const CK_DATE d = Date("20240131");
    // Hour and minute are two digit characters each, without a terminator, like the fields of
    // CK_DATE.
    const unsigned char hour[2] = {'2', '3'};
    const unsigned char minute[2] = {'5', '9'};
    const time_t moment = Utc(2024, 1, 31, 23, 1, 1); // 1 Feb 00:01:01 CET = 23:59:01 + 2 minutes
    EXPECT_FALSE(OSServices::TimeHasElapsedAt(d, hour, minute, 2, moment - 1));
    EXPECT_TRUE(OSServices::TimeHasElapsedAt(d, hour, minute, 2, moment));

    const time_t then = Utc(2024, 5, 1, 12, 0, 0);
    // The stored form is the raw eight bytes of a time_t. The limit is strict: 5 minutes are 300
    // seconds, and the time has elapsed from second 301 on.
    unsigned char stored[8];
    std::memcpy(stored, &then, 8);
    EXPECT_FALSE(OSServices::TimeHasElapsedAt(stored, 5, then + 300)); // exactly 5 minutes: not yet
    EXPECT_TRUE(OSServices::TimeHasElapsedAt(stored, 5, then + 301));
    EXPECT_FALSE(OSServices::TimeHasElapsedAt(stored, 0, then));
    EXPECT_TRUE(OSServices::TimeHasElapsedAt(stored, 0, then + 1));

    // The call writes the same eight-byte form, so its result can go straight into the check.
    OSServices::GetTheCurrentTime(stored);
    EXPECT_FALSE(OSServices::TimeHasElapsed(stored, 10));
    // A null stored time is refused as a bad argument, not read as some moment.
    EXPECT_THROW(OSServices::TimeHasElapsed(static_cast<const void*>(nullptr), 1), ckeArgumentsBad);
}

TEST_F(TimeTest, CurrentDateAndTimeAreLocalDigits)
{
    // Gives local year, month, day and hour as ten digits, such as 2024013123. Minutes are left
    // out because they would change too often between two readings; further down only their range
    // is checked.
    auto expectedNow = [] {
        const time_t now = time(nullptr);
        struct tm tm;
        localtime_r(&now, &tm);
        char text[32];
        snprintf(text, sizeof text, "%04d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                 tm.tm_mday, tm.tm_hour);
        return std::string(text);
    };
    // The values are compared only when the hour was the same before and after the calls;
    // otherwise the attempt is repeated, at most three times in all.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const std::string before = expectedNow();
        CK_DATE a, b;
        unsigned char hour[2], minute[2];
        OSServices::GetTheCurrentTimeAsCKDATE(a);
        OSServices::GetTheCurrentTime(b, hour, minute);
        if (expectedNow() != before)
            continue; // the hour turned meanwhile: look again
        // Reads year, month and day as one run of 4 + 2 + 2 characters starting at the year, which
        // relies on the three arrays lying next to each other in CK_DATE.
        EXPECT_EQ(before.substr(0, 8), std::string(reinterpret_cast<char*>(a.year), 8));
        EXPECT_EQ(before.substr(0, 8), std::string(reinterpret_cast<char*>(b.year), 8));
        EXPECT_EQ(before.substr(8, 2), std::string(reinterpret_cast<char*>(hour), 2));
        EXPECT_TRUE(minute[0] >= '0' && minute[0] <= '5' && minute[1] >= '0' && minute[1] <= '9');
        return;
    }
    ADD_FAILURE() << "the hour kept turning";
}

// ---- Random bytes ----

TEST(RandomTest, NeverZeroCoversEveryOtherValueAndRefusesBadArguments)
{
    // 64 rounds of 4096 bytes give 262144 draws, about 1028 for each of the 255 allowed values. A
    // value missing by pure chance is practically impossible, so the test does not fail at random.
    std::array<unsigned, 256> seen{};
    std::vector<unsigned char> buffer(4096);
    for (int round = 0; round < 64; ++round) {
        // The length is passed by pointer and could be changed by the call, so it is set afresh in
        // each round.
        unsigned int length = static_cast<unsigned int>(buffer.size());
        OSServices::GenerateRandom(buffer.data(), &length, false);
        EXPECT_EQ(buffer.size(), length);
        for (unsigned char b : buffer)
            ++seen[b];
    }
    EXPECT_EQ(0u, seen[0]);
    for (int v = 1; v < 256; ++v)
        EXPECT_GT(seen[v], 0u) << v;

    // The shortest request, this time with the third argument left at its default.
    unsigned char one[1] = {0};
    unsigned int len = 1;
    for (int i = 0; i < 200; ++i) {
        OSServices::GenerateRandom(one, &len);
        ASSERT_NE(0, one[0]);
    }
    unsigned int zero = 0;
    EXPECT_THROW(OSServices::GenerateRandom(one, &zero), ckeArgumentsBad);
    // len is still 1 here, so the null buffer is the only thing wrong with the call.
    EXPECT_THROW(OSServices::GenerateRandom(nullptr, &len), ckeArgumentsBad);
    EXPECT_THROW(OSServices::GenerateRandom(one, nullptr), ckeArgumentsBad);
}

// ---- Text conversion and its trace ----

using ConversionTest = svctest::LoggerRootFixture;

TEST_F(ConversionTest, ExamplesAndTheirTrace)
{
    LoggerOn();
    const unsigned char ab[] = {'A', 'B'};
    unsigned char wide[8];
    // The filler reveals writes past the result: after four bytes of output, wide[4] must still be
    // 0xEE.
    std::memset(wide, 0xEE, sizeof wide);
    unsigned int wideLength = 0;
    OSServices::AsciiToUnicode(ab, 2, wide, sizeof wide, &wideLength);
    EXPECT_EQ(4u, wideLength);
    // The zero byte comes first in each pair, so 'A' becomes 00 41. The returned length counts
    // bytes, not characters: 2 characters give 4.
    EXPECT_EQ(0, std::memcmp(wide, "\0A\0B", 4));
    EXPECT_EQ(0xEE, wide[4]);
    // The trace lists the source bytes in hex between a start and an end marker. No line break
    // follows the bytes, so the end marker continues their line.
    EXPECT_EQ("ascii - 1\n 41 42ascii - 2\n", svctest::ReadFile(ZetPaths::AsciiTraceFile()));

    const unsigned char abc[] = {'a', 'b', 'c'};
    unsigned char six[6];
    // Six bytes are exactly twice the three characters, the smallest destination that is accepted.
    OSServices::AsciiToUnicode(abc, 3, six, sizeof six, &wideLength);
    EXPECT_EQ(6u, wideLength);
    const unsigned char expected[] = {0, 'a', 0, 'b', 0, 'c'};
    EXPECT_EQ(0, std::memcmp(six, expected, 6));

    // Back: the first byte of each pair; an odd length drops the last byte.
    const unsigned char pairs[] = {'X', 0, 'Y', 0, 'Z'};
    unsigned char narrow[4] = {0};
    unsigned int narrowLength = 0;
    // Later conversions append to the trace, so the file is removed to let the comparison below
    // see this call alone.
    std::remove(ZetPaths::AsciiTraceFile().c_str());
    OSServices::UnicodeToAscii(pairs, 5, narrow, sizeof narrow, &narrowLength);
    EXPECT_EQ(2u, narrowLength);
    EXPECT_EQ(0, std::memcmp(narrow, "XY", 2));
    EXPECT_EQ("unicode - 1\n 58 59unicode - 2\n", svctest::ReadFile(ZetPaths::AsciiTraceFile()));
    // A single byte holds no full pair: the call succeeds with length 0, whereas a source length
    // of 0 is an error.
    OSServices::UnicodeToAscii(pairs, 1, narrow, sizeof narrow, &narrowLength);
    EXPECT_EQ(0u, narrowLength);
}

TEST_F(ConversionTest, BadArgumentsAndShortDestinations)
{
    LoggerOn();
    const unsigned char text[] = {'a', 'b', 'c', 'd'};
    unsigned char out[10];
    // 99 is a marker: it must survive the failing calls, which shows that they do not touch the
    // length.
    unsigned int outLength = 99;
    struct Case {
        const char* what;
        const unsigned char* source;
        unsigned int length;
        unsigned int size;
        unsigned int* outLength;
        CK_RV code;
    } const cases[] = {
        {"null source", nullptr, 4, 10, &outLength, CKR_FUNCTION_FAILED},
        {"zero length", text, 0, 10, &outLength, CKR_FUNCTION_FAILED},
        {"null length pointer", text, 4, 10, nullptr, CKR_FUNCTION_FAILED},
        {"no room", text, 4, 7, &outLength, CKR_GENERAL_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::memset(out, 0xEE, sizeof out);
        for (int direction = 0; direction < 2; ++direction) {
            // Four characters need 8 bytes as pairs, so 7 is one too few. Backwards, four bytes
            // give 2 characters, and 7 / 4 = 1 is again one too few. The other rows get 10 / 4 =
            // 2, which is enough, so they fail because of their argument and not for lack of room.
            const unsigned int size = direction == 0 ? c.size : c.size / 4; // UnicodeToAscii halves
            try {
                if (direction == 0)
                    OSServices::AsciiToUnicode(c.source, c.length, out, size, c.outLength);
                else
                    OSServices::UnicodeToAscii(c.source, c.length, out, size, c.outLength);
                ADD_FAILURE() << "no exception, direction " << direction;
            } catch (const ckExcept& e) {
                EXPECT_EQ(c.code, e.code) << "direction " << direction;
            }
            EXPECT_EQ(std::vector<unsigned char>(10, 0xEE),
                      std::vector<unsigned char>(out, out + 10));
            EXPECT_EQ(99u, outLength);
        }
    }
    // The entry marker is written before the arguments are checked.
    const std::string trace = svctest::ReadFile(ZetPaths::AsciiTraceFile());
    // The first row has a null source and fails in both directions, so the file begins with two
    // start markers and no end marker between them.
    EXPECT_EQ(0u, trace.find("ascii - 1\nunicode - 1\n"));
}

TEST_F(ConversionTest, TraceOnlyWhileTheLogIsOnAndNeverThroughALink)
{
    const unsigned char ab[] = {'A', 'B'};
    unsigned char out[4];
    unsigned int outLength = 0;
    OSServices::AsciiToUnicode(ab, 2, out, sizeof out, &outLength); // no logger
    EXPECT_FALSE(svctest::Exists(ZetPaths::AsciiTraceFile()));

    // The trace path is made a link to a file with known content and mode. Both must be unchanged
    // afterwards, so the trace may neither write nor set permissions through the link.
    const std::string victim = m_root + "/victim";
    svctest::WriteFile(victim, "mine\n", 0644);
    ASSERT_EQ(0, symlink(victim.c_str(), ZetPaths::AsciiTraceFile().c_str()));
    LoggerOn();
    OSServices::AsciiToUnicode(ab, 2, out, sizeof out, &outLength);
    EXPECT_EQ(4u, outLength); // the conversion still works
    EXPECT_EQ("mine\n", svctest::ReadFile(victim));
    struct stat st;
    ASSERT_EQ(0, stat(victim.c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 07777);
}

// ---- Files, copies, folders ----

TEST_F(HostTest, FilesAndFolders)
{
    const std::string file = m_root + "/tmp/file";
    EXPECT_NO_THROW(OSServices::FileDelete(file.c_str())); // missing is fine
    svctest::WriteFile(file, "x");
    OSServices::FileDelete(file.c_str());
    EXPECT_FALSE(svctest::Exists(file));
    // A folder is not deleted as a file; unlike a missing file, this is reported.
    EXPECT_THROW(OSServices::FileDelete((m_root + "/tmp").c_str()), ckeGeneralError);

    const std::string dir = m_root + "/tmp/made";
    OSServices::CreateDir(dir.c_str());
    OSServices::CreateDir(dir.c_str()); // existing is fine
    struct stat st;
    ASSERT_EQ(0, stat(dir.c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Creates one level only: with the parent missing it fails, unlike PrepareParentFolders, which
    // makes the whole chain.
    EXPECT_THROW(OSServices::CreateDir((m_root + "/missing/child").c_str()), ckeGeneralError);

    FILE* f = nullptr;
    // A failed open is reported by a null pointer in the first argument, not by an exception.
    OSServices::fopenZET(f, (m_root + "/missing/x").c_str(), "r");
    EXPECT_EQ(nullptr, f);
    OSServices::fopenZET(f, (dir + "/y").c_str(), "w");
    ASSERT_NE(nullptr, f);
    std::fclose(f);
}

TEST_F(HostTest, CertsPathUnderHome)
{
    const char* oldHome = std::getenv("HOME");
    // Copied at once, because the pointer from getenv may no longer be valid after HOME is set
    // anew.
    const std::string saved = oldHome != nullptr ? oldHome : "";
    const std::string home = m_root + "/home/user";
    svctest::MakeDirs(home);
    setenv("HOME", home.c_str(), 1);

    char path[286] = {0};
    unsigned int length = 0;
    OSServices::GetCertsPath(path, sizeof path, &length);
    EXPECT_EQ(home + "/.zet/certs", std::string(path));
    EXPECT_EQ(std::strlen(path), length);
    struct stat st;
    ASSERT_EQ(0, stat(path, &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(0700u, st.st_mode & 0777);

    char small[8];
    // The ending /.zet/certs alone has 11 characters, so 8 bytes cannot hold the path.
    EXPECT_THROW(OSServices::GetCertsPath(small, sizeof small, &length), ckeGeneralError);
    const std::string longHome(400, 'h');
    // 1 + 400 characters of home plus 11 for the ending make 412, more than the 286 bytes of path.
    setenv("HOME", ("/" + longHome).c_str(), 1);
    EXPECT_THROW(OSServices::GetCertsPath(path, sizeof path, &length), ckeGeneralError);
    unsetenv("HOME");
    EXPECT_THROW(OSServices::GetCertsPath(path, sizeof path, &length), ckeGeneralError);
    // If HOME was not set at the start, nothing is left to do: the line further up has already
    // removed it.
    if (oldHome != nullptr)
        setenv("HOME", saved.c_str(), 1);
}

TEST(CopyTest, CopiesCheckTheDestinationSize)
{
    char dst[8];
    auto fresh = [&] { std::memset(dst, '#', sizeof dst); };
    // Takes all eight bytes by length, so zeros inside the buffer and untouched '#' bytes both
    // take part in the comparison.
    auto bytes = [&] { return std::string(dst, sizeof dst); };

    fresh();
    OSServices::memcpyZET(dst, 8, "abcdefgh", 8);
    EXPECT_EQ("abcdefgh", bytes());
    fresh();
    EXPECT_THROW(OSServices::memcpyZET(dst, 7, "abcdefgh", 8), ckeGeneralError);
    // The size is checked before the first byte moves, so a refused copy leaves the destination as
    // it was.
    EXPECT_EQ("########", bytes());
    // Copying nothing is allowed even with null pointers.
    EXPECT_NO_THROW(OSServices::memcpyZET(nullptr, 0, nullptr, 0));

    fresh();
    OSServices::strcpyZET(dst, 8, "abcdefg");
    EXPECT_EQ(std::string("abcdefg\0", 8), bytes());
    fresh();
    EXPECT_THROW(OSServices::strcpyZET(dst, 8, "abcdefgh"),
                 ckeGeneralError); // no room for the terminator
    EXPECT_EQ("########", bytes());

    // The rule behind the rows: up to count characters of the source must fit into size, and the
    // rest up to count is filled with zeros as far as there is room. A terminator is not required,
    // so eight characters fit into eight bytes.
    struct Case {
        const char* source;
        unsigned long size;
        unsigned long count;
        bool fails;
        std::string result;
    } const cases[] = {
        {"abc", 8, 5, false, std::string("abc\0\0###", 8)},  // zero-filled up to count
        {"abcdef", 8, 3, false, "abc#####"},                 // cut at count, no terminator
        {"abc", 4, 100, false, std::string("abc\0####", 8)}, // padding stops at the destination
        {"abcdefgh", 8, 8, false, "abcdefgh"},
        {"abcdefghi", 8, 9, true, "########"}, // nine characters do not fit
        {"abc", 8, 0, false, "########"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " count " + std::to_string(c.count));
        fresh();
        if (c.fails)
            EXPECT_THROW(OSServices::strncpyZET(dst, c.size, c.source, c.count), ckeGeneralError);
        else
            OSServices::strncpyZET(dst, c.size, c.source, c.count);
        EXPECT_EQ(c.result, bytes());
    }
}

// ---- Threads, sleeping, stubs ----

TEST(ThreadTest, RunsAndJoinsAndSleeps)
{
    // The thread's work lives in this run's own record, so a repeated run starts from zero.
    struct Work {
        int add;
        // Written by the new thread and read by the test, hence atomic.
        std::atomic<int> ran{0};
    } work{5};
    auto routine = [](void* arg) -> void* {
        auto* w = static_cast<Work*>(arg);
        w->ran += w->add;
        return nullptr;
    };
    // The thread works on a local variable of this test, so it has to be joined before the
    // function returns.
    const unsigned long id = OSServices::CreateThread(routine, &work);
    OSServices::WaitForThreadTermination(id);
    EXPECT_EQ(5, work.ran.load());
    EXPECT_THROW(OSServices::CreateThread(nullptr, nullptr), ckeGeneralError);
    OSServices::WaitForThreadTermination(0); // no thread: nothing to join
    OSServices::TerminateTheThread(id);

    // The steady clock cannot be set back during the wait, so the measured time is reliable.
    const auto start = std::chrono::steady_clock::now();
    OSServices::sleep(0);
    OSServices::sleep(1200); // whole seconds and the remainder
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1200));

    // These entries have fixed answers or no visible effect here; the last three are called just
    // to show that they return.
    EXPECT_FALSE(OSServices::IsWin98());
    EXPECT_EQ(0u, OSServices::GetInitializeDelayRegistryValue());
    OSServices::PostWindowMessage();
    OSServices::RegisterWindowClass();
    OSServices::reportReg(true);
}

} // namespace
