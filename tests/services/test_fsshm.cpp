// The per-token shared block: creation and version word, sharing between processes, removal by
// the last one, and refusal of segments that are foreign or too small.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "ChildGuard.h"
#include "services/FSSharedMemory.h"
#include "services/OSServices.h"
#include "services/ZetPaths.h"
#include "services/ckExcept.h"

namespace {
unsigned char* Bytes(CFSSharedMemory& shm)
{
    return reinterpret_cast<unsigned char*>(shm.GetTokenSharedMemeory());
}

uint64_t Version(CFSSharedMemory& shm)
{
    uint64_t v;
    std::memcpy(&v, Bytes(shm), sizeof v);
    return v;
}

bool RestIsZero(CFSSharedMemory& shm)
{
    const unsigned char* b = Bytes(shm);
    for (unsigned long i = 8; i < kFSSharedMemorySize; ++i)
        if (b[i] != 0)
            return false;
    return true;
}

bool SegmentExists(int id)
{
    struct shmid_ds ds;
    return shmctl(id, IPC_STAT, &ds) == 0;
}

int WaitChild(pid_t pid)
{
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

class FSSharedMemoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        static std::atomic<int> s_serial{0};
        // A blank in the name, as reader names have; unique to this run.
        m_name = "Token " + std::to_string(getpid()) + "-" + std::to_string(s_serial++);
    }
    void TearDown() override
    {
        // Segments a test planted itself, then the lock's semaphore and the key files.
        for (int id : m_planted)
            shmctl(id, IPC_RMID, nullptr);
        // Opened once more and released, so that their records of the key registry go too.
        try {
            bool created = false;
            int sem = OSServices::SemaphoreCreate(m_name.c_str(), created);
            OSServices::SemaphoreRelease(sem);
        } catch (const ckExcept&) {
        }
        try {
            bool created = false;
            int seg = OSServices::SharedMemoryCreate(SegmentName().c_str(), 8, created);
            OSServices::SharedMemoryRelease(seg);
        } catch (const ckExcept&) {
        }
        unlink(OSServices::SemaphoreKeyFile(m_name.c_str()).c_str());
        unlink(KeyFile().c_str());
    }

    char* Name() { return &m_name[0]; }
    std::string SegmentName() const { return kFSSharedMemoryPrefix + m_name; }
    std::string KeyFile() const { return OSServices::SharedMemoryKeyFile(SegmentName().c_str()); }

    // The key of the key file itself.
    key_t FileKey()
    {
        OSServices::PrivateIpcDir();
        OSServices::CreateFileForSharedResource(KeyFile().c_str());
        return ftok(KeyFile().c_str(), 1);
    }

    // The key that the block's name was given: a segment is made for it once (which records the
    // key) and removed again without telling the registry.
    key_t RecordedKey()
    {
        bool created = false;
        const int id = OSServices::SharedMemoryCreate(SegmentName().c_str(), 8, created);
        struct shmid_ds ds;
        EXPECT_EQ(shmctl(id, IPC_STAT, &ds), 0);
        shmctl(id, IPC_RMID, nullptr);
        return ds.shm_perm.__key;
    }

    // A segment made for the block's key before any token opens it: the key recorded for the
    // name, or (atFileKey) the key file's own key before the name got any.
    int Plant(size_t size, bool atFileKey = false)
    {
        int id = shmget(atFileKey ? FileKey() : RecordedKey(), size, IPC_CREAT | IPC_EXCL | 0600);
        EXPECT_GE(id, 0) << std::strerror(errno);
        if (id >= 0)
            m_planted.push_back(id);
        return id;
    }

    std::string m_name;
    std::vector<int> m_planted;
};

TEST_F(FSSharedMemoryTest, NewBlockIsZeroWithVersionAndPrivateToTheUser)
{
    CFSSharedMemory shm(Name());
    ASSERT_TRUE(shm.IsShared());
    ASSERT_NE(shm.GetTokenSharedMemeory(), nullptr);
    EXPECT_EQ(Version(shm), kFSSharedMemoryVersion);
    EXPECT_TRUE(RestIsZero(shm));
    EXPECT_TRUE(shm.IsNamed());
    // Its lock is the semaphore of the plain token name, the one the per-reader block takes too.
    bool semCreated = true;
    EXPECT_EQ(shm.SemaphoreId(), OSServices::SemaphoreCreate(Name(), semCreated));
    EXPECT_FALSE(semCreated);

    // The key file sits in the per-user folder, blanks of the name mapped.
    const std::string expected = ZetPaths::IpcDir() + "/P11BASETOKEToken_" + m_name.substr(6);
    EXPECT_EQ(KeyFile(), expected);
    struct stat st;
    EXPECT_EQ(lstat(expected.c_str(), &st), 0);

    struct shmid_ds ds;
    ASSERT_EQ(shmctl(shm.SegmentId(), IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_segsz, kFSSharedMemorySize);
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0600u);
    EXPECT_EQ(ds.shm_perm.uid, geteuid());
    EXPECT_EQ(ds.shm_nattch, 1u);

    // The whole block is usable.
    Bytes(shm)[kFSSharedMemorySize - 1] = 0x5A;
}

