#include "services/Lockable.h"

#include "services/OSServices.h"
#include "services/ckExcept.h"
#include "ServicesTestUtil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

namespace {

using svctest::Pipe;

using LockTest = svctest::IpcRootFixture;

int SemValue(int id)
{
    return semctl(id, 0, GETVAL);
}

TEST_F(LockTest, KeyFilesLiveInThePrivateFolderWithMappedNames)
{
    const std::string dir = ZetPaths::IpcDir();
    struct {
        const char* name;
        const char* semFile;
        const char* segFile;
    } const cases[] = {
        {"Reader 1", "SemReader_1", "Reader_1"},
        {"P11BASETOKEReader 0", "SemP11BASETOKEReader_0", "P11BASETOKEReader_0"},
        {"../../etc/x", "Sem.._.._etc_x", ".._.._etc_x"},
        {"LOCK2Virtual PCD 00 00", "SemLOCK2Virtual_PCD_00_00", "LOCK2Virtual_PCD_00_00"},
        {"\xc3\x84-x.y", "Sem__-x.y", "__-x.y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dir + "/" + c.semFile, OSServices::SemaphoreKeyFile(c.name));
        EXPECT_EQ(dir + "/" + c.segFile, OSServices::SharedMemoryKeyFile(c.name));
        bool created = false;
        const int id = OSServices::SemaphoreCreate(c.name, created);
        EXPECT_TRUE(created);
        struct stat st;
        ASSERT_EQ(0, lstat((dir + "/" + c.semFile).c_str(), &st));
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(0600u, st.st_mode & 07777);
        struct semid_ds ds;
        ASSERT_EQ(0, semctl(id, 0, IPC_STAT, &ds));
        EXPECT_EQ(0600u, ds.sem_perm.mode & 0777);
        EXPECT_EQ(1, SemValue(id));
        OSServices::SemaphoreRelease(id);
    }
    struct stat st;
    ASSERT_EQ(0, lstat(dir.c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(0700u, st.st_mode & 07777);
    EXPECT_EQ(geteuid(), st.st_uid);
}

TEST_F(LockTest, SecondOpenerSharesTheSetWithoutResettingIt)
{
    CLockable holder;
    holder.Init("Reader 1", 0);
    holder.Lock();
    const pid_t child = svctest::Spawn([&] {
        bool created = true;
        const int id = OSServices::SemaphoreCreate("Reader 1", created);
        return !created && id == holder.SemaphoreId() && SemValue(id) == 0;
    });
    testkit::ChildGuard childGuard(child);
    EXPECT_TRUE(svctest::Reap(child));
    EXPECT_EQ(0, SemValue(holder.SemaphoreId()));
    holder.Free();
    EXPECT_EQ(1, SemValue(holder.SemaphoreId()));
}

TEST_F(LockTest, NoWaitLockHeldByAnotherProcessFailsAtOnce)
{
    Pipe held, done;
    const pid_t child = svctest::Spawn([&] {
        CLockable lock;
        lock.Init("LOCK2Reader 1", 0);
        lock.Lock();
        held.Send('h');
        done.Receive();
        lock.Free();
        return true;
    });
    testkit::ChildGuard childGuard(child);
    ASSERT_EQ('h', held.Receive());
    CLockable mine;
    mine.Init("LOCK2Reader 1", 0);
    EXPECT_THROW(mine.Lock(), ckeMutexBad);
    EXPECT_FALSE(mine.IsLocked());
    EXPECT_THROW(mine.GetExclusive(), ckeMutexBad);
    done.Send('d');
    ASSERT_TRUE(svctest::Reap(child));
    mine.Lock(); // free again once the holder let go
    EXPECT_TRUE(mine.IsLocked());
    mine.Free();
}

TEST_F(LockTest, WaitingLockProceedsWhenTheHolderReleases)
{
    Pipe held, order;
    const pid_t child = svctest::Spawn([&] {
        CLockable lock;
        lock.Init("shared block", 0xFFFFFFFF);
        lock.Lock();
        held.Send('h');
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        order.Send('r'); // strictly before the release
        lock.Free();
        return true;
    });
    testkit::ChildGuard childGuard(child);
    ASSERT_EQ('h', held.Receive());
    CLockable mine;
    mine.Init("shared block", 0xFFFFFFFF);
    mine.Lock(); // blocks until the child frees
    fcntl(order.fd[0], F_SETFL, O_NONBLOCK);
    EXPECT_EQ('r', order.Receive());
    mine.Free();
    EXPECT_TRUE(svctest::Reap(child));
}

TEST_F(LockTest, HolderKilledWithSigkillGivesTheLockBack)
{
    Pipe held;
    const pid_t child = svctest::Spawn([&] {
        CLockable lock;
        lock.Init("victim lock", 0);
        lock.Lock();
        held.Send('h');
        pause();
        return true;
    });
    testkit::ChildGuard childGuard(child);
    ASSERT_EQ('h', held.Receive());
    CLockable mine;
    mine.Init("victim lock", 0);
    EXPECT_THROW(mine.Lock(), ckeMutexBad);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status));
    mine.Lock();
    EXPECT_EQ(0, SemValue(mine.SemaphoreId()));
    mine.Free();
    EXPECT_EQ(1, SemValue(mine.SemaphoreId()));
}

// A holder that is stopped (a debugger, Ctrl-Z) keeps the lock: a wait with a bound ends with
// ckeDeviceError instead of waiting for ever, and the lock comes back when the holder goes on
// (and gives it back) or is killed (the kernel undoes its hold).
TEST_F(LockTest, AStoppedHolderEndsABoundedWaitAndTheLockComesBackWhenItGoesOnOrDies)
{
    for (int signal : {SIGCONT, SIGKILL}) {
        SCOPED_TRACE(signal);
        Pipe held;
        const pid_t child = svctest::Spawn([&] {
            CLockable lock;
            lock.Init("stopped holder", 0xFFFFFFFF);
            lock.Lock();
            held.Send('h');
            raise(SIGSTOP);
            lock.Free();
            return true;
        });
        testkit::ChildGuard childGuard(child);
        ASSERT_EQ('h', held.Receive());
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, WUNTRACED));
        ASSERT_TRUE(WIFSTOPPED(status));
        CLockable mine;
        mine.Init("stopped holder", 200);
        EXPECT_THROW(mine.Lock(), ckeDeviceError);
        EXPECT_FALSE(mine.IsLocked());
        EXPECT_FALSE(mine.TryLock(100));
        EXPECT_FALSE(mine.TryLock(0));
        kill(child, signal);
        ASSERT_EQ(child, waitpid(child, &status, 0));
        EXPECT_EQ(signal == SIGKILL, WIFSIGNALED(status));
        EXPECT_TRUE(mine.TryLock(30000));
        EXPECT_EQ(0, SemValue(mine.SemaphoreId()));
        mine.Free();
    }
}

