// Loading libraries from the fixed folder: only files that nobody else can have changed.
// The test libraries (loadlib/token_library.c) are built with the tests; each case installs a
// copy of one into its own library folder.
#include "services/OSServices.h"

#include "services/Logger.h"
#include "ServicesTestUtil.h"
#include "StickyFolderCases.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

// The built token libraries: "dravo" accepts the card in Reader A, "nimba" the one in Reader B.
std::string BuiltLibrary(const std::string& name)
{
    // Any name other than "dravo" gives the nimba library.
    return name == "dravo" ? ZET_TEST_TOKENLIB_DRAVO : ZET_TEST_TOKENLIB_NIMBA;
}

// Gives each test a library folder of its own below the root. Tests place copies of the built
// libraries there with Install, set modes, owners or links, and then ask OSServices to load them;
// NameOf tells which library a handle belongs to.
class LoadingTest : public svctest::RootFixture {
public:
    static void SetUpTestSuite()
    {
        // Runs once before the tests of this class and only notes the result; SetUp then reports a
        // missing library in each test.
        s_built = svctest::Exists(BuiltLibrary("dravo")) && svctest::Exists(BuiltLibrary("nimba"));
    }

    void SetUp() override
    {
        // The base class goes first, because the library folder is looked up below the root it
        // prepares.
        RootFixture::SetUp();
        if (!s_built)
            FAIL() << "the test libraries were not built";
        m_libDir = ZetPaths::LibDir();
        svctest::MakeDirs(m_libDir);
        // Set explicitly, since the umask may have left the new folder writable for the group,
        // which would make the loader refuse everything in it.
        chmod(m_libDir.c_str(), 0755);
    }

    // Installs a built library under the given file name with the given mode.
    void Install(const std::string& built, const std::string& as, mode_t mode)
    {
        // The name may climb out of the folder: from usr/local/lib, "../../../opt/safe/real.so"
        // ends at opt/safe/real.so below the root.
        const std::string target = m_libDir + "/" + as;
        // Removing the old entry first gives the copy a new file. Writing in place would change a
        // library that may still be loaded, or would follow a link.
        unlink(target.c_str());
        std::ifstream in(BuiltLibrary(built), std::ios::binary);
        // The temporary output stream is closed at the end of this statement, so the contents are
        // complete before the mode is set.
        std::ofstream(target, std::ios::binary) << in.rdbuf();
        // The umask limits the mode of a newly made file, so the wanted mode is set afterwards.
        chmod(target.c_str(), mode);
    }

    // Returns an empty string for a load that failed and "?" for a library without the naming
    // function, so the two can be told apart.
    static std::string NameOf(void* handle)
    {
        if (handle == nullptr)
            return "";
        auto name = reinterpret_cast<const char* (*)()>(dlsym(handle, "ZetTestLibraryName"));
        return name != nullptr ? name() : "?";
    }

    using RootFixture::m_root;
    // Static because gtest makes a new fixture object for each test, while the check runs once.
    static bool s_built;
    std::string m_libDir;
};

bool LoadingTest::s_built = false;