// A second process opens the block that the first made, sees what it wrote and is seen in turn;
// the block goes only when the last one lets go, and the next token starts afresh.
TEST_F(FSSharedMemoryTest, TwoProcessesShareOneBlockAndTheLastRemovesIt)
{
    int id;
    {
        CFSSharedMemory first(Name());
        ASSERT_TRUE(first.IsShared());
        id = first.SegmentId();
        Bytes(first)[100] = 0x11;
        Bytes(first)[kFSSharedMemorySize - 1] = 0x22;

        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int code = 0;
            {
                CFSSharedMemory second(Name());
                if (!second.IsShared() || second.SegmentId() != id)
                    code = 1;
                else if (Version(second) != kFSSharedMemoryVersion)
                    code = 2;
                else if (Bytes(second)[100] != 0x11 ||
                         Bytes(second)[kFSSharedMemorySize - 1] != 0x22)
                    code = 3; // zeroed or not the same block
                else
                    Bytes(second)[200] = 0x33;
            }
            if (code == 0 && !SegmentExists(id))
                code = 4; // removed while the first process is still attached
            _exit(code);
        }
        testkit::ChildGuard pidGuard(pid);
        EXPECT_EQ(WaitChild(pid), 0);
        EXPECT_EQ(Bytes(first)[200], 0x33);
        EXPECT_TRUE(SegmentExists(id));
        Bytes(first)[300] = 0x44;
    }
    EXPECT_FALSE(SegmentExists(id)) << "the last detach removes the segment";

    CFSSharedMemory again(Name());
    ASSERT_TRUE(again.IsShared());
    EXPECT_EQ(Version(again), kFSSharedMemoryVersion);
    EXPECT_TRUE(RestIsZero(again));
}

// An existing block is taken as it is; its version word is not examined.
TEST_F(FSSharedMemoryTest, ExistingBlockIsUsedUnchanged)
{
    CFSSharedMemory first(Name());
    ASSERT_TRUE(first.IsShared());
    const uint64_t other = 7;
    std::memcpy(Bytes(first), &other, sizeof other);
    Bytes(first)[50] = 0x99;
    CFSSharedMemory second(Name());
    ASSERT_TRUE(second.IsShared());
    EXPECT_EQ(Version(second), 7u);
    EXPECT_EQ(Bytes(second)[50], 0x99);
}

// Segments that cannot be shared safely are refused: the token gets a private block initialised
// like a new one, and the refused segment is neither written nor removed. A segment found at the
// key file's key before the name got that key belongs to no name the token knows, and another
// user's segment at the name's recorded key is a stale record: the token takes the next free key
// and shares its block there.
TEST_F(FSSharedMemoryTest, ForeignOrUndersizedSegmentIsRefused)
{
    struct Case {
        const char* what;
        size_t size;
        bool foreign;
        bool atFileKey;
    };
    const Case cases[] = {
        {"too small", kFSSharedMemorySize - 8, false, false},
        {"tiny", 16, false, false},
        {"another user's", kFSSharedMemorySize, true, false},
        {"another user's and larger", kFSSharedMemorySize + 4096, true, false},
        {"unknown, at the file's key", kFSSharedMemorySize, false, true},
        {"another user's, at the file's key", kFSSharedMemorySize, true, true},
    };
    for (const Case& c : cases) {
        TearDown();
        m_planted.clear();
        SetUp();
        int planted = Plant(c.size, c.atFileKey);
        ASSERT_GE(planted, 0) << c.what;
        void* view = shmat(planted, nullptr, 0);
        ASSERT_NE(view, reinterpret_cast<void*>(-1));
        std::memset(view, 0xC3, c.size);
        if (c.foreign) {
            struct shmid_ds ds;
            ASSERT_EQ(shmctl(planted, IPC_STAT, &ds), 0);
            ds.shm_perm.uid = geteuid() == 65534 ? 65533 : 65534;
            ASSERT_EQ(shmctl(planted, IPC_SET, &ds), 0) << std::strerror(errno);
        }
        {
            CFSSharedMemory shm(Name());
            // Another user's segment at the name's recorded key is a stale record: the name
            // moves to a key of its own and shares its block there.
            const bool shared = c.atFileKey || c.foreign;
            EXPECT_EQ(shm.IsShared(), shared) << c.what;
            if (shared)
                EXPECT_NE(shm.SegmentId(), planted) << c.what;
            else
                EXPECT_EQ(shm.SegmentId(), -1) << c.what;
            ASSERT_NE(shm.GetTokenSharedMemeory(), nullptr);
            EXPECT_NE(static_cast<void*>(shm.GetTokenSharedMemeory()), view);
            EXPECT_EQ(Version(shm), kFSSharedMemoryVersion) << c.what;
            EXPECT_TRUE(RestIsZero(shm)) << c.what;
            Bytes(shm)[kFSSharedMemorySize - 1] = 1; // the block is whole
            struct shmid_ds ds;
            ASSERT_EQ(shmctl(planted, IPC_STAT, &ds), 0);
            EXPECT_EQ(ds.shm_nattch, 1u) << "only the test's own view: " << c.what;
        }
        EXPECT_TRUE(SegmentExists(planted)) << c.what;
        const unsigned char* b = static_cast<const unsigned char*>(view);
        bool untouched = true;
        for (size_t i = 0; i < c.size; ++i)
            untouched = untouched && b[i] == 0xC3;
        EXPECT_TRUE(untouched) << c.what;
        shmdt(view);
    }
}

