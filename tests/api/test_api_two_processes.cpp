// Two processes on one reader, on the bench (the simulated token card in "Virtual PCD 00 00"):
// this test process and a peer forked from it before either initialises the library, driven
// through a pipe. Exactly one of them holds the reader's listener lock and counts card events in
// the per-reader block; both rebuild their tokens on every count; the other takes over the
// counting when the owner finalises, going on from the block's count. A raised initialisation
// version rebuilds only the process that did not raise it. The second process attaches the
// block as it is; block, key files and semaphores are the user's alone; the last detach removes
// the block. Another PC/SC connection, and the card powering down after it, rebuild nothing.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <winscard.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "ForkedPeer.h"
#include "api/Globals.h"
#include "api/SharedMemory.h"
#include "api/Slot.h"
#include "api/SlotVector.h"
#include "services/ZetPaths.h"
#include "services/zetPkcs11.h"

namespace {

const char kReader[] = "Virtual PCD 00 00";
// The start time field: nothing of the library writes it while no one logs in.
constexpr int64_t kMarker = 0x5A17C0DE5A17C0DE;

pid_t SimPid()
{
    const char* pid = std::getenv("ZET_BENCH_SIM0_PID");
    return pid != nullptr ? static_cast<pid_t>(std::atol(pid)) : 0;
}

// What a process sees of its slot of the card's reader.
struct SlotView {
    bool found = false;
    bool holdsListenerLock = false;
    bool present = false;
    uint32_t eventCount = 0;
    uint32_t blockWord = 0; // the card-event word of the per-reader block
    unsigned blockVersion = 0;
    unsigned slotVersion = 0; // the initialisation version the slot's token was built for
    unsigned long slotCounter = 0;
    int segment = -1;
    int blockSemaphore = -1;
    int listenerSemaphore = -1;

    std::string Text() const
    {
        std::ostringstream os;
        os << found << ' ' << holdsListenerLock << ' ' << present << ' ' << eventCount << ' '
           << blockWord << ' ' << blockVersion << ' ' << slotVersion << ' ' << slotCounter << ' '
           << segment << ' ' << blockSemaphore << ' ' << listenerSemaphore;
        return os.str();
    }
    static SlotView Parse(const std::string& text)
    {
        SlotView v;
        std::istringstream is(text);
        is >> v.found >> v.holdsListenerLock >> v.present >> v.eventCount >> v.blockWord >>
            v.blockVersion >> v.slotVersion >> v.slotCounter >> v.segment >> v.blockSemaphore >>
            v.listenerSemaphore;
        return v;
    }
    uint32_t Counter() const { return blockWord & 0xFFFFFF; }
};

// The listener lock is a System V semaphore taken with undo: held while its value is 0, by the
// process that last changed it.
bool HoldsSemaphore(int id)
{
    return id >= 0 && semctl(id, 0, GETVAL) == 0 && semctl(id, 0, GETPID) == getpid();
}

// Runs f on the card reader's slot of this process under the slot-list lock; false without one.
bool WithCardSlot(const std::function<void(CSlot&)>& f)
{
    if (CSlotVector::ms_pSlots == nullptr)
        return false;
    CSlotListLock hold(*CSlotVector::ms_pSlots);
    for (CSlot* slot : *CSlotVector::ms_pSlots)
        if (slot->IsConnected() && slot->ReaderName() == kReader) {
            f(*slot);
            return true;
        }
    return false;
}

SlotView View()
{
    SlotView v;
    v.found = WithCardSlot([&](CSlot& slot) {
        v.present = slot.TokenPresent();
        v.eventCount = slot.m_eventCount.load();
        v.listenerSemaphore = slot.SemaphoreId();
        v.holdsListenerLock = HoldsSemaphore(v.listenerSemaphore);
        auto* block = static_cast<CSharedMemory*>(slot.SharedMemory());
        if (block == nullptr)
            return;
        CLocker lock(block);
        v.blockWord = block->GetPCSCInfo();
        v.blockVersion = block->GetInitTokenVersion();
        v.slotVersion = slot.InitTokenVersion();
        v.slotCounter = slot.Version();
        v.segment = block->SegmentId();
        v.blockSemaphore = block->SemaphoreId();
    });
    return v;
}

// The peer's answer to one command line.
std::string Answer(const std::string& command)
{
    if (command == "init")
        return std::to_string(C_Initialize(nullptr));
    if (command == "view")
        return View().Text();
    if (command == "finalize")
        return std::to_string(C_Finalize(nullptr));
    return "?";
}

class Peer : public apitest::ForkedPeer {
public:
    Peer() : ForkedPeer(Answer) {}
    SlotView View() { return SlotView::Parse(Ask("view")); }
};

using apitest::WaitUntil;

// Two listener passes (each waits up to 1000 ms for an event): time enough for a rebuild that
// should not come.
void LetTwoListenerPassesGo()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
}

