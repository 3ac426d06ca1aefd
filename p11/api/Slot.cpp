#include "api/Slot.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "NIMBAToken/NIMBAEntryPoints.h"
#include "api/Globals.h"
#include "api/SharedMemory.h"
#include "api/SlotVector.h"
#include "card/CardReachProbe.h"
#include "card/ZETTalk.h"
#include "objects/HandleCollection.h"
#include "services/Lockable.h"
#include "services/Logger.h"
#include "services/OSServices.h"
#include "services/ckExcept.h"
#include "token/IToken.h"

namespace {

// Answers of ZETTalkWaitForCardEvent that the listener tells apart; 0 and every other answer
// count as a card event.
constexpr int32_t kWaitFailed = 13;
constexpr int32_t kTimedOut = 14;
constexpr int32_t kReaderGone = 34;
constexpr int32_t kHandleInvalid = 37;
constexpr int32_t kServiceDown = 42;

constexpr uint32_t kListenerWaitMs = 1000;
// How long a slot's start, and then each pass of its listener, waits for the reader block's
// lock: longer, and the process that keeps it (stopped, or in a long card operation) would hold
// up every start of the user's processes.
constexpr unsigned long kBlockAttachWaitMs = 3000;
constexpr unsigned long kBlockRetryWaitMs = 1000;
// How long a slot's start, and the listener before it builds a token again, waits for a try of
// the card (a connect) to end: pcsc-lite's connect waits for another process's transaction
// without a time limit, and a process stopped inside a card call would hold up every start.
constexpr unsigned long kCardReachWaitMs = 3000;
// The steps of the listener's wait for that try, so that C_Finalize ends it.
constexpr unsigned long kCardReachStepMs = 50;
// The steps in which the listener waits for the block's lock, so that C_Finalize ends it.
constexpr unsigned long kBlockStepMs = 100;
// How often C_Finalize repeats the cancel of a listener's wait while waiting for it to end.
constexpr unsigned long kStopPollMs = 2;
// How often, one listener wait apart, a token whose card could not be read is built again before
// the slot waits for the next card event.
constexpr uint32_t kRecognitionRetries = 10;
constexpr uint32_t kCounterMask = 0xFFFFFF;

void TraceSlot(const char* text, const std::string& reader)
{
    if (g_logger != nullptr && g_loggerpid != nullptr)
        *g_logger << *g_loggerpid << "\n CSlot - " << text << " (" << reader << ")" << std::flush;
}

void BlankPadded(unsigned char* field, size_t size, const char* text, size_t length)
{
    std::memset(field, ' ', size);
    std::memcpy(field, text, std::min(size, length));
}

// Gives back g_functionLock held exclusively, on every path.
class CExclusiveApiLock {
public:
    CExclusiveApiLock() { g_functionLock->GetExclusive(); }
    ~CExclusiveApiLock()
    {
        try {
            g_functionLock->Release();
        } catch (...) {
        }
    }
    CExclusiveApiLock(const CExclusiveApiLock&) = delete;
    CExclusiveApiLock& operator=(const CExclusiveApiLock&) = delete;
};

} // namespace

void ThrowNoToken(const CSlot& slot)
{
    // A busy slot has no token yet, card or not: another process holds the reader for a card
    // operation (a key generation, a token initialisation) or is stopped while it holds it. The
    // device has not failed; the slot event raised when the token is built tells the caller to
    // look again.
    if (slot.Busy())
        throw ckeTokenNotPresent();
    throw ckeTokenNotRecognized();
}

bool MatchSlotName(const CSlot& slot, const std::string& name)
{
    return slot.IsConnected() && slot.ReaderName() == name;
}

bool MatchSlotId(const CSlot& slot, CK_SLOT_ID id)
{
    return slot.IsConnected() && slot.Id() == id;
}

IToken* GetTheToken(ISlot& slot, const char* readerName)
{
    SetGlobals(g_logger, g_debuglogger, g_loggerpid, CSuperCollection::ms_pCollections);
    std::vector<unsigned char> name(readerName, readerName + std::strlen(readerName) + 1);
    return GetLibToken(slot, name.data());
}

