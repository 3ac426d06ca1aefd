// The PC/SC talker's connection life over the scripted PC/SC layer: naming, connecting, the
// probe, reconnect and reset, closing, transactions, borrowed handles, the disconnected mark,
// copying, reader listing, ATR and card events.
#include "TalkerRig.h"

#include "card/NIMBAErrors.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

using namespace NIMBALib;

namespace {
// The same name as the first reader the scripted layer lists.
const char* kReader = "Virtual PCD 00 00";
}

// The state before any connection. The protocol already reads 1, the value also reported for T=0,
// so it does not tell whether a card is connected.
TEST(Talker, NewTalkerDefaults)
{
    PcscTalker t;
    EXPECT_EQ(t.getActiveProtocol(), 1);
    EXPECT_EQ(t.getMaxRequestSize(), 65535u);
    EXPECT_EQ(t.getMaxReplySize(), 65535u);
    EXPECT_EQ(t.GetCommBufferSize(), 0u);
    EXPECT_FALSE(t.NIMBAUsingSecureMessaging());
    EXPECT_FALSE(t.IsInVCMode());
    EXPECT_FALSE(t.IsUsingShortApdus());
    t.UseShortApdus();
    EXPECT_TRUE(t.IsUsingShortApdus());
}

// A name has to be set, once, before the first open. The check comes before any PC/SC call, which
// is why no context has been established after the refused open.
TEST(Talker, NamingAndOpening)
{
    FakePcsc fake;
    PcscTalker t;
    EXPECT_THROW(t.open(3, 1, 1), ReaderNameNotSetError);
    EXPECT_EQ(fake.establishCalls, 0);
    t.setReaderName(kReader);
    EXPECT_THROW(t.setReaderName("other"), ReaderNameAlreadySetError);
    t.open(3, 1, 1);
    EXPECT_EQ(fake.lastShare, DWORD(SCARD_SHARE_SHARED));
    EXPECT_EQ(fake.lastProtocols, DWORD(3));
    EXPECT_EQ(t.getCardHandle(), FakePcsc::kCard);
    EXPECT_EQ(t.getActiveProtocol(), 2);
    // The first connection runs one empty transaction.
    EXPECT_EQ(fake.beginCalls, 1);
    EXPECT_EQ(fake.endCalls, 1);
    EXPECT_THROW(t.open(3, 1, 1), ReaderAlreadyOpenError);
    // Of the bits in 0xF9 only the T=0 bit, 1, lies within T=0, T=1 and raw, so that is all that
    // reaches the connect call. This call replaces the open connection where the one above
    // refused, and it goes on using the existing context.
    t.open(0xF9, 0, 0); // replaces the connection; bits beyond raw are dropped
    EXPECT_EQ(fake.connectCalls, 2);
    EXPECT_EQ(fake.lastShare, DWORD(SCARD_SHARE_EXCLUSIVE));
    EXPECT_EQ(fake.lastProtocols, DWORD(1));
    EXPECT_EQ(fake.beginCalls, 1); // probed once per connection life
    EXPECT_EQ(fake.establishCalls, 1);
}

// Both operations end in a PC/SC reconnect and differ in what happens to the card: reconnect
// leaves it alone, reset(true) resets it and reset(false) powers it down. The second argument of
// reconnect selects shared (1) or exclusive (0) access, as the last argument of reset does.
TEST(Talker, ReconnectAndReset)
{
    TalkerRig rig;
    rig.fake.reconnectProtocol = SCARD_PROTOCOL_T0;
    rig.talker.reconnect(2, 0);
    EXPECT_EQ(rig.fake.lastShare, DWORD(SCARD_SHARE_EXCLUSIVE));
    EXPECT_EQ(rig.fake.lastInit, DWORD(SCARD_LEAVE_CARD));
    // The request was for protocol 2, but the scripted layer settled on T=0. The talker has to
    // take over what was agreed, or it would go on to talk in the wrong protocol.
    EXPECT_EQ(rig.talker.getActiveProtocol(), 1);
    rig.talker.reset(true, 3, 1);
    EXPECT_EQ(rig.fake.lastInit, DWORD(SCARD_RESET_CARD));
    EXPECT_EQ(rig.fake.lastShare, DWORD(SCARD_SHARE_SHARED));
    rig.talker.reset(false, 3, 0);
    EXPECT_EQ(rig.fake.lastInit, DWORD(SCARD_UNPOWER_CARD));
    EXPECT_EQ(rig.fake.lastShare, DWORD(SCARD_SHARE_EXCLUSIVE));
    // A protocol value the talker has no number for is an error; it does not keep the previous
    // protocol.
    rig.fake.reconnectProtocol = 0x10000;
    EXPECT_THROW(rig.talker.reconnect(3, 1), UndefinedProtocolError);
}

