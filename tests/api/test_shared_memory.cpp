// The per-reader block: its layout when new, sharing between processes without zeroing, removal
// by the last one, the tickets of exactly 24 bytes, and refusal of segments that are another
// user's, too small or of another layout (an all-zero one of the user's is set up anew).
#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "ChildGuard.h"
#include "api/SharedMemory.h"
#include "services/OSServices.h"
#include "services/ckExcept.h"

namespace {

// Exercises CSharedMemory against real System V segments and checks the results from outside,
// through shmctl and the raw bytes of the block. The fixture gives each test a fresh reader name,
// and the semaphore, the segment and their key files are all derived from it. Tests either
// construct blocks directly or first plant a segment under the key that name leads to. Loops call
// TearDown and then SetUp by hand to get a new name per round, so both must stay repeatable within
// one test.
bool SegmentExists(int id)
{
    struct shmid_ds ds;
    return shmctl(id, IPC_STAT, &ds) == 0;
}

class ReaderBlockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps parallel test programs apart, and the serial keeps rounds apart
        // within one process.
        static std::atomic<int> s_serial{0};
        m_reader = "Reader " + std::to_string(getpid()) + "-" + std::to_string(s_serial++);
    }
    void TearDown() override
    {
        // Planted segments go by id, because their owner, size or content may make an opening by
        // name fail.
        for (int id : m_planted)
            shmctl(id, IPC_RMID, nullptr);
        // Opening and then releasing drops whatever a failed test left under the name. An
        // exception here is swallowed so that the remaining cleanup still runs.
        try {
            bool created = false;
            OSServices::SemaphoreRelease(OSServices::SemaphoreCreate(m_reader.c_str(), created));
        } catch (const ckExcept&) {
        }
        try {
            bool created = false;
            // Eight bytes fit inside any segment made here; shmget refuses to open an existing
            // segment only when asked for more than its size.
            OSServices::SharedMemoryRelease(
                OSServices::SharedMemoryCreate(SegmentName().c_str(), 8, created));
        } catch (const ckExcept&) {
        }
        unlink(OSServices::SemaphoreKeyFile(m_reader.c_str()).c_str());
        unlink(OSServices::SharedMemoryKeyFile(SegmentName().c_str()).c_str());
    }
    std::string SegmentName() const { return std::string(kReaderBlockPrefix) + m_reader; }
    // A segment at the key the reader's name is given, made before any slot opens it.
    int Plant(size_t size)
    {
        // The probe exists only to learn which key the name leads to. IPC_RMID frees that key at
        // once, and IPC_EXCL then makes shmget fail rather than return a segment someone else made
        // in between. Returns -1 on failure, so callers must check.
        bool created = false;
        const int probe = OSServices::SharedMemoryCreate(SegmentName().c_str(), 8, created);
        struct shmid_ds ds;
        EXPECT_EQ(shmctl(probe, IPC_STAT, &ds), 0);
        shmctl(probe, IPC_RMID, nullptr);
        const int id = shmget(ds.shm_perm.__key, size, IPC_CREAT | IPC_EXCL | 0600);
        EXPECT_GE(id, 0) << std::strerror(errno);
        if (id >= 0)
            m_planted.push_back(id);
        return id;
    }
    static const unsigned char* Bytes(CSharedMemory& block)
    {
        // The biometric ticket starts at offset 9, so stepping back 9 bytes gives the start of the
        // block.
        return reinterpret_cast<const unsigned char*>(block.GetBioTicket()) - 9;
    }

    std::string m_reader;
    // Ids that TearDown removes; a test that calls TearDown itself must clear the list afterwards,
    // or the old ids are removed a second time.
    std::vector<int> m_planted;
};

TEST_F(ReaderBlockTest, ANewBlockHoldsTheLayoutVersionAndThePresenceAndIsTheUsersAlone)
{
    for (uint32_t present : {0u, 1u}) {
        SCOPED_TRACE(present);
        TearDown();
        SetUp();
        CSharedMemory block(m_reader.c_str(), 72, present);
        ASSERT_TRUE(block.IsShared());
        uint32_t version = 0;
        std::memcpy(&version, Bytes(block), 4);
        EXPECT_EQ(7u, version);
        // Presence sits in the top byte: present 1 gives 0x01000000, with the lower 24 bits zero.
        EXPECT_EQ(present << 24, block.GetPCSCInfo());
        for (int i = 8; i < 72; ++i)
            EXPECT_EQ(0, Bytes(block)[i]) << i;
        struct shmid_ds ds;
        ASSERT_EQ(0, shmctl(block.SegmentId(), IPC_STAT, &ds));
        EXPECT_EQ(72u, ds.shm_segsz);
        EXPECT_EQ(0600u, ds.shm_perm.mode & 0777);
        EXPECT_EQ(geteuid(), ds.shm_perm.uid);
        // The block's lock is the semaphore of the reader name, the per-token block's lock too.
        bool created = true;
        // created starts out true, so the check for false below proves that the call wrote it and
        // found an existing semaphore.
        EXPECT_EQ(block.SemaphoreId(), OSServices::SemaphoreCreate(m_reader.c_str(), created));
        EXPECT_FALSE(created);
    }
    // A size of 64 instead of 72 is an error of the caller and throws, unlike an unsuitable
    // segment, which leaves a usable private block.
    EXPECT_THROW(CSharedMemory(m_reader.c_str(), 64, 0), ckeGeneralError);
}

