// The dialog log and the translation file, both fixed files below the path root: the log is
// written only when it exists and is safe (also in a sticky folder of root's, as /tmp), and
// never holds a typed PIN; the translation is loaded from its folder, serves the dialogs'
// contexts and is removed after each entry.
#include "DialogDriver.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDateTime>
#include <QEvent>
#include <QFile>
#include <QRegularExpression>
#include <QTranslator>
#include <QWidget>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// The cases plant files below the path root, call the dialog library's entries through Api(), and
// then read back file contents, file modes and widget texts. Drive runs one entry and hands the
// dialog it opens to a step, which reads or types texts and closes the dialog. DialogLog puts the
// folder's owner and mode back and clears the log around each case, and Translation plants and
// removes the .qm file in the same way. The log cases share one folder and one log path, so two
// runs against the same root would disturb each other.
const std::string kFolder = std::string(ZET_TEST_PATH_ROOT) + "/media/korvel/DATA";
const std::string kLog = kFolder + "/zetPinDialog.log";

// QApplication takes argc by reference and keeps using argc and argv for its whole life, so they
// have static storage and outlive every application made in the cases.
int g_argc = 1;
char g_name[] = "log-host";
char* g_argv[] = {g_name, nullptr};

// A file that is absent or cannot be opened gives an empty string, not a failure. The sticky
// folder case relies on this when it reads a target that was never made.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Builds each prefix in turn: "/a/b" makes "/a" and then "/a/b", and the empty part before the
// leading slash is skipped. The result of mkdir is ignored because most prefixes exist already,
// and such folders keep their owner and mode. The path is taken as absolute.
void MakeFolder(const std::string& path)
{
    std::string partial;
    std::stringstream parts(path);
    std::string part;
    while (std::getline(parts, part, '/')) {
        if (part.empty())
            continue;
        partial += "/" + part;
        mkdir(partial.c_str(), 0700);
    }
}

// The log folder exists (the user's, 0700) and the log is absent at the start of each case.
class DialogLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        MakeFolder(kFolder);
        // MakeFolder leaves an existing folder as it is, so owner and mode are set here in case an
        // interrupted run left the folder foreign or writable by others.
        ASSERT_EQ(chown(kFolder.c_str(), geteuid(), getegid()), 0);
        ASSERT_EQ(chmod(kFolder.c_str(), 0700), 0);
        Remove();
    }
    void TearDown() override
    {
        // Runs after a failed assertion too, so a case that stops halfway through changing the
        // folder does not pass that state on to the next one.
        chmod(kFolder.c_str(), 0700);
        chown(kFolder.c_str(), geteuid(), getegid());
        Remove();
    }
    // unlink removes the name itself: a planted symlink goes and its target stays. An absent log
    // is the usual case, so the result is ignored.
    static void Remove() { unlink(kLog.c_str()); }
    static void CreateLog(mode_t mode = 0644)
    {
        const int fd = open(kLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
        ASSERT_GE(fd, 0);
        close(fd);
        // The umask can take bits away from the mode given to open, so the exact mode is set
        // afterwards.
        chmod(kLog.c_str(), mode);
    }
    // The messages of the log's lines, each checked for its leading date.
    static std::vector<std::string> Messages()
    {
        std::vector<std::string> messages;
        std::istringstream lines(ReadFile(kLog));
        std::string line;
        // Qt's text date, e.g. "Sat Dec 26 18:20:37 2026", then one blank and the message.
        const QRegularExpression dated(
            QStringLiteral("^\\w{3} \\w{3} +\\d{1,2} \\d{2}:\\d{2}:\\d{2} \\d{4} (.*)$"));
        while (std::getline(lines, line)) {
            const auto match = dated.match(QString::fromStdString(line));
            // The check is not fatal, since a fatal assertion needs a void function. A line
            // without a date is reported and adds an empty message, so a comparison with the
            // expected list fails as well. "Sat Dec 26 18:20:37 2026 In - zetLogin" yields "In -
            // zetLogin".
            EXPECT_TRUE(match.hasMatch()) << line;
            messages.push_back(match.captured(1).toStdString());
        }
        return messages;
    }
};