// The two ways to close treat a failed disconnect differently. disconnectAndReset reports it and
// keeps the handle, so the caller can try again; close gives the handle up without an error,
// because a removed card cannot be disconnected properly any more.
TEST(Talker, ClosingAPulledCard)
{
    TalkerRig rig;
    rig.fake.disconnectRv = SCARD_W_REMOVED_CARD;
    EXPECT_THROW(rig.talker.disconnectAndReset(), ReaderDisconnectFailedError);
    EXPECT_EQ(rig.talker.getCardHandle(), FakePcsc::kCard); // kept after a failure
    rig.talker.close();
    EXPECT_EQ(rig.talker.getCardHandle(), 0);
    EXPECT_EQ(rig.fake.lastDisposition, DWORD(SCARD_LEAVE_CARD));
    // The first close set the handle to 0, so a second one finds nothing open.
    EXPECT_THROW(rig.talker.close(), ReaderNotOpenError);
    // A new connection after close is probed again.
    rig.fake.disconnectRv = SCARD_S_SUCCESS;
    rig.talker.open(3, 1, 1);
    // One probe came from the rig's own connection and one from this open, so close must clear the
    // note that the probe was done.
    EXPECT_EQ(rig.fake.beginCalls, 2);
}

// beginTransaction asks for the card status once the transaction has begun. If that reports a
// reset, it reconnects and begins again, and it returns only when the card is held; a failure on
// the way becomes a TransactionError.
TEST(Talker, TransactionAfterAResetByAnotherProcessHoldsTheCardAgain)
{
    TalkerRig rig;
    // Taken after the rig has connected, so the probe's own transaction is not counted below.
    const int begins = rig.fake.beginCalls;
    rig.fake.statusRvs = {SCARD_W_RESET_CARD};
    rig.fake.reconnectProtocol = SCARD_PROTOCOL_T0;
    rig.talker.beginTransaction();
    EXPECT_EQ(rig.fake.reconnectCalls, 1);
    EXPECT_EQ(rig.fake.lastShare, DWORD(SCARD_SHARE_SHARED));
    EXPECT_EQ(rig.fake.lastProtocols, DWORD(SCARD_PROTOCOL_T1)); // the active protocol
    EXPECT_EQ(rig.fake.lastInit, DWORD(SCARD_LEAVE_CARD));
    EXPECT_EQ(rig.talker.getActiveProtocol(), 1);
    // The reconnect lost the transaction; it is begun again before returning.
    EXPECT_EQ(rig.fake.beginCalls, begins + 2);

    rig.fake.statusRvs = {SCARD_W_RESET_CARD};
    rig.fake.reconnectRv = SCARD_E_NO_SMARTCARD;
    EXPECT_THROW(rig.talker.beginTransaction(), TransactionError);
    // The reconnect has to work again here; otherwise the call would fail there and never reach
    // the second begin, which is the step this case makes fail.
    rig.fake.reconnectRv = SCARD_S_SUCCESS;
    rig.fake.statusRvs = {SCARD_W_RESET_CARD};
    rig.fake.beginRvs = {SCARD_S_SUCCESS, SCARD_E_SHARING_VIOLATION};
    EXPECT_THROW(rig.talker.beginTransaction(), TransactionError);
}

// A talker built from existing handles uses them without owning them. Destroying it neither
// disconnects the card nor releases the context, while an explicit close still disconnects the
// card but leaves the context to its owner.
TEST(Talker, BorrowedHandlesAreLeftToTheirOwner)
{
    FakePcsc fake;
    {
        PcscTalker t(reinterpret_cast<void*>(FakePcsc::kContext),
                     reinterpret_cast<void*>(FakePcsc::kCard));
        EXPECT_EQ(t.getActiveProtocol(), 2);
        EXPECT_EQ(t.getCardHandle(), FakePcsc::kCard);
        t.beginTransaction();
        t.endTransaction();
    }
    EXPECT_EQ(fake.disconnectCalls, 0);
    EXPECT_EQ(fake.releaseCalls, 0);
    {
        PcscTalker t(reinterpret_cast<void*>(FakePcsc::kContext),
                     reinterpret_cast<void*>(FakePcsc::kCard));
        t.close(); // an explicit close still disconnects
    }
    EXPECT_EQ(fake.disconnectCalls, 1);
    EXPECT_EQ(fake.releaseCalls, 0);
}