void PrependKorvelReaderNames(char* list, uint32_t size)
{
    if (size == 0)
        return;
    std::vector<std::string> korvel;
    std::vector<std::string> others;
    for (uint32_t at = 0; at < size && list[at] != '\0';) {
        const size_t length = strnlen(list + at, size - at);
        std::string name(list + at, length);
        (name.find("Korvel") != std::string::npos ? korvel : others).push_back(name);
        at += static_cast<uint32_t>(length) + 1;
    }
    std::vector<char> sorted(size, '\0');
    size_t out = 0;
    for (const auto* group : {&korvel, &others})
        for (const std::string& name : *group) {
            if (out + name.size() + 1 > size)
                break;
            std::memcpy(sorted.data() + out, name.data(), name.size());
            out += name.size() + 1;
        }
    std::memcpy(list, sorted.data(), size);
}

CSlot::CSlot() = default;

CSlot::~CSlot()
{
    DropToken();
    // A slot whose listener never started (its Init failed part way) still has its block.
    delete m_pSharedMemory;
    m_pSharedMemory = nullptr;
    if (m_talker != nullptr) {
        if (ZETTalkDestroyTalker(m_talker) != 0)
            TraceSlot("the reader talker could not be closed", m_readerName);
        m_talker = nullptr;
    }
}

CSharedMemory* CSlot::Block() const
{
    return static_cast<CSharedMemory*>(m_pSharedMemory);
}

void CSlot::LockSM()
{
    if (m_pSharedMemory == nullptr)
        throw ckeGeneralError();
    m_pSharedMemory->LockSM();
}

void CSlot::UnlockSM()
{
    if (m_pSharedMemory == nullptr)
        throw ckeGeneralError();
    m_pSharedMemory->UnlockSM();
}

CK_SLOT_INFO CSlot::Info() const
{
    CK_SLOT_INFO info = m_slotInfo;
    if (TokenPresent() && !Busy())
        info.flags |= CKF_TOKEN_PRESENT;
    else
        info.flags &= ~static_cast<CK_FLAGS>(CKF_TOKEN_PRESENT);
    return info;
}

void CSlot::DropToken() noexcept
{
    if (m_pToken == nullptr)
        return;
    try {
        if (CSuperCollection::ms_pCollections != nullptr)
            CSuperCollection::ms_pCollections->RemoveHandleCollection(
                &m_pToken->SessionCollection());
    } catch (...) {
    }
    delete m_pToken;
    m_pToken = nullptr;
}

void CSlot::BuildToken(bool ownsListenerLock)
{
    m_pToken = GetTheToken(*this, m_readerName.c_str());
    if (m_pToken == nullptr)
        return;
    try {
        m_pToken->CheckValidity(g_useMemoryCacheCounter.load(), ownsListenerLock);
    } catch (...) {
        TraceSlot("the card's token could not be checked; the slot keeps it unrecognised",
                  m_readerName);
    }
}

bool CSlot::Init(CK_SLOT_ID slotId, const char* readerName)
{
    m_slotId = slotId;
    m_readerName = readerName;
    BlankPadded(m_slotInfo.slotDescription, sizeof m_slotInfo.slotDescription, readerName,
                m_readerName.size());
    BlankPadded(m_slotInfo.manufacturerID, sizeof m_slotInfo.manufacturerID,
                "Korvel Smartcard Solutions", 26);
    m_slotInfo.flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
    m_slotInfo.hardwareVersion = {1, 0};
    m_slotInfo.firmwareVersion = {1, 0};

    if (ZETTalkCreateTalker(readerName, &m_talker) != 0) {
        m_talker = nullptr;
        throw ckeGeneralError();
    }
    int32_t present = 0;
    uint64_t events = 0;
    ZETTalkWaitForCardEvent(m_talker, &present, 0, &events);
    SetTokenPresence(present == 1);

    // The try of the card runs while the block is attached: its round trips to the service
    // cost the start nothing more.
    if (present == 1)
        m_cardProbe = std::make_unique<NIMBALib::CardReachProbe>(m_readerName);
    m_pSharedMemory = AttachBlock(present == 1 ? 1 : 0, kBlockAttachWaitMs);
    if (m_pSharedMemory != nullptr && CardReachable(present == 1, kCardReachWaitMs)) {
        BuildToken(false);
    } else if (m_pSharedMemory != nullptr) {
        m_cardUnreached = true;
        TraceSlot("another process holds the card in a transaction; the slot is busy until its "
                  "listener reaches the card",
                  m_readerName);
    } else {
        m_busy = true;
        TraceSlot("another process keeps the reader's shared block; the slot is busy until its "
                  "listener gets it",
                  m_readerName);
    }
    CLockable::Init((std::string("LOCK2") + readerName).c_str(), 0);
    m_thread = OSServices::CreateThread(&CSlot::Listener, this);
    CSlotVector::ms_pSlots->push_back(this);
    if (m_pToken != nullptr)
        CSuperCollection::ms_pCollections->AddHandleCollection(&m_pToken->SessionCollection());
    return true;
}

