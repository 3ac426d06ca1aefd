// libZETP11.so as an outside token library: installed as libNimbaToken.so in the test's own
// library folder and asked through the platform's token-library lookup, inside the card bench
// (a simulated token card in "Virtual PCD 00 00", nothing in "Virtual PCD 00 01").
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "services/OSServices.h"
#include "services/ZetPaths.h"

namespace {

// Copies the built library into a fresh root folder under the file name the lookup searches for,
// then asks for it by reader name, once with a card and once without. The order in SetUp matters:
// the root is set before LibDir and LibFile are asked, so that the copy lands in the test's own
// folder. TearDown undoes both the root setting and the folder.
void MakeDirs(const std::string& path)
{
    std::string at;
    // Starting at 1 skips the empty prefix before a leading slash: "/a/b" makes "/a" at i = 2 and
    // "/a/b" at i = 4.
    for (std::size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            at = path.substr(0, i);
            mkdir(at.c_str(), 0755);
            // The umask may cut mkdir's mode; chmod sets 0755 outright, also on folders that
            // already existed.
            chmod(at.c_str(), 0755);
        }
    }
}

class TokenLibraryThroughTheLookup : public ::testing::Test {
protected:
    std::string root;

    void SetUp() override
    {
        if (!std::getenv("ZET_BENCH_DIR"))
            GTEST_SKIP() << "runs only inside the card bench";
        std::string pattern = std::string(ZET_PATH_ROOT) + "/cases";
        MakeDirs(pattern);
        pattern += "/tokenlib-XXXXXX";
        ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
        chmod(pattern.c_str(), 0755);
        root = pattern;
        ASSERT_TRUE(ZetPaths::SetRootForTests(root));
        MakeDirs(ZetPaths::LibDir());
        const std::string target = ZetPaths::LibFile("libNimbaToken.so");
        {
            // The inner block closes both streams, so the copy is fully written before the library
            // is loaded.
            std::ifstream in(ZET_TEST_LIBZETP11, std::ios::binary);
            std::ofstream out(target, std::ios::binary);
            out << in.rdbuf();
        }
        chmod(target.c_str(), 0755);
    }
    void TearDown() override
    {
        ZetPaths::SetRootForTests("");
        // TearDown also runs after a skip, when root is still empty; the length check then keeps
        // rm from running.
        if (root.size() > 8)
            std::system(("rm -rf '" + root + "'").c_str());
    }
};

TEST_F(TokenLibraryThroughTheLookup, AnswersOneForTheCardAndZeroForTheEmptyReader)
{
    unsigned char withCard[] = "Virtual PCD 00 00";
    unsigned char empty[] = "Virtual PCD 00 01";
    void* library = OSServices::GetSupportedTokenLib(withCard, nullptr, nullptr, nullptr);
    ASSERT_NE(library, nullptr) << "the simulated card is not supported";
    auto ask = reinterpret_cast<OSServices::CardIsSupportedByLibFn>(
        dlsym(library, "CardIsSupportedByLib"));
    ASSERT_NE(ask, nullptr);
    EXPECT_EQ(ask(withCard, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(ask(empty, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(OSServices::GetSupportedTokenLib(empty, nullptr, nullptr, nullptr), nullptr);
    // The other entry points are there under their plain names too.
    EXPECT_NE(dlsym(library, "SetGlobals"), nullptr);
    EXPECT_NE(dlsym(library, "IsATRSupported"), nullptr);
    EXPECT_NE(dlsym(library, "GetSupportedCards"), nullptr);
}

} // namespace
