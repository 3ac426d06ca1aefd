// C_CheckIfATRSupported and GetTheLib with a stand-in token library built by the tests (it claims
// the readers whose names begin with "Accept"): the answer before and after C_Initialize, the
// library unloaded once the answer is known, an untrusted copy never loaded, and the loggers
// handed over and taken back.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "ApiTestUtil.h"
#include "api/VendorCalls.h"
#include "services/Logger.h"
#include "services/ZetPaths.h"

namespace {

struct StandinGlobals {
    int calls;
    const void* logger;
    const void* debugLogger;
    const void* loggerPid;
    const void* collections;
};

// Searches the kernel's list of this process's mappings for the path as a substring. A library
// appears there from dlopen until its last reference is closed, so false after a call means that
// the call kept no handle.
bool MappedInProcess(const std::string& path)
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find(path) != std::string::npos)
            return true;
    return false;
}

// The calls take a non-const pointer while the tests pass literals, so nothing may write through
// the result.
unsigned char* Name(const char* text)
{
    return reinterpret_cast<unsigned char*>(const_cast<char*>(text));
}

class TokenLibraries : public apitest::RootFixture {
protected:
    void SetUp() override
    {
        RootFixture::SetUp();
        ZetApi::SetTokenLibraryPathsForTests({ZET_TEST_TOKENLIB_STANDIN});
    }
    void TearDown() override
    {
        // An empty list takes the override away, so that later tests get the configured or default
        // paths again.
        ZetApi::SetTokenLibraryPathsForTests({});
        RootFixture::TearDown();
    }
};

TEST_F(TokenLibraries, TheStandInAnswersForItsReadersAndIsUnloadedAfterTheAnswer)
{
    const std::string lib = ZET_TEST_TOKENLIB_STANDIN;
    // Before C_Initialize and after it.
    for (int initialised = 0; initialised < 2; ++initialised) {
        SCOPED_TRACE(initialised);
        EXPECT_EQ(CKR_OK, C_CheckIfATRSupported(nullptr, 0, Name("Accept 00 00"), nullptr));
        EXPECT_FALSE(MappedInProcess(lib));
        EXPECT_EQ(CKR_TOKEN_NOT_RECOGNIZED,
                  C_CheckIfATRSupported(nullptr, 0, Name("Other 00 00"), nullptr));
        EXPECT_FALSE(MappedInProcess(lib));
        // A null reader name is an argument error, not a reader that no library claims.
        EXPECT_EQ(CKR_ARGUMENTS_BAD, C_CheckIfATRSupported(nullptr, 0, nullptr, nullptr));
        EXPECT_EQ(nullptr, GetTheLib(Name("Other 00 00")));
        EXPECT_FALSE(MappedInProcess(lib));
        // The first pass runs before C_Initialize and starts the library at its end; the second
        // repeats the same questions with it running.
        if (initialised == 0) {
            ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
        }
    }
    const std::string trace = Trace();
    EXPECT_NE(std::string::npos, trace.find("\n==> C_CheckIfATRSupported - Start "));
    EXPECT_NE(std::string::npos, trace.find("<== C_CheckIfATRSupported - End\n"));
}

TEST_F(TokenLibraries, GetTheLibHandsOverTheLoggersAndTheyAreTakenBackBeforeTheyGo)
{
    ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
    // Unlike C_CheckIfATRSupported, a match here leaves the library loaded and returns its dlopen
    // handle, which this test closes at the end.
    void* handle = GetTheLib(Name("Accept 00 01"));
    ASSERT_NE(nullptr, handle);
    auto* recorded = static_cast<StandinGlobals*>(dlsym(handle, "g_standinGlobals"));
    ASSERT_NE(nullptr, recorded);
    EXPECT_EQ(1, recorded->calls);
    EXPECT_EQ(static_cast<const void*>(g_logger), recorded->logger);
    EXPECT_NE(nullptr, recorded->logger);
    EXPECT_EQ(static_cast<const void*>(g_loggerpid), recorded->loggerPid);
    // C_Finalize deletes the loggers: the library is handed null pointers first.
    ASSERT_EQ(CKR_OK, C_Finalize(nullptr));
    EXPECT_EQ(2, recorded->calls);
    EXPECT_EQ(nullptr, recorded->logger);
    EXPECT_EQ(nullptr, recorded->debugLogger);
    EXPECT_EQ(nullptr, recorded->loggerPid);
    EXPECT_EQ(nullptr, recorded->collections);
    // Only once: a later finalisation leaves the library alone.
    ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
    ASSERT_EQ(CKR_OK, C_Finalize(nullptr));
    EXPECT_EQ(2, recorded->calls);
    dlclose(handle);
}