// A child process inherits the parent's lock objects with their "held" state, but not the hold
// itself: giving the inherited hold back (explicitly, through a guard or a destructor) must leave
// the parent's semaphore taken, or a third process could enter beside the parent.
TEST_F(LockTest, ChildGivingBackAnInheritedHoldLeavesTheParentsLockTaken)
{
    struct Way {
        const char* what;
        std::function<void(CLockable*)> giveBack;
    };
    const std::vector<Way> ways = {
        {"Free", [](CLockable* lock) { lock->Free(); }},
        {"Release after GetExclusive", [](CLockable* lock) { lock->Release(); }},
        {"destructor", [](CLockable* lock) { delete lock; }},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.what);
        auto* lock = new CLockable();
        lock->Init("inherited lock", 0);
        lock->GetExclusive();
        const int id = lock->SemaphoreId();
        const pid_t child = svctest::Spawn([&] {
            way.giveBack(lock);
            if (SemValue(id) != 0)
                return false;
            CLockable other;
            other.Init("inherited lock", 0);
            try {
                other.Lock();
                return false; // entered beside the parent
            } catch (const ckeMutexBad&) {
                return true;
            }
        });
        testkit::ChildGuard childGuard(child);
        EXPECT_TRUE(svctest::Reap(child));
        EXPECT_EQ(0, SemValue(id));
        EXPECT_TRUE(lock->IsLocked());
        lock->Release(); // the parent's own hold ends normally
        EXPECT_EQ(1, SemValue(id));
        delete lock;
    }
}

// A fork taken while a thread of the parent has its turn at the key registry: the child, whose
// copy of that thread is gone, has the registry to itself and makes its named lock at once; the
// parent's turn is its own to give back.
TEST_F(LockTest, AForkDuringAnotherThreadsTurnAtTheKeyRegistryLeavesTheChildItsOwn)
{
    OSServices::HoldKeyRegistryTurn(true);
    const pid_t child = svctest::Spawn([] {
        CLockable lock;
        lock.Init("lock made by the child", 0);
        lock.Lock();
        lock.Free();
        return true;
    });
    testkit::ChildGuard childGuard(child);
    ASSERT_GT(child, 0);
    int status = 0;
    const bool ended = svctest::WaitOrKill(child, 2000, &status);
    OSServices::HoldKeyRegistryTurn(false);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the child could not make its lock (status " << status << ")";
    CLockable mine;
    mine.Init("lock made by the parent", 0); // the parent's turn was given back
    mine.Lock();
    mine.Free();
}