CSharedMemory* CSlot::AttachBlock(uint32_t cardPresent, unsigned long waitMs)
{
    CSharedMemory* block = nullptr;
    try {
        block = new CSharedMemory(m_readerName.c_str(), sizeof(ReaderBlock), cardPresent, waitMs);
    } catch (const ckeDeviceError&) {
        return nullptr;
    }
    // The block's counts are taken before the token is built: a card event that another
    // process counts while this one reads the card then moves the count past them, and the
    // listener builds the token again. Taken after, such an event would be lost, and a token
    // built from a card in the middle of changing would stay as it was.
    try {
        if (!block->TryLock(waitMs)) {
            delete block;
            return nullptr;
        }
        m_version = block->GetPCSCInfo() & kCounterMask;
        m_initTokenVersion = block->GetInitTokenVersion();
        block->Free();
    } catch (...) {
        delete block;
        throw;
    }
    return block;
}

void CSlot::LockBlockForListener()
{
    for (unsigned long waited = 0;; waited += kBlockStepMs) {
        if (Block()->TryLock(kBlockStepMs))
            return;
        if (CSlotVector::ms_finalize.load() || waited >= kSharedLockWaitMs)
            throw ckeDeviceError();
    }
}

bool CSlot::CardReachable(bool present, unsigned long waitMs)
{
    if (!present) {
        m_cardProbe.reset();
        return true;
    }
    if (m_cardProbe == nullptr)
        m_cardProbe = std::make_unique<NIMBALib::CardReachProbe>(m_readerName);
    for (unsigned long waited = 0;; waited += kCardReachStepMs) {
        if (m_cardProbe->Ended(std::min(kCardReachStepMs, waitMs - waited))) {
            m_cardProbe.reset();
            return true;
        }
        if (waited + kCardReachStepMs >= waitMs || CSlotVector::ms_finalize.load())
            return false;
    }
}

void CSlot::BuildTokenInListener()
{
    BuildToken(m_ownsListenerLock);
    if (m_pToken != nullptr)
        CSuperCollection::ms_pCollections->AddHandleCollection(&m_pToken->SessionCollection());
}

void CSlot::BuildTokenOnceReachable()
{
    if (!CardReachable(TokenPresent(), 0))
        return;
    CExclusiveApiLock apiLock;
    m_inRecognition = TokenPresent();
    DropToken();
    m_recognitionRetries = 0;
    BuildTokenInListener();
    m_cardUnreached = false;
    m_inRecognition = false;
    // The slot now shows its token: an event, as a card put in would be.
    ++m_eventCount;
}

bool CSlot::RecognitionToRetry() const
{
    return TokenPresent() && m_pToken != nullptr && !m_pToken->Valid() &&
           m_pToken->RecognitionCutShort() && m_recognitionRetries < kRecognitionRetries;
}

void CSlot::WaitForListenerToEnd()
{
    if (m_thread != 0) {
        OSServices::WaitForThreadTermination(m_thread);
        m_thread = 0;
    }
}

