// Host copies of card objects under $HOME/.zet/certs: names, modes, hostile serials and folders,
// HOME limits, and concurrent writers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "ChildGuard.h"
#include "services/EnvServices.h"
#include "services/HostCopies.h"

namespace {
using Bytes = std::vector<unsigned char>;

constexpr unsigned char kPrivate = 1, kPublic = 2, kMaker = 3, kDS = 6;
unsigned char kSerial[] = "0123456789ABCDEF";

// The mask is read once per process: every test of this program runs with copies on for the
// maker and public scopes (and asked for the private one, which never gets copies).
const bool g_maskSet = [] {
    if (!std::getenv("ZET_TEST_MASK_CHILD"))
        setenv("ZET_PKCS_CACHE_CERT", "7", 1);
    return true;
}();

std::string ReadWhole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::set<std::string> List(const std::string& folder)
{
    std::set<std::string> names;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
                names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

int Mode(const std::string& path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return -1;
    return st.st_mode & 07777;
}

class HostCopies : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(g_maskSet);
        std::string pattern = ::testing::TempDir() + "zethomeXXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        ASSERT_NE(mkdtemp(buf.data()), nullptr);
        m_home = buf.data();
        const char* old = std::getenv("HOME");
        m_hadHome = old != nullptr;
        if (old)
            m_oldHome = old;
        setenv("HOME", m_home.c_str(), 1);
        m_oldUmask = umask(0);
    }
    void TearDown() override
    {
        umask(m_oldUmask);
        if (m_hadHome)
            setenv("HOME", m_oldHome.c_str(), 1);
        else
            unsetenv("HOME");
        std::system(("rm -rf '" + m_home + "'").c_str());
    }
    std::string Folder() const { return m_home + "/.zet/certs"; }

    static void Write(unsigned char scope, unsigned short number, const Bytes& data,
                      unsigned char* serial = kSerial)
    {
        NSEnvServices::WriteObjectToFile(scope, serial, number,
                                         const_cast<unsigned char*>(data.data()),
                                         static_cast<unsigned short>(data.size()));
    }
    static Bytes Read(unsigned char scope, unsigned short number, unsigned short capacity = 4096,
                      unsigned char* serial = kSerial)
    {
        Bytes buffer(capacity ? capacity : 1, 0xEE);
        unsigned short length = capacity;
        NSEnvServices::ReadObjectFromFile(scope, serial, number, buffer.data(), &length);
        buffer.resize(length);
        return buffer;
    }

    std::string m_home;
    std::string m_oldHome;
    bool m_hadHome = false;
    mode_t m_oldUmask = 0;
};

TEST_F(HostCopies, FileNamesPerScope)
{
    struct Case {
        unsigned char scope;
        unsigned short number;
        const char* name;
    };
    unsigned char serial[] = "SERIALABCDEFGHIJ";
    const Case cases[] = {
        {kPublic, 0x0041, "PUBLICSERIALABCDEFGHIJ0041"},
        {kMaker, 0x0041, "PUBLICSERIALABCDEFGHIJ0041"},
        {kPrivate, 0x0041, "PRIVATESERIALABCDEFGHIJ0041"},
        {kDS, 0xABCD, "DSSERIALABCDEFGHIJABCD"},
        {4, 0x0000, "DSSERIALABCDEFGHIJ0000"},
        {kPublic, 0xFFFF, "PUBLICSERIALABCDEFGHIJFFFF"},
    };
    for (const Case& c : cases) {
        char path[kHostCopyPathSize];
        std::memset(path, 'Z', sizeof path);
        unsigned int length = 0;
        ASSERT_TRUE(GetFileName(c.scope, serial, c.number, path, length));
        const std::string expected = Folder() + "/" + c.name;
        EXPECT_EQ(std::string(path, length), expected);
        EXPECT_EQ(path[length], 'Z') << "no terminator is written";
    }
}