// Once marked, a talker refuses whatever would touch the card or its context, and each refusal has
// the same error type. The mark also governs destruction, so the second half compares a marked
// talker with an unmarked one.
TEST(Talker, DisconnectedMarkStopsEveryCheckingOperation)
{
    FakePcsc fake;
    {
        TalkerRig rig;
        rig.talker.SetReaderAsDisconnected();
        PcscTalker& t = rig.talker;
        uint8_t b[8];
        uint64_t n = sizeof b;
        EXPECT_THROW(t.open(3, 1, 0), ReaderDisconnectedError);
        EXPECT_THROW(t.reconnect(3, 1), ReaderDisconnectedError);
        EXPECT_THROW(t.reset(true, 3, 1), ReaderDisconnectedError);
        EXPECT_THROW(t.close(), ReaderDisconnectedError);
        EXPECT_THROW(t.disconnectAndReset(), ReaderDisconnectedError);
        EXPECT_THROW(t.getCardStatus(), ReaderDisconnectedError);
        EXPECT_THROW(t.beginTransaction(), ReaderDisconnectedError);
        EXPECT_THROW(t.endTransaction(), ReaderDisconnectedError);
        EXPECT_THROW(t.transmit(b, 4, b, &n, nullptr, nullptr, 0), ReaderDisconnectedError);
        EXPECT_THROW(t.waitForCardEvent(0, nullptr, nullptr), ReaderDisconnectedError);
        EXPECT_THROW(t.releaseContext(), ReaderDisconnectedError);
        // Listing with the existing context and the accessors still work.
        uint32_t len = 0;
        t.listReaders(nullptr, &len);
        EXPECT_GT(len, 0u);
        rig.fake.disconnectCalls = rig.fake.releaseCalls = 0;
    }
    // Destroying a marked talker leaves its card handle and context alone (both calls refuse).
    {
        // Held by pointer so that the destructor runs at a chosen point, with the call counters
        // set to zero just before and read right after.
        auto marked = std::make_unique<PcscTalker>();
        marked->setReaderName("Virtual PCD 00 00");
        marked->open(3, 1, 1);
        marked->SetReaderAsDisconnected();
        fake.disconnectCalls = fake.releaseCalls = 0;
        marked.reset();
        EXPECT_EQ(fake.disconnectCalls, 0);
        EXPECT_EQ(fake.releaseCalls, 0);
    }
    // An unmarked one gives both up.
    {
        auto plain = std::make_unique<PcscTalker>();
        plain->setReaderName("Virtual PCD 00 00");
        plain->open(3, 1, 1);
        fake.disconnectCalls = fake.releaseCalls = 0;
        plain.reset();
        EXPECT_EQ(fake.disconnectCalls, 1);
        EXPECT_EQ(fake.releaseCalls, 1);
    }
}

// Copying carries over settings such as the length limits and the secure messaging switch. A
// source with a reader name is refused, and so is a trace buffer on the source of a copy or on the
// target of an assignment.
TEST(Talker, CopyAndAssignment)
{
    FakePcsc fake;
    PcscTalker fresh;
    fresh.setMaxTransmitLength(600, 700);
    fresh.NIMBAStartSecureMessaging();
    PcscTalker copy(fresh);
    EXPECT_EQ(copy.getMaxRequestSize(), 600u);
    EXPECT_EQ(copy.getMaxReplySize(), 700u);
    EXPECT_TRUE(copy.NIMBAUsingSecureMessaging());
    PcscTalker named;
    named.setReaderName(kReader);
    EXPECT_THROW(PcscTalker{named}, InvalidParametersError);
    PcscTalker tracing;
    tracing.setLogBuffer(10);
    EXPECT_THROW(PcscTalker{tracing}, InvalidParametersError);
    EXPECT_THROW(tracing = fresh, InvalidParametersError);
    EXPECT_THROW(copy = named, InvalidParametersError);
    // A connected target gives up its connection and context, nothing is left open.
    TalkerRig rig;
    // The source has no connection, so the target must end without one too: it disconnects its
    // card and releases its context once each before taking the settings over.
    rig.talker = fresh;
    EXPECT_EQ(rig.talker.getCardHandle(), 0);
    EXPECT_EQ(rig.talker.getCardContext(), 0);
    EXPECT_EQ(rig.fake.disconnectCalls, 1);
    EXPECT_EQ(rig.fake.releaseCalls, 1);
    EXPECT_EQ(rig.talker.getMaxRequestSize(), 600u);
}