bool SegmentExists(int id)
{
    struct shmid_ds ds;
    return shmctl(id, IPC_STAT, &ds) == 0;
}

// The user's alone: made with mode 0600 by this user.
void ExpectUsersOwn(const ipc_perm& perm, const char* what)
{
    EXPECT_EQ(0600u, perm.mode & 0777) << what;
    EXPECT_EQ(geteuid(), perm.uid) << what;
    EXPECT_EQ(geteuid(), perm.cuid) << what;
}

void ExpectUsersKeyFile(const std::string& name)
{
    struct stat st;
    const std::string path = ZetPaths::IpcDir() + "/" + name;
    ASSERT_EQ(0, lstat(path.c_str(), &st)) << path;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
    EXPECT_EQ(0600u, st.st_mode & 07777) << path;
    EXPECT_EQ(geteuid(), st.st_uid) << path;
}

class TwoProcesses : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::getenv("ZET_BENCH_DIR") == nullptr)
            GTEST_SKIP() << "runs only inside the card bench";
        m_sim = SimPid();
        ASSERT_GT(m_sim, 0);
    }
    void TearDown() override
    {
        while (sInitCount.load() > 0)
            C_Finalize(nullptr);
    }
    // This process initialises first and so owns the listener lock.
    void StartOwner()
    {
        ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
        ASSERT_TRUE(WaitUntil([] {
            const SlotView v = View();
            return v.holdsListenerLock && v.present;
        }));
    }
    void StartPeer(Peer& peer)
    {
        ASSERT_GT(peer.Pid(), 0);
        ASSERT_EQ("0", peer.Ask("init"));
        ASSERT_TRUE(WaitUntil([&] { return peer.View().present; }));
    }
    // Takes the card out or puts it back and waits until both processes rebuilt for it.
    void MoveCard(Peer& peer, bool insert, uint32_t ownEvents, uint32_t peerEvents)
    {
        ASSERT_EQ(0, kill(m_sim, insert ? SIGUSR2 : SIGUSR1));
        EXPECT_TRUE(WaitUntil([&] {
            const SlotView own = View();
            const SlotView other = peer.View();
            return (!own.found || (own.present == insert && own.eventCount > ownEvents)) &&
                   other.present == insert && other.eventCount > peerEvents;
        })) << (insert ? "insertion" : "removal");
    }
    pid_t m_sim = 0;
};

