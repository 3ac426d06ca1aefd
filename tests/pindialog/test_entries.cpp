// The entry points of the dialog library as a whole: the names the token library looks up, the
// entries that show nothing, the records they leave, and the hosts an entry can meet (with an
// application of their own, without one, from a second thread, with only a QCoreApplication,
// without any display).
#include "ChildGuard.h"
#include "DialogDriver.h"

#include <QApplication>
#include <QCoreApplication>
#include <QStyle>
#include <QWidget>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace {

int g_argc = 1;
char g_name[] = "entries-host";
char* g_argv[] = {g_name, nullptr};

TEST(Entries, EveryNameIsFound)
{
    const std::vector<std::string> missing = MissingNames();
    EXPECT_TRUE(missing.empty()) << missing.front();
}

// The entries that show nothing: their results, and records left as they were.
TEST(Entries, ShowNothing)
{
    zetVerifyData v = PatternedVerifyData();
    zetInitPINData d = PatternedInitPINData();
    zetVerifyData vBefore;
    zetInitPINData dBefore;
    std::memcpy(static_cast<void*>(&vBefore), &v, sizeof v);
    std::memcpy(static_cast<void*>(&dBefore), &d, sizeof d);
    char text[] = "text";
    const struct {
        const char* name;
        std::function<long()> call;
        long result;
    } cases[] = {
        {"zetVerifyError", [] { return long(Api().zetVerifyError()); }, 0},
        {"zetVerifyFailedError", [] { return long(Api().zetVerifyFailedError()); }, 0},
        {"zetVerifyFailedErrorWithNum",
         [] { return Api().zetVerifyFailedErrorWithNum(nullptr, 3), 0L; }, 0},
        {"zetShowError", [&] { return Api().zetShowError(5, text), 0L; }, 0},
        {"zetSelectCont", [&] { return long(Api().zetSelectCont(text, 2)); }, 0},
        {"zetGetGlobWindow", [] { return long(Api().zetGetGlobWindow() != nullptr); }, 0},
        {"initPkcsPinDialog", [] { return Api().initPkcsPinDialog(), 0L; }, 0},
        {"zetLoginCleanup", [&] { return long(Api().zetLoginCleanup(v)); }, 1},
        {"zetInitCleanup", [&] { return long(Api().zetInitCleanup(d)); }, 1},
        {"zetVerifyDataDestruct", [&] { return Api().zetVerifyDataDestruct(v), 0L; }, 0},
        {"zetVerifyDataCopy", [&] { return long(Api().zetVerifyDataCopy(vBefore, v)); }, 0},
        {"zetCloseGen", [] { return long(Api().zetCloseGen()); }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), c.result);
        EXPECT_EQ(QCoreApplication::instance(), nullptr) << "no application is made";
    }
    EXPECT_EQ(std::string(text), "text");
    ExpectSameRecord(v, vBefore);
    ExpectSameRecord(d, dBefore);
    EXPECT_EQ(*Api().globWindow, nullptr);
    EXPECT_EQ(*Api().m_iLastSlotId, 0);
}

TEST(Entries, VerifyDataInitZeroesEveryByte)
{
    zetVerifyData v = PatternedVerifyData();
    Api().zetVerifyDataInit(v);
    zetVerifyData zero;
    std::memset(static_cast<void*>(&zero), 0, sizeof zero);
    zero.version = 6;
    ExpectSameRecord(v, zero);
    EXPECT_EQ(v.public_template, nullptr);
    EXPECT_EQ(v.hCard, nullptr);
}

// pinType 3 stops every PIN entry at once: false, status PB_STATUS_ABORT, nothing shown, no
// application made.
TEST(Entries, BiometricOnlyStopsEveryPinEntry)
{
    const struct {
        const char* name;
        bool (*const* entry)(zetInitPINData&);
    } entries[] = {{"zetInitPIN", &Api().zetInitPIN},
                   {"zetSetPIN", &Api().zetSetPIN},
                   {"zetSetPukPIN", &Api().zetSetPukPIN}};
    for (const auto& e : entries) {
        SCOPED_TRACE(e.name);
        zetInitPINData d = PatternedInitPINData();
        d.pinType = 3;
        zetInitPINData expected;
        std::memcpy(static_cast<void*>(&expected), &d, sizeof d);
        EXPECT_FALSE((*e.entry)(d));
        expected.status = PB_STATUS_ABORT;
        ExpectSameRecord(d, expected);
        EXPECT_EQ(QCoreApplication::instance(), nullptr);
        EXPECT_EQ(*Api().m_iLastSlotId, 0);
    }
}

// zetSetPinError: text 0 for the failed synchronised change, text 1 for every other value, in a
// host with an application and in one without (the entry makes one for the box).
TEST(Entries, SetPinErrorTexts)
{
    const QString sync = QStringLiteral(
        "PIN was changed. Synchronising the DS PIN and User PIN failed. Make sure that they both "
        "have the same value, or check if one of them is locked.");
    const QString failed = QStringLiteral("Failed to change the PIN value");
    const struct {
        int errNum;
        Host host;
        const QString& text;
    } cases[] = {{static_cast<int>(0x80000016u), Host::WithApp, sync},
                 {static_cast<int>(0x80000016u), Host::WithoutApp, sync},
                 {0, Host::WithApp, failed},
                 {static_cast<int>(0x80000015u), Host::WithoutApp, failed}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.errNum) + " " + HostName(c.host));
        BoxSeen box;
        EXPECT_FALSE(Drive(c.host, [&] { return Api().zetSetPinError(c.errNum); }, nullptr,
                           {{"QMessageBox", [&](QWidget* b) {
                                 SavePicture(b, "SetPinError_" + std::to_string(c.errNum & 0xFF));
                                 AnswerBox(b, box);
                             }}}));
        EXPECT_TRUE(box.critical);
        EXPECT_EQ(box.title, QString());
        EXPECT_EQ(box.text, c.text);
    }
}