TEST_F(HostCopies, CardSerialCannotShapeThePath)
{
    struct Case {
        const char* serial; // 16 bytes (NUL bytes included)
        const char* part;
    };
    const Case cases[] = {
        {"../../etc/passwd", "______etc_passwd"},         {"AB/CD..EF/GH.IJK", "AB_CD__EF_GH_IJK"},
        {"ABC\0EFGH IJKLMNO", "ABC_EFGH_IJKLMNO"},        {"0123456789abcdef", "0123456789abcdef"},
        {"\xff\x80-+*~%$\\\"'`;|&!", "________________"},
    };
    for (const Case& c : cases) {
        unsigned char serial[16];
        std::memcpy(serial, c.serial, 16);
        char path[kHostCopyPathSize] = {};
        unsigned int length = 0;
        ASSERT_TRUE(GetFileName(kPublic, serial, 0x10, path, length));
        EXPECT_EQ(std::string(path, length), Folder() + "/PUBLIC" + c.part + "0010");

        Write(kPublic, 0x10, {1, 2, 3}, serial);
        EXPECT_EQ(Read(kPublic, 0x10, 100, serial), Bytes({1, 2, 3}));
    }
    // Every copy landed in the copies folder and nowhere else.
    std::set<std::string> names = List(Folder());
    EXPECT_EQ(names.size(), 5u);
    for (const Case& c : cases)
        EXPECT_EQ(names.count(std::string("PUBLIC") + c.part + "0010"), 1u) << c.part;
    EXPECT_EQ(List(m_home), std::set<std::string>({".zet"}));
    EXPECT_EQ(List(m_home + "/.zet"), std::set<std::string>({"certs"}));
}

TEST_F(HostCopies, RoundTripWithPrivateModes)
{
    const Bytes object = {0x30, 0x82, 0x01, 0x0A, 0x00, 0xFF};
    Write(kPublic, 0x41, object);
    Write(kMaker, 0x42, object);
    EXPECT_EQ(Read(kPublic, 0x41), object);
    EXPECT_EQ(Read(kMaker, 0x42), object);
    EXPECT_EQ(Mode(m_home + "/.zet"), 0700);
    EXPECT_EQ(Mode(Folder()), 0700);
    EXPECT_EQ(Mode(Folder() + "/PUBLIC0123456789ABCDEF0041"), 0600);
    EXPECT_EQ(ReadWhole(Folder() + "/PUBLIC0123456789ABCDEF0041"),
              std::string(object.begin(), object.end()));

    // A rewrite replaces the whole content, also when it is shorter, and leaves no other file.
    Write(kPublic, 0x41, {9});
    EXPECT_EQ(Read(kPublic, 0x41), Bytes({9}));
    EXPECT_EQ(List(Folder()).size(), 2u);

    // At most *length bytes are read.
    Write(kPublic, 0x41, object);
    EXPECT_EQ(Read(kPublic, 0x41, 4), Bytes(object.begin(), object.begin() + 4));
    EXPECT_EQ(Read(kPublic, 0x99), Bytes()) << "missing copy";

    // An existing copy with open modes is replaced by a private one.
    const std::string copy = Folder() + "/PUBLIC0123456789ABCDEF0043";
    ASSERT_EQ(close(open(copy.c_str(), O_CREAT | O_WRONLY, 0666)), 0);
    Write(kPublic, 0x43, object);
    EXPECT_EQ(Mode(copy), 0600);

    NSEnvServices::DeleteObjectFile(kPublic, kSerial, 0x41);
    EXPECT_EQ(Read(kPublic, 0x41), Bytes());
    NSEnvServices::DeleteObjectFile(kPublic, kSerial, 0x41); // missing: nothing happens
    EXPECT_EQ(List(Folder()).size(), 2u);
}

