// Settings from the environment, fixed values, the PIN-complexity defaults, byte order and the
// random password maker.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "HexText.h"
#include "services/EnvServices.h"
#include "ServicesTestUtil.h"

namespace {
// Sets or (value null) removes an environment variable for the life of the object.
class EnvVar {
public:
    EnvVar(const char* name, const char* value) : m_name(name)
    {
        // Read before the variable is changed, and copied into a string below, since setenv and
        // unsetenv may invalidate the pointer that getenv returned.
        const char* old = std::getenv(name);
        // Tells a variable that was unset from one that was set to an empty text; the destructor
        // restores the two differently.
        m_had = old != nullptr;
        if (old)
            m_old = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    // Two objects for one name restore correctly when they are destroyed in reverse order, which
    // nested scopes give.
    ~EnvVar()
    {
        if (m_had)
            setenv(m_name.c_str(), m_old.c_str(), 1);
        else
            unsetenv(m_name.c_str());
    }

private:
    // Holds its own copy, so the caller's text need not outlive the constructor.
    std::string m_name;
    std::string m_old;
    bool m_had = false;
};

TEST(Settings, DecimalParsingFallsBackOnBadValues)
{
    struct Case {
        const char* text;
        long expected;
    };
    // The calls below pass 0, 1000 and 9, so 9 marks a rejected text. Blanks around a number are
    // accepted but not inside it, 1000 is still in range, and 1001 falls back instead of being
    // clamped to 1000. The twenty-digit texts do not fit a long and must fall back too, not wrap
    // or saturate.
    const Case cases[] = {
        {nullptr, 9},
        {"", 9},
        {"   ", 9},
        {"5", 5},
        {" 7 ", 7},
        {"+3", 3},
        {"0", 0},
        {"-1", 9},
        {"12abc", 9},
        {"abc", 9},
        {"0x10", 9},
        {"1 2", 9},
        {"1000", 1000},
        {"1001", 9},
        {"99999999999999999999", 9},
        {"-99999999999999999999", 9},
    };
    for (const Case& c : cases)
        EXPECT_EQ(OSServices::ParseDecimalSetting(c.text, 0, 1000, 9), c.expected)
            << (c.text ? c.text : "(null)");
}

TEST(Settings, PolicyGettersReadTheirVariables)
{
    using Getter = long (*)();
    struct Var {
        const char* name;
        Getter get;
    };
    const Var vars[] = {
        {"DS_VERIFICATION_POLICY", OSServices::GetDSVerificationPolicy},
        {"DS_SYNCH_POLICY", OSServices::GetDSSynchOption},
        {"DS_CREATION_POLICY", OSServices::GetDSCreationPolicy},
    };
    struct Value {
        const char* text;
        long expected;
    };
    // The fallback here is 0, so a rejected text gives the same result as an unset variable.
    // 2147483647 is the highest value accepted; one more yields 0 rather than a negative number.
    const Value values[] = {{nullptr, 0},      {"1", 1},  {"2", 2},
                            {"junk", 0},       {"-5", 0}, {"2147483647", 2147483647L},
                            {"2147483648", 0}, {"1x", 0}};
    for (const Var& v : vars)
        for (const Value& value : values) {
            // Lives for one iteration, so the variable has its former value back before the next
            // text is tried.
            EnvVar set(v.name, value.text);
            EXPECT_EQ(v.get(), value.expected)
                << v.name << "=" << (value.text ? value.text : "(unset)");
        }
    // Each getter reads only its own variable.
    EnvVar a("DS_VERIFICATION_POLICY", "1"), b("DS_SYNCH_POLICY", nullptr),
        c("DS_CREATION_POLICY", "3");
    // The three expected results differ (1, 0 and 3), so a getter that read a neighbour's variable
    // would show.
    EXPECT_EQ(OSServices::GetDSVerificationPolicy(), 1);
    EXPECT_EQ(OSServices::GetDSSynchOption(), 0);
    EXPECT_EQ(OSServices::GetDSCreationPolicy(), 3);
}

TEST(Settings, HostCopyMaskNeedsHomeAndAWellFormedValue)
{
    struct Case {
        const char* home;
        const char* value;
        long expected;
    };
    // 0 stands for every refusal and also for the valid text "0", so callers cannot tell them
    // apart. A well-formed value without a home folder counts as a refusal.
    const Case cases[] = {
        {"/home/u", "5", 5}, {"/home/u", "3", 3},  {nullptr, "5", 0},    {"/home/u", nullptr, 0},
        {"/home/u", "", 0},  {"/home/u", "5x", 0}, {"/home/u", "-1", 0}, {"/home/u", "0", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(OSServices::ParsePKCSCacheMask(c.home, c.value), c.expected)
            << (c.home ? c.home : "(no HOME)") << " " << (c.value ? c.value : "(unset)");

    // The process keeps the first value it finds; until then it looks again on every call. The
    // memory is the process's, so the steps run in a child that starts without it (also when
    // this test runs again in the same program).
    const pid_t child = svctest::Spawn([] {
        setenv("ZET_PKCS_CACHE_CERT", "5", 1);
        unsetenv("HOME");
        // The value is good but HOME is missing. This 0 must not be remembered, or the later steps
        // could not reach 5.
        bool ok = OSServices::GetPKCSRegistryValue() == 0;
        setenv("HOME", "/home/u", 1);
        setenv("ZET_PKCS_CACHE_CERT", "bad", 1);
        // Now HOME is there and the value is malformed, which again must leave nothing remembered.
        ok = ok && OSServices::GetPKCSRegistryValue() == 0;
        setenv("ZET_PKCS_CACHE_CERT", "5", 1);
        // The first usable value, and the one the process keeps.
        ok = ok && OSServices::GetPKCSRegistryValue() == 5;
        setenv("ZET_PKCS_CACHE_CERT", "2", 1);
        unsetenv("HOME");
        // Both inputs have changed, to "2" and to no HOME; looking again would give 0, so 5 proves
        // that the kept value is returned.
        return ok && OSServices::GetPKCSRegistryValue() == 5;
    });
    testkit::ChildGuard childGuard(child);
    EXPECT_TRUE(svctest::Reap(child));
}

TEST(Settings, TextSettingsAreCopies)
{
    {
        EnvVar t("TRANSPARENT", "transport-key");
        char* value = nullptr;
        unsigned long length = 0;
        OSServices::GetTransparentPINValue(false, &value, &length);
        ASSERT_NE(value, nullptr);
        // This length counts the terminator: 13 characters give 14. The name prefix further down
        // is reported without it.
        EXPECT_EQ(length, std::strlen("transport-key") + 1);
        EXPECT_STREQ(value, "transport-key");
        // The result is a separate buffer that the caller owns, so wiping and deleting it leaves
        // the environment alone.
        EXPECT_NE(value, std::getenv("TRANSPARENT"));
        // A plain memset just before delete[] could be optimised away; explicit_bzero is not.
        explicit_bzero(value, length);
        delete[] value;
    }
    {
        EnvVar t("TRANSPARENT", nullptr);
        // Pointer and length start with recognisable values, to tell outputs left untouched from
        // outputs set to null and 0. With the variable unset this getter must leave both as they
        // are.
        char sentinel = 0;
        char* value = &sentinel;
        unsigned long length = 77;
        OSServices::GetTransparentPINValue(true, &value, &length);
        EXPECT_EQ(value, &sentinel);
        EXPECT_EQ(length, 77u);
    }
    {
        EnvVar p("DS_NAME_PREFIX", "Signing ");
        char* prefix = nullptr;
        unsigned long length = 0;
        OSServices::GetDSNamePrefix(&prefix, &length);
        ASSERT_NE(prefix, nullptr);
        EXPECT_EQ(length, 8u);
        // The explicit size of 9 makes the comparison include the terminator, which the buffer
        // holds although the reported length of 8 leaves it out.
        EXPECT_EQ(std::string(prefix, length + 1), std::string("Signing \0", 9));
        delete[] prefix;
    }
    {
        EnvVar p("DS_NAME_PREFIX", nullptr);
        char sentinel = 0;
        char* prefix = &sentinel;
        unsigned long length = 77;
        OSServices::GetDSNamePrefix(&prefix, &length);
        // Unlike the transparent PIN getter above, this one overwrites both outputs when its
        // variable is unset.
        EXPECT_EQ(prefix, nullptr);
        EXPECT_EQ(length, 0u);
    }
    char* special = nullptr;
    unsigned long length = 0;
    OSServices::GetSpecialPINValue(false, &special, &length);
    ASSERT_NE(special, nullptr);
    // The result is the four-letter text NULL plus its terminator, not a null pointer, and the
    // caller has to delete it like the other texts.
    EXPECT_EQ(length, 5u);
    EXPECT_EQ(std::memcmp(special, "NULL", 5), 0);
    delete[] special;
}

TEST(Settings, FixedValues)
{
    EXPECT_EQ(OSServices::GetBioKeyVal(true, const_cast<char*>("verificationType")), 0xFFFFFFFFUL);
    EXPECT_EQ(OSServices::EnableBio(true), 0u);
    EXPECT_FALSE(OSServices::UseCachedBioTicket());
    EXPECT_EQ(OSServices::GetBioImageQuality(), 51);
    unsigned char atr[] = {0x3B};
    EXPECT_TRUE(OSServices::CheckIfATRSupported(atr, 1, nullptr, nullptr));
    // Starts at a value other than zero, so that a call which merely reset the count would be
    // noticed.
    unsigned long count = 42;
    OSServices::GetSupportedCards(nullptr, nullptr, &count);
    OSServices::GetAllSupportedCards(nullptr, &count);
    EXPECT_EQ(count, 42u);
}

// The record is compared byte by byte with the defaults at their offsets, so a field at a wrong
// place or a byte left unset shows.
TEST(PinComplexity, DefaultsAtTheirOffsets)
{
    unsigned char expected[152] = {};
    // Copies the bytes in the host's own order, as a struct field stores them, and works at
    // offsets of any alignment.
    auto put16 = [&](int offset, uint16_t v) { std::memcpy(expected + offset, &v, 2); };
    auto put32 = [&](int offset, uint32_t v) { std::memcpy(expected + offset, &v, 4); };
    put32(0, 11);
    expected[4] = 1;
    put16(6, 10);
    put16(8, 4);
    put16(24, 10);
    put16(28, 10);
    put16(30, 4);
    put16(44, 3);
    expected[72] = 1;
    put32(76, 214748);
    expected[80] = 1;
    // Covers offsets 85 to 151, that is 67 bytes up to the end of the record.
    std::memset(expected + 85, 0xFF, 152 - 85);

    PINsComplexityStruct record;
    // 0xA5 occurs nowhere in the expected bytes, so a byte that the call fails to write differs
    // from its default, even where that default is 0.
    std::memset(&record, 0xA5, sizeof record);
    OSServices::GetRegistryPinComplexity(record);
    const unsigned char* got = reinterpret_cast<const unsigned char*>(&record);
    for (int i = 0; i < 152; ++i)
        EXPECT_EQ(got[i], expected[i]) << "offset " << i;
}

TEST(ByteOrder, SwapsToBigEndian)
{
    const unsigned int v32 = 0x11223344u;
    const unsigned long v64 = 0x1122334455667788ul;
    // On a little-endian host 0x11223344 lies in memory as 44 33 22 11; after the swap the bytes
    // read 11 22 33 44. The comparisons below look at memory, not at the numeric value, since that
    // is what gets sent or stored.
    unsigned int s32 = NSEnvServices::ByteSwap(v32);
    unsigned long s64 = NSEnvServices::ByteSwap(v64);
    const unsigned char be32[] = {0x11, 0x22, 0x33, 0x44};
    const unsigned char be64[] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    EXPECT_EQ(std::memcmp(&s32, be32, 4), 0);
    EXPECT_EQ(std::memcmp(&s64, be64, 8), 0);
    // Swapping twice must give the number back, so the same function also converts from
    // big-endian.
    EXPECT_EQ(NSEnvServices::ByteSwap(s32), v32);
    EXPECT_EQ(NSEnvServices::ByteSwap(s64), v64);
}

// The initialisers of the expected counts below follow this field order: lower, upper, digit,
// special, other.
struct Counts {
    int lower = 0, upper = 0, digit = 0, special = 0, other = 0;
};

// Looks at exactly n bytes and needs no terminator; a zero byte among them counts as other.
// Specials are the 15 codes from 33 to 47, '!' to '/', so punctuation beyond that range counts as
// other too.
Counts Classify(const unsigned char* p, int n)
{
    Counts c;
    for (int i = 0; i < n; ++i) {
        unsigned char ch = p[i];
        if (ch >= 'a' && ch <= 'z')
            ++c.lower;
        else if (ch >= 'A' && ch <= 'Z')
            ++c.upper;
        else if (ch >= '0' && ch <= '9')
            ++c.digit;
        else if (ch >= 33 && ch <= 47)
            ++c.special;
        else
            ++c.other;
    }
    return c;
}

TEST(GenPassword, ClassCountsFollowTheMinimums)
{
    // In the first row the minimums take one character of each class, which also satisfies 2
    // letters and 3 alphanumerics. Four places of 8 remain and split 2 and 2, giving 3 lower and 3
    // upper. In the row with 6 letters, the 2 letters beyond the minimums both become lowercase,
    // so the result is 4 and 2, not 3 and 3.
    struct Case {
        unsigned char lower, upper, letters, alnum, digits, special, length;
        Counts exact;
    };
    // The counts are exact: minimums first, letters beyond them lowercase, the rest split
    // between upper- (first half, rounded down) and lowercase.
    const Case cases[] = {
        {1, 1, 2, 3, 1, 1, 8, {3, 3, 1, 1, 0}},    {0, 0, 0, 0, 0, 0, 10, {5, 5, 0, 0, 0}},
        {0, 0, 0, 0, 0, 0, 1, {1, 0, 0, 0, 0}},    {0, 0, 0, 0, 3, 0, 3, {0, 0, 3, 0, 0}},
        {2, 2, 6, 0, 0, 0, 6, {4, 2, 0, 0, 0}},    {0, 0, 0, 8, 2, 0, 8, {3, 3, 2, 0, 0}},
        {0, 0, 0, 0, 0, 16, 16, {0, 0, 0, 16, 0}}, {0, 3, 0, 0, 0, 0, 4, {1, 3, 0, 0, 0}},
    };
    for (const Case& c : cases)
        for (int run = 0; run < 200; ++run) {
            unsigned char password[256];
            // Zeroed for every run, so that the check of the byte after the password notices a
            // character written there.
            std::memset(password, 0, sizeof password);
            ASSERT_TRUE(NSEnvServices::GenPassword(c.lower, c.upper, c.letters, c.alnum, c.digits,
                                                   c.special, c.length, password));
            Counts got = Classify(password, c.length);
            EXPECT_EQ(got.lower, c.exact.lower);
            EXPECT_EQ(got.upper, c.exact.upper);
            EXPECT_EQ(got.digit, c.exact.digit);
            EXPECT_EQ(got.special, c.exact.special);
            EXPECT_EQ(got.other, 0);
            EXPECT_EQ(password[c.length], 0) << "no terminator, nothing past length";
        }
}

TEST(GenPassword, RefusesWhatCannotBeMet)
{
    unsigned char password[256] = {};
    // One each of lower, upper, digit and special already needs 4 places, and the length is 3.
    EXPECT_FALSE(NSEnvServices::GenPassword(1, 1, 2, 3, 1, 1, 3, password));
    EXPECT_FALSE(NSEnvServices::GenPassword(1, 1, 2, 3, 1, 1, 8, nullptr));
    EXPECT_FALSE(NSEnvServices::GenPassword(0, 0, 0, 0, 0, 0, 0, password));
    EXPECT_FALSE(NSEnvServices::GenPassword(0, 0, 0, 10, 0, 0, 9, password)) << "alphanumerics";
    // The minimums add up to 400. Summed in 8 bits they would be 144 and seem to fit into 255.
    EXPECT_FALSE(NSEnvServices::GenPassword(200, 200, 0, 0, 0, 0, 255, password))
        << "no 8-bit wrap";
    // 200 letters are refused at length 199 and accepted at 200 in the next call, which fixes the
    // limit from both sides.
    EXPECT_FALSE(NSEnvServices::GenPassword(0, 0, 200, 0, 0, 0, 199, password)) << "letters";
    EXPECT_TRUE(NSEnvServices::GenPassword(0, 0, 200, 0, 0, 0, 200, password));
}

// Over many runs every character of every class shows up and the shuffle moves the required
// characters to every position.
TEST(GenPassword, EveryCharacterAndPositionIsReached)
{
    std::set<unsigned char> seen;
    int digitAt[8] = {};
    for (int run = 0; run < 4000; ++run) {
        // Exactly as long as the password, with no room for a terminator, so the call must write
        // length bytes and no more.
        unsigned char password[8];
        ASSERT_TRUE(NSEnvServices::GenPassword(1, 1, 2, 3, 1, 1, 8, password));
        for (int i = 0; i < 8; ++i) {
            seen.insert(password[i]);
            if (password[i] >= '0' && password[i] <= '9')
                ++digitAt[i];
        }
    }
    // The union has 77 members. Specials are the scarcest per character: one per run over 15
    // characters gives each about 266 chances in 4000 runs, so a missing one points to a fault in
    // the choice, not to bad luck.
    EXPECT_EQ(seen.size(), 26u + 26u + 10u + 15u);
    // The size alone would not reveal a foreign character that takes the place of a missing one.
    for (unsigned char ch : seen)
        EXPECT_TRUE((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                    (ch >= '0' && ch <= '9') || (ch >= 33 && ch <= 47))
            << int(ch);
    // One digit in eight places: about 500 per place; the bound is far outside chance.
    for (int i = 0; i < 8; ++i)
        EXPECT_GT(digitAt[i], 300) << "position " << i;
}
} // namespace

namespace {
TEST(SecretKeyFile, FlagAndUpToThreeHexStrings)
{
    std::string pattern = ::testing::TempDir() + "zetkeyXXXXXX";
    // mkdtemp replaces the XXXXXX in place, so it needs a writable, terminated buffer instead of
    // the string's c_str().
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    ASSERT_NE(mkdtemp(buf.data()), nullptr);
    const std::string folder = buf.data();
    const std::string path = folder + "/keys.txt";

    struct Case {
        const char* what;
        std::string content;
        bool ok;
        bool flag;
        std::vector<std::string> keys; // hex of each expected string
    };
    // The buffers hold 16 bytes: 34 hex digits make 17 and are refused, 32 digits fill a buffer
    // exactly. Strings absent from the file are expected as empty text, meaning a length of 0.
    const Case cases[] = {
        {"flag and three keys",
         "1\n0011AaFf\n 01 02 \n7F\n",
         true,
         true,
         {"0011aaff", "0102", "7f"}},
        {"flag only", "0\n", true, false, {"", "", ""}},
        {"CRLF, no final newline", "1\r\n0A0B\r\nCC", true, true, {"0a0b", "cc", ""}},
        {"empty file", "", false, false, {"", "", ""}},
        {"bad flag", "2\n00\n", false, false, {"", "", ""}},
        {"odd digits", "1\n001\n", false, false, {"", "", ""}},
        {"not hex", "1\n00GG\n", false, false, {"", "", ""}},
        {"four strings", "1\n00\n01\n02\n03\n", false, false, {"", "", ""}},
        {"too long for the buffer",
         "1\n" + std::string(2 * 17, 'A') + "\n",
         false,
         false,
         {"", "", ""}},
        {"exactly the buffer",
         "1\n" + std::string(2 * 16, 'A') + "\n",
         true,
         true,
         {std::string(32, 'a'), "", ""}},
    };
    for (const Case& c : cases) {
        // The mode given to open applies to a newly created file only, so the old file is removed
        // first to be sure of 0600.
        unlink(path.c_str());
        int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, c.content.data(), c.content.size()),
                  static_cast<ssize_t>(c.content.size()));
        close(fd);
        unsigned char k0[16], k1[16], k2[16];
        // Filled with a pattern, so that zeros after a failed read prove a wipe, even where the
        // file was refused before any key was decoded.
        std::memset(k0, 0xEE, 16);
        unsigned char* keys[3] = {k0, k1, k2};
        // Starting at 9 shows whether the call sets the length of a string that the file does not
        // have; a stale 9 would print 9 bytes of buffer.
        unsigned long lengths[3] = {9, 9, 9};
        // Starts as true, so that the refused files prove the flag is set to false.
        bool flag = true;
        EXPECT_EQ(NSEnvServices::ReadSecreteKeyFromFile(path.c_str(), flag, keys, lengths, 16),
                  c.ok)
            << c.what;
        EXPECT_EQ(flag, c.flag) << c.what;
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(hexString(keys[i], lengths[i], kDigestHex), c.keys[i])
                << c.what << " string " << i;
        if (!c.ok) {
            EXPECT_EQ(hexString(k0, 16, kDigestHex), std::string(32, '0')) << "wiped: " << c.what;
        }
    }

    // Files that someone else could have written are refused, and links are not followed.
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_EQ(write(fd, "1\n00\n", 5), 5);
    close(fd);
    unsigned char k[16];
    // Null buffers are accepted for the second and third string as long as the file has just one.
    unsigned char* keys[3] = {k, nullptr, nullptr};
    unsigned long lengths[3];
    bool flag = false;
    // Shows that the file is readable as it stands, so the refusals that follow come from the one
    // thing changed in each step.
    EXPECT_TRUE(NSEnvServices::ReadSecreteKeyFromFile(path.c_str(), flag, keys, lengths, 16));
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    EXPECT_FALSE(NSEnvServices::ReadSecreteKeyFromFile(path.c_str(), flag, keys, lengths, 16));
    // Back to the accepted mode, so that the next refusal is due to the link and not to the file
    // behind it.
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    const std::string link = folder + "/link.txt";
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    EXPECT_FALSE(NSEnvServices::ReadSecreteKeyFromFile(link.c_str(), flag, keys, lengths, 16));
    EXPECT_FALSE(NSEnvServices::ReadSecreteKeyFromFile((folder + "/missing").c_str(), flag, keys,
                                                       lengths, 16));
    EXPECT_FALSE(NSEnvServices::ReadSecreteKeyFromFile(folder.c_str(), flag, keys, lengths, 16));

    // A FIFO is refused without waiting for a writer; a file is read up to 4096 bytes, not more.
    const std::string fifo = folder + "/fifo.txt";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // An ordinary blocking open of a FIFO for reading waits until a writer appears, so a reader
    // without that precaution would hang the test here.
    EXPECT_FALSE(NSEnvServices::ReadSecreteKeyFromFile(fifo.c_str(), flag, keys, lengths, 16));
    for (std::size_t size : {std::size_t(4096), std::size_t(4097)}) {
        // The flag and key lines take 5 bytes and newlines fill the rest. Blank lines do not count
        // as strings, so the size alone decides between the two files.
        const std::string content = "1\n00\n" + std::string(size - 5, '\n');
        unlink(path.c_str());
        fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        close(fd);
        EXPECT_EQ(NSEnvServices::ReadSecreteKeyFromFile(path.c_str(), flag, keys, lengths, 16),
                  size == 4096)
            << size << " bytes";
    }
    // The quotes keep a temporary path containing blanks together as one argument of the shell
    // command.
    std::system(("rm -rf '" + folder + "'").c_str());
}
} // namespace