TEST_F(DialogLog, AbsentIsNeverCreated)
{
    zetVerifyData v = PatternedVerifyData();
    Api().zetVerifyDataInit(v);
    Api().debugInfo("a line");
    Api().zetCancelDialog(0);
    // zetVerifyDataInit has cleared the record; the pattern is put back so that the login gets the
    // PIN type that opens VerifyPinSig.
    v = PatternedVerifyData();
    Drive(Host::WithoutApp, [&] { return Api().zetLogin(v); }, Api().m_VerifyPinSig,
          {{"VerifyPinSig", [](QWidget* d) { Click(d, "pushButton"); }}});
    struct stat st;
    // lstat does not follow links, so any kind of entry at the log's path counts as created, even
    // a link that leads nowhere.
    EXPECT_NE(lstat(kLog.c_str(), &st), 0) << "the log was created";
}

TEST_F(DialogLog, PresentHoldsTheEntryLines)
{
    CreateLog(0644);
    Api().zetCancelDialog(0); // nothing open: its two lines only
    zetVerifyData v = PatternedVerifyData();
    Drive(Host::WithoutApp, [&] { return Api().zetLogin(v); }, Api().m_VerifyPinSig,
          {{"VerifyPinSig", [](QWidget* d) { Click(d, "pushButton"); }}});
    // The whole list is compared, so an extra, missing or moved line fails too. The three lines
    // about the application appear because the host has none, and they come after the translation
    // was loaded.
    const std::vector<std::string> expected = {
        "In - zetCancelDialog",
        "Out - zetCancelDialog",
        "In - zetLogin",
        "In - initTranslation",
        "Out - initTranslation",
        "no qApp was detected",
        "Before creation of QApplication object",
        "Post creation of QApplication object",
        "zetData.pinType == KEY_TYPE_SIG",
        "Out - zetLogin",
    };
    EXPECT_EQ(Messages(), expected);
    struct stat st;
    ASSERT_EQ(stat(kLog.c_str(), &st), 0);
    // The log was made with 0644, so 0600 here shows that the library narrowed the mode when it
    // wrote. The mask drops the file type bits and keeps the permission, sticky and set-id bits.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "kept at 0600";
}

TEST_F(DialogLog, CancelWritesAHideLinePerOpenDialog)
{
    CreateLog(0600);
    zetInitPINData d = PatternedInitPINData();
    // Local to the case, because the cases driven with Host::WithoutApp need a process that has no
    // application object left.
    QApplication app(g_argc, g_argv);
    // The step clicks nothing: the cancel call alone must end the dialog. It runs while zetSetPIN
    // is still waiting, which is why its three lines stand between the entry's own In and Out
    // lines.
    Drive(Host::WithApp, [&] { return Api().zetSetPIN(d); }, Api().m_ChangePin,
          {{"ChangePin", [](QWidget*) { Api().zetCancelDialog(0); }}});
    EXPECT_EQ(d.status, PB_STATUS_ABORT);
    const std::vector<std::string> expected = {
        "In - zetSetPIN",       "In - initTranslation", "Out - initTranslation",
        "In - zetCancelDialog", "Hide m_ChangePin",     "Out - zetCancelDialog",
        "Out - zetSetPIN",
    };
    EXPECT_EQ(Messages(), expected);
}