TEST_F(HostCopies, PrivateAndOtherScopesHaveNoCopies)
{
    EXPECT_TRUE(FilesUsed(kPublic));
    EXPECT_TRUE(FilesUsed(kMaker));
    EXPECT_FALSE(FilesUsed(kPrivate)) << "private objects never go to the host in the clear";
    EXPECT_FALSE(FilesUsed(kDS));
    EXPECT_FALSE(FilesUsed(4));

    Write(kPrivate, 0x41, {1, 2, 3});
    Write(kDS, 0x41, {1, 2, 3});
    EXPECT_EQ(List(Folder()), std::set<std::string>());

    // A private copy planted by someone else is never read back.
    ASSERT_EQ(mkdir((m_home + "/.zet").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(Folder().c_str(), 0700), 0);
    std::ofstream(Folder() + "/PRIVATE0123456789ABCDEF0041") << "key";
    std::ofstream(Folder() + "/DS0123456789ABCDEF0041") << "key";
    EXPECT_EQ(Read(kPrivate, 0x41), Bytes());
    EXPECT_EQ(Read(kDS, 0x41), Bytes());
    NSEnvServices::DeleteObjectFile(kPrivate, kSerial, 0x41);
    EXPECT_EQ(List(Folder()).size(), 2u);
}

// Which scopes the mask switches on. The mask is read once per process, so each value is tried
// in a fresh run of this program that executes only the check below.
TEST(HostCopyMask, CheckInChild)
{
    const char* expect = std::getenv("ZET_TEST_MASK_CHILD");
    if (!expect)
        GTEST_SKIP() << "runs only inside BitsPerScope";
    EXPECT_EQ(FilesUsed(kMaker), expect[0] == '1');
    EXPECT_EQ(FilesUsed(kPublic), expect[1] == '1');
    EXPECT_FALSE(FilesUsed(kPrivate));
    EXPECT_FALSE(FilesUsed(kDS));
}

TEST(HostCopyMask, BitsPerScope)
{
    struct Case {
        const char* mask;
        const char* home;
        const char* expect; // maker, public
    };
    const Case cases[] = {{"5", "/nonexistent", "10"}, {"2", "/nonexistent", "01"},
                          {"3", "/nonexistent", "11"}, {"4", "/nonexistent", "00"},
                          {"0", "/nonexistent", "00"}, {"junk", "/nonexistent", "00"},
                          {"7", nullptr, "00"}};
    for (const Case& c : cases) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (c.home)
                setenv("HOME", c.home, 1);
            else
                unsetenv("HOME");
            setenv("ZET_PKCS_CACHE_CERT", c.mask, 1);
            setenv("ZET_TEST_MASK_CHILD", c.expect, 1);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            execl("/proc/self/exe", "test_hostcopy", "--gtest_filter=HostCopyMask.CheckInChild",
                  nullptr);
            _exit(127);
        }
        testkit::ChildGuard pidGuard(pid);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "mask " << c.mask << (c.home ? "" : " without HOME");
    }
}

TEST_F(HostCopies, HomeUnsetEmptyOrTooLongTurnsCopiesOff)
{
    char path[kHostCopyPathSize] = {};
    unsigned int length = 99;

    unsetenv("HOME");
    EXPECT_FALSE(GetFileName(kPublic, kSerial, 1, path, length));
    EXPECT_EQ(length, 0u);
    Write(kPublic, 1, {1});
    EXPECT_EQ(Read(kPublic, 1), Bytes());

    setenv("HOME", "", 1);
    EXPECT_FALSE(GetFileName(kPublic, kSerial, 1, path, length));

    // The longest path ("PRIVATE" names) must fit in the callers' buffer with a terminator.
    const std::size_t longestHome =
        kHostCopyPathSize - 1 - std::strlen("/.zet/certs/PRIVATE") - 16 - 4;
    const std::string fits = m_home + "/" + std::string(longestHome - m_home.size() - 1, 'h');
    setenv("HOME", fits.c_str(), 1);
    EXPECT_TRUE(GetFileName(kPrivate, kSerial, 1, path, length));
    EXPECT_EQ(length, kHostCopyPathSize - 1);
    EXPECT_TRUE(GetFileName(kPublic, kSerial, 1, path, length));

    const std::string tooLong = fits + "h";
    setenv("HOME", tooLong.c_str(), 1);
    EXPECT_FALSE(GetFileName(kPublic, kSerial, 1, path, length));
    ASSERT_EQ(mkdir(tooLong.c_str(), 0700), 0);
    Write(kPublic, 1, {1});
    EXPECT_EQ(List(tooLong), std::set<std::string>()) << "nothing written";
    EXPECT_EQ(Read(kPublic, 1), Bytes());

    setenv("HOME", (m_home + "/" + std::string(4000, 'h')).c_str(), 1);
    Write(kPublic, 1, {1});
    EXPECT_EQ(Read(kPublic, 1), Bytes());
    EXPECT_EQ(List(m_home), std::set<std::string>({tooLong.substr(m_home.size() + 1)}));
}