void CSlot::AskListenerToStop()
{
    {
        std::lock_guard<std::mutex> hold(m_pauseMutex);
        m_stopping = true;
    }
    m_pauseEnd.notify_all();
    if (m_thread != 0 && !m_listenerEnded.load())
        NIMBALib::CancelCardEventWait(m_talker);
}

void CSlot::JoinStoppedListener()
{
    // The listener says when it has ended (under the pause's mutex); until then its wait is
    // cancelled again every kStopPollMs, since a cancel sent as the wait starts can be missed.
    std::unique_lock<std::mutex> hold(m_pauseMutex);
    while (m_thread != 0 && !m_listenerEnded.load()) {
        if (m_pauseEnd.wait_for(hold, std::chrono::milliseconds(kStopPollMs),
                                [this] { return m_listenerEnded.load(); }))
            break;
        hold.unlock();
        NIMBALib::CancelCardEventWait(m_talker);
        hold.lock();
    }
    hold.unlock();
    WaitForListenerToEnd();
}

void CSlot::StopListener()
{
    AskListenerToStop();
    JoinStoppedListener();
}

void CSlot::Pause(unsigned long ms)
{
    std::unique_lock<std::mutex> hold(m_pauseMutex);
    m_pauseEnd.wait_for(hold, std::chrono::milliseconds(ms), [this] { return m_stopping; });
}

void* CSlot::Listener(void* slot)
{
    static_cast<CSlot*>(slot)->RunListener();
    return nullptr;
}

