#include "services/Logger.h"

#include "services/ckExcept.h"
#include "ServicesTestUtil.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <atomic>
#include <functional>
#include <iomanip>
#include <set>
#include <thread>
#include <vector>

namespace {

class LoggerTest : public svctest::RootFixture {
protected:
    void SetUp() override
    {
        RootFixture::SetUp();
        m_log = ZetPaths::LogFile();
    }
    void TearDown() override
    {
        DropGlobals();
        RootFixture::TearDown();
    }
    void MakeGlobals()
    {
        g_logger = new CLogger();
        g_debuglogger = new CDebugLogger();
        g_loggerpid = new CLoggerPID();
    }
    void DropGlobals()
    {
        delete g_logger;
        g_logger = nullptr;
        delete g_debuglogger;
        g_debuglogger = nullptr;
        delete g_loggerpid;
        g_loggerpid = nullptr;
    }
    std::string m_log;
};

const std::string kBanner = "\n\nSTART NEW SESSION\n\n\n";

TEST_F(LoggerTest, BannerCallFramesExceptionLinesAndStickyHexBase)
{
    MakeGlobals();
    const CK_ULONG hSession = 0x1a;
    *g_logger << *g_loggerpid << "\n==> C_Sign - Start (hSession = " << std::hex << hSession << ")"
              << std::endl;
    {
        ckeBufferTooSmall e;
    }
    {
        ckeOK e;
    }
    {
        ckeZetTicketInvalid e;
    }
    {
        ckeZetDSPinIsLocked e;
    }
    // No base selected here: the hexadecimal base of the earlier statements still holds.
    *g_logger << *g_loggerpid << "count = " << 10 << std::endl;
    *g_logger << *g_loggerpid << "<== C_Sign - End\n";
    *g_logger << *g_loggerpid << std::dec << 255 << std::hex << " " << 255 << std::endl;
    {
        // A statement kept across several expressions is written once, when it ends.
        CLogStatement s = *g_logger << *g_loggerpid;
        s.stream() << "part one, ";
        s << "part two" << std::endl;
    }
    DropGlobals();

    EXPECT_EQ(kBanner + "\n==> C_Sign - Start (hSession = 1a)\n"
                        " ***** ckExcept - code = 150\n"
                        " ***** ckExcept - code = 0\n"
                        " ***** ckExcept - code = 8000000d\n"
                        " ***** ckExcept - code = 80000015\n"
                        "count = a\n"
                        "<== C_Sign - End\n"
                        "255 ff\n"
                        "part one, part two\n",
              svctest::ReadFile(m_log));
}

// A thread's statements share their buffers: none may see what an earlier one formatted or the
// format it left (precision, a width still pending), and a statement made while another is open
// gets a buffer of its own and is written whole, before the open one.
TEST_F(LoggerTest, StatementsOfOneThreadNeverSeeEachOthersTextOrFormat)
{
    MakeGlobals();
    *g_logger << *g_loggerpid << std::setprecision(2) << 3.14159 << " pending width"
              << std::setw(9);
    *g_logger << *g_loggerpid << 2.718281828 << "|" << std::endl;
    {
        CLogStatement outer = *g_logger << *g_loggerpid;
        outer << "outer begins, ";
        for (int i = 0; i < 6; ++i)
            *g_logger << *g_loggerpid << "inner " << i << std::endl;
        outer << "outer ends" << std::endl;
    }
    *g_logger << *g_loggerpid << "after" << std::endl;
    *g_debuglogger << *g_loggerpid << "dropped " << 42 << std::endl;
    DropGlobals();

    EXPECT_EQ(kBanner + "3.1 pending width2.71828|\n"
                        "inner 0\ninner 1\ninner 2\ninner 3\ninner 4\ninner 5\n"
                        "outer begins, outer ends\n"
                        "after\n",
              svctest::ReadFile(m_log));
}

// Logs from its destructor: made before a thread's first statement, it is destroyed after that
// thread's statement buffers; as a static object, after those of the main thread.
struct LogsWhenDestroyed {
    const char* text;
    ~LogsWhenDestroyed() { *g_logger << *g_loggerpid << text << std::endl; }
};

TEST_F(LoggerTest, StatementsMadeWhileAThreadOrTheProcessEndsAreStillWritten)
{
    MakeGlobals();
    const pid_t child = svctest::Spawn([] {
        std::thread([] {
            thread_local LogsWhenDestroyed last{"at the thread's end"};
            (void)last;
            *g_logger << *g_loggerpid << "in the thread" << std::endl;
        }).join();
        static LogsWhenDestroyed atExit{"at the process's end"};
        (void)atExit;
        *g_logger << *g_loggerpid << "in the main thread" << std::endl;
        std::exit(0); // the main thread's end, then the static objects' destructors
        return true;
    });
    testkit::ChildGuard childGuard(child);
    ASSERT_TRUE(svctest::Reap(child));
    DropGlobals();
    EXPECT_EQ(kBanner + "in the thread\nat the thread's end\nin the main thread\n"
                        "at the process's end\n",
              svctest::ReadFile(m_log));
}

// The log's name follows the path root: once the root changes, the next statement goes to the
// log below the new root, without a banner of its own.
TEST_F(LoggerTest, ANewPathRootMovesTheNextStatementToItsLog)
{
    MakeGlobals();
    *g_logger << *g_loggerpid << "first root" << std::endl;
    const std::string other = m_root + "/other";
    svctest::MakeDirs(other + "/tmp");
    ASSERT_TRUE(ZetPaths::SetRootForTests(other));
    *g_logger << *g_loggerpid << "second root" << std::endl;
    ASSERT_TRUE(ZetPaths::SetRootForTests(m_root));
    *g_logger << *g_loggerpid << "first root again" << std::endl;
    DropGlobals();

    EXPECT_EQ(kBanner + "first root\nfirst root again\n", svctest::ReadFile(m_log));
    EXPECT_EQ("second root\n", svctest::ReadFile(other + "/tmp/log.txt"));
}

TEST_F(LoggerTest, NothingIsWrittenBeforeTheLoggerExistsOrAfterItIsDeleted)
{
    {
        ckeGeneralError e;
    }
    EXPECT_FALSE(svctest::Exists(m_log));

    MakeGlobals();
    {
        ckeArgumentsBad e;
    }
    ckExcept copy = ckeArgumentsBad(); // copies log nothing of their own
    (void)copy;
    DropGlobals();
    const std::string written = svctest::ReadFile(m_log);
    EXPECT_EQ(kBanner + " ***** ckExcept - code = 7\n ***** ckExcept - code = 7\n", written);

    try {
        throw ckeMutexBad();
    } catch (const ckExcept& e) {
        EXPECT_EQ(CKR_MUTEX_BAD, e.code);
    }
    EXPECT_EQ(written, svctest::ReadFile(m_log));
}

TEST_F(LoggerTest, CreatesThePrivateFileAndAppendsToAnExistingOne)
{
    svctest::WriteFile(m_log, "earlier\n", 0644);
    MakeGlobals();
    *g_logger << *g_loggerpid << "later" << std::endl;
    DropGlobals();
    EXPECT_EQ("earlier\n" + kBanner + "later\n", svctest::ReadFile(m_log));
    struct stat st;
    ASSERT_EQ(0, stat(m_log.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
}

TEST_F(LoggerTest, DebugLoggerNeverWritesAnything)
{
    CDebugLogger debug;
    CLoggerPID tag;
    EXPECT_FALSE(debug.TraceLog());
    debug << tag << "never seen" << std::endl;
    debug << 42 << std::endl;
    debug << static_cast<const void*>(&tag) << std::endl;
    EXPECT_FALSE(svctest::Exists(m_log));
}

// Whatever is planted at the log path, logging stays off and the planted thing is unchanged.
TEST_F(LoggerTest, PlantedLogPathLeavesLoggingOffAndItsTargetUntouched)
{
    struct Plant {
        const char* what;
        bool needsRoot;
        std::function<void(const std::string& log, const std::string& victim)> make;
    };
    const std::vector<Plant> plants = {
        {"symlink to another file", false,
         [](const std::string& log, const std::string& victim) {
             ASSERT_EQ(0, symlink(victim.c_str(), log.c_str()));
         }},
        {"dangling symlink", false,
         [](const std::string& log, const std::string& victim) {
             unlink(victim.c_str());
             ASSERT_EQ(0, symlink(victim.c_str(), log.c_str()));
         }},
        {"hard link to another file", false,
         [](const std::string& log, const std::string& victim) {
             ASSERT_EQ(0, link(victim.c_str(), log.c_str()));
         }},
        {"fifo", false,
         [](const std::string& log, const std::string&) {
             ASSERT_EQ(0, mkfifo(log.c_str(), 0600));
         }},
        {"directory", false,
         [](const std::string& log, const std::string&) {
             ASSERT_EQ(0, mkdir(log.c_str(), 0700));
         }},
        {"file of another user", true,
         [](const std::string& log, const std::string&) {
             svctest::WriteFile(log, "theirs\n", 0666);
             ASSERT_EQ(0, chown(log.c_str(), 4242, 4242));
         }},
    };
    for (const Plant& p : plants) {
        SCOPED_TRACE(p.what);
        if (p.needsRoot && geteuid() != 0)
            continue;
        const std::string victim = m_root + "/victim";
        svctest::WriteFile(victim, "private\n", 0600);
        p.make(m_log, victim);
        struct stat before;
        lstat(m_log.c_str(), &before);

        MakeGlobals();
        EXPECT_FALSE(g_logger->TraceLog());
        *g_logger << *g_loggerpid << "must not appear" << std::endl;
        {
            ckeDataInvalid e;
        }
        DropGlobals();

        if (svctest::Exists(victim)) {
            EXPECT_EQ("private\n", svctest::ReadFile(victim));
            struct stat st;
            ASSERT_EQ(0, stat(victim.c_str(), &st));
            EXPECT_EQ(0600u, st.st_mode & 07777);
        }
        struct stat after;
        ASSERT_EQ(0, lstat(m_log.c_str(), &after));
        EXPECT_EQ(before.st_mode, after.st_mode);
        EXPECT_EQ(before.st_size, after.st_size);
        EXPECT_EQ(before.st_uid, after.st_uid);
        svctest::RemoveTree(m_log);
        unlink(victim.c_str());
    }
}

TEST_F(LoggerTest, ThreadsWriteOnlyWholeLines)
{
    MakeGlobals();
    constexpr int kThreads = 8;
    constexpr int kStatements = 1000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kStatements; ++i) {
                // Several insertions per statement, so a torn statement would show.
                *g_logger << *g_loggerpid << "thread " << std::dec << t << " statement " << i << " "
                          << std::string(40, static_cast<char>('a' + t)) << " end" << std::endl;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    DropGlobals();

    std::istringstream in(svctest::ReadFile(m_log).substr(kBanner.size()));
    std::set<std::pair<int, int>> seen;
    std::string text;
    int lines = 0;
    while (std::getline(in, text)) {
        ++lines;
        int t = -1;
        int i = -1;
        char fill[64] = {};
        char tail[8] = {};
        ASSERT_EQ(4,
                  std::sscanf(text.c_str(), "thread %d statement %d %63s %7s", &t, &i, fill, tail))
            << "torn line: " << text;
        ASSERT_TRUE(t >= 0 && t < kThreads) << text;
        EXPECT_EQ(std::string(40, static_cast<char>('a' + t)), fill) << text;
        EXPECT_STREQ("end", tail) << text;
        EXPECT_EQ(text, "thread " + std::to_string(t) + " statement " + std::to_string(i) + " " +
                            std::string(40, static_cast<char>('a' + t)) + " end");
        seen.insert({t, i});
    }
    EXPECT_EQ(kThreads * kStatements, lines);
    EXPECT_EQ(static_cast<size_t>(kThreads * kStatements), seen.size());
}

TEST_F(LoggerTest, TwoProcessesAppendWithoutTruncatingEachOther)
{
    constexpr int kLines = 500;
    auto child = [](char who) {
        return [who] {
            CLogger logger;
            CLoggerPID tag;
            for (int i = 0; i < kLines; ++i)
                logger << tag << "process " << who << " line " << std::dec << i << std::endl;
            return true;
        };
    };
    const pid_t a = svctest::Spawn(child('A'));
    testkit::ChildGuard aGuard(a);
    const pid_t b = svctest::Spawn(child('B'));
    testkit::ChildGuard bGuard(b);
    ASSERT_TRUE(svctest::Reap(a));
    ASSERT_TRUE(svctest::Reap(b));

    const std::string text = svctest::ReadFile(m_log);
    size_t banners = 0;
    for (size_t pos = text.find("START NEW SESSION"); pos != std::string::npos;
         pos = text.find("START NEW SESSION", pos + 1))
        ++banners;
    EXPECT_EQ(2u, banners);
    size_t expectedSize = 2 * kBanner.size();
    for (char who : {'A', 'B'}) {
        for (int i = 0; i < kLines; ++i) {
            const std::string expected =
                std::string("process ") + who + " line " + std::to_string(i) + "\n";
            ASSERT_NE(std::string::npos, text.find(expected)) << expected;
            expectedSize += expected.size();
        }
    }
    EXPECT_EQ(expectedSize, text.size()); // nothing lost, nothing overwritten
}

// A child forked while other threads are in the middle of statements can still log.
TEST_F(LoggerTest, ForkDuringStatementsLeavesTheChildAbleToLog)
{
    MakeGlobals();
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&] {
            while (!stop.load())
                *g_logger << *g_loggerpid << "busy parent thread" << std::endl;
        });
    }
    bool allExited = true;
    for (int round = 0; round < 30 && allExited; ++round) {
        const pid_t child = fork();
        if (child == 0) {
            *g_logger << *g_loggerpid << "child " << round << std::endl;
            _exit(0);
        }
        testkit::ChildGuard childGuard(child);
        // A hung child would never exit: give it ten seconds.
        if (!svctest::WaitOrKill(child, 1000))
            allExited = false;
    }
    stop = true;
    for (auto& th : writers)
        th.join();
    EXPECT_TRUE(allExited);
    DropGlobals();
    const std::string text = svctest::ReadFile(m_log);
    for (int round = 0; round < 30; ++round)
        EXPECT_NE(std::string::npos, text.find("child " + std::to_string(round) + "\n")) << round;
}