TEST_F(LoadingTest, OnlyFilesAndFoldersThatNobodyElseCanWriteAreLoaded)
{
    // arrange prepares the folder for one row, and loads says whether the library may then be
    // loaded. Rows with needsRoot change owners or depend on folders owned by root.
    struct Case {
        const char* what;
        bool needsRoot;
        std::function<void(LoadingTest&)> arrange;
        bool loads;
    };
    const std::vector<Case> cases = {
        {"missing", false, [](LoadingTest&) {}, false},
        {"owner-only folder and file", false,
         [](LoadingTest& t) { t.Install("dravo", "libZetPinDialog.so", 0755); }, true},
        {"group-writable file", false,
         [](LoadingTest& t) { t.Install("dravo", "libZetPinDialog.so", 0775); }, false},
        {"world-writable file", false,
         [](LoadingTest& t) { t.Install("dravo", "libZetPinDialog.so", 0757); }, false},
        {"group-writable folder", false,
         [](LoadingTest& t) {
             t.Install("dravo", "libZetPinDialog.so", 0755);
             // The file itself passes here; the folder alone causes the refusal, since whoever may
             // write to it can replace the file.
             chmod(t.m_libDir.c_str(), 0775);
         },
         false},
        {"file of another user", true,
         [](LoadingTest& t) {
             t.Install("dravo", "libZetPinDialog.so", 0755);
             ASSERT_EQ(0, chown((t.m_libDir + "/libZetPinDialog.so").c_str(), 4242, 4242));
         },
         false},
        {"link to a file in a safe folder", false,
         [](LoadingTest& t) {
             svctest::MakeDirs(t.m_root + "/opt/safe");
             t.Install("nimba", "../../../opt/safe/real.so", 0755);
             // A link is not refused as such: the file it leads to and the folders on that path
             // decide.
             ASSERT_EQ(0, symlink((t.m_root + "/opt/safe/real.so").c_str(),
                                  (t.m_libDir + "/libZetPinDialog.so").c_str()));
         },
         true},
        {"link to a file in a world-writable folder", false,
         [](LoadingTest& t) {
             svctest::MakeDirs(t.m_root + "/opt/open");
             chmod((t.m_root + "/opt/open").c_str(), 0777);
             t.Install("nimba", "../../../opt/open/real.so", 0755);
             ASSERT_EQ(0, symlink((t.m_root + "/opt/open/real.so").c_str(),
                                  (t.m_libDir + "/libZetPinDialog.so").c_str()));
         },
         false},
        {"link to a file below a folder others may write", false,
         [](LoadingTest& t) {
             svctest::MakeDirs(t.m_root + "/opt/shared/inner");
             // inner has normal permissions, but others could rename it inside its open parent and
             // put their own folder in its place. So the folders further up count as well.
             chmod((t.m_root + "/opt/shared").c_str(), 0777);
             t.Install("nimba", "../../../opt/shared/inner/real.so", 0755);
             ASSERT_EQ(0, symlink((t.m_root + "/opt/shared/inner/real.so").c_str(),
                                  (t.m_libDir + "/libZetPinDialog.so").c_str()));
         },
         false},
        // Others may add names to a sticky folder of root's but not move root's entries.
        {"link to a file below a sticky folder of root's", true,
         [](LoadingTest& t) {
             svctest::MakeDirs(t.m_root + "/opt/sticky/inner");
             chmod((t.m_root + "/opt/sticky").c_str(), 01777);
             t.Install("nimba", "../../../opt/sticky/inner/real.so", 0755);
             ASSERT_EQ(0, symlink((t.m_root + "/opt/sticky/inner/real.so").c_str(),
                                  (t.m_libDir + "/libZetPinDialog.so").c_str()));
         },
         true},
        {"a sticky folder of root's holding the file itself", true,
         [](LoadingTest& t) {
             svctest::MakeDirs(t.m_root + "/opt/stickyfile");
             // The sticky bit helps only further up the path. The folder that holds the file must
             // not be writable by others at all, so this row is refused while the one before it
             // loads.
             chmod((t.m_root + "/opt/stickyfile").c_str(), 01777);
             t.Install("nimba", "../../../opt/stickyfile/real.so", 0755);
             ASSERT_EQ(0, symlink((t.m_root + "/opt/stickyfile/real.so").c_str(),
                                  (t.m_libDir + "/libZetPinDialog.so").c_str()));
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && geteuid() != 0)
            continue;
        // Undoes what the previous row left behind: a folder mode of 0775 would spoil later rows,
        // and an existing entry would make symlink fail.
        chmod(m_libDir.c_str(), 0755);
        unlink((m_libDir + "/libZetPinDialog.so").c_str());
        c.arrange(*this);
        void* handle = OSServices::LoadPinDialogLib();
        EXPECT_EQ(c.loads, handle != nullptr);
        // The separate check must give the same answer as the loader for each row.
        EXPECT_EQ(c.loads,
                  OSServices::IsTrustedLibraryFile((m_libDir + "/libZetPinDialog.so").c_str()));
        if (handle != nullptr) {
            EXPECT_NE("", NameOf(handle));
        }
    }
    // No such library was installed, and a null path is answered with null rather than a crash.
    EXPECT_EQ(nullptr, OSServices::LoadBioLib());
    EXPECT_EQ(nullptr, OSServices::LoadTrustedLibrary(nullptr));
}

// A sticky folder above the library's folder passes only when it is root's (the same rule as the
// PIN tool's, tested there too): the owner of any other could rename or remove the files.
TEST_F(LoadingTest, OnlyAStickyFolderOfRootsMayLieAboveTheLibrary)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "handing folders to other owners needs root";
    // The helper receives two probes, the check alone and a real load, so both are held to the
    // same rule.
    stickytest::ExpectOnlyAStickyFolderOfRootsPasses(
        BuiltLibrary("nimba"), "libZetPinDialog.so",
        [](const std::string& file) { return OSServices::IsTrustedLibraryFile(file.c_str()); },
        [](const std::string& file) {
            void* handle = OSServices::LoadTrustedLibrary(file.c_str());
            // Only the outcome matters, so the handle is closed and the probe does not keep the
            // library loaded.
            if (handle != nullptr)
                dlclose(handle);
            return handle != nullptr;
        });
}

TEST_F(LoadingTest, TokenLibrariesAreAskedInTheirOrder)
{
    unsigned char readerA[] = "Reader A";
    unsigned char readerB[] = "Reader B";
    unsigned char readerC[] = "Reader C";
    // The token library only stores the pointer and gives it back, so a recognisable number
    // without an object behind it will do.
    CLogger* logger = reinterpret_cast<CLogger*>(0x1234);
    // With no library installed yet, the search ends without a result and without an error.
    EXPECT_EQ(nullptr, OSServices::GetSupportedTokenLib(readerA, nullptr, nullptr, nullptr));

    Install("dravo", "libZetdravoToken.so", 0755);
    Install("nimba", "libNimbaToken.so", 0755);
    void* first = OSServices::GetSupportedTokenLib(readerA, logger, nullptr, nullptr);
    EXPECT_EQ("dravo", NameOf(first));
    // The logger is kept in a static variable of the library, so it has to be asked through the
    // same handle that was returned.
    auto lastLogger = reinterpret_cast<void* (*)()>(dlsym(first, "ZetTestLastLogger"));
    ASSERT_NE(nullptr, lastLogger);
    EXPECT_EQ(static_cast<void*>(logger), lastLogger()); // the caller's loggers reach the library
    // The dravo library declines Reader B, so the search moves on to the next one.
    EXPECT_EQ("nimba",
              NameOf(OSServices::GetSupportedTokenLib(readerB, nullptr, nullptr, nullptr)));
    EXPECT_EQ(nullptr, OSServices::GetSupportedTokenLib(readerC, nullptr, nullptr, nullptr));

    // A library that would accept but may have been changed by someone else is not asked.
    chmod((m_libDir + "/libZetdravoToken.so").c_str(), 0666);
    // Mode 0666 lets group and others write, so dravo is passed over, and nimba does not accept
    // Reader A: the result is null.
    EXPECT_EQ(nullptr, OSServices::GetSupportedTokenLib(readerA, nullptr, nullptr, nullptr));
    // A refused library does not end the search; the ones after it are still asked.
    EXPECT_EQ("nimba",
              NameOf(OSServices::GetSupportedTokenLib(readerB, nullptr, nullptr, nullptr)));
}

} // namespace