TEST_F(HostCopies, PlantedLinksAndSpecialFilesAreNotFollowed)
{
    const Bytes object = {1, 2, 3, 4};
    const std::string outside = m_home + "/outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
    std::ofstream(outside + "/secret") << "do not touch";

    // The copy's name is a link to a file elsewhere: reading ignores it, writing replaces the
    // link and leaves its target alone.
    Write(kPublic, 0x41, object);
    const std::string copy = Folder() + "/PUBLIC0123456789ABCDEF0041";
    ASSERT_EQ(unlink(copy.c_str()), 0);
    ASSERT_EQ(symlink((outside + "/secret").c_str(), copy.c_str()), 0);
    EXPECT_EQ(Read(kPublic, 0x41), Bytes());
    Write(kPublic, 0x41, object);
    EXPECT_EQ(ReadWhole(outside + "/secret"), "do not touch");
    EXPECT_EQ(Read(kPublic, 0x41), object);

    // A folder or a FIFO in place of a copy reads as empty (and a FIFO does not block).
    ASSERT_EQ(mkdir((Folder() + "/PUBLIC0123456789ABCDEF0042").c_str(), 0700), 0);
    ASSERT_EQ(mkfifo((Folder() + "/PUBLIC0123456789ABCDEF0043").c_str(), 0600), 0);
    EXPECT_EQ(Read(kPublic, 0x42), Bytes());
    EXPECT_EQ(Read(kPublic, 0x43), Bytes());

    // The copies folder itself is a link: nothing is read or written through it.
    std::system(("rm -rf '" + Folder() + "'").c_str());
    ASSERT_EQ(symlink(outside.c_str(), Folder().c_str()), 0);
    std::ofstream(outside + "/PUBLIC0123456789ABCDEF0041") << "planted";
    EXPECT_EQ(Read(kPublic, 0x41), Bytes());
    Write(kPublic, 0x44, object);
    NSEnvServices::DeleteObjectFile(kPublic, kSerial, 0x41);
    EXPECT_EQ(List(outside), std::set<std::string>({"secret", "PUBLIC0123456789ABCDEF0041"}));
    EXPECT_EQ(ReadWhole(outside + "/PUBLIC0123456789ABCDEF0041"), "planted")
        << "nothing removed through it";
}

// The folders on the way to the copies must be the user's own: a link in place of .zet, or a
// .zet or certs folder that others may write, turns the copies off. Nothing is then written, read
// or deleted through it, and no folder is made through a link.
TEST_F(HostCopies, LinkedOrOpenParentFoldersTurnCopiesOff)
{
    const Bytes object = {1, 2, 3, 4};
    const std::string planted = "PUBLIC0123456789ABCDEF0041";
    struct Case {
        const char* what;
        bool needsRoot;
        // Builds the plant; answers the folder whose content must stay as it is.
        std::function<std::string()> make;
    };
    const std::string zet = m_home + "/.zet";
    const std::string outside = m_home + "/outside";
    auto plantIn = [&](const std::string& folder) {
        std::ofstream(folder + "/" + planted) << "planted";
    };
    const std::vector<Case> cases = {
        {"link to a folder with certs", false,
         [&] {
             EXPECT_EQ(mkdir(outside.c_str(), 0700), 0);
             EXPECT_EQ(mkdir((outside + "/certs").c_str(), 0700), 0);
             plantIn(outside + "/certs");
             EXPECT_EQ(symlink(outside.c_str(), zet.c_str()), 0);
             return outside;
         }},
        {"link to an empty folder", false,
         [&] {
             EXPECT_EQ(mkdir(outside.c_str(), 0700), 0);
             EXPECT_EQ(symlink(outside.c_str(), zet.c_str()), 0);
             return outside;
         }},
        {"group-writable .zet", false,
         [&] {
             EXPECT_EQ(mkdir(zet.c_str(), 0770), 0);
             EXPECT_EQ(mkdir(Folder().c_str(), 0700), 0);
             plantIn(Folder());
             return zet;
         }},
        {"group-writable .zet without certs", false,
         [&] {
             EXPECT_EQ(mkdir(zet.c_str(), 0770), 0);
             return zet;
         }},
        {"world-writable .zet", false,
         [&] {
             EXPECT_EQ(mkdir(zet.c_str(), 0703), 0);
             EXPECT_EQ(mkdir(Folder().c_str(), 0700), 0);
             plantIn(Folder());
             return zet;
         }},
        {"group-writable certs", false,
         [&] {
             EXPECT_EQ(mkdir(zet.c_str(), 0700), 0);
             EXPECT_EQ(mkdir(Folder().c_str(), 0720), 0);
             plantIn(Folder());
             return zet;
         }},
        {".zet of another user", true,
         [&] {
             EXPECT_EQ(mkdir(zet.c_str(), 0700), 0);
             EXPECT_EQ(mkdir(Folder().c_str(), 0700), 0);
             plantIn(Folder());
             EXPECT_EQ(chown(zet.c_str(), 4242, 4242), 0);
             return zet;
         }},
        {"certs of another user", true,
         [&] {
             EXPECT_EQ(mkdir(zet.c_str(), 0700), 0);
             EXPECT_EQ(mkdir(Folder().c_str(), 0700), 0);
             plantIn(Folder());
             EXPECT_EQ(chown(Folder().c_str(), 4242, 4242), 0);
             return zet;
         }},
    };
    // Every file and folder below a folder with its mode, and the content of the files.
    std::function<std::string(const std::string&)> tree = [&](const std::string& folder) {
        std::string out;
        for (const std::string& name : List(folder)) {
            const std::string path = folder + "/" + name;
            out += name + ":" + std::to_string(Mode(path));
            struct stat st;
            if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                out += "[" + tree(path) + "]\n";
            else if (S_ISREG(st.st_mode))
                out += ":" + ReadWhole(path) + "\n";
        }
        return out;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && geteuid() != 0)
            continue;
        std::system(("rm -rf '" + zet + "' '" + outside + "'").c_str());
        const std::string watched = c.make();
        const std::string before = tree(watched);
        const std::string homeBefore = tree(m_home);

        EXPECT_EQ(Read(kPublic, 0x41), Bytes()) << "read through it";
        Write(kPublic, 0x44, object);
        Write(kPublic, 0x41, object);
        NSEnvServices::DeleteObjectFile(kPublic, kSerial, 0x41);
        EXPECT_EQ(Read(kPublic, 0x44), Bytes());

        EXPECT_EQ(tree(watched), before) << "written or deleted through it";
        EXPECT_EQ(tree(m_home), homeBefore) << "a folder made through it";
    }

    // HOME itself may be a link: the folders below it are what is checked.
    std::system(("rm -rf '" + zet + "' '" + outside + "'").c_str());
    const std::string real = m_home + "/real";
    ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
    ASSERT_EQ(symlink(real.c_str(), (m_home + "/home").c_str()), 0);
    setenv("HOME", (m_home + "/home").c_str(), 1);
    Write(kPublic, 0x41, object);
    EXPECT_EQ(Read(kPublic, 0x41), object);
    EXPECT_EQ(ReadWhole(real + "/.zet/certs/" + planted),
              std::string(object.begin(), object.end()));
}