// The log is reopened under the logger's own lock, and opening asks for the path root, which has
// a lock of its own. A fork taken by one thread while another reopens the log must not take those
// two locks in the opposite order (the fork would hang for ever). The logger is made before
// anything else asks for a path, as C_Initialize does in a fresh process; each test case of the
// suite runs in a process of its own, so this is the first use of the paths here.
TEST(LoggerForkOrder, ForkWhileTheLogIsReopenedDoesNotHang)
{
    g_logger = new CLogger();
    g_loggerpid = new CLoggerPID();

    const std::string base = std::string(ZET_PATH_ROOT) + "/cases";
    svctest::MakeDirs(base);
    std::string root = base + "/fork-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(&root[0]));
    svctest::MakeDirs(root + "/tmp");
    ASSERT_EQ(0, mkdir((root + "/tmp/log.txt").c_str(),
                       0700)); // the log stays off: every statement reopens it
    ASSERT_TRUE(ZetPaths::SetRootForTests(root));

    const pid_t worker = svctest::Spawn([] {
        std::atomic<bool> stop{false};
        std::vector<std::thread> writers;
        for (int t = 0; t < 4; ++t) {
            writers.emplace_back([&] {
                while (!stop.load())
                    *g_logger << *g_loggerpid << "reopening" << std::endl;
            });
        }
        for (int i = 0; i < 500; ++i) {
            const pid_t child = fork();
            if (child == 0)
                _exit(0);
            testkit::ChildGuard childGuard(child);
            waitpid(child, nullptr, 0);
        }
        stop = true;
        for (auto& th : writers)
            th.join();
        return true;
    });
    testkit::ChildGuard workerGuard(worker);
    int status = 0;
    // A hang never ends; a slow machine under a parallel test run merely takes longer.
    const bool exited = svctest::WaitOrKill(worker, 10000, &status); // a hundred seconds
    EXPECT_TRUE(exited) << "a fork hung";
    EXPECT_TRUE(exited && WIFEXITED(status) && WEXITSTATUS(status) == 0);

    ZetPaths::SetRootForTests("");
    svctest::RemoveTree(root);
    delete g_logger;
    g_logger = nullptr;
    delete g_loggerpid;
    g_loggerpid = nullptr;
}

} // namespace