void CSlot::RunListener()
{
    bool endLoop = false;
    while (!CSlotVector::ms_finalize.load() && !endLoop && !m_disconnected.load()) {
        m_inRecognition = false;
        int32_t present = 0;
        uint64_t events = 0;
        int32_t r = ZETTalkWaitForCardEvent(m_talker, &present, kListenerWaitMs, &events);
        const uint32_t presentFlag = present == 1 ? 1 : 0;

        if (m_busy.load()) {
            // The slot's start could not get the reader's block: it is attached, and the token
            // built, as soon as its lock is free.
            if (r == kReaderGone || r == kServiceDown) {
                m_disconnected = true;
                break;
            }
            try {
                SetTokenPresence(presentFlag != 0);
                if (CSharedMemory* block = AttachBlock(presentFlag, kBlockRetryWaitMs)) {
                    const bool reachable = CardReachable(presentFlag != 0, kCardReachWaitMs);
                    CExclusiveApiLock apiLock;
                    m_pSharedMemory = block;
                    if (reachable) {
                        BuildTokenInListener();
                        // The slot now shows its token: an event, as a card put in would be.
                        ++m_eventCount;
                    } else {
                        // Still busy: the card waits for another process's transaction.
                        m_cardUnreached = true;
                    }
                    m_busy = false;
                }
            } catch (...) {
            }
            continue;
        }

        try {
            if (!m_ownsListenerLock) {
                try {
                    Lock();
                    m_ownsListenerLock = true;
                } catch (const ckeMutexBad&) {
                    // another process counts this reader's events
                }
            }
            if (m_ownsListenerLock && r != kHandleInvalid && r != kWaitFailed) {
                LockBlockForListener();
                CLocker hold(*m_pSharedMemory, CLocker::Taken{});
                const uint32_t word = Block()->GetPCSCInfo();
                // A quiet wait counts too when the block shows another presence than this
                // reader has: the block outlived the service or the reader that set it (its
                // last owner counted the reader's loss), and the processes that built their
                // slots from it since would otherwise never see the card.
                if (r != kTimedOut || (word >> 24) != presentFlag) {
                    const uint32_t counter = word & kCounterMask;
                    const uint32_t next = counter == kCounterMask ? 0 : counter + 1;
                    Block()->SetPCSCInfo(next | (presentFlag << 24));
                }
            }
        } catch (...) {
        }

        bool functionLockTaken = false;
        try {
            uint32_t counter = 0;
            uint32_t presence = 0;
            bool rebuild = false;
            {
                LockBlockForListener();
                CLocker hold(*m_pSharedMemory, CLocker::Taken{});
                const uint32_t word = m_pSharedMemory->GetPCSCInfo();
                counter = word & kCounterMask;
                presence = word >> 24;
                if (m_initTokenVersion != m_pSharedMemory->GetInitTokenVersion()) {
                    m_initTokenVersion = m_pSharedMemory->GetInitTokenVersion();
                    rebuild = true;
                    r = 0;
                }
            }
            // Nothing changed in the reader since the token was built (or could not be).
            const bool unchanged =
                !rebuild && m_version == counter && r != kReaderGone && r != kServiceDown;
            if (unchanged && m_cardUnreached.load()) {
                // The card could not be reached: the token is built once the try of the card
                // has ended.
                BuildTokenOnceReachable();
                continue;
            }
            if (unchanged && RecognitionToRetry()) {
                // Nothing changed, but the card could not be read when the token was built
                // (busy, or still settling after the service came back): built again, without
                // an event and without dropping what the block shares.
                ++m_recognitionRetries;
                if (!CardReachable(true, kCardReachWaitMs)) {
                    // Another process holds the card: the token waits for it, busy.
                    CExclusiveApiLock apiLock;
                    DropToken();
                    m_cardUnreached = true;
                    continue;
                }
                {
                    CExclusiveApiLock apiLock;
                    m_inRecognition = presence != 0;
                    DropToken();
                    BuildTokenInListener();
                    m_inRecognition = false;
                }
                continue;
            }
            if (!rebuild && m_version == counter) {
                if (r == kHandleInvalid) {
                    Pause(1000);
                    continue;
                }
                if (r == kWaitFailed)
                    Pause(1000);
                else if (r != kReaderGone && r != kServiceDown)
                    continue;
            }

            const bool readerLost = r == kReaderGone || r == kServiceDown;
            if (!readerLost)
                ++m_eventCount;
            SetTokenPresence(presence != 0);
            // A connect to the card would wait for another process's transaction: the old token
            // goes, the new one waits for the card (the slot busy meanwhile).
            const bool reachable = readerLost || CardReachable(presence != 0, kCardReachWaitMs);
            {
                // Marked in recognition only once g_functionLock is held: a call that waits for
                // the recognition while it holds that lock (or the slot list's, behind a caller
                // holding it exclusively) would otherwise wait for a listener that waits for it.
                CExclusiveApiLock apiLock;
                m_inRecognition = presence != 0;
                functionLockTaken = true;
                if (r == kServiceDown && m_pToken != nullptr)
                    m_pToken->SetReaderAsDisconnected();
                if (m_pToken != nullptr) {
                    m_pToken->Invalidate(counter);
                } else {
                    LockBlockForListener();
                    CLocker hold(*m_pSharedMemory, CLocker::Taken{});
                    m_pSharedMemory->SetBioTicketLen(0);
                    m_pSharedMemory->SetUserPinTicketLen(0);
                    m_version = counter;
                }
                DropToken();
                m_recognitionRetries = 0;
                if (reachable) {
                    BuildTokenInListener();
                }
                m_cardUnreached = !reachable;
                m_inRecognition = false;
            }
            functionLockTaken = false;
            if (readerLost) {
                endLoop = true;
                m_disconnected = true;
            }
        } catch (...) {
            m_inRecognition = false;
            (void)functionLockTaken;
        }
    }

    m_inRecognition = false;
    if (m_ownsListenerLock) {
        try {
            Free();
        } catch (...) {
        }
        m_ownsListenerLock = false;
    }
    ISharedMemory* block = nullptr;
    try {
        CExclusiveApiLock apiLock;
        if (CSlotVector::ms_finalize.load()) {
            SetTokenPresence(false);
            if (m_pToken != nullptr)
                m_pToken->InvalidateAllHandles();
        }
        // The token engine treats a slot without a block as one that shares nothing. Once the
        // slot no longer names it nothing reaches the block, so its detach (and, in the last
        // process, its removal) runs after the API lock is given back: the listeners of several
        // slots then end side by side.
        block = m_pSharedMemory;
        m_pSharedMemory = nullptr;
    } catch (...) {
    }
    delete block;
    {
        std::lock_guard<std::mutex> hold(m_pauseMutex);
        m_listenerEnded = true;
    }
    m_pauseEnd.notify_all();
}