// The buffer receives the names one after the other, each with its NUL, and one more NUL at the
// end. Both names have 17 characters, so that is 18 + 18 + 1 = 37 bytes.
TEST(Readers, ListingLengthsAndBufferRules)
{
    FakePcsc fake;
    PcscTalker t;
    uint32_t n = 0;
    t.listReaders(nullptr, &n);
    EXPECT_EQ(n, 37u); // the list's final NUL counts in a length query
    char buf[64];
    // Filled with a visible value first, so that the zero at the end of the buffer can only come
    // from the call.
    std::memset(buf, 'x', sizeof buf);
    n = sizeof buf;
    t.listReaders(buf, &n);
    // After a successful copy the length leaves out the final NUL, so it is one less than the
    // length query returned.
    EXPECT_EQ(n, 36u);
    // The explicit length of 37 is needed because both strings contain NULs and would otherwise
    // end after the first name.
    EXPECT_EQ(std::string(buf, 37), std::string("Virtual PCD 00 00\0Virtual PCD 00 01\0\0", 37));
    EXPECT_EQ(buf[63], '\0'); // zeroed over the whole capacity
    // Too small a buffer is refused, and n then holds the needed length with the final NUL
    // included.
    n = 1;
    EXPECT_THROW(t.listReaders(buf, &n), ListReadersBufferTooShortError);
    EXPECT_EQ(n, 37u);
    EXPECT_THROW(t.listReaders(buf, nullptr), ListReadersFailedError);
    fake.listRv = SCARD_E_NO_READERS_AVAILABLE;
    EXPECT_THROW(t.listReaders(nullptr, &n), ListReadersNoReadersAvailableError);
    EXPECT_EQ(fake.establishCalls, 1);
}

// The ATR is read from the reader's state, so a name is enough and no connection is made. An empty
// reader is not an error: the length becomes 0 and the whole buffer is cleared.
TEST(Readers, AtrWithoutConnection)
{
    FakePcsc fake;
    PcscTalker t;
    uint8_t atr[40];
    uint32_t n = sizeof atr;
    EXPECT_THROW(t.getATR(atr, &n), ReaderNameNotSetError);
    t.setReaderName(kReader);
    fake.statusChanges = {{0, SCARD_STATE_EMPTY, {}}};
    std::memset(atr, 0xEE, sizeof atr);
    t.getATR(atr, &n);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(atr[0], 0);
    EXPECT_EQ(atr[39], 0);
    const Bytes atr19 = hexBytes("3B D5 18 FF 81 91 FE 1F C3 80 73 C8 21 13 09 01 02 03 04");
    // Two answers are scripted, since the refused read below uses one up as well.
    fake.statusChanges = {{0, SCARD_STATE_PRESENT, atr19}, {0, SCARD_STATE_PRESENT, atr19}};
    // 10 bytes cannot hold the 19-byte ATR. Unlike the reader listing, this call leaves the length
    // as it was and does not report the size needed.
    n = 10;
    EXPECT_THROW(t.getATR(atr, &n), GetATRBufferTooShortError);
    EXPECT_EQ(n, 10u);
    n = sizeof atr;
    t.getATR(atr, &n);
    EXPECT_EQ(Bytes(atr, atr + n), atr19);
    // Each read starts from an unaware state and leaves the talker's wait state alone.
    EXPECT_EQ(fake.statusChangeCurrent, (std::vector<DWORD>{0, 0, 0}));
    EXPECT_EQ(fake.statusChangeTimeouts, (std::vector<DWORD>{0, 0, 0}));
    EXPECT_EQ(fake.connectCalls, 0);
}