TEST_F(TwoProcesses, OneCountsBothRebuildAndTheOtherCountsOnWhenTheOwnerEnds)
{
    Peer peer;
    ASSERT_NO_FATAL_FAILURE(StartOwner());
    // A value of the token engine's in the block before the peer attaches.
    ASSERT_TRUE(WithCardSlot([](CSlot& slot) {
        CLocker lock(slot.SharedMemory());
        *slot.SharedMemory()->GetStartTime() = static_cast<time_t>(kMarker);
    }));
    ASSERT_NO_FATAL_FAILURE(StartPeer(peer));
    SlotView own = View();
    SlotView other = peer.View();
    ASSERT_TRUE(other.found);
    EXPECT_FALSE(other.holdsListenerLock);
    EXPECT_EQ(own.segment, other.segment) << "one block for the reader";
    EXPECT_EQ(own.Counter(), other.slotCounter) << "the peer adopted the block's count";
    EXPECT_EQ(own.blockVersion, other.slotVersion);

    {
        SCOPED_TRACE("the block, its files and semaphores are the user's alone");
        void* raw = shmat(own.segment, nullptr, SHM_RDONLY);
        ASSERT_NE(reinterpret_cast<void*>(-1), raw);
        uint32_t layout = 0;
        int64_t startTime = 0;
        std::memcpy(&layout, raw, 4);
        std::memcpy(&startTime, static_cast<const char*>(raw) + 64, 8);
        shmdt(raw);
        EXPECT_EQ(7u, layout);
        EXPECT_EQ(kMarker, startTime) << "the second process zeroed the block";
        struct shmid_ds ds;
        ASSERT_EQ(0, shmctl(own.segment, IPC_STAT, &ds));
        EXPECT_EQ(72u, ds.shm_segsz);
        ExpectUsersOwn(ds.shm_perm, "block");
        for (int id : {own.blockSemaphore, own.listenerSemaphore}) {
            struct semid_ds sd;
            ASSERT_EQ(0, semctl(id, 0, IPC_STAT, &sd));
            ExpectUsersOwn(sd.sem_perm, id == own.blockSemaphore ? "block lock" : "listener lock");
        }
        struct stat st;
        ASSERT_EQ(0, lstat(ZetPaths::IpcDir().c_str(), &st));
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(0700u, st.st_mode & 07777);
        EXPECT_EQ(geteuid(), st.st_uid);
        ExpectUsersKeyFile("SMV7Virtual_PCD_00_00");
        ExpectUsersKeyFile("SemVirtual_PCD_00_00");
        ExpectUsersKeyFile("SemLOCK2Virtual_PCD_00_00");
    }

    {
        SCOPED_TRACE("the owner counts, both rebuild");
        for (bool insert : {false, true}) {
            own = View();
            other = peer.View();
            ASSERT_NO_FATAL_FAILURE(MoveCard(peer, insert, own.eventCount, other.eventCount));
            const SlotView ownAfter = View();
            const SlotView otherAfter = peer.View();
            EXPECT_EQ(own.Counter() + 1, ownAfter.Counter()) << "counted once";
            EXPECT_EQ(own.eventCount + 1, ownAfter.eventCount);
            EXPECT_EQ(other.eventCount + 1, otherAfter.eventCount);
            EXPECT_EQ(insert ? 1u : 0u, ownAfter.blockWord >> 24);
            EXPECT_TRUE(ownAfter.holdsListenerLock);
            EXPECT_FALSE(otherAfter.holdsListenerLock);
        }
    }

    {
        SCOPED_TRACE("a raised initialisation version rebuilds only the other process");
        own = View();
        other = peer.View();
        unsigned raised = 0;
        ASSERT_TRUE(WithCardSlot([&](CSlot& slot) {
            // What the initialising process does: the block's version and its own slot's.
            ISharedMemory* block = slot.SharedMemory();
            CLocker lock(block);
            raised = (block->GetInitTokenVersion() + 1u) & 0xFF;
            block->SetInitTokenVersion(static_cast<unsigned char>(raised));
            slot.SetInitTokenVersion(static_cast<unsigned char>(raised));
        }));
        EXPECT_TRUE(WaitUntil([&] { return peer.View().eventCount > other.eventCount; }));
        LetTwoListenerPassesGo();
        const SlotView ownAfter = View();
        const SlotView otherAfter = peer.View();
        EXPECT_EQ(own.eventCount, ownAfter.eventCount);
        EXPECT_EQ(other.eventCount + 1, otherAfter.eventCount);
        EXPECT_EQ(raised, otherAfter.slotVersion);
        EXPECT_EQ(own.Counter(), ownAfter.Counter()) << "no card event was counted";
        EXPECT_TRUE(otherAfter.present);
    }

    {
        SCOPED_TRACE("the owner ends: the other counts on from the block's count");
        own = View();
        ASSERT_EQ(CKR_OK, C_Finalize(nullptr));
        EXPECT_TRUE(SegmentExists(own.segment)) << "the peer is still attached";
        ASSERT_TRUE(WaitUntil([&] { return peer.View().holdsListenerLock; }));
        for (bool insert : {false, true}) {
            other = peer.View();
            ASSERT_NO_FATAL_FAILURE(MoveCard(peer, insert, 0, other.eventCount));
            const SlotView otherAfter = peer.View();
            EXPECT_EQ(other.Counter() + 1, otherAfter.Counter());
            EXPECT_EQ(other.eventCount + 1, otherAfter.eventCount);
        }
        EXPECT_EQ(own.Counter() + 2, peer.View().Counter());
    }

    {
        SCOPED_TRACE("the last detach removes the block");
        ASSERT_EQ("0", peer.Ask("finalize"));
        EXPECT_FALSE(SegmentExists(own.segment));
    }
}