// What the copy holds is read back exactly, also after it was cut short or changed on disk, so
// that the caller's check against the card's hash sees the damage.
TEST_F(HostCopies, TruncatedOrTamperedCopyReadsAsItIs)
{
    Bytes object(1000);
    for (std::size_t i = 0; i < object.size(); ++i)
        object[i] = static_cast<unsigned char>(i * 7);
    Write(kPublic, 0x41, object);
    const std::string copy = Folder() + "/PUBLIC0123456789ABCDEF0041";
    ASSERT_EQ(truncate(copy.c_str(), 400), 0);
    EXPECT_EQ(Read(kPublic, 0x41, 1000), Bytes(object.begin(), object.begin() + 400));

    ASSERT_EQ(truncate(copy.c_str(), 0), 0);
    EXPECT_EQ(Read(kPublic, 0x41, 1000), Bytes());

    Write(kPublic, 0x41, object);
    {
        std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(10);
        f.put('\x55');
    }
    Bytes tampered = object;
    tampered[10] = 0x55;
    EXPECT_EQ(Read(kPublic, 0x41, 1000), tampered);
}

// Writers in several processes rewrite one copy while a reader watches: every read and the final
// file hold one writer's whole content, and no temporary file is left.
TEST_F(HostCopies, ConcurrentWritersLeaveOneWholeFile)
{
    constexpr int kWriters = 4;
    constexpr int kRounds = 40;
    constexpr std::size_t kSize = 50000;
    std::vector<pid_t> children;
    std::vector<testkit::ChildGuard> guards; // each child ends with the test
    for (int w = 0; w < kWriters; ++w) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            Bytes content(kSize, static_cast<unsigned char>('a' + w));
            for (int r = 0; r < kRounds; ++r)
                Write(kPublic, 0x41, content);
            _exit(0);
        }
        children.push_back(pid);
        guards.emplace_back(pid);
    }
    int torn = 0, whole = 0;
    for (int i = 0; i < 300; ++i) {
        Bytes got = Read(kPublic, 0x41, 60000);
        if (got.empty())
            continue;
        bool uniform = got.size() == kSize;
        for (unsigned char b : got)
            uniform = uniform && b == got[0];
        (uniform ? whole : torn)++;
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(torn, 0);
    Bytes last = Read(kPublic, 0x41, 60000);
    ASSERT_EQ(last.size(), kSize);
    EXPECT_GE(last[0], 'a');
    EXPECT_LT(last[0], 'a' + kWriters);
    EXPECT_EQ(last, Bytes(kSize, last[0]));
    EXPECT_EQ(List(Folder()), std::set<std::string>({"PUBLIC0123456789ABCDEF0041"}));
}
} // namespace
