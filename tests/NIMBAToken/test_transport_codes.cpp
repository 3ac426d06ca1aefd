// The transport codes: the environment setting, the root-owned configuration file and the
// built-in defaults, and the configuration files that are not to be trusted.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "NIMBAToken/NIMBATransportCodes.h"
#include "services/ZetPaths.h"

namespace {

// Writes a configuration file or sets TRANSPARENT, then compares the two codes that
// NimbaTransportCodes returns with the expected text. The fixture gives each test a private root,
// where Config replaces the file with given content and mode. One table covers content, precedence
// and mode bits; the last test covers links, ownership and size. The same process asks again after
// each change, so the expectations hold only if the settings are read anew at each call.
std::string Text(const OSServices::WipedBytes& b)
{
    return std::string(b.begin(), b.end());
}

// A test root of its own with an etc folder; TRANSPARENT unset around the test.
class TransportCodes : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "a root-owned configuration file needs root";
        const std::string base = std::string(ZET_PATH_ROOT) + "/cases";
        mkdir(std::string(ZET_PATH_ROOT).c_str(), 0755);
        mkdir(base.c_str(), 0755);
        std::string pattern = base + "/transport-XXXXXX";
        // mkdtemp fills in the X characters in place, so pattern holds the real folder name
        // afterwards.
        ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
        m_root = pattern;
        ASSERT_TRUE(ZetPaths::SetRootForTests(m_root));
        ASSERT_EQ(mkdir((m_root + "/etc").c_str(), 0755), 0);
        // An inherited value would win over the configuration file and hide what the tests check.
        unsetenv("TRANSPARENT");
    }
    void TearDown() override
    {
        unsetenv("TRANSPARENT");
        // Still empty when SetUp skipped before making a folder, so there is nothing to remove.
        if (m_root.empty())
            return;
        // ConfigFile() follows the test root, so the root is reset last. The files go before their
        // folders because rmdir takes only empty ones.
        unlink(NimbaTransportCodes::ConfigFile().c_str());
        unlink((m_root + "/etc/elsewhere.cfg").c_str());
        rmdir((m_root + "/etc").c_str());
        rmdir(m_root.c_str());
        ZetPaths::SetRootForTests("");
    }
    void Config(const std::string& content, mode_t mode = 0644)
    {
        const std::string file = NimbaTransportCodes::ConfigFile();
        // Unlinking first makes a new file owned by the running user. Without it, a link left at
        // this path would be written through to its target, and an earlier owner would stay.
        unlink(file.c_str());
        // The temporary stream closes at the end of this statement, so the content is on disk
        // before the mode changes.
        std::ofstream(file, std::ios::binary) << content;
        // Set explicitly because the umask would otherwise strip bits such as the group write bit
        // of 0664.
        chmod(file.c_str(), mode);
    }
    std::string m_root;
};

TEST_F(TransportCodes, DefaultsWithoutSettings)
{
    EXPECT_EQ(NimbaTransportCodes::ConfigFile(), m_root + "/etc/zetTransportCodes.cfg");
    EXPECT_EQ(Text(NimbaTransportCodes::TransportPIN()), "9476");
    EXPECT_EQ(Text(NimbaTransportCodes::Transport2Code()), "000000");
    EXPECT_EQ(NimbaTransportCodes::Transport2Code().size(), NimbaTransportCodes::kTransport2Length);
}