// The steps run in order on one talker, because each wait is judged against the state left by the
// one before. An event counts if the presence or the counter in the upper half of the state
// changed; a CHANGED flag without either ends as a time-out.
TEST(Readers, CardEventsCountOnlyPresenceAndEventCounterChanges)
{
    FakePcsc fake;
    PcscTalker t;
    t.setReaderName(kReader);
    // The event counter sits in the upper 16 bits. The shift binds tighter than the or, so
    // st(present, 3) is present | 0x30000.
    auto st = [](DWORD flags, DWORD counter) { return flags | counter << 16; };
    const DWORD present = SCARD_STATE_PRESENT | SCARD_STATE_CHANGED;
    struct Step {
        const char* what;
        FakeStatusChange answer;
        int32_t result; // 1 present, 0 empty, -1 time-out reported
        int32_t present;
        uint64_t count;
    };
    // The last row reads the 16-bit counter as a signed number: 0x8001 is 32769, and 32769 - 65536
    // = -32767, which is then widened to 64 bits.
    const Step steps[] = {
        {"first wait reports the state at once", {0, st(present, 3), {}}, 1, 1, 3},
        {"nothing within the time-out",
         {SCARD_E_TIMEOUT, st(SCARD_STATE_PRESENT, 3), {}},
         -1,
         1,
         3},
        // The last other connection closing: pcsc-lite says CHANGED, the card did nothing.
        {"in-use flag alone", {0, st(present | SCARD_STATE_INUSE, 3), {}}, -1, 1, 3},
        {"back to free", {0, st(present, 3), {}}, -1, 1, 3},
        {"removal", {0, st(SCARD_STATE_EMPTY | SCARD_STATE_CHANGED, 4), {}}, 0, 0, 4},
        {"insertion", {0, st(present, 5), {}}, 1, 1, 5},
        {"counter moved, presence the same (a quick swap)", {0, st(present, 6), {}}, 1, 1, 6},
        {"counter above 0x7FFF comes out negative",
         {0, st(present, 0x8001), {}},
         1,
         1,
         static_cast<uint64_t>(-32767)},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        fake.statusChanges = {s.answer};
        // Preset to a value the call does not report, so the checks below show that presence and
        // count are filled in even when the wait ends with a time-out.
        int32_t p = -1;
        uint64_t count = 0;
        if (s.result < 0) {
            EXPECT_THROW(t.waitForCardEvent(1000, &count, &p), WaitForCardEventTimeoutReachedError);
        } else {
            EXPECT_EQ(t.waitForCardEvent(1000, &count, &p), s.result);
        }
        EXPECT_EQ(p, s.present);
        EXPECT_EQ(count, s.count);
    }
    // Each wait starts from the state the previous one reported.
    ASSERT_GE(fake.statusChangeCurrent.size(), 4u);
    EXPECT_EQ(fake.statusChangeCurrent[0], DWORD(SCARD_STATE_UNAWARE));
    // The third wait starts from the state of the second, which timed out, so a time-out updates
    // the remembered state as well.
    EXPECT_EQ(fake.statusChangeCurrent[2], st(SCARD_STATE_PRESENT, 3));
    EXPECT_EQ(fake.statusChangeCurrent[3], st(present | SCARD_STATE_INUSE, 3));
}

// A vanished reader and a stopped service are told apart. After the first the talker can go on
// waiting, in case the reader comes back; after the second it is marked as disconnected and
// refuses further waits.
TEST(Readers, ReaderGoneAndServiceDown)
{
    FakePcsc fake;
    PcscTalker t;
    t.setReaderName(kReader);
    fake.statusChanges = {{0, SCARD_STATE_UNKNOWN | SCARD_STATE_CHANGED, {}}};
    EXPECT_THROW(t.waitForCardEvent(0, nullptr, nullptr), ReaderDisconnectedError);
    fake.statusChanges = {{0, SCARD_STATE_PRESENT | SCARD_STATE_CHANGED, {}}};
    EXPECT_EQ(t.waitForCardEvent(0, nullptr, nullptr), 1); // still usable, from state 0 again
    ASSERT_FALSE(fake.statusChangeCurrent.empty());
    EXPECT_EQ(fake.statusChangeCurrent.back(), DWORD(SCARD_STATE_UNAWARE));
    for (LONG down : {LONG(SCARD_E_SERVICE_STOPPED), LONG(SCARD_E_SYSTEM_CANCELLED),
                      LONG(SCARD_E_NO_SERVICE), LONG(109)}) {
        SCOPED_TRACE(down);
        // The mark stays on the talker, so each error code needs a new one.
        PcscTalker w;
        w.setReaderName(kReader);
        fake.statusChanges = {{down, SCARD_STATE_UNAVAILABLE, {}}};
        EXPECT_THROW(w.waitForCardEvent(0, nullptr, nullptr), ScardServiceIsDownError);
        const int calls = fake.statusChangeCalls;
        EXPECT_THROW(w.waitForCardEvent(0, nullptr, nullptr), ReaderDisconnectedError);
        // The second wait is refused before it reaches PC/SC, so the call count must not grow.
        EXPECT_EQ(fake.statusChangeCalls, calls);
    }
    {
        // pcsc-lite itself says only "no service" and leaves the state flags as they were.
        PcscTalker w;
        w.setReaderName(kReader);
        // The flags still show a card present with counter 1, so the return code alone has to lead
        // to the service error.
        fake.statusChanges = {{SCARD_E_NO_SERVICE, SCARD_STATE_PRESENT | (1u << 16), {}}};
        EXPECT_THROW(w.waitForCardEvent(0, nullptr, nullptr), ScardServiceIsDownError);
        EXPECT_THROW(w.waitForCardEvent(0, nullptr, nullptr), ReaderDisconnectedError);
    }
}
