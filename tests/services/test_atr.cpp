// ATR list files: the entry format, masks, malformed and hostile lines, and the list file this
// library reads.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "services/ATRList.h"
#include "services/ZetPaths.h"
#include "ServicesTestUtil.h"

namespace {
using Bytes = std::vector<unsigned char>;

// Owns a fresh directory for one test and removes it with everything in it when the object leaves
// scope, so a test can leave FIFOs, links and big files behind in it.
class TempFolder {
public:
    TempFolder()
    {
        std::string pattern = ::testing::TempDir() + "zetatrXXXXXX";
        // mkdtemp writes the chosen name over the six X characters in place, so it gets a writable
        // copy. The iterator range leaves out the terminating null, which is why one is appended.
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        const char* made = mkdtemp(buf.data());
        // A constructor cannot use the ASSERT macros, because they return from the function;
        // EXPECT records the failure and lets construction finish.
        EXPECT_NE(made, nullptr);
        m_path = made ? made : "";
    }
    // The quotes keep a temporary path with spaces in one piece for the shell.
    ~TempFolder() { std::system(("rm -rf '" + m_path + "'").c_str()); }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

void WriteFile(const std::string& path, const std::string& content)
{
    // Binary mode keeps carriage returns and null bytes as given, and truncation drops the
    // previous case's content. The stream closes on return, so a reader called next sees the whole
    // text.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

bool Match(const std::string& path, const Bytes& atr)
{
    return OSServices::IsATRInListFile(path.c_str(), atr.data(), static_cast<long>(atr.size()));
}

// "ATR: b0,b1,..." with count bytes (b_i = i & 0xFF).
std::string PatternLine(int count, const char* tag = "ATR")
{
    // The first byte follows a space and the others a comma, so a line takes 4 + 3 * count
    // characters with the default tag: 7 for one byte, 196 for 64, 199 for 65 and 304 for 100. The
    // 64 and 65 byte cases thus stay below the 255 character line limit and test the byte limit
    // alone.
    std::string line = std::string(tag) + ":";
    // Room for two hexadecimal digits and the terminating null; masking with 0xFF below keeps the
    // number to two digits.
    char byte[4];
    for (int i = 0; i < count; ++i) {
        std::snprintf(byte, sizeof byte, "%02X", i & 0xFF);
        line += (i == 0 ? " " : ",");
        line += byte;
    }
    return line;
}

// "ATRMask: FF,FF,..." with count bytes.
std::string OnesLine(int count)
{
    // Even 65 bytes give only 8 + 3 * 65 = 203 characters, so a refusal of that mask comes from
    // its byte count and not from the line length.
    std::string line = "ATRMask:";
    for (int i = 0; i < count; ++i)
        line += (i == 0 ? " FF" : ",FF");
    return line;
}

// The card side of PatternLine: byte i has the value i, so Sequence(n) is exactly what
// PatternLine(n) describes.
Bytes Sequence(int count)
{
    Bytes b;
    for (int i = 0; i < count; ++i)
        b.push_back(static_cast<unsigned char>(i));
    return b;
}

// One row of the table: the complete text of a list file, the ATR looked up in it and the expected
// answer.
struct AtrCase {
    const char* what;
    std::string file;
    Bytes atr;
    bool match;
};

// A row matches when the lengths agree and each ATR byte, ANDed with its mask byte, equals the
// pattern byte. With pattern 00 and mask F0, 0F gives 00 and matches, while 1F gives 10 and does
// not. The pattern itself is not masked: pattern 02 under F0 can never be equal, since the masked
// byte always ends in 0. Lines are taken in pairs, so whatever follows a pattern line is used up
// as its mask, even when the pattern is refused for its size.
std::vector<AtrCase> Cases()
{
    // Longer than the 255 characters a line may have. The row at the limit itself pads the 7
    // characters of PatternLine(1) with 248 spaces.
    const std::string longJunk(300, 'x');
    return {
        // The format and mask rules.
        {"pattern with comment as mask", "ATR: 3B,02,14,50\n#\n", {0x3B, 0x02, 0x14, 0x50}, true},
        {"comment mask is all ones", "ATR: 3B,02,14,50\n#\n", {0x3B, 0x02, 0x14, 0x51}, false},
        {"masked low nibble", "ATR: 3B,00\nATRMask: FF,F0\n", {0x3B, 0x0F}, true},
        {"masked high nibble differs", "ATR: 3B,00\nATRMask: FF,F0\n", {0x3B, 0x1F}, false},
        {"pattern bits outside mask never match",
         "ATR: 3B,02\nATRMask: FF,F0\n",
         {0x3B, 0x02},
         false},
        {"pattern bits outside mask, zero ATR",
         "ATR: 3B,02\nATRMask: FF,F0\n",
         {0x3B, 0x00},
         false},
        {"three-byte example", "ATR: 3B,DB,96\nATRMask: FF,FF,F0\n", {0x3B, 0xDB, 0x96}, false},
        {"three-byte example, masked form",
         "ATR: 3B,DB,90\nATRMask: FF,FF,F0\n",
         {0x3B, 0xDB, 0x9C},
         true},
        {"ATR longer than pattern", "ATR: 3B,02\n#\n", {0x3B, 0x02, 0x00}, false},
        {"ATR shorter than pattern", "ATR: 3B,02,14\n#\n", {0x3B, 0x02}, false},
        {"mask shorter than pattern", "ATR: 3B,02\nATRMask: FF\n", {0x3B, 0x02}, false},
        {"lowercase digits", "ATR: 3b,0a\n#\n", {0x3B, 0x0A}, true},
        {"other characters count by code", "ATR: 0G\n#\n", {0x47}, true},
        {"second entry matches", "ATR: 3B,01\n#\nATR: 3B,02\n#\n", {0x3B, 0x02}, true},
        {"leading comments", "# list\n#\nATR: 3B,02\n#\n", {0x3B, 0x02}, true},
        {"mask tag at pattern position is a pattern", "ATRMask: 3B,01\n#\n", {0x3B, 0x01}, true},
        {"pattern without bytes gives no entry", "ATR:\nATR: 3B,01\n#\n", {0x3B, 0x01}, true},
        {"other line as mask", "ATR: 3B,01\nhello\n", {0x3B, 0x01}, false},
        // A pattern line right below a pattern line is its (empty) mask and is not read again.
        {"pattern after pattern: first", "ATR: 3B,01\nATR: 3B,02\n#\n", {0x3B, 0x01}, false},
        {"pattern after pattern: second", "ATR: 3B,01\nATR: 3B,02\n#\n", {0x3B, 0x02}, false},
        {"CRLF line ends", "ATR: 3B,00\r\nATRMask: FF,F0\r\n", {0x3B, 0x0F}, true},
        // File ends.
        {"no final newline", "ATR: 3B,00\nATRMask: FF,F0", {0x3B, 0x0F}, true},
        {"pattern at end of file has no mask",
         "#\nATR: 3B,02,14,50",
         {0x3B, 0x02, 0x14, 0x50},
         false},
        {"empty file", "", {0x3B}, false},
        // Long lines are refused whole; what follows them is read as usual.
        {"300-character pattern line refused", PatternLine(100) + "\n#\n", Sequence(100), false},
        {"entry after a long line", longJunk + "\nATR: 3B,02\n#\n", {0x3B, 0x02}, true},
        {"tail of a long line is no pattern",
         std::string(260, 'x') + "ATR: 3B,05\n#\n",
         {0x3B, 0x05},
         false},
        {"long line as mask", "ATR: 3B,02\n" + longJunk + "\nATR: 3B,03\n#\n", {0x3B, 0x02}, false},
        {"entry after a long mask line",
         "ATR: 3B,02\n" + longJunk + "\nATR: 3B,03\n#\n",
         {0x3B, 0x03},
         true},
        {"255-character line accepted",
         PatternLine(1) + std::string(255 - 7, ' ') + "\n#\n",
         {0x00},
         true},
        // Patterns of more than 64 bytes are refused, not cut.
        {"64-byte pattern", PatternLine(64) + "\n#\n", Sequence(64), true},
        {"65-byte pattern, 65-byte ATR", PatternLine(65) + "\n#\n", Sequence(65), false},
        {"65-byte pattern, its first 64 bytes", PatternLine(65) + "\n#\n", Sequence(64), false},
        {"65-byte pattern consumes its mask",
         PatternLine(65) + "\nATR: 3B,04\n#\n",
         {0x3B, 0x04},
         false},
        {"entry after a 65-byte pattern",
         PatternLine(65) + "\n#\nATR: 3B,04\n#\n",
         {0x3B, 0x04},
         true},
        {"64-byte mask", PatternLine(64) + "\n" + OnesLine(64) + "\n", Sequence(64), true},
        {"65-byte mask refused, not cut", PatternLine(64) + "\n" + OnesLine(65) + "\n",
         Sequence(64), false},
    };
}

TEST(AtrListFile, PatternsMasksAndMalformedLines)
{
    TempFolder folder;
    const std::string path = folder.path() + "/list.cfg";
    for (const AtrCase& c : Cases()) {
        // Every row reuses the same path, so the file must be rewritten before each lookup.
        WriteFile(path, c.file);
        EXPECT_EQ(Match(path, c.atr), c.match) << c.what;
    }
}

TEST(AtrListFile, MissingFileAndBadArgumentsMatchNothing)
{
    TempFolder folder;
    const std::string path = folder.path() + "/list.cfg";
    const Bytes atr = {0x3B, 0x02};
    // The file has not been written yet, so this is the missing file case.
    EXPECT_FALSE(Match(path, atr));
    WriteFile(path, "ATR: 3B,02\n#\n");
    // Shows that this list and ATR do match, so the refusals below can only come from the changed
    // argument.
    EXPECT_TRUE(Match(path, atr));
    EXPECT_FALSE(OSServices::IsATRInListFile(path.c_str(), nullptr, 2));
    EXPECT_FALSE(OSServices::IsATRInListFile(path.c_str(), atr.data(), 0));
    EXPECT_FALSE(OSServices::IsATRInListFile(path.c_str(), atr.data(), -2));
    EXPECT_FALSE(OSServices::IsATRInListFile(nullptr, atr.data(), 2));
    EXPECT_FALSE(OSServices::IsATRInListFile(folder.path().c_str(), atr.data(), 2)) << "a folder";
}

// Hostile list files (random bytes, with and without the tags) must never read out of bounds
// (the sanitizer build checks) nor loop.
TEST(AtrListFile, RandomContentIsReadSafely)
{
    TempFolder folder;
    const std::string path = folder.path() + "/list.cfg";
    // The fixed seed makes each run produce the same 300 files, so a failure can be repeated.
    std::mt19937 rng(12345);
    const char* pieces[] = {"ATR", "ATRMask", ":", ",", " ", "#", "\n", "\r", "FF", "3B", "\0"};
    const Bytes atr = {0x3B, 0xFF};
    for (int round = 0; round < 300; ++round) {
        std::string content;
        int parts = static_cast<int>(rng() % 400);
        for (int i = 0; i < parts; ++i) {
            if (rng() % 3 == 0)
                content += static_cast<char>(rng() & 0xFF);
            else {
                const char* piece = pieces[rng() % (sizeof pieces / sizeof pieces[0])];
                // The last piece is a lone null byte, which as a C string looks empty; it is added
                // by explicit length, or no null byte would come from the table.
                content += *piece ? std::string(piece) : std::string(1, '\0');
            }
            // Runs of up to 599 commas now and then push a line past the length limit and give
            // many separators without digits.
            if (rng() % 50 == 0)
                content += std::string(rng() % 600, ',');
        }
        WriteFile(path, content);
        // The answer is ignored because random content may happen to match; the test is that the
        // call returns.
        Match(path, atr);
    }
}

// A list file that is not a plain, reasonably small file counts as no list, and is judged at
// once: a FIFO without writer, a link to an endless device or a huge sparse file must not hang
// card recognition nor be read whole. Each check runs in a child process, so that a reader that
// hangs shows as a failure instead of stopping the test program.
TEST(AtrListFile, SpecialLinkedAndOversizedFilesAreNoList)
{
    TempFolder folder;
    // The leading newline ends the filler in front of it, so that the pattern starts on a line of
    // its own.
    const std::string entry = "\nATR: 3B,02\n#\n";
    const Bytes atr = {0x3B, 0x02};
    const std::size_t bound = 1024 * 1024;

    // A regular list file of exactly the bound is read; one byte more and it is refused.
    const std::string atBound = folder.path() + "/at-bound.cfg";
    // The entry has 14 bytes, so 1048562 filler characters bring the file to exactly 1048576. The
    // filler is itself an overlong line that the reader has to skip before it finds the entry.
    WriteFile(atBound, std::string(bound - entry.size(), '#') + entry);
    const std::string overBound = folder.path() + "/over-bound.cfg";
    // The same valid entry still ends the file, so the one extra byte is the sole reason for a
    // refusal.
    WriteFile(overBound, std::string(bound - entry.size() + 1, '#') + entry);
    // A sparse file of 1 GB whose entry stands at its very end.
    const std::string sparse = folder.path() + "/sparse.cfg";
    {
        const int fd = open(sparse.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        // Extending the file this way stores no data; the gap reads back as null bytes. The entry
        // is then written behind it.
        ASSERT_EQ(0, ftruncate(fd, 1024L * 1024 * 1024));
        ASSERT_EQ(static_cast<off_t>(1024L * 1024 * 1024), lseek(fd, 0, SEEK_END));
        ASSERT_EQ(static_cast<ssize_t>(entry.size()), write(fd, entry.data(), entry.size()));
        close(fd);
    }
    const std::string fifo = folder.path() + "/fifo.cfg";
    // A plain blocking open of a FIFO for reading waits until a writer appears, and none ever does
    // here.
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0644));
    const std::string zero = folder.path() + "/zero.cfg";
    ASSERT_EQ(0, symlink("/dev/zero", zero.c_str()));
    const std::string linked = folder.path() + "/linked.cfg";
    // The target is the list that is accepted under its own name, so this row fails only because
    // of the link.
    ASSERT_EQ(0, symlink(atBound.c_str(), linked.c_str()));

    struct Case {
        const char* what;
        std::string path;
        bool match;
    };
    const Case cases[] = {
        {"regular file of exactly 1 MB", atBound, true},
        {"regular file one byte over 1 MB", overBound, false},
        {"sparse file of 1 GB", sparse, false},
        {"FIFO without writer", fifo, false},
        {"link to /dev/zero", zero, false},
        {"link to a good list", linked, false},
        {"/dev/zero itself", "/dev/zero", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const bool expected = c.match;
        // The comparison is made in the child, and its outcome comes back as the exit status
        // checked below.
        const pid_t child = svctest::Spawn([&] { return Match(c.path, atr) == expected; });
        testkit::ChildGuard childGuard(child);
        int status = 0;
        // The limit is twenty seconds. After a timeout there is no normal exit status to judge, so
        // the loop goes on to the next row.
        if (!svctest::WaitOrKill(child, 2000, &status)) {
            ADD_FAILURE() << "the reader hangs";
            continue;
        }
        // A child killed by a signal, such as a crash in the reader, fails here as well as one
        // with a wrong answer.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

// The list files follow the rule of every settings file of the configuration folder: root's,
// and writable by neither group nor others; any other list is no list.
TEST(AtrListFile, OnlyAListOfRootsThatNobodyElseMayWriteIsRead)
{
    // Giving a file to another user takes root's rights, and without them the accepted rows could
    // not be set up either.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root (files of root's and of another user)";
    TempFolder folder;
    const Bytes atr = {0x3B, 0x02};
    struct Case {
        const char* what;
        uid_t owner;
        mode_t mode;
        bool match;
    };
    const Case cases[] = {
        {"root's, 0644", 0, 0644, true},
        {"root's, 0600", 0, 0600, true},
        {"root's, writable by its group", 0, 0664, false},
        {"root's, writable by others", 0, 0646, false},
        {"another user's, 0644", 4242, 0644, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = folder.path() + "/list.cfg";
        // Writing over an existing file would keep the owner and mode of the previous row, so each
        // row starts with a new one.
        unlink(path.c_str());
        WriteFile(path, "ATR: 3B,02\n#\n");
        ASSERT_EQ(0, chown(path.c_str(), c.owner, 0));
        // The mode is set explicitly because the umask may have removed the write bits under test
        // when the file was created.
        ASSERT_EQ(0, chmod(path.c_str(), c.mode));
        EXPECT_EQ(c.match, Match(path, atr));
    }
}

TEST(AtrListFile, ThisLibraryReadsTheNimbaList)
{
    TempFolder folder;
    ASSERT_TRUE(ZetPaths::SetRootForTests(folder.path()));
    EXPECT_EQ(OSServices::GetATRListFile(0), folder.path() + "/etc/zetNimbaATRList.cfg");
    EXPECT_EQ(OSServices::GetATRListFile(1), folder.path() + "/etc/zetZovATRList.cfg");
    // Both 2 and -1 lead to this third file, so it also serves an index outside the range.
    EXPECT_EQ(OSServices::GetATRListFile(2), folder.path() + "/etc/zetP11ATRList.cfg");
    EXPECT_EQ(OSServices::GetATRListFile(-1), folder.path() + "/etc/zetP11ATRList.cfg");

    unsigned char atr[] = {0x3B, 0x02, 0x14, 0x50};
    EXPECT_FALSE(OSServices::IsOurATR(atr, sizeof atr, nullptr))
        << "no list file: every card is foreign";

    ASSERT_EQ(mkdir((folder.path() + "/etc").c_str(), 0755), 0);
    // The card is put in the other two lists while the first is still missing; a match now would
    // mean that the wrong list was read.
    WriteFile(OSServices::GetATRListFile(1), "ATR: 3B,02,14,50\n#\n");
    WriteFile(OSServices::GetATRListFile(2), "ATR: 3B,02,14,50\n#\n");
    EXPECT_FALSE(OSServices::IsOurATR(atr, sizeof atr, nullptr)) << "only the NIMBA list counts";

    WriteFile(OSServices::GetATRListFile(0), "# NIMBA cards\nATR: 3B,02,14,50\n#\n");
    EXPECT_TRUE(OSServices::IsOurATR(atr, sizeof atr, nullptr));
    // The list now holds this card, so the negative length alone causes the refusal.
    EXPECT_FALSE(OSServices::IsOurATR(atr, -1, nullptr));
    // The root is shared by the whole process and must not stay on a folder that is removed when
    // the test ends.
    ZetPaths::SetRootForTests("");
}
} // namespace