TEST_F(TransportCodes, ConfigurationAndEnvironment)
{
    // A code that fails its check falls back to its default: "ABC" has 3 characters instead of 6
    // and gives "000000". A file with a write bit for group (0664) or others (0646) loses both
    // codes, though its content is good. The literal with the control character is split because a
    // hex escape takes every hex digit that follows, so "\x014" would be one character.
    struct Case {
        const char* what;
        std::string config; // empty: no file
        mode_t mode;
        const char* environment; // null: unset
        const char* pin;
        const char* code2;
    } cases[] = {
        {"both configured", "# codes\nTransportPIN=1357\nTransport2Code=AB12CD\n", 0644, nullptr,
         "1357", "AB12CD"},
        {"CR LF lines", "TransportPIN=1357\r\nTransport2Code=AB12CD\r\n", 0600, nullptr, "1357",
         "AB12CD"},
        {"the environment comes first", "TransportPIN=1357\n", 0644, "8642", "8642", "000000"},
        {"an empty environment setting counts as none", "TransportPIN=1357\n", 0644, "", "1357",
         "000000"},
        {"transport-2 code not 6 characters", "Transport2Code=ABC\n", 0644, nullptr, "9476",
         "000000"},
        {"transport-2 code of 7 characters", "Transport2Code=ABCDEFG\n", 0644, nullptr, "9476",
         "000000"},
        {"control character in a code",
         "TransportPIN=12\x01"
         "4\nTransport2Code=AB\tCDE\n",
         0644, nullptr, "9476", "000000"},
        {"comment and unknown names only", "#TransportPIN=1111\nTransportPINX=2222\n", 0644,
         nullptr, "9476", "000000"},
        {"group may write it", "TransportPIN=1357\nTransport2Code=AB12CD\n", 0664, nullptr, "9476",
         "000000"},
        {"others may write it", "TransportPIN=1357\nTransport2Code=AB12CD\n", 0646, nullptr, "9476",
         "000000"},
        {"last line without newline", "Transport2Code=AB12CD", 0644, nullptr, "9476", "AB12CD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row starts without the file of the row before.
        unlink(NimbaTransportCodes::ConfigFile().c_str());
        if (!c.config.empty())
            Config(c.config, c.mode);
        // Null and "" differ here: null removes the variable, while "" leaves it set but empty.
        // Unsetting also clears the value an earlier row left.
        if (c.environment != nullptr)
            setenv("TRANSPARENT", c.environment, 1);
        else
            unsetenv("TRANSPARENT");
        EXPECT_EQ(Text(NimbaTransportCodes::TransportPIN()), c.pin);
        EXPECT_EQ(Text(NimbaTransportCodes::Transport2Code()), c.code2);
    }
}

// Only a regular file owned by root counts: a link to a good file and a file of another user
// are ignored.
TEST_F(TransportCodes, UntrustedFilesAreIgnored)
{
    const std::string elsewhere = m_root + "/etc/elsewhere.cfg";
    std::ofstream(elsewhere) << "TransportPIN=1357\n";
    chmod(elsewhere.c_str(), 0644);
    // The target is root's with mode 0644 and holds a valid code, so the link itself is what makes
    // the default 9476 come back.
    ASSERT_EQ(symlink(elsewhere.c_str(), NimbaTransportCodes::ConfigFile().c_str()), 0);
    EXPECT_EQ(Text(NimbaTransportCodes::TransportPIN()), "9476");

    // Config removes the link and puts a regular file with the same content in its place.
    Config("TransportPIN=1357\n");
    ASSERT_EQ(chown(NimbaTransportCodes::ConfigFile().c_str(), 1, 1), 0);
    EXPECT_EQ(Text(NimbaTransportCodes::TransportPIN()), "9476");
    // Giving the same file back to root brings 1357, which shows that the owner alone caused the
    // refusal above.
    ASSERT_EQ(chown(NimbaTransportCodes::ConfigFile().c_str(), 0, 0), 0);
    EXPECT_EQ(Text(NimbaTransportCodes::TransportPIN()), "1357");

    // A file beyond its bound is not read at all.
    Config("TransportPIN=1357\n" + std::string(NimbaTransportCodes::kMaxConfigFileSize, '#'));
    // The valid first line takes 18 bytes, so the file exceeds the bound by 18. Getting 9476 shows
    // that the valid start is not used either.
    EXPECT_EQ(Text(NimbaTransportCodes::TransportPIN()), "9476");
}

} // namespace