std::vector<Step> CloseVerifyPinSig()
{
    return {{"VerifyPinSig", [](QWidget* d) { Click(d, "pushButton"); }}};
}

// A host with its own application keeps it, alive and in the Fusion style.
TEST(Hosts, WithApplicationKeepsItInFusion)
{
    QApplication app(g_argc, g_argv);
    zetVerifyData v = PatternedVerifyData();
    EXPECT_TRUE(Drive(
        Host::WithApp, [&] { return Api().zetLogin(v); }, Api().m_VerifyPinSig,
        CloseVerifyPinSig()));
    EXPECT_EQ(QCoreApplication::instance(), &app);
    EXPECT_EQ(QApplication::style()->name(), QStringLiteral("fusion"));
    EXPECT_EQ(v.status, PB_STATUS_ABORT);
}

// Without one, each call makes an application and deletes it: twice in a row on this thread,
// and once from a second thread.
TEST(Hosts, WithoutApplicationEachCallMakesAndDeletesOne)
{
    for (int round = 0; round < 2; ++round) {
        zetVerifyData v = PatternedVerifyData();
        EXPECT_TRUE(Drive(
            Host::WithoutApp, [&] { return Api().zetLogin(v); }, Api().m_VerifyPinSig,
            CloseVerifyPinSig()));
        EXPECT_EQ(QCoreApplication::instance(), nullptr);
        EXPECT_EQ(v.status, PB_STATUS_ABORT);
    }
    zetInitPINData d = PatternedInitPINData();
    bool accepted = true;
    std::thread second([&] {
        accepted = Drive(Host::WithoutApp, [&] { return Api().zetSetPIN(d); }, Api().m_ChangePin,
                         {{"ChangePin", [](QWidget* w) { Click(w, "pushButton"); }}});
    });
    second.join();
    EXPECT_FALSE(accepted);
    EXPECT_EQ(d.status, PB_STATUS_ABORT);
    EXPECT_EQ(QCoreApplication::instance(), nullptr);
}

// A host with only a QCoreApplication: widgets cannot live in it, so every entry shows nothing
// and leaves the preset status.
TEST(Hosts, CoreApplicationOnlyShowsNothing)
{
    QCoreApplication core(g_argc, g_argv);
    zetVerifyData v = PatternedVerifyData();
    zetVerifyData vBefore;
    std::memcpy(static_cast<void*>(&vBefore), &v, sizeof v);
    EXPECT_FALSE(Api().zetLogin(v));
    ExpectSameRecord(v, vBefore);
    zetInitPINData d = PatternedInitPINData();
    d.pinType = 5;
    zetInitPINData dBefore;
    std::memcpy(static_cast<void*>(&dBefore), &d, sizeof d);
    EXPECT_FALSE(Api().zetInitPIN(d));
    EXPECT_FALSE(Api().zetSetPIN(d));
    EXPECT_FALSE(Api().zetSetPukPIN(d));
    ExpectSameRecord(d, dBefore);
    EXPECT_FALSE(Api().zetSetPinError(0));
    EXPECT_FALSE(Api().zetShowGen());
    EXPECT_EQ(*Api().m_pGenDialog, nullptr);
    EXPECT_EQ(QCoreApplication::instance(), &core);
}

#ifndef ZET_PINDIALOG_TOOL_BUILD
// Without a display (nothing set, or a DISPLAY that names no server) a host process that loads
// the library survives every entry: each returns its failure with the status as preset, and the
// process exits with 0. Also a host with only a QCoreApplication.
TEST(Hosts, NoDisplaySubprocessExitsZero)
{
    const struct {
        const char* name;
        const char* display; // nullptr: unset
        const char* platform;
        bool core;
    } cases[] = {{"nothing set", nullptr, nullptr, false},
                 {"a display that names no server", ":97", nullptr, false},
                 {"a QCoreApplication host", nullptr, "offscreen", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            unsetenv("QT_QPA_PLATFORM");
            unsetenv("DISPLAY");
            unsetenv("WAYLAND_DISPLAY");
            unsetenv("XDG_SESSION_TYPE");
            if (c.display != nullptr)
                setenv("DISPLAY", c.display, 1);
            if (c.platform != nullptr)
                setenv("QT_QPA_PLATFORM", c.platform, 1);
            if (c.core)
                execl(ZET_NODISPLAY_HOST, ZET_NODISPLAY_HOST, "--core", (char*)nullptr);
            else
                execl(ZET_NODISPLAY_HOST, ZET_NODISPLAY_HOST, (char*)nullptr);
            _exit(127);
        }
        testkit::ChildGuard pidGuard(pid);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}
#endif

} // namespace
