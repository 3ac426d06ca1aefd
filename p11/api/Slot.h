#pragma once
// A slot: one PC/SC reader. It keeps a reader talker, its token (rebuilt, never updated in place,
// whenever the card or its contents change), the reader's per-reader block and a listener thread
// that waits for card events. Exactly one process per reader holds the reader's listener lock
// ("LOCK2" and the reader name, never waited for) and counts the events in the block; every
// process rebuilds its token when that count or the block's initialisation version moves.
//
// The slot keeps the reader's full name for matching, for rebuilding its token and for naming its
// block; slotDescription is that name cut at 64 characters and padded with blanks.
//
// Fields that calls read without g_functionLock (presence, recognition, connection, the event
// counts) are atomics; the token itself is used only under g_functionLock, and the listener
// replaces it only while it holds g_functionLock exclusively.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "token/ISlot.h"

class CSharedMemory;
namespace NIMBALib {
class CardReachProbe;
}

class CSlot : public ISlot {
public:
    CSlot();
    // Deletes the token (its session collection leaves the handle space first) and closes the
    // talker; the listener must have ended.
    ~CSlot() override;
    CSlot(const CSlot&) = delete;
    CSlot& operator=(const CSlot&) = delete;

    // Opens the reader, builds and checks the token, attaches the per-reader block and starts the
    // listener; the slot then joins the slot list. ckeGeneralError when the talker cannot be made.
    bool Init(CK_SLOT_ID slotId, const char* readerName) override;

    bool TokenPresent() const override { return m_present.load(); }
    void SetTokenPresence(bool present) { m_present = present; }
    void LockSM() override;
    void UnlockSM() override;

    bool IsConnected() const { return !m_disconnected.load(); }
    void SetDisconnected() { m_disconnected = true; }
    bool InRecognition() const { return m_inRecognition.load(); }
    bool ListenerEnded() const { return m_listenerEnded.load(); }
    void WaitForListenerToEnd();
    // Ends the listener at once and joins it: its wait for card events is cancelled (again and
    // again, until it has moved on: a cancel sent as the wait starts can be missed) and a pause
    // of it is cut short; a token it is rebuilding is finished first. The caller has set
    // CSlotVector::ms_finalize.
    void StopListener();
    // StopListener in two halves, so that the listeners of several slots end side by side: the
    // first asks (the cancel sent once), the second waits for the end and joins.
    void AskListenerToStop();
    void JoinStoppedListener();
    // Another process holds the reader past the bound: it kept the reader's block locked when
    // the slot was made (the slot has neither block nor token until its listener gets the block),
    // or it holds the card in a transaction that a connect to the card would wait for (the slot
    // has its block, no token). The slot shows no token meanwhile; its listener builds the token
    // when the reader is free and counts a slot event.
    bool Busy() const { return m_busy.load() || m_cardUnreached.load(); }

    // The slot's CK_SLOT_INFO with the current presence bit.
    CK_SLOT_INFO Info() const;
    const std::string& ReaderName() const { return m_readerName; }
    bool Seen() const { return m_seen; }
    void SetSeen(bool seen) { m_seen = seen; }

    std::atomic<uint32_t> m_eventCount{0};
    std::atomic<uint32_t> m_reportedEventCount{0};

    // The listener thread: waits for card events and rebuilds the token.
    static void* Listener(void* slot);
    // The block's lock for a step of the listener: waited for in short steps, up to
    // kSharedLockWaitMs and not once the library is being finalised (then ckeDeviceError).
    void LockBlockForListener();

private:
    void RunListener();
    // Builds a new token for the reader and checks it; a token whose check fails stays, not
    // recognised, so that one broken card breaks only its slot.
    void BuildToken(bool ownsListenerLock);
    // BuildToken for the listener, the token's session collection then entered in the handle
    // space; the caller holds g_functionLock exclusively.
    void BuildTokenInListener();
    // Deletes the token after taking its session collection out of the handle space.
    void DropToken() noexcept;
    CSharedMemory* Block() const;
    // The token was built while its card could not be read, and has tries left.
    bool RecognitionToRetry() const;
    // The block of the reader, with the slot's versions taken from it; null while another
    // process keeps the block's lock past waitMs (the slot stays busy).
    CSharedMemory* AttachBlock(uint32_t cardPresent, unsigned long waitMs);
    // The listener's pause after a failed wait, cut short by StopListener.
    void Pause(unsigned long ms);
    // Whether the token can be built now without waiting for another process: true with no card
    // in the reader, or once a try of the card (m_cardProbe, started if none runs) has ended
    // within waitMs; a wait of the listener ends early at the finalisation. False leaves the try
    // running for a later look.
    bool CardReachable(bool present, unsigned long waitMs);
    // The listener's look at a slot whose card could not be reached: once the try has ended, the
    // token is built and a slot event counted.
    void BuildTokenOnceReachable();

    std::string m_readerName;
    void* m_talker = nullptr;
    unsigned long m_thread = 0;
    std::atomic<bool> m_present{false};
    std::atomic<bool> m_listenerEnded{false};
    std::atomic<bool> m_inRecognition{false};
    std::atomic<bool> m_disconnected{false};
    std::atomic<bool> m_busy{false};
    // The token waits for a try of the card that has not ended (m_cardProbe): the slot is busy.
    std::atomic<bool> m_cardUnreached{false};
    std::unique_ptr<NIMBALib::CardReachProbe> m_cardProbe; // Init's, then the listener's
    std::mutex m_pauseMutex;
    std::condition_variable m_pauseEnd;
    bool m_stopping = false; // under m_pauseMutex
    bool m_seen = true;
    bool m_ownsListenerLock = false;
    uint32_t m_recognitionRetries = 0; // the listener's own
};

// The connected slot whose full reader name is name / whose id is id.
bool MatchSlotName(const CSlot& slot, const std::string& name);
bool MatchSlotId(const CSlot& slot, CK_SLOT_ID id);

// What a call that needs the slot's token answers when there is none: a busy slot
// ckeTokenNotPresent (with a card too), otherwise ckeTokenNotRecognized.
[[noreturn]] void ThrowNoToken(const CSlot& slot);

// The token for the slot's reader, built by the token library after it got this library's
// loggers and handle space; null when none can be built.
IToken* GetTheToken(ISlot& slot, const char* readerName);

// Reorders a reader list (names each ending in a zero byte, the list ending in an empty name;
// size bytes) in place: the names that contain "Korvel" first, then the others, each group in
// its order.
void PrependKorvelReaderNames(char* list, uint32_t size);