// Both kinds of lock: the exclusive taker waits for every shared holder, and a shared taker that
// comes while it waits gets in only after the exclusive hold ends.
TEST_F(LockTest, ExclusiveWaitsForSharedHoldersAndBlocksNewOnes)
{
    for (const char* name : {static_cast<const char*>(nullptr), "rw lock"}) {
        SCOPED_TRACE(name != nullptr ? name : "unnamed");
        CLockable lock;
        lock.Init(name, 0xFFFFFFFF);
        lock.GetShared();
        lock.GetShared();
        EXPECT_EQ(2, lock.Count());

        std::atomic<int> step{0};
        std::atomic<bool> exclusiveIn{false}, thirdIn{false};
        std::thread exclusive([&] {
            lock.GetExclusive();
            exclusiveIn = true;
            while (step.load() < 3)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            EXPECT_FALSE(thirdIn.load());
            lock.Release();
        });
        while (!lock.IsLocked())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::thread third([&] {
            lock.GetShared();
            thirdIn = true;
            EXPECT_TRUE(exclusiveIn.load());
            lock.Release();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(exclusiveIn.load());
        EXPECT_FALSE(thirdIn.load());
        lock.Release();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(exclusiveIn.load()); // one shared holder is left
        lock.Release();
        while (!exclusiveIn.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(-1, lock.Count());
        step = 3;
        exclusive.join();
        third.join();
        EXPECT_TRUE(thirdIn.load());
        EXPECT_EQ(0, lock.Count());
        EXPECT_FALSE(lock.IsLocked());
    }
}

TEST_F(LockTest, ReleaseEndsHoldsAndRefusesUnmatchedOnes)
{
    for (const char* name : {static_cast<const char*>(nullptr), "release lock"}) {
        SCOPED_TRACE(name != nullptr ? name : "unnamed");
        CLockable lock;
        lock.Init(name, 0);
        lock.GetExclusive();
        EXPECT_EQ(-1, lock.Count());
        EXPECT_TRUE(lock.IsLocked());
        lock.Release();
        EXPECT_EQ(0, lock.Count());
        EXPECT_FALSE(lock.IsLocked());
        lock.Lock(); // the base lock is free again
        lock.Free();

        lock.GetShared();
        lock.GetShared();
        EXPECT_FALSE(lock.IsLocked()); // a shared hold does not keep the base lock
        lock.Release();
        EXPECT_EQ(1, lock.Count());
        lock.Release();
        EXPECT_EQ(0, lock.Count());
        EXPECT_THROW(lock.Release(), ckeGeneralError);
        EXPECT_EQ(0, lock.Count());
        EXPECT_THROW(lock.Free(), ckeMutexBad); // never taken
        if (lock.IsNamed()) {
            EXPECT_EQ(1, SemValue(lock.SemaphoreId())); // not raised to 2
        }
        lock.GetExclusive(); // still a working lock
        lock.Release();
    }
}

TEST_F(LockTest, GuardsHoldForTheirScopeAndDestructorFreesAHeldLock)
{
    CLockable lock;
    lock.Init("guarded", 0);
    {
        CLocker hold(lock);
        EXPECT_EQ(0, SemValue(lock.SemaphoreId()));
    }
    EXPECT_EQ(1, SemValue(lock.SemaphoreId()));
    {
        CExclusiveLocker hold(&lock);
        EXPECT_EQ(-1, lock.Count());
    }
    EXPECT_EQ(0, lock.Count());
    {
        CSharedLocker a(lock);
        CSharedLocker b(lock);
        EXPECT_EQ(2, lock.Count());
    }
    EXPECT_EQ(0, lock.Count());

    int id = -1;
    {
        CLockable held;
        held.Init("dropped while held", 0);
        id = held.SemaphoreId();
        held.Lock();
        EXPECT_EQ(0, SemValue(id));
    }
    EXPECT_EQ(1, SemValue(id));

    FunctionLock api;
    EXPECT_FALSE(api.IsNamed());
    CExclusiveLocker hold(api);
    EXPECT_EQ(-1, api.Count());
}

TEST_F(LockTest, MisuseOfTheLifecycleIsRefused)
{
    CLockable fresh;
    EXPECT_THROW(fresh.Lock(), ckeMutexBad);
    fresh.Init(nullptr, 0);
    EXPECT_THROW(fresh.Init(nullptr, 0), ckeGeneralError);
    EXPECT_THROW(fresh.Init("named", 0), ckeGeneralError);
}

TEST_F(LockTest, CountersAreExactUnderSixteenThreads)
{
    std::atomic<long> counter{0};
    long plain = 0;
    EXPECT_EQ(1, OSServices::FetchAndIncrement(&counter));
    EXPECT_EQ(0, OSServices::FetchAndDecrement(&counter));
    EXPECT_EQ(-1, OSServices::FetchAndDecrement(&counter));
    EXPECT_EQ(0, OSServices::FetchAndIncrement(&counter));
    EXPECT_EQ(1, OSServices::FetchAndIncrement(&plain));
    EXPECT_EQ(0, OSServices::FetchAndDecrement(&plain));
    EXPECT_EQ(-1, OSServices::FetchAndDecrement(&plain));
    EXPECT_EQ(0, OSServices::FetchAndIncrement(&plain));

    constexpr int kThreads = 16;
    constexpr int kOps = 10000;
    std::atomic<long> maxSeen{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kOps; ++i) {
                const long now = OSServices::FetchAndIncrement(&counter);
                long seen = maxSeen.load();
                while (now > seen && !maxSeen.compare_exchange_weak(seen, now)) {
                }
                OSServices::FetchAndIncrement(&plain);
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(kThreads * kOps, counter.load());
    EXPECT_EQ(kThreads * kOps, maxSeen.load()); // every new value was handed out once
    EXPECT_EQ(kThreads * kOps, OSServices::AtomicRead(&plain));

    threads.clear();
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kOps; ++i) {
                OSServices::FetchAndDecrement(&counter);
                OSServices::FetchAndDecrement(&plain);
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(0, counter.load());
    EXPECT_EQ(0, OSServices::AtomicRead(&plain));
}

// In a fresh IPC namespace the first set gets id 0; it must work and be removed like any other.
TEST_F(LockTest, SemaphoreIdZeroIsAnOrdinaryId)
{
    if (!m_freshIpc)
        GTEST_SKIP() << "needs a private IPC namespace (root)";
    const pid_t child = svctest::Spawn([] {
        // A child of its own namespace, so that no earlier test of this process took id 0.
        if (unshare(CLONE_NEWIPC) != 0)
            return false;
        int id = -1;
        {
            CLockable lock;
            lock.Init("first", 0);
            id = lock.SemaphoreId();
            if (id != 0)
                return false;
            lock.Lock();
            if (SemValue(0) != 0)
                return false;
            lock.Free();
            if (SemValue(0) != 1)
                return false;
        }
        OSServices::SemaphoreRelease(0);
        return semctl(0, 0, GETVAL) == -1; // gone
    });
    testkit::ChildGuard childGuard(child);
    EXPECT_TRUE(svctest::Reap(child));
}

// Gives the key file of name second the inode of the key file of name first, so that ftok makes
// one key of both: what a chance match of the 16 inode bits that ftok keeps does to two names.
void ShareKeyFile(const std::string& first, const std::string& second)
{
    OSServices::PrivateIpcDir();
    OSServices::CreateFileForSharedResource(first.c_str());
    ASSERT_EQ(0, link(first.c_str(), second.c_str()));
    ASSERT_EQ(ftok(first.c_str(), 1), ftok(second.c_str(), 1));
}

// Two names whose key files give one System V key still get two semaphores: a thread can hold
// both locks at once, and every process finds the same semaphore for each name.
TEST_F(LockTest, NamesWhoseKeysCollideGetTwoSemaphores)
{
    struct Pair {
        const char* first;  // used first
        const char* second; // its key file has the first one's inode
    };
    const Pair pairs[] = {{"Reader A", "Reader B"}, {"LOCK2Reader D", "LOCK2Reader C"}};
    for (const Pair& p : pairs) {
        SCOPED_TRACE(p.second);
        ShareKeyFile(OSServices::SemaphoreKeyFile(p.first), OSServices::SemaphoreKeyFile(p.second));
        CLockable first, second;
        first.Init(p.first, 0xFFFFFFFF);
        second.Init(p.second, 0); // never waits: a shared semaphore shows as a busy lock
        EXPECT_NE(first.SemaphoreId(), second.SemaphoreId());

        std::atomic<bool> both{false};
        std::thread taker([&] {
            first.Lock();
            try {
                second.Lock();
                both = true;
                second.Free();
            } catch (const ckeMutexBad&) {
            }
            first.Free();
        });
        taker.join();
        EXPECT_TRUE(both.load()) << "the second lock is the first one's semaphore";

        const int firstId = first.SemaphoreId(), secondId = second.SemaphoreId();
        const pid_t child = svctest::Spawn([&] {
            bool created = true;
            const int a = OSServices::SemaphoreCreate(p.first, created);
            const int b = OSServices::SemaphoreCreate(p.second, created);
            return a == firstId && b == secondId && !created;
        });
        testkit::ChildGuard childGuard(child);
        EXPECT_TRUE(svctest::Reap(child)) << "another process finds other semaphores";
    }
}

// The same for shared segments: the bytes written into one name's segment never show in the
// other's, and a second process opens each name's own segment.
TEST_F(LockTest, NamesWhoseKeysCollideGetTwoSegments)
{
    const char* first = "P11BASETOKEReader A";
    const char* second = "P11BASETOKEReader B";
    ShareKeyFile(OSServices::SharedMemoryKeyFile(first), OSServices::SharedMemoryKeyFile(second));
    bool created = false;
    const int a = OSServices::SharedMemoryCreate(first, 4096, created);
    EXPECT_TRUE(created);
    auto* bytesA = static_cast<char*>(OSServices::SharedMemoryAddress(a));
    std::strcpy(bytesA, "first reader");
    const int b = OSServices::SharedMemoryCreate(second, 4096, created);
    EXPECT_TRUE(created) << "the second name opened the first one's segment";
    EXPECT_NE(a, b);
    auto* bytesB = static_cast<char*>(OSServices::SharedMemoryAddress(b));
    EXPECT_EQ(4096, std::count(bytesB, bytesB + 4096, '\0')) << "the first name's bytes show";
    std::strcpy(bytesB, "second reader");
    EXPECT_STREQ("first reader", bytesA);

    const pid_t child = svctest::Spawn([&] {
        bool again = true;
        const int b2 = OSServices::SharedMemoryCreate(second, 4096, again);
        const int a2 = OSServices::SharedMemoryCreate(first, 4096, again);
        auto* view = static_cast<char*>(OSServices::SharedMemoryAddress(b2));
        const bool ok = !again && a2 == a && b2 == b && std::strcmp(view, "second reader") == 0;
        OSServices::SharedMemoryAddressRelease(view);
        return ok;
    });
    testkit::ChildGuard childGuard(child);
    EXPECT_TRUE(svctest::Reap(child));

    // Once the first name's segment is gone, the second name keeps its own.
    OSServices::SharedMemoryAddressRelease(bytesA);
    OSServices::SharedMemoryRelease(a);
    EXPECT_EQ(b, OSServices::SharedMemoryCreate(second, 4096, created));
    EXPECT_FALSE(created);
    OSServices::SharedMemoryAddressRelease(bytesB);
    OSServices::SharedMemoryRelease(b);
}

// An object that already exists for a key that no name has claimed (left behind by a name whose
// key file is gone, whose inode a new key file got again) is not taken for the new name's.
TEST_F(LockTest, ObjectsOfAnUnknownNameAreNotAdopted)
{
    OSServices::PrivateIpcDir();
    const std::string semFile = OSServices::SemaphoreKeyFile("Reader 1");
    const std::string segFile = OSServices::SharedMemoryKeyFile("P11BASETOKEReader 1");
    OSServices::CreateFileForSharedResource(semFile.c_str());
    OSServices::CreateFileForSharedResource(segFile.c_str());
    // Without a fresh IPC namespace an object of an earlier test may already sit at the key: it
    // is just as unknown.
    const int staleSem = semget(ftok(semFile.c_str(), 1), 1, IPC_CREAT | 0600);
    ASSERT_GE(staleSem, 0);
    const int staleSeg = shmget(ftok(segFile.c_str(), 1), 4096, IPC_CREAT | 0600);
    ASSERT_GE(staleSeg, 0);

    bool created = false;
    const int sem = OSServices::SemaphoreCreate("Reader 1", created);
    EXPECT_TRUE(created);
    EXPECT_NE(staleSem, sem);
    EXPECT_EQ(1, SemValue(sem));
    const int seg = OSServices::SharedMemoryCreate("P11BASETOKEReader 1", 4096, created);
    EXPECT_TRUE(created);
    EXPECT_NE(staleSeg, seg);

    // The name keeps the key it got.
    EXPECT_EQ(sem, OSServices::SemaphoreCreate("Reader 1", created));
    EXPECT_FALSE(created);
    EXPECT_EQ(seg, OSServices::SharedMemoryCreate("P11BASETOKEReader 1", 4096, created));
    EXPECT_FALSE(created);

    OSServices::SemaphoreRelease(sem);
    OSServices::SharedMemoryRelease(seg);
    semctl(staleSem, 0, IPC_RMID);
    shmctl(staleSeg, IPC_RMID, nullptr);
}

// The key registry of the private folder: a record cut short (a crash while it was written) or
// a damaged line is passed over, a registry grown large loses the records of objects that are
// gone and keeps the live ones, and a registry that is not a plain file of the user is refused.
TEST_F(LockTest, KeyRegistryPassesOverDamageAndDropsDeadRecords)
{
    const std::string registry = OSServices::PrivateIpcDir() + "/@key-registry";
    bool created = false;
    const int live = OSServices::SemaphoreCreate("live lock", created);
    ASSERT_TRUE(created);
    {
        std::ofstream out(registry, std::ios::app | std::ios::binary);
        out << "garbage line\nS zzzzzzzz Bad\nM 0000 short\nS 12345678 bad/name\nS 7f0";
    }
    const int next = OSServices::SemaphoreCreate("after damage", created);
    EXPECT_TRUE(created);
    EXPECT_EQ(live, OSServices::SemaphoreCreate("live lock", created));
    EXPECT_FALSE(created);
    EXPECT_EQ(next, OSServices::SemaphoreCreate("after damage", created));
    EXPECT_FALSE(created);

    // Records of many objects that are gone (keys of no object in this namespace).
    {
        std::ofstream out(registry, std::ios::app | std::ios::binary);
        char line[64];
        for (int i = 0; i < 3000; ++i) {
            std::snprintf(line, sizeof line, "S %08x DeadLock%05d\n", 0x7e000000 + i, i);
            out << line;
        }
    }
    struct stat st;
    ASSERT_EQ(0, stat(registry.c_str(), &st));
    ASSERT_GT(st.st_size, 64 * 1024);
    const int fresh = OSServices::SemaphoreCreate("one more", created);
    EXPECT_TRUE(created);
    ASSERT_EQ(0, stat(registry.c_str(), &st));
    EXPECT_LT(st.st_size, 1024) << "the dead records stay";
    EXPECT_EQ(live, OSServices::SemaphoreCreate("live lock", created));
    EXPECT_EQ(next, OSServices::SemaphoreCreate("after damage", created));
    EXPECT_EQ(fresh, OSServices::SemaphoreCreate("one more", created));
    for (int id : {live, next, fresh})
        OSServices::SemaphoreRelease(id);

    // A link or a folder in place of the registry.
    const std::string aside = m_root + "/registry";
    ASSERT_EQ(0, rename(registry.c_str(), aside.c_str()));
    ASSERT_EQ(0, symlink(aside.c_str(), registry.c_str()));
    EXPECT_THROW(OSServices::SemaphoreCreate("live lock", created), ckeGeneralError);
    EXPECT_THROW(OSServices::SharedMemoryCreate("segment", 64, created), ckeGeneralError);
    ASSERT_EQ(0, unlink(registry.c_str()));
    ASSERT_EQ(0, mkdir(registry.c_str(), 0700));
    EXPECT_THROW(OSServices::SemaphoreCreate("live lock", created), ckeGeneralError);
    ASSERT_EQ(0, rmdir(registry.c_str()));
}

TEST_F(LockTest, UnsafeKeyFilesFoldersAndForeignSetsAreRefused)
{
    const std::string dir = OSServices::PrivateIpcDir();
    const std::string victim = m_root + "/victim";
    svctest::WriteFile(victim, "keep\n", 0644);

    // A symbolic link planted as a key file.
    ASSERT_EQ(0, symlink(victim.c_str(), OSServices::SemaphoreKeyFile("linked").c_str()));
    bool created = false;
    EXPECT_THROW(OSServices::SemaphoreCreate("linked", created), ckeGeneralError);
    EXPECT_EQ("keep\n", svctest::ReadFile(victim));

    // A key file that is not a regular file.
    ASSERT_EQ(0, mkfifo(OSServices::SemaphoreKeyFile("fifo").c_str(), 0600));
    EXPECT_THROW(OSServices::SemaphoreCreate("fifo", created), ckeGeneralError);

    if (geteuid() == 0) {
        // A key file of another user.
        const std::string foreign = OSServices::SemaphoreKeyFile("foreign file");
        svctest::WriteFile(foreign, "", 0600);
        ASSERT_EQ(0, chown(foreign.c_str(), 4242, 4242));
        EXPECT_THROW(OSServices::SemaphoreCreate("foreign file", created), ckeGeneralError);

        // A set given away to another user at our recorded key is never used: the name moves
        // to a new key of its own (a stale record, see ARemovedObjectWhoseKeyAnotherUserTook...).
        const int id = OSServices::SemaphoreCreate("foreign set", created);
        struct semid_ds ds;
        ASSERT_EQ(0, semctl(id, 0, IPC_STAT, &ds));
        ds.sem_perm.uid = 4242;
        ASSERT_EQ(0, semctl(id, 0, IPC_SET, &ds));
        const int moved = OSServices::SemaphoreCreate("foreign set", created);
        EXPECT_TRUE(created);
        EXPECT_NE(id, moved);
        OSServices::SemaphoreRelease(moved);
        semctl(id, 0, IPC_RMID);
    }

    // The folder itself: a link, open to others, or of another user.
    struct Folder {
        const char* what;
        bool needsRoot;
        std::function<void(const std::string&)> make;
    };
    const std::vector<Folder> folders = {
        {"symlink to a folder", false,
         [&](const std::string& d) {
             mkdir((m_root + "/elsewhere").c_str(), 0700);
             ASSERT_EQ(0, symlink((m_root + "/elsewhere").c_str(), d.c_str()));
         }},
        {"mode 0777", false,
         [](const std::string& d) {
             mkdir(d.c_str(), 0700);
             chmod(d.c_str(), 0777);
         }},
        {"a plain file", false, [](const std::string& d) { svctest::WriteFile(d, "", 0600); }},
        {"owned by another user", true,
         [](const std::string& d) {
             mkdir(d.c_str(), 0700);
             ASSERT_EQ(0, chown(d.c_str(), 4242, 4242));
         }},
    };
    for (const Folder& f : folders) {
        SCOPED_TRACE(f.what);
        if (f.needsRoot && geteuid() != 0)
            continue;
        svctest::RemoveTree(dir);
        f.make(dir);
        EXPECT_THROW(OSServices::PrivateIpcDir(), ckeGeneralError);
        CLockable lock;
        EXPECT_THROW(lock.Init("any", 0), ckeGeneralError);
        EXPECT_THROW(OSServices::SharedMemoryCreate("any", 64, created), ckeGeneralError);
        unlink(dir.c_str());
        svctest::RemoveTree(dir);
    }
    EXPECT_NO_THROW(OSServices::PrivateIpcDir()); // made afresh once the plant is gone
}

// Kills and reaps the child at the end of its scope, whatever ended the test (-1: none).
struct EndChild {
    pid_t pid;
    ~EndChild()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// The key the registry file records for a key file name of the kind ('S' or 'M'); -1 when none.
long long RecordedKey(const std::string& dir, char kind, const std::string& fileName)
{
    std::ifstream in(dir + "/@key-registry");
    std::string line;
    long long key = -1;
    while (std::getline(in, line))
        if (line.size() > 11 && line[0] == kind && line.substr(11) == fileName)
            key = static_cast<long long>(std::stoul(line.substr(2, 8), nullptr, 16));
    return key;
}

// The user's semaphore set or segment is removed from outside (as at the user's last logout)
// and another user's object takes its recorded key: the name is not locked out for good; it gets
// a new key, which the registry records, the other user's object stays untouched, and the name
// keeps its new key afterwards.
TEST_F(LockTest, ARemovedObjectWhoseKeyAnotherUserTookGivesTheNameANewKey)
{
    if (geteuid() != 0 || !m_freshIpc)
        GTEST_SKIP() << "needs root and a private IPC namespace (a child of another user)";
    const std::string dir = OSServices::PrivateIpcDir();
    struct Kind {
        const char* what;
        char record;
        std::string fileName;
        std::function<int(bool&)> create;
        std::function<int(key_t)> takeAsOther; // in a child of uid 4242
        std::function<int(int)> keyOf;
        std::function<void(int)> remove;
    };
    const std::vector<Kind> kinds = {
        {"semaphore set", 'S', "SemReader_busy",
         [](bool& created) { return OSServices::SemaphoreCreate("Reader busy", created); },
         [](key_t key) { return semget(key, 1, IPC_CREAT | IPC_EXCL | 0600); },
         [](int id) {
             struct semid_ds ds;
             return semctl(id, 0, IPC_STAT, &ds) == 0 ? static_cast<int>(ds.sem_perm.__key) : -1;
         },
         [](int id) { semctl(id, 0, IPC_RMID); }},
        {"segment", 'M', "P11BASETOKEReader_busy",
         [](bool& created) {
             return OSServices::SharedMemoryCreate("P11BASETOKEReader busy", 4096, created);
         },
         [](key_t key) { return shmget(key, 4096, IPC_CREAT | IPC_EXCL | 0600); },
         [](int id) {
             struct shmid_ds ds;
             return shmctl(id, IPC_STAT, &ds) == 0 ? static_cast<int>(ds.shm_perm.__key) : -1;
         },
         [](int id) { shmctl(id, IPC_RMID, nullptr); }},
    };
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.what);
        bool created = false;
        const int first = k.create(created);
        ASSERT_TRUE(created);
        const key_t key = static_cast<key_t>(k.keyOf(first));
        ASSERT_EQ(static_cast<long long>(static_cast<uint32_t>(key)),
                  RecordedKey(dir, k.record, k.fileName));
        k.remove(first); // from outside: the registry keeps its record

        const pid_t other = svctest::Spawn([&] {
            if (setgid(4242) != 0 || setuid(4242) != 0)
                return false;
            return k.takeAsOther(key) >= 0;
        });
        ASSERT_TRUE(svctest::Reap(other)) << "the other user could not take the key";

        const int second = k.create(created);
        EXPECT_TRUE(created);
        const key_t newKey = static_cast<key_t>(k.keyOf(second));
        EXPECT_NE(key, newKey);
        EXPECT_EQ(static_cast<long long>(static_cast<uint32_t>(newKey)),
                  RecordedKey(dir, k.record, k.fileName))
            << "the registry records the new key";
        EXPECT_EQ(second, k.create(created)) << "the name keeps its new key";
        EXPECT_FALSE(created);

        // The other user's object is still there, at the old key, and still its own.
        const int foreign = k.record == 'S' ? semget(key, 0, 0) : shmget(key, 0, 0);
        ASSERT_GE(foreign, 0);
        if (k.record == 'S') {
            struct semid_ds ds;
            ASSERT_EQ(0, semctl(foreign, 0, IPC_STAT, &ds));
            EXPECT_EQ(4242u, ds.sem_perm.uid);
            OSServices::SemaphoreRelease(second);
        } else {
            struct shmid_ds ds;
            ASSERT_EQ(0, shmctl(foreign, IPC_STAT, &ds));
            EXPECT_EQ(4242u, ds.shm_perm.uid);
            OSServices::SharedMemoryRelease(second);
        }
        k.remove(foreign);
        EXPECT_EQ(-1, RecordedKey(dir, k.record, k.fileName)) << "released: the record goes";
    }
}

// The registry's records and their lifetime: a record goes (the file is rewritten) when its
// object is released; a recorded key is never handed to another name, even when the first
// name's object is gone meanwhile (its name would otherwise meet another name's object).
TEST_F(LockTest, KeyRegistryRecordsLiveWithTheirObjectsAndAreNeverHandedToAnotherName)
{
    const std::string dir = OSServices::PrivateIpcDir();
    bool created = false;
    const int a = OSServices::SemaphoreCreate("first name", created);
    ASSERT_TRUE(created);
    struct semid_ds ds;
    ASSERT_EQ(0, semctl(a, 0, IPC_STAT, &ds));
    const key_t keyA = ds.sem_perm.__key;
    const long long recorded = RecordedKey(dir, 'S', "Semfirst_name");
    ASSERT_EQ(static_cast<long long>(static_cast<uint32_t>(keyA)), recorded);

    // A second name whose key file gets the first name's key (as when ftok's 16 bits of two
    // inodes meet): its own key file's key is the first name's recorded one.
    const std::string planted = dir + "/Semsecond_name";
    unlink(planted.c_str());
    ASSERT_EQ(0, link((dir + "/Semfirst_name").c_str(), planted.c_str()));
    semctl(a, 0, IPC_RMID); // the first name's object goes from outside; its record stays
    const int b = OSServices::SemaphoreCreate("second name", created);
    EXPECT_TRUE(created);
    ASSERT_EQ(0, semctl(b, 0, IPC_STAT, &ds));
    EXPECT_NE(keyA, ds.sem_perm.__key) << "a recorded key was handed to another name";
    const int again = OSServices::SemaphoreCreate("first name", created);
    EXPECT_TRUE(created);
    struct semid_ds dsAgain;
    ASSERT_EQ(0, semctl(again, 0, IPC_STAT, &dsAgain));
    EXPECT_EQ(keyA, dsAgain.sem_perm.__key) << "the first name keeps its key";

    // Released objects take their records with them.
    OSServices::SemaphoreRelease(again);
    EXPECT_EQ(-1, RecordedKey(dir, 'S', "Semfirst_name"));
    EXPECT_NE(-1, RecordedKey(dir, 'S', "Semsecond_name"));
    OSServices::SemaphoreRelease(b);
    EXPECT_EQ(-1, RecordedKey(dir, 'S', "Semsecond_name"));
    EXPECT_EQ("", svctest::ReadFile(dir + "/@key-registry")) << "the file is rewritten";
}

// Another process (stopped) holds the registry file's lock: a name's creation ends its wait at
// the bound with ckeDeviceError, the code of a bounded wait (not ckeGeneralError), and works once
// the holder goes. A child forked while this process holds the registry (its turn and the file's
// descriptor) keeps neither: it makes its own objects at once.
TEST_F(LockTest, TheKeyRegistrysLockIsABoundedWaitAndNotInherited)
{
    const std::string dir = OSServices::PrivateIpcDir();
    const std::string registry = dir + "/@key-registry";
    Pipe held;
    const pid_t holder = svctest::Spawn([&] {
        const int fd = open(registry.c_str(), O_RDWR | O_CREAT, 0600);
        if (fd < 0 || flock(fd, LOCK_EX) != 0)
            return false;
        held.Send('h');
        raise(SIGSTOP);
        return true;
    });
    EndChild endHolder{holder};
    ASSERT_EQ('h', held.Receive());
    int status = 0;
    ASSERT_EQ(holder, waitpid(holder, &status, WUNTRACED));
    ASSERT_TRUE(WIFSTOPPED(status));
    bool created = false;
    EXPECT_THROW(OSServices::SemaphoreCreate("behind a stopped holder", created), ckeDeviceError);
    EXPECT_THROW(OSServices::SharedMemoryCreate("behind a stopped holder", 64, created),
                 ckeDeviceError);
    kill(holder, SIGKILL);
    ASSERT_EQ(holder, waitpid(holder, &status, 0));
    endHolder.pid = -1;
    const int id = OSServices::SemaphoreCreate("behind a stopped holder", created);
    EXPECT_TRUE(created);
    OSServices::SemaphoreRelease(id);

    // The child of a fork taken while this thread holds its turn: the turn stays with the
    // parent (the child would otherwise wait for a turn nobody gives back).
    OSServices::HoldKeyRegistryTurn(true);
    Pipe made;
    Pipe done;
    const pid_t child = svctest::Spawn([&] {
        bool mine = false;
        const int sem = OSServices::SemaphoreCreate("made in the child", mine);
        made.Send(mine ? 'y' : 'n');
        done.Receive();
        OSServices::SemaphoreRelease(sem);
        return mine;
    });
    EndChild endChild{child};
    OSServices::HoldKeyRegistryTurn(false);
    EXPECT_EQ('y', made.Receive());
    done.Send('d');
    EXPECT_TRUE(svctest::WaitOrKill(child, 3000, &status));
    endChild.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // Forks taken while another thread has the registry open (its file locked): a child that
    // kept the descriptor would keep the lock of the open file after the parent closed it, and
    // the parent's next creation would wait for that child until its bound.
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        while (!stop.load()) {
            try {
                bool mine = false;
                OSServices::SemaphoreRelease(OSServices::SemaphoreCreate("busy name", mine));
            } catch (...) {
            }
            // Others get their turn too (a thread's mutex is not fair to a waiter).
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        Pipe wait;
        const pid_t idle = svctest::Spawn([&] { return wait.Receive() == 'd'; });
        EndChild endIdle{idle};
        EXPECT_NO_THROW(OSServices::SemaphoreRelease(
            OSServices::SemaphoreCreate("made in the parent", created)));
        wait.Send('d');
        EXPECT_TRUE(svctest::WaitOrKill(idle, 3000, &status));
        endIdle.pid = -1;
    }
    stop = true;
    busy.join();
}

// The deadline of pthread's timed waits is the real-time clock's now plus the bound, carried
// into the seconds exactly: a bound of 3 s is 3 s from now, not 30.
TEST(RealTimeDeadline, IsNowPlusTheBoundWithTheNanosecondsCarried)
{
    struct Case {
        timespec now;
        unsigned long ms;
        timespec until;
    };
    const Case cases[] = {
        {{100, 0}, 3000, {103, 0}},
        {{100, 999999999}, 1, {101, 999999}},
        {{100, 500000000}, 2500, {103, 0}},
        {{100, 1}, 0, {100, 1}},
        {{100, 250000000}, 60000, {160, 250000000}},
        {{100, 999000000}, 999, {101, 998000000}},
    };
    for (const Case& c : cases) {
        const timespec got = OSServices::RealTimeInMsFrom(c.now, c.ms);
        EXPECT_EQ(c.until.tv_sec, got.tv_sec) << c.ms;
        EXPECT_EQ(c.until.tv_nsec, got.tv_nsec) << c.ms;
    }
}

} // namespace