// Two readers whose key files happen to give one System V key (ftok keeps 16 bits of the inode;
// a hard link between the key files makes it sure) still get two blocks and two locks: what one
// token writes never shows in the other's block.
TEST_F(FSSharedMemoryTest, ReadersWhoseKeysCollideGetTwoBlocks)
{
    std::string other = m_name + " other";
    OSServices::PrivateIpcDir();
    const std::string otherSegment = kFSSharedMemoryPrefix + other;
    const std::pair<std::string, std::string> keyFiles[] = {
        {OSServices::SemaphoreKeyFile(Name()), OSServices::SemaphoreKeyFile(other.c_str())},
        {KeyFile(), OSServices::SharedMemoryKeyFile(otherSegment.c_str())},
    };
    for (const auto& files : keyFiles) {
        OSServices::CreateFileForSharedResource(files.first.c_str());
        ASSERT_EQ(link(files.first.c_str(), files.second.c_str()), 0);
        ASSERT_EQ(ftok(files.first.c_str(), 1), ftok(files.second.c_str(), 1));
    }
    {
        CFSSharedMemory first(Name());
        Bytes(first)[100] = 0x11;
        CFSSharedMemory second(&other[0]);
        ASSERT_TRUE(first.IsShared());
        ASSERT_TRUE(second.IsShared());
        EXPECT_NE(first.SegmentId(), second.SegmentId());
        EXPECT_NE(first.SemaphoreId(), second.SemaphoreId());
        EXPECT_EQ(Bytes(second)[100], 0) << "the other reader's bytes show";
        EXPECT_TRUE(RestIsZero(second));
        if (first.SemaphoreId() != second.SemaphoreId()) {
            CLocker holdFirst(first);
            CLocker holdSecond(second); // free while the first reader's lock is held
        }
    }
    bool created = false;
    OSServices::SemaphoreRelease(OSServices::SemaphoreCreate(other.c_str(), created));
    for (const auto& files : keyFiles)
        unlink(files.second.c_str());
}

// Processes that open the block at the same moment: exactly one initialises it, nobody zeroes
// what another has already written, and the last one out removes it.
TEST_F(FSSharedMemoryTest, SimultaneousOpenersInitialiseOnce)
{
    constexpr int kProcesses = 6;
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    std::vector<pid_t> children;
    std::vector<testkit::ChildGuard> guards; // each child ends with the test
    for (int i = 0; i < kProcesses; ++i) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(ready[0]);
            close(go[1]);
            int code = 0;
            {
                CFSSharedMemory shm(Name());
                if (!shm.IsShared())
                    _exit(10);
                Bytes(shm)[1000 + i] = 1;
                char c = 'r';
                if (write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) != 1)
                    _exit(11);
                for (int j = 0; j < kProcesses; ++j)
                    if (Bytes(shm)[1000 + j] != 1)
                        code = 12;
                if (Version(shm) != kFSSharedMemoryVersion)
                    code = 13;
                if (write(ready[1], &c, 1) != 1)
                    code = 14;
            }
            _exit(code);
        }
        children.push_back(pid);
        guards.emplace_back(pid);
    }
    close(ready[1]);
    close(go[0]);
    char c;
    for (int i = 0; i < kProcesses; ++i)
        ASSERT_EQ(read(ready[0], &c, 1), 1);
    int id = -1;
    {
        bool created = true;
        id = OSServices::SharedMemoryCreate(SegmentName().c_str(), kFSSharedMemorySize, created);
        EXPECT_FALSE(created);
    }
    std::string release(kProcesses, 'g');
    ASSERT_EQ(write(go[1], release.data(), release.size()), static_cast<ssize_t>(release.size()));
    for (pid_t pid : children)
        EXPECT_EQ(WaitChild(pid), 0);
    close(ready[0]);
    close(go[1]);
    EXPECT_FALSE(SegmentExists(id));
}

TEST_F(FSSharedMemoryTest, UnnamedTokenWorksAlone)
{
    char empty[] = "";
    CFSSharedMemory shm(empty);
    EXPECT_FALSE(shm.IsShared());
    EXPECT_EQ(Version(shm), kFSSharedMemoryVersion);
    EXPECT_TRUE(RestIsZero(shm));
    CFSSharedMemory none(nullptr);
    EXPECT_FALSE(none.IsShared());
    CLocker hold(none); // the block's lock works as for a shared block
}
} // namespace
