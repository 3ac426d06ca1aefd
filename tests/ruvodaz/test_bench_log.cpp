// The PIN tool's own log on the bench: the fixed file below the path root is written only when it
// already exists, is the user's own regular file with one name, and lies in a folder nobody else
// can change or in a sticky folder of root's as /tmp is (the folder here is made just so, mode
// 1777), and it never holds a PIN typed into the dialogs. The run covers the log's folder with a folder of its own (bench.sh
// --private), so the modes set here touch nothing outside it.
#include "BenchFixture.h"

#include <QFile>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

using namespace benchtest;

namespace {

const std::string kFolder = std::string(ZET_TEST_PATH_ROOT) + "/tmp";
const std::string kLog = kFolder + "/CalvorantRuvOdaz.log";
const std::string kOther = kFolder + "/other.txt";

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteFile(const std::string& path, mode_t mode)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0) << path;
    close(fd);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

class ToolLog : public BenchTest {
protected:
    void SetUp() override
    {
        BenchTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(bench::PrivateFolder(kFolder)) << kFolder << " is not a folder of this bench";
        ASSERT_EQ(chmod(kFolder.c_str(), 01777), 0);
        unlink(kLog.c_str());
        unlink(kOther.c_str());
    }
    void TearDown() override
    {
        chmod(kFolder.c_str(), 01777);
        unlink(kLog.c_str());
        unlink(kOther.c_str());
        BenchTest::TearDown();
    }
    // The window started, its card watch left to tick, and closed.
    static void RunIdle()
    {
        auto window = Start();
        ASSERT_TRUE(window->StartedUp());
        window->show();
        QTest::qWait(800);
        window.reset();
        ResetEventLoops();
    }
};

// With the folder sticky and root's, as /tmp is, and the file there, the tool appends its lines; a PIN change with a
// wrong current PIN first leaves none of the typed PINs in the file.
TEST_F(ToolLog, TheLogIsWrittenWhenItExistsAndHoldsNoTypedPin)
{
    WriteFile(kLog, 0600);
    {
        auto window = Start();
        ASSERT_TRUE(window->StartedUp());
        window->show();
        Responder responder(
            {ChangeDialog("9753", "5791"), Box(), ChangeDialog("1234", "5791"), Box()});
        Press(window->Form()->label_PinAction);
        ASSERT_EQ(responder.boxes.size(), 2u);
        EXPECT_EQ(responder.boxes[1].text, "The PIN was changed");
        QTest::qWait(800);
    }
    ResetEventLoops();
    const std::string log = ReadFile(kLog);
    EXPECT_NE(log.find("In - CheckIfCardWasRemoved\n"), std::string::npos) << log;
    for (const char* pin : {"9753", "5791", "1234"})
        EXPECT_EQ(log.find(pin), std::string::npos) << pin;
    struct stat st {};
    ASSERT_EQ(stat(kLog.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The PIN back for whatever runs next.
    bench::Client client;
    const CK_SESSION_HANDLE so = client.SoSession(client.Slot(kReader));
    ASSERT_NE(so, 0u);
    CK_UTF8CHAR pin[] = "1234";
    EXPECT_EQ(client.List()->C_InitPIN(so, pin, 4), CKR_OK);
    client.List()->C_CloseSession(so);
}

// Where the file is missing or not safe to write, the tool writes nothing anywhere.
TEST_F(ToolLog, NothingIsWrittenWithoutTheFileOrWhereOthersCanChangeIt)
{
    struct Case {
        const char* what;
        std::function<void()> setup;
    };
    const Case cases[] = {
        {"no file (it is not made)", [] {}},
        {"a folder others may write, not sticky",
         [] {
             WriteFile(kLog, 0600);
             ASSERT_EQ(chmod(kFolder.c_str(), 0777), 0);
         }},
        {"the log another user's file",
         [] {
             WriteFile(kLog, 0600);
             ASSERT_EQ(chown(kLog.c_str(), 65534, 65534), 0);
         }},
        {"the log a link to another file",
         [] {
             WriteFile(kOther, 0600);
             ASSERT_EQ(symlink(kOther.c_str(), kLog.c_str()), 0);
         }},
        {"the log a second name of another file",
         [] {
             WriteFile(kOther, 0600);
             ASSERT_EQ(link(kOther.c_str(), kLog.c_str()), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        chmod(kFolder.c_str(), 01777);
        unlink(kLog.c_str());
        unlink(kOther.c_str());
        c.setup();
        RunIdle();
        struct stat st {};
        if (lstat(kLog.c_str(), &st) == 0) {
            EXPECT_EQ(ReadFile(kLog), "");
        } else {
            EXPECT_EQ(std::string(c.what), "no file (it is not made)");
        }
        if (access(kOther.c_str(), F_OK) == 0) {
            EXPECT_EQ(ReadFile(kOther), "");
        }
    }
}

} // namespace
