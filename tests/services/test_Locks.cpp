#include "services/Lockable.h"

#include "services/OSServices.h"
#include "services/ckExcept.h"
#include "ServicesTestUtil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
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

        // A set that another user made (or took over) for our key.
        const int id = OSServices::SemaphoreCreate("foreign set", created);
        struct semid_ds ds;
        ASSERT_EQ(0, semctl(id, 0, IPC_STAT, &ds));
        ds.sem_perm.uid = 4242;
        ASSERT_EQ(0, semctl(id, 0, IPC_SET, &ds));
        EXPECT_THROW(OSServices::SemaphoreCreate("foreign set", created), ckeGeneralError);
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

} // namespace