// Opens a PC/SC connection of its own to the card, sends one command and closes it again with
// the given disposition.
void UseTheCardOnce(DWORD disposition)
{
    SCARDCONTEXT ctx = 0;
    ASSERT_EQ(SCARD_S_SUCCESS, SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx));
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    ASSERT_EQ(SCARD_S_SUCCESS,
              SCardConnect(ctx, kReader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card, &protocol));
    const BYTE command[] = {0x80, 0xCB, 0x01, 0x14, 0x00}; // GET CAPABILITIES
    BYTE reply[300];
    DWORD length = sizeof reply;
    EXPECT_EQ(SCARD_S_SUCCESS,
              SCardTransmit(card, SCARD_PCI_T1, command, sizeof command, nullptr, reply, &length));
    EXPECT_EQ(SCARD_S_SUCCESS, SCardDisconnect(card, disposition));
    SCardReleaseContext(ctx);
}

TEST_F(TwoProcesses, AnotherConnectionAndTheCardPoweringDownRebuildNothing)
{
    Peer peer;
    ASSERT_NO_FATAL_FAILURE(StartOwner());
    ASSERT_NO_FATAL_FAILURE(StartPeer(peer));
    LetTwoListenerPassesGo(); // whatever the start itself left to be seen
    const SlotView own = View();
    const SlotView other = peer.View();
    for (DWORD disposition : {DWORD{SCARD_LEAVE_CARD}, DWORD{SCARD_UNPOWER_CARD}}) {
        SCOPED_TRACE(disposition);
        ASSERT_NO_FATAL_FAILURE(UseTheCardOnce(disposition));
        // The card is powered down within about 0.9 s of its last handle closing.
        LetTwoListenerPassesGo();
    }
    const SlotView ownAfter = View();
    const SlotView otherAfter = peer.View();
    EXPECT_EQ(own.eventCount, ownAfter.eventCount);
    EXPECT_EQ(other.eventCount, otherAfter.eventCount);
    EXPECT_EQ(own.blockWord, ownAfter.blockWord);
    EXPECT_TRUE(ownAfter.present);
    EXPECT_TRUE(otherAfter.present);
    // Both tokens still answer.
    CK_SESSION_HANDLE h = 0;
    CK_SLOT_ID ids[2];
    CK_ULONG count = 2;
    ASSERT_EQ(CKR_OK, C_GetSlotList(CK_TRUE, ids, &count));
    ASSERT_EQ(1u, count);
    EXPECT_EQ(CKR_OK, C_OpenSession(ids[0], CKF_SERIAL_SESSION, nullptr, nullptr, &h));
    EXPECT_EQ(CKR_OK, C_CloseSession(h));
}

} // namespace