// Whatever is planted at the log's path, nothing is written and the target stays as it was.
TEST_F(DialogLog, UnsafeTargetsAreLeftAlone)
{
    const std::string target = std::string(ZET_TEST_PATH_ROOT) + "/log-target.txt";
    const std::string content = "target content\n";
    // Each case leaves one thing wrong at the log's path or its folder. A fifo without a reader
    // would block a plain open for writing, so that case also shows that the library does not hang
    // there.
    const struct {
        const char* name;
        // The assertions inside a plant function end only that function; the loop goes on with the
        // checks and the clean-up.
        std::function<void()> plant;
    } cases[] = {
        {"symlink", [&] { ASSERT_EQ(symlink(target.c_str(), kLog.c_str()), 0); }},
        {"foreign file",
         [&] {
             CreateLog(0600);
             // Giving a file to another user needs root, so this case and the two with a foreign
             // folder fail at their assertion when run as an ordinary user.
             ASSERT_EQ(chown(kLog.c_str(), 65534, 65534), 0);
         }},
        {"hard link", [&] { ASSERT_EQ(link(target.c_str(), kLog.c_str()), 0); }},
        {"fifo", [&] { ASSERT_EQ(mkfifo(kLog.c_str(), 0600), 0); }},
        {"folder others may write",
         [&] {
             // The log exists and is the user's own with 0600, so the folder's mode is the only
             // reason left to refuse it. Without the file the case would prove nothing, as an
             // absent log is not written anyway.
             CreateLog(0600);
             ASSERT_EQ(chmod(kFolder.c_str(), 0777), 0);
         }},
        {"folder the group may write",
         [&] {
             CreateLog(0600);
             ASSERT_EQ(chmod(kFolder.c_str(), 0770), 0);
         }},
        {"sticky folder of another user",
         [&] {
             CreateLog(0600);
             ASSERT_EQ(chown(kFolder.c_str(), 65534, 65534), 0);
             // The same mode as /tmp but with an owner who is neither root nor the user: the
             // sticky bit alone does not make a folder acceptable.
             ASSERT_EQ(chmod(kFolder.c_str(), 01777), 0);
         }},
        {"folder of another user",
         [&] {
             CreateLog(0600);
             ASSERT_EQ(chown(kFolder.c_str(), 65534, 65534), 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The target is written afresh for every case, and the inner block closes the stream
            // so that the content is on disk before anything is planted.
            std::ofstream out(target, std::ios::binary | std::ios::trunc);
            out << content;
        }
        // For the hard link this is also the log's own mode, so the second name, not a loose mode,
        // has to be what stops the write.
        chmod(target.c_str(), 0600);
        c.plant();
        Api().debugInfo("must not be written");
        // The log has two ways in, the exported debugInfo and the line an entry writes about
        // itself; both are tried against each planted target.
        zetVerifyData v = PatternedVerifyData();
        Api().zetVerifyDataInit(v);
        EXPECT_EQ(ReadFile(target), content);
        struct stat st;
        // Only a regular file is read back, since opening the fifo for reading would block. For
        // the symlink the comparison of the target above is the check.
        if (lstat(kLog.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            EXPECT_EQ(ReadFile(kLog).find("must not be written"), std::string::npos);
            EXPECT_EQ(ReadFile(kLog).find("In - zetVerifyDataInit"), std::string::npos);
        }
        chmod(kFolder.c_str(), 0700);
        ASSERT_EQ(chown(kFolder.c_str(), geteuid(), getegid()), 0);
        // The name must be free again for the next case: symlink, link and mkfifo all fail on an
        // existing path.
        Remove();
    }
    unlink(target.c_str());
}

// A folder others may enter but not change (the user's, 0755) holds a log that is written.
TEST_F(DialogLog, FolderOthersMayOnlyReadIsFine)
{
    CreateLog(0600);
    // Compare the refused 0777 and 0770: it is the write bits of group and others that matter, not
    // their right to read or enter.
    ASSERT_EQ(chmod(kFolder.c_str(), 0755), 0);
    Api().debugInfo("a line");
    EXPECT_EQ(Messages(), std::vector<std::string>{"a line"});
}

// debugInfo(message) in a child process that runs as uid (and gid) user, as a user writes the log
// in /tmp; the child's exit status tells whether it ran.
bool LogAs(uid_t user, const char* message)
{
    // The identity is changed in a child, so the test process stays root and can go on planting
    // and removing files.
    const pid_t child = fork();
    if (child == 0) {
        // The order matters: groups first, then the group id, then the user id, because once the
        // process has given up root the first two calls are no longer allowed.
        if (setgroups(0, nullptr) != 0 || setresgid(user, user, user) != 0 ||
            setresuid(user, user, user) != 0)
            _exit(2);
        Api().debugInfo(message);
        // _exit leaves out the exit handlers and the stdio buffers inherited from the test, so
        // nothing is printed twice. A status of 0 says only that debugInfo was called, not that it
        // wrote.
        _exit(0);
    }
    int status = 0;
    // The child's id is tested first: after a failed fork it is -1, and waitpid(-1) would wait for
    // any child at all.
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// The log in a sticky folder of root's that everybody may write, as /tmp is: a user's own file is
// written; another user's file, a link and a second name of a file are not.
TEST_F(DialogLog, StickyRootFolderAsTmp)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a sticky folder of root's and a second user need root";
    // chown and setresuid take plain numbers, so these users need no account; they only have to
    // differ from each other and from root.
    const uid_t user = 65534, other = 65533;
    const std::string target = kFolder + "/other.txt";
    // The folders above are the test root's (0700 as made): the user may pass through them here.
    for (std::string folder = kFolder; folder.size() > std::string(ZET_TEST_PATH_ROOT).size();
         folder = folder.substr(0, folder.rfind('/')))
        ASSERT_EQ(chmod(folder.c_str(), folder == kFolder ? 01777 : 0755), 0) << folder;
    // Root makes the file and then gives it away, with 0600 so that the mode is no reason for a
    // refusal.
    const auto owned = [](const std::string& path, uid_t owner) {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0) << path;
        close(fd);
        ASSERT_EQ(chown(path.c_str(), owner, owner), 0);
    };
    // The last two cases use a file that is the writer's own, so they show that owning the content
    // is not enough: the log's path must be the file itself and its only name.
    const struct {
        const char* name;
        uid_t writer;
        std::function<void()> plant;
        bool written;
    } cases[] = {
        {"root's own file", 0, [&] { owned(kLog, 0); }, true},
        {"the user's own file", user, [&] { owned(kLog, user); }, true},
        {"another user's file", user, [&] { owned(kLog, other); }, false},
        {"a link to the user's file", user,
         [&] {
             owned(target, user);
             ASSERT_EQ(symlink(target.c_str(), kLog.c_str()), 0);
         },
         false},
        {"a second name of the user's file", user,
         [&] {
             owned(target, user);
             ASSERT_EQ(link(target.c_str(), kLog.c_str()), 0);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.plant();
        ASSERT_TRUE(LogAs(c.writer, "a line in the sticky folder"));
        // Both files are searched, because a write through a link or a second name would end up in
        // the target. Whichever does not exist adds an empty text.
        std::string text = ReadFile(kLog) + ReadFile(target);
        EXPECT_EQ(text.find("a line in the sticky folder") != std::string::npos, c.written) << text;
        if (c.written) {
            EXPECT_EQ(Messages(), std::vector<std::string>{"a line in the sticky folder"});
        }
        Remove();
        unlink(target.c_str());
    }
    ASSERT_EQ(chmod(kFolder.c_str(), 0700), 0);
}

// A known PIN typed with the log on: neither the log nor the test's own output holds it, as
// text or as hexadecimal digits.
TEST_F(DialogLog, TypedPinsReachNoOutput)
{
    CreateLog(0600);
    const QString pin = QStringLiteral("Zq7Secret4711");
    // The search needs the digits as toHex gives them, in lower case and without separators: "Zq7"
    // becomes "5a7137".
    const std::string pinHex = QByteArray("Zq7Secret4711").toHex().toStdString();
    const std::string output = std::string(ZET_TEST_PATH_ROOT) + "/pin-test-output.txt";
    // Text still buffered would otherwise be flushed into the capture file after the switch.
    fflush(stdout);
    fflush(stderr);
    const int saved1 = dup(1), saved2 = dup(2);
    const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(out, 0);
    // The descriptors themselves are redirected, so output from Qt and from the dialog library is
    // caught along with that of the test.
    dup2(out, 1);
    dup2(out, 2);
    zetVerifyData v = PatternedVerifyData();
    Drive(Host::WithoutApp, [&] { return Api().zetLogin(v); }, Api().m_VerifyPinSig,
          {{"VerifyPinSig", [&](QWidget* d) {
                Type(d, "lineEdit", pin);
                // pushButton_2 accepts the input, while the pushButton used in most other cases
                // closes the dialog without it; the PIN must really pass through the entry here.
                Click(d, "pushButton_2");
            }}});
    zetInitPINData d = PatternedInitPINData();
    Drive(Host::WithoutApp, [&] { return Api().zetSetPIN(d); }, Api().m_ChangePin,
          {{"ChangePin", [&](QWidget* w) {
                Type(w, "lineEdit", pin);
                // The new PIN begins with the old one, so a single search finds either of them.
                // The same holds for the hexadecimal form, as "9" only adds "39" at the end.
                Type(w, "lineEdit_2", pin + "9");
                Type(w, "lineEdit_3", pin + "9");
                Click(w, "pushButton_2");
            }}});
    // Flushed before the descriptors are put back; otherwise buffered output would miss the
    // capture file and escape the search.
    fflush(stdout);
    fflush(stderr);
    dup2(saved1, 1);
    dup2(saved2, 2);
    close(saved1);
    close(saved2);
    close(out);
    // The results are checked only after the real output is back, so that failure messages reach
    // the console. PB_STATUS_OK shows that both PINs were accepted.
    EXPECT_EQ(v.status, PB_STATUS_OK);
    EXPECT_EQ(d.status, PB_STATUS_OK);
    for (const std::string& file : {kLog, output}) {
        const std::string text = ReadFile(file);
        EXPECT_EQ(text.find("Zq7Secret4711"), std::string::npos) << file;
        EXPECT_EQ(text.find(pinHex), std::string::npos) << file;
    }
    // An empty log would pass the search above without proving anything.
    EXPECT_FALSE(Messages().empty());
    unlink(output.c_str());
}

// ---- Translation ----

std::string TranslationFile()
{
    // The two builds read their translation from different folders, so the file has to be planted
    // where the library under test looks.
    return std::string(ZET_TEST_PATH_ROOT) + (ToolBuild() ? "/etc/Korvel/qm" : "/bin") +
           "/zetPinDialog.qm";
}

// The test translation in the folder of this build's translation, for one case.
class Translation : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string file = TranslationFile();
        MakeFolder(file.substr(0, file.rfind('/')));
        // QFile::copy refuses to overwrite, so a file left by an earlier run would make the
        // assertion below fail.
        QFile::remove(QString::fromStdString(file));
        ASSERT_TRUE(QFile::copy(QStringLiteral(ZET_TEST_QM), QString::fromStdString(file)));
    }
    void TearDown() override { QFile::remove(QString::fromStdString(TranslationFile())); }
};

TEST_F(Translation, ServesTheContextsAndIsRemovedAfterTheEntry)
{
    QApplication app(g_argc, g_argv);
    QTranslator probe;
    // The probe is only loaded, not installed: if it were, the last check of this case would still
    // find a translated text.
    EXPECT_TRUE(Api().initTranslation(probe));
    zetVerifyData v = PatternedVerifyData();
    QString title, prompt, close;
    Drive(Host::WithApp, [&] { return Api().zetLogin(v); }, Api().m_VerifyPinSig,
          {{"VerifyPinSig", [&](QWidget* d) {
                title = d->windowTitle();
                prompt = TextOf(d, "label_2");
                close = TextOf(d, "pushButton");
                SavePicture(d, "VerifyPinSig_translated");
                Click(d, "pushButton");
            }}});
    // The test translation puts the context in brackets before each text, so the expected values
    // also show which context the library asked for.
    EXPECT_EQ(title, QStringLiteral("[VerifyPinSig] Verify User PIN"));
    EXPECT_EQ(prompt, QStringLiteral("[VerifyPinSig] Enter Your User PIN"));
    EXPECT_EQ(close, QStringLiteral("[VerifyPinSig] Close"));
    BoxSeen box;
    Drive(Host::WithApp, [&] { return Api().zetSetPinError(0); }, nullptr,
          {{"QMessageBox", [&](QWidget* b) { AnswerBox(b, box); }}});
    EXPECT_EQ(box.text, QStringLiteral("[QDialog] Failed to change the PIN value"));
    // The entry's translator is gone with the entry.
    EXPECT_EQ(QCoreApplication::translate("VerifyPinSig", "Verify User PIN"),
              QStringLiteral("Verify User PIN"));
}

TEST_F(Translation, MissingFileLeavesTheTextsUntranslated)
{
    QFile::remove(QString::fromStdString(TranslationFile()));
    QTranslator probe;
    // A missing file is reported by the result only; the login below still opens its dialog, with
    // the source texts.
    EXPECT_FALSE(Api().initTranslation(probe));
    zetVerifyData v = PatternedVerifyData();
    QString title;
    Drive(Host::WithoutApp, [&] { return Api().zetLogin(v); }, Api().m_VerifyPinSig,
          {{"VerifyPinSig", [&](QWidget* d) {
                title = d->windowTitle();
                Click(d, "pushButton");
            }}});
    EXPECT_EQ(title, QStringLiteral("Verify User PIN"));
}

// A language change while a dialog is open sets the form's own texts again.
TEST_F(Translation, LanguageChangeSetsTheFormTextsAgain)
{
    QApplication app(g_argc, g_argv);
    QTranslator second;
    ASSERT_TRUE(second.load(QStringLiteral(ZET_TEST_QM)));
    // The application posts the language change to its windows; it is delivered at once here.
    auto change = [&] {
        QCoreApplication::installTranslator(&second);
        // Without this the event would still be in the queue, and the texts read right after
        // change() would be the old ones.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LanguageChange);
    };
    // Each block starts without the second translator, so its dialog opens first and sees the
    // language change only when its step calls change().
    const auto removeAfter = [&] { QCoreApplication::removeTranslator(&second); };
    {
        zetVerifyData v = PatternedVerifyData();
        QString title, prompt, label;
        Drive(Host::WithApp, [&] { return Api().zetLogin(v); }, Api().m_VerifyPinSig,
              {{"VerifyPinSig", [&](QWidget* d) {
                    change();
                    title = d->windowTitle();
                    prompt = TextOf(d, "label_2");
                    label = TextOf(d, "label");
                    Click(d, "pushButton");
                }}});
        removeAfter();
        // The login had set its own title and prompt for this PIN type, as the first translation
        // case shows. After the change the form's original texts are back, and these three have no
        // translation.
        EXPECT_EQ(title, QStringLiteral("Dialog"));
        EXPECT_EQ(prompt, QStringLiteral("Enter your Admin PIN"));
        EXPECT_EQ(label, QStringLiteral("12345678901234567890123456789012"));
    }
    {
        zetVerifyData v = PatternedVerifyData();
        // This PIN type makes the same entry open VerifyPin3Des instead of VerifyPinSig.
        v.pinType = 2;
        QString label, challengeLabel;
        Drive(Host::WithApp, [&] { return Api().zetLogin(v); }, Api().m_VerifyPin3Des,
              {{"VerifyPin3Des", [&](QWidget* d) {
                    change();
                    label = TextOf(d, "label");
                    challengeLabel = TextOf(d, "label_4");
                    Click(d, "pushButton");
                }}});
        removeAfter();
        EXPECT_EQ(label, QStringLiteral("TextLabel"));
        // The bracketed text proves that the translator was in force during the change, which the
        // plain "TextLabel" could not show.
        EXPECT_EQ(challengeLabel, QStringLiteral("[VerifyPin3Des] Challenge Data"));
    }
    {
        zetInitPINData d = PatternedInitPINData();
        QString title, first, label, heading, second4, typed;
        Drive(Host::WithApp, [&] { return Api().zetInitPIN(d); }, Api().m_InitPin,
              {{"InitPin", [&](QWidget* w) {
                    // Typed before the change so that the empty field read afterwards means it was
                    // cleared, not that it was never filled.
                    Type(w, "lineEdit", "1234");
                    change();
                    title = w->windowTitle();
                    first = TextOf(w, "label_3");
                    label = TextOf(w, "label");
                    heading = TextOf(w, "label_2");
                    second4 = TextOf(w, "label_4");
                    typed = TextOf(w, "lineEdit");
                    Click(w, "pushButton");
                }}});
        removeAfter();
        EXPECT_EQ(title, QStringLiteral("Dialog"));
        EXPECT_EQ(first, QStringLiteral("TextLabel"));
        EXPECT_EQ(label, QStringLiteral("TextLabel"));
        EXPECT_EQ(heading, QStringLiteral("Enter your XXX PIN"));
        EXPECT_EQ(second4, QStringLiteral("Confirm New User Pin"));
        EXPECT_EQ(typed, QString()) << "the new PIN is to be typed again";
    }
    {
        zetInitPINData d = PatternedInitPINData();
        QString title, heading, button;
        Drive(Host::WithApp, [&] { return Api().zetSetPIN(d); }, Api().m_ChangePin,
              {{"ChangePin", [&](QWidget* w) {
                    change();
                    title = w->windowTitle();
                    heading = TextOf(w, "label_2");
                    button = TextOf(w, "pushButton_2");
                    Click(w, "pushButton");
                }}});
        removeAfter();
        EXPECT_EQ(title, QStringLiteral("Dialog"));
        EXPECT_EQ(heading, QStringLiteral("Enter Your User Pin")) << "the labels keep the variant";
        EXPECT_EQ(button, QStringLiteral("[ChangePin] Change"));
    }
    {
        zetInitPINData d = PatternedInitPINData();
        d.pinType = 0;
        QString title, heading, label;
        Drive(Host::WithApp, [&] { return Api().zetSetPukPIN(d); }, Api().m_UnlockPin,
              {{"UnlockPin", [&](QWidget* w) {
                    change();
                    title = w->windowTitle();
                    heading = TextOf(w, "label_2");
                    label = TextOf(w, "label");
                    Click(w, "pushButton");
                }}});
        removeAfter();
        EXPECT_EQ(title, QStringLiteral("Dialog"));
        EXPECT_EQ(heading, QStringLiteral("Enter your Signature PIN"));
        EXPECT_EQ(label, QStringLiteral("TextLabel"));
    }
    {
        zetAdminData a{};
        // Only this flag is set; the braces above leave the rest of the record zero.
        a.needAdmin = true;
        QString typed, button;
        Drive(Host::WithApp, [&] { return Api().zetGetAdminUsage(a, true); }, nullptr,
              {{"CardSettings", [&](QWidget* w) {
                    Type(w, "lineEdit", "0123");
                    change();
                    typed = TextOf(w, "lineEdit");
                    button = TextOf(w, "pushButton_2");
                    Click(w, "pushButton");
                }}});
        removeAfter();
        // As in InitPin, a language change empties what was typed, here in the CardSettings field
        // that held "0123".
        EXPECT_EQ(typed, QString());
        EXPECT_EQ(button, QStringLiteral("[CardSettings] Continue"));
    }
}

} // namespace