TEST_F(TokenLibraries, AGroupWritableCopyIsNeverLoaded)
{
    const std::string folder = m_root + "/lib";
    ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
    const std::string copy = folder + "/libZetdravoToken.so";
    ASSERT_EQ(0, std::system(("cp '" ZET_TEST_TOKENLIB_STANDIN "' '" + copy + "'").c_str()));
    // The mode is set explicitly because the one cp leaves depends on the umask. The folder stays
    // 0755, so the file's group write bit is the only reason for the refusal.
    ASSERT_EQ(0, chmod(copy.c_str(), 0775));
    ZetApi::SetTokenLibraryPathsForTests({copy});
    EXPECT_EQ(CKR_TOKEN_NOT_RECOGNIZED,
              C_CheckIfATRSupported(nullptr, 0, Name("Accept 00 00"), nullptr));
    EXPECT_EQ(nullptr, GetTheLib(Name("Accept 00 00")));
    EXPECT_FALSE(MappedInProcess(copy));
    // The same file without the write bit is taken.
    ASSERT_EQ(0, chmod(copy.c_str(), 0755));
    // Only the mode has changed since the refusal, which shows that neither the path nor the
    // copy's content caused it.
    EXPECT_EQ(CKR_OK, C_CheckIfATRSupported(nullptr, 0, Name("Accept 00 00"), nullptr));
}

// The root-owned configuration file replaces the list of libraries; a file that is not to be
// trusted is never read, and the default list (which names no library of this test's root)
// stays.
class TokenLibraryConfig : public apitest::RootFixture {
protected:
    void SetUp() override
    {
        RootFixture::SetUp();
        // With no override set, the paths come from the configuration file, or from the defaults
        // if it gives none.
        ZetApi::SetTokenLibraryPathsForTests({});
        m_config = ZetApi::TokenLibraryConfigFile();
        ZetPaths::PrepareParentFolders(m_config);
    }
    // Removes the old entry first, so that the text goes into a new file and not through a link
    // left at that path. The stream is closed before the chmod, which sets the exact mode whatever
    // the umask is.
    void Plant(const std::string& text, mode_t mode)
    {
        std::remove(m_config.c_str());
        {
            std::ofstream out(m_config, std::ios::binary);
            out << text;
        }
        ASSERT_EQ(0, chmod(m_config.c_str(), mode));
    }
    std::string m_config;
    const std::string m_list =
        "# the stand-in only\nTokenLibrary=" + std::string(ZET_TEST_TOKENLIB_STANDIN) + "\n";
};