TEST_F(ReaderBlockTest, ASecondProcessSharesTheBlockUnzeroedAndTheLastOneRemovesIt)
{
    int id = -1;
    {
        CSharedMemory first(m_reader.c_str(), 72, 1);
        ASSERT_TRUE(first.IsShared());
        id = first.SegmentId();
        first.SetPCSCInfo((1u << 24) | 41);
        first.SetInitTokenVersion(3);
        // The child reports through its exit code, since a failed expectation there would not
        // reach the parent's test result.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int code = 0;
            {
                // Passes presence 0 where the parent passed 1, so a block set up again would show
                // in the value read back.
                CSharedMemory second(m_reader.c_str(), 72, 0);
                if (second.SegmentId() != id)
                    code = 1;
                else if (second.GetPCSCInfo() != ((1u << 24) | 41))
                    code = 2; // zeroed, or not the same block
                else if (second.GetInitTokenVersion() != 3)
                    code = 3;
                second.SetPCSCInfo((1u << 24) | 42);
            }
            // The inner scope has ended, so second is already destroyed; the segment must survive
            // that while the parent still uses it.
            if (code == 0 && !SegmentExists(id))
                code = 4;
            // _exit runs no destructors, so the child's inherited copy of first does not release
            // the parent's block.
            _exit(code);
        }
        testkit::ChildGuard childGuard(child);
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(0, WEXITSTATUS(status));
        EXPECT_EQ((1u << 24) | 42, first.GetPCSCInfo());
    }
    // Checked after the scope of first, whose destructor is the last release.
    EXPECT_FALSE(SegmentExists(id));
}

TEST_F(ReaderBlockTest, TicketsAreExactly24BytesOrNone)
{
    CSharedMemory block(m_reader.c_str(), 72, 1);
    unsigned char ticket[64];
    std::memset(ticket, 0xAB, sizeof ticket);
    // Lengths on both sides of 24 plus the extremes of an unsigned char. The length is set before
    // the ticket each time, and the 0xAB fill makes any copied byte stand out in the zeroed block.
    for (unsigned char len : {0, 23, 25, 255}) {
        SCOPED_TRACE(static_cast<int>(len));
        block.SetUserPinTicketLen(len);
        block.SetUserPinTicket(ticket);
        block.SetBioTicketLen(len);
        block.SetBioTicket(ticket);
        for (int i = 9; i < 59; ++i) {
            // The biometric ticket covers offsets 9 to 32 (9 + 24 = 33). Offsets 33 and 58 each
            // follow a run of 24 bytes and are exempt from the zero check.
            if (i != 33 && i != 58) {
                EXPECT_EQ(0, Bytes(block)[i]) << i;
            }
        }
        EXPECT_EQ(0, Bytes(block)[59]);
    }
    // The last round left the length at 255; resetting it to 0 lets the final loop require zeros
    // up to and including offset 33.
    block.SetBioTicketLen(0);
    block.SetUserPinTicketLen(24);
    block.SetUserPinTicket(ticket);
    EXPECT_EQ(0, std::memcmp(block.GetUserPinTicket(), ticket, 24));
    EXPECT_EQ(0, Bytes(block)[59]); // nothing past the field
    for (int i = 9; i < 34; ++i) {
        EXPECT_EQ(0, Bytes(block)[i]) << i; // nor in the biometric ticket
    }
}

TEST_F(ReaderBlockTest, SegmentsThatAreNotTheUsersBlockAreLeftAloneAndTheSlotWorksPrivately)
{
    struct Case {
        const char* what;
        size_t size;
        bool foreign;
        unsigned char fill;
        // The expected IsShared(). It is true for the foreign segment too, because the block is
        // then shared under another key while the planted segment stays as it was.
        bool shared;
    } cases[] = {
        {"too small", 40, false, 0xC3, false},
        // At the name's recorded key: a stale record, the name moves to a key of its own.
        {"another user's", 72, true, 0xC3, true},
        {"another layout", 72, false, 0xC3, false},
        {"all zero, left by a dying maker", 72, false, 0x00, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        m_planted.clear();
        SetUp();
        const int planted = Plant(c.size);
        ASSERT_GE(planted, 0);
        // The test keeps its own mapping so that it can compare the bytes after the block is gone.
        void* view = shmat(planted, nullptr, 0);
        ASSERT_NE(reinterpret_cast<void*>(-1), view);
        std::memset(view, c.fill, c.size);
        if (c.foreign) {
            struct shmid_ds ds;
            ASSERT_EQ(0, shmctl(planted, IPC_STAT, &ds));
            // Picks an id that differs from the current user's. The creator id stays unchanged, so
            // this process can still query and remove the segment.
            ds.shm_perm.uid = geteuid() == 65534 ? 65533 : 65534;
            ASSERT_EQ(0, shmctl(planted, IPC_SET, &ds)) << std::strerror(errno);
        }
        {
            CSharedMemory block(m_reader.c_str(), 72, 1);
            EXPECT_EQ(c.shared, block.IsShared());
            // Holds for a private block as well: presence 1 is set whether or not the block is
            // shared.
            EXPECT_EQ(1u << 24, block.GetPCSCInfo());
            block.SetInitTokenVersion(9); // the block is whole and writable
        }
        // Only the all-zero case, shared and not foreign, may lose its segment, as the block can
        // adopt it and remove it at the end. The other three must still exist.
        EXPECT_TRUE((c.shared && !c.foreign) || SegmentExists(planted));
        if (!c.shared || c.foreign) {
            const auto* bytes = static_cast<const unsigned char*>(view);
            bool untouched = true;
            for (size_t i = 0; i < c.size; ++i)
                untouched = untouched && bytes[i] == c.fill;
            EXPECT_TRUE(untouched);
        }
        shmdt(view);
    }
}

} // namespace