TEST_F(TokenLibraryConfig, ARootOwnedFileReplacesTheListAndAnUnsafeOneIsIgnored)
{
    // Computed at run time, since LibFile depends on the root folder that the fixture has set up.
    const std::vector<std::string> defaults = {ZetPaths::LibFile("libZetdravoToken.so"),
                                               ZetPaths::LibFile("libNimbaToken.so")};
    EXPECT_EQ(defaults, ZetApi::TokenLibraryPaths());
    // The file is read again for each question: the defaults were returned just before, and the
    // planted list counts without a restart.
    Plant(m_list, 0644);
    EXPECT_EQ(std::vector<std::string>{ZET_TEST_TOKENLIB_STANDIN}, ZetApi::TokenLibraryPaths());
    EXPECT_EQ(CKR_OK, C_CheckIfATRSupported(nullptr, 0, Name("Accept 00 00"), nullptr));
    EXPECT_FALSE(MappedInProcess(ZET_TEST_TOKENLIB_STANDIN));

    // Except for the relative path, each row offers the list that was accepted above and spoils
    // one property of the file, so falling back to the defaults can only come from that property.
    struct Case {
        const char* name;
        std::function<void()> plant;
    } cases[] = {
        {"group-writable", [&] { Plant(m_list, 0664); }},
        {"other-writable", [&] { Plant(m_list, 0646); }},
        {"not root's",
         [&] {
             // Changing the owner needs root, so this row passes only when the tests run as root.
             Plant(m_list, 0644);
             ASSERT_EQ(0, chown(m_config.c_str(), 65534, 65534));
         }},
        {"a link to a safe file",
         [&] {
             const std::string target = m_root + "/list.cfg";
             {
                 std::ofstream out(target);
                 out << m_list;
             }
             std::remove(m_config.c_str());
             ASSERT_EQ(0, symlink(target.c_str(), m_config.c_str()));
         }},
        {"a folder",
         [&] {
             // mkdir fails while the name is taken, so the file goes first.
             std::remove(m_config.c_str());
             ASSERT_EQ(0, mkdir(m_config.c_str(), 0755));
         }},
        {"over the size bound",
         [&] { Plant(m_list + std::string(ZetApi::kMaxTokenLibraryConfigSize, '#'), 0644); }},
        {"only a relative path", [&] { Plant("TokenLibrary=libtokenlib_standin.so\n", 0644); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Plants the row, then asks all three ways: the path list, the reader check and GetTheLib
        // must each behave as if the file were absent.
        c.plant();
        EXPECT_EQ(defaults, ZetApi::TokenLibraryPaths());
        EXPECT_EQ(CKR_TOKEN_NOT_RECOGNIZED,
                  C_CheckIfATRSupported(nullptr, 0, Name("Accept 00 00"), nullptr));
        EXPECT_EQ(nullptr, GetTheLib(Name("Accept 00 00")));
        EXPECT_FALSE(MappedInProcess(ZET_TEST_TOKENLIB_STANDIN));
        // Removes whatever the row planted, be it file, link or folder, so the next one starts
        // with the path free.
        std::system(("rm -rf '" + m_config + "'").c_str());
    }
    // The environment does not reach the list.
    setenv("ZET_TOKEN_LIBRARIES", ZET_TEST_TOKENLIB_STANDIN, 1);
    setenv("LD_LIBRARY_PATH", m_root.c_str(), 1);
    EXPECT_EQ(defaults, ZetApi::TokenLibraryPaths());
    // The environment belongs to the whole process, so both variables are removed before other
    // tests run.
    unsetenv("ZET_TOKEN_LIBRARIES");
    unsetenv("LD_LIBRARY_PATH");
}

TEST(TokenLibraryList, LinesOfTheConfigurationInTheirOrder)
{
    // Each row pairs a text with the paths expected from it. A line counts only if TokenLibrary=
    // stands at its very start and an absolute path follows: the leading space before /f.so drops
    // that line, and a control character drops /h.
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> paths;
    } cases[] = {
        {"two in order",
         "TokenLibrary=/b/one.so\nTokenLibrary=/a/two.so\n",
         {"/b/one.so", "/a/two.so"}},
        {"CR LF and no last newline",
         "TokenLibrary=/x.so\r\nTokenLibrary=/y.so",
         {"/x.so", "/y.so"}},
        {"comments, other names, relative and empty paths",
         "#TokenLibrary=/c.so\nLibrary=/d.so\nTokenLibrary=e.so\nTokenLibrary=\n "
         "TokenLibrary=/f.so\n"
         "TokenLibrary=/g.so\n",
         {"/g.so"}},
        {"a control character", std::string("TokenLibrary=/h\x01.so\n"), {}},
        {"empty", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Exactly the text's bytes: a read past them is an ASan error.
        std::vector<unsigned char> exact(c.text.begin(), c.text.end());
        // For the empty text the vector's data() may be null, so the parser has to accept a null
        // pointer with size 0.
        EXPECT_EQ(c.paths, ZetApi::TokenLibraryListOf(exact.data(), exact.size()));
    }
    // Forty valid lines exceed the limit, and the result is cut to kMaxTokenLibraries entries
    // instead of being rejected as a whole.
    std::string many;
    for (int i = 0; i < 40; ++i)
        many += "TokenLibrary=/lib" + std::to_string(i) + ".so\n";
    EXPECT_EQ(
        ZetApi::kMaxTokenLibraries,
        ZetApi::TokenLibraryListOf(reinterpret_cast<const unsigned char*>(many.data()), many.size())
            .size());
}

} // namespace
