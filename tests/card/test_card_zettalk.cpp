// The exported reader functions over the scripted PC/SC layer: null handles, result codes,
// outputs, and the talker made over a caller's connection with secure-messaging keys.
#include "HugeBuffer.h"
#include "SmOracle.h"
#include "TalkerRig.h"

#include "card/TalkResult.h"
#include "card/ZETTalk.h"

#include <gtest/gtest.h>

#include <functional>

namespace {
const char* kReader = "Virtual PCD 00 00";

// Owns one talker for the length of a test. Declare it after the FakePcsc, as the tests here do:
// locals are destroyed in reverse order, so the talker then goes while the fake still stands. The
// checks are EXPECT because the ASSERT macros return from the function, which a constructor does
// not allow.
struct Handle {
    void* h = nullptr;
    explicit Handle(bool open = false)
    {
        EXPECT_EQ(ZETTalkCreateTalker(kReader, &h), 0);
        if (open) {
            EXPECT_EQ(ZETTalkOpenReader(h, 3, 1), 0);
        }
    }
    ~Handle() { ZETTalkDestroyTalker(h); }
};
} // namespace

TEST(ReaderApi, NullHandleIsRefusedEverywhere)
{
    FakePcsc fake;
    uint8_t b[8];
    uint32_t n32 = 8;
    uint64_t n64 = 8;
    int32_t p;
    // Most entries pass a null talker. The last four are the creating functions, where the null is
    // the place to store the new handle; they answer with the same code.
    const std::vector<std::function<int32_t()>> calls = {
        [&] { return ZETTalkDestroyTalker(nullptr); },
        [&] { return ZETTalkOpenReader(nullptr, 3, 1); },
        [&] { return ZETTalkOpenReader2(nullptr, 3, 1, 1); },
        [&] { return ZETTalkReopenReader(nullptr, 3, 1); },
        [&] { return ZETTalkResetReader(nullptr, 1, 3, 1); },
        [&] { return ZETTalkCloseReader(nullptr); },
        [&] { return ZETTalkDisconnectAndResetReader(nullptr); },
        [&] { return ZETTalkGetATR(nullptr, b, &n32); },
        [&] { return ZETTalkWaitForCardEvent(nullptr, &p, 0, nullptr); },
        [&] { return ZETTalkGetCardStatus(nullptr, &n32); },
        [&] { return ZETTalkSetReaderAsDisconnected(nullptr); },
        [&] { return ZETTalkGetPCSCCardHandle(nullptr, &n64); },
        [&] { return ZETTalkGetPCSCCardContext(nullptr, &n64); },
        [&] { return ZETTalkSetLogBuffer(nullptr, 10); },
        [&] { return ZETTalkRetrieveLogBufferContents(nullptr, b, &n32); },
        [&] { return ZETTalkTransmit(nullptr, b, 4, b, &n64); },
        [&] { return ZETTalkSetMaxTransmitLength(nullptr, 600, 600); },
        [&] { return ZETTalkBeginTransaction(nullptr); },
        [&] { return ZETTalkEndTransaction(nullptr); },
        [&] { return ZETTalkCreateTalker(kReader, nullptr); },
        [&] { return ZETTalkCreateTalkerWithVC(kReader, nullptr); },
        [&] { return ZETTalkCreateTalker2(nullptr, nullptr, nullptr); },
        [&] { return ZETTalkCreateTalker3(nullptr, nullptr, nullptr, 0, 0, nullptr); },
    };
    for (size_t i = 0; i < calls.size(); ++i) {
        // The lambdas have no names, so a failure is told by its position counted from 0: trace 7
        // is ZETTalkGetATR.
        SCOPED_TRACE(i);
        EXPECT_EQ(calls[i](), kTalkNullHandle);
    }
    // The counters only matter as a sum: zero means that no refused call reached PC/SC for a
    // context, a connection or a status change.
    EXPECT_EQ(fake.establishCalls + fake.connectCalls + fake.statusChangeCalls, 0);
}

TEST(ReaderApi, CreateOpenAndStatusCodes)
{
    FakePcsc fake;
    // Starts as a non-null value so that the null check below proves the function wrote to it. The
    // 7 in card and the 9 in vc serve the same end.
    void* h = reinterpret_cast<void*>(1);
    EXPECT_EQ(ZETTalkCreateTalker(nullptr, &h), kTalkReaderNameNotSet);
    EXPECT_EQ(h, nullptr); // stored null first, nothing after a failure
    Handle t;
    uint64_t card = 7;
    EXPECT_EQ(ZETTalkGetPCSCCardHandle(t.h, &card), 0);
    EXPECT_EQ(card, 0u);
    uint32_t state = 0;
    EXPECT_EQ(ZETTalkGetCardStatus(t.h, &state), kTalkFailure); // not connected: not listed
    EXPECT_EQ(ZETTalkBeginTransaction(t.h), kTalkReaderNotOpen);
    EXPECT_EQ(ZETTalkOpenReader(t.h, 3, 1), 0);
    // On a reader that is already open the two functions differ: ZETTalkOpenReader refuses, while
    // ZETTalkOpenReader2 with 0 as its last argument succeeds.
    EXPECT_EQ(ZETTalkOpenReader(t.h, 3, 1), kTalkReaderAlreadyOpen);
    EXPECT_EQ(ZETTalkOpenReader2(t.h, 3, 1, 0), 0);
    EXPECT_EQ(ZETTalkGetCardStatus(t.h, nullptr), kTalkFailure);
    EXPECT_EQ(ZETTalkGetCardStatus(t.h, &state), 0);
    EXPECT_EQ(state, DWORD(SCARD_PRESENT | SCARD_POWERED));
    EXPECT_EQ(ZETTalkGetPCSCCardHandle(t.h, &card), 0);
    EXPECT_EQ(card, uint64_t(FakePcsc::kCard));
    uint64_t context = 0;
    EXPECT_EQ(ZETTalkGetPCSCCardContext(t.h, &context), 0);
    EXPECT_EQ(context, uint64_t(FakePcsc::kContext));
    // The lower bound is 150: 149 is refused even though the other size is fine, and 150 for both
    // is accepted.
    EXPECT_EQ(ZETTalkSetMaxTransmitLength(t.h, 149, 600), kTalkIllegalMaxTransmitSize);
    EXPECT_EQ(ZETTalkSetMaxTransmitLength(t.h, 150, 150), 0);
    uint8_t vc = 9;
    EXPECT_EQ(ZETTalkIsInVCMode(&vc), 0);
    EXPECT_EQ(vc, 0);
    EXPECT_EQ(ZETTalkSetReaderAsDisconnected(t.h), 0);
    EXPECT_EQ(ZETTalkBeginTransaction(t.h), kTalkFailure); // disconnected is not in its list
    EXPECT_EQ(ZETTalkGetCardStatus(t.h, &state), kTalkFailure);
    int32_t present = 0;
    // The same disconnected state gives different codes by function: the wait names it, while the
    // transaction and status calls above fold it into the general failure.
    EXPECT_EQ(ZETTalkWaitForCardEvent(t.h, &present, 0, nullptr), kTalkReaderDisconnected);
}

TEST(ReaderApi, ListReadersAlwaysReleasesItsContext)
{
    FakePcsc fake;
    uint32_t n = 0;
    EXPECT_EQ(ZETTalkListReaders(nullptr, nullptr), kTalkBadArgument);
    EXPECT_EQ(ZETTalkListReaders(nullptr, &n), 0);
    // The size query answers 37, and so does the call with a buffer that is too short, but a
    // successful copy reports 36. A caller must allocate by the first number and not expect it
    // back.
    EXPECT_EQ(n, 37u);
    char buf[64];
    n = 1;
    EXPECT_EQ(ZETTalkListReaders(buf, &n), kTalkListReadersBufferTooShort);
    EXPECT_EQ(n, 37u);
    n = sizeof buf;
    EXPECT_EQ(ZETTalkListReaders(buf, &n), 0);
    EXPECT_EQ(n, 36u);
    fake.listRv = SCARD_E_NO_READERS_AVAILABLE;
    EXPECT_EQ(ZETTalkListReaders(buf, &n), kTalkNoReadersAvailable);
    // Five calls were made but only four contexts: the one without a length pointer is refused
    // before a context is established. The short buffer and the missing readers both fail later,
    // and each must still give its context back.
    EXPECT_EQ(fake.establishCalls, 4);
    EXPECT_EQ(fake.releaseCalls, 4);
}

TEST(ReaderApi, WaitReportsPresenceAndEventCountOnAnEventAndKeepsThemOnATimeout)
{
    FakePcsc fake;
    Handle t;
    int32_t present = -1;
    uint64_t count = 0;
    EXPECT_EQ(ZETTalkWaitForCardEvent(t.h, nullptr, 0, &count), kTalkFailure);
    // PC/SC carries the event count in the upper 16 bits of the event state, so 2u << 16 is read
    // back as a count of 2, apart from the presence flag in the lower bits.
    fake.statusChanges = {{0, SCARD_STATE_PRESENT | SCARD_STATE_CHANGED | (2u << 16), {}}};
    EXPECT_EQ(ZETTalkWaitForCardEvent(t.h, &present, 0, &count), 0);
    EXPECT_EQ(present, 1);
    EXPECT_EQ(count, 2u);
    // Both outputs are reset first, so the 1 and 2 found after the timeout can only have been
    // written by this call, from what the previous event left in the talker.
    present = -1;
    count = 0;
    EXPECT_EQ(ZETTalkWaitForCardEvent(t.h, &present, 0, &count), kTalkWaitForCardEventTimeout);
    EXPECT_EQ(present, 1);
    EXPECT_EQ(count, 2u);
    fake.statusChanges = {{SCARD_E_INVALID_PARAMETER, 0, {}}};
    // Unlike a timeout, an error leaves the presence output as the caller set it.
    present = -1;
    EXPECT_EQ(ZETTalkWaitForCardEvent(t.h, &present, 0, &count), kTalkWaitForCardEventError);
    EXPECT_EQ(present, -1);
}

TEST(ReaderApi, TransmitAndTraceCodes)
{
    FakePcsc fake;
    Handle t(true);
    uint8_t cmd[5] = {0x00, 0xB0, 0x00, 0x00, 0x00};
    uint8_t reply[16];
    uint64_t n = sizeof reply;
    EXPECT_EQ(ZETTalkTransmit(t.h, cmd, 0, reply, &n), kTalkBadArgument);
    EXPECT_EQ(ZETTalkTransmit(t.h, nullptr, 5, reply, &n), kTalkBadArgument);
    EXPECT_EQ(ZETTalkTransmit(t.h, cmd, 5, nullptr, &n), kTalkBadArgument);
    EXPECT_EQ(ZETTalkTransmit(t.h, cmd, 5, reply, nullptr), kTalkBadArgument);
    EXPECT_EQ(ZETTalkSetLogBuffer(t.h, 1000), 0);
    // 61 10 announces 16 bytes; with the two status bytes the reply needs 18, and the caller's
    // buffer holds 16. The list is assigned anew before the next step, so an answer left unused
    // here cannot leak into it.
    fake.exchanges = {{hexBytes("61 10")}, {Bytes(16, 1)}};
    fake.exchanges.back().reply.push_back(0x90);
    fake.exchanges.back().reply.push_back(0x00);
    n = sizeof reply;
    EXPECT_EQ(ZETTalkTransmit(t.h, cmd, 5, reply, &n), kTalkReplyBufferTooShort);
    // The PC/SC code for the removed card does not come out of the exported function; the caller
    // sees the general transmit failure.
    fake.exchanges = {{{}, SCARD_W_REMOVED_CARD}};
    n = sizeof reply;
    EXPECT_EQ(ZETTalkTransmit(t.h, cmd, 5, reply, &n), kTalkTransmitFailed);
    fake.exchanges = {{hexBytes("01 02 90 00")}};
    n = sizeof reply;
    EXPECT_EQ(ZETTalkTransmit(t.h, cmd, 5, reply, &n), 0);
    EXPECT_EQ(n, 4u);
    uint32_t len = 0;
    EXPECT_EQ(ZETTalkRetrieveLogBufferContents(t.h, nullptr, nullptr),
              kTalkGetLogContentsInvalidParams);
    EXPECT_EQ(ZETTalkRetrieveLogBufferContents(t.h, nullptr, &len), 0);
    EXPECT_GT(len, 10u);
    uint8_t small[4];
    uint32_t cap = sizeof small;
    // A read-out that fails must neither change the given capacity nor drop the trace: the full
    // read below still succeeds with the length queried before.
    EXPECT_EQ(ZETTalkRetrieveLogBufferContents(t.h, small, &cap),
              kTalkGetLogContentsBufferTooShort);
    EXPECT_EQ(cap, 4u);
    std::vector<uint8_t> all(len);
    EXPECT_EQ(ZETTalkRetrieveLogBufferContents(t.h, all.data(), &len), 0);
    // The successful read emptied the trace, so the same query now answers 0.
    EXPECT_EQ(ZETTalkRetrieveLogBufferContents(t.h, nullptr, &len), 0);
    EXPECT_EQ(len, 0u);
}

// Lengths beyond any APDU the talker may send: refused with the bad-argument code before a byte
// is copied, from a 4 GiB caller buffer that is only mapped, never backed.
TEST(ReaderApi, CommandsLongerThanTheTalkerMaySendAreRefusedUncopied)
{
    FakePcsc fake;
    Handle t(true);
    HugeBuffer huge;
    ASSERT_TRUE(huge.ok());
    struct Case {
        uint32_t length;
        uint32_t maxRequest;
        int32_t expected;
    };
    // The APDU limit is 4 header bytes + 3 for an extended Lc + 65535 data bytes + 2 for Le =
    // 65544. A command must pass both this and the talker's own maximum, so 601 fails against 600
    // although it is far below the limit.
    const Case cases[] = {
        {0xFFFFFFFFu, 65535, kTalkBadArgument}, // length + 1 wraps to 0 in 32 bits
        {0xFFFFFFFEu, 65535, kTalkBadArgument},
        {0xFFFFFFFEu, 0xFFFFFFFFu, kTalkBadArgument}, // a raised maximum does not lift the APDU's
        {65545, 0xFFFFFFFFu, kTalkBadArgument},       // one over header, Lc, 65535 bytes and Le
        {601, 600, kTalkBadArgument},                 // over the talker's own maximum
        {65544, 0xFFFFFFFFu, 0},                      // the longest extended command goes out
        {600, 600, 0},
    };
    uint8_t reply[16];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        // One talker serves all rows and keeps its maximum, so each row sets its own; otherwise
        // the 600 of one row would refuse the 65544 of the next.
        ASSERT_EQ(ZETTalkSetMaxTransmitLength(t.h, c.maxRequest, 600), 0);
        // Cleared for each row, so that the count and the emptiness checked below speak of this
        // command alone.
        fake.sent.clear();
        fake.exchanges = {{hexBytes("90 00")}};
        uint64_t n = sizeof reply;
        EXPECT_EQ(ZETTalkTransmit(t.h, huge.data(), c.length, reply, &n), c.expected);
        if (c.expected == 0) {
            ASSERT_EQ(fake.sent.size(), 1u);
            EXPECT_EQ(fake.sent[0].size(), c.length);
        } else {
            EXPECT_TRUE(fake.sent.empty());
            EXPECT_EQ(n, sizeof reply) << "the reply length is left alone";
        }
    }
}

TEST(ReaderApi, CreateTalker3StartsSecureMessagingWithAZeroCounter)
{
    FakePcsc fake;
    void* ctx = reinterpret_cast<void*>(FakePcsc::kContext);
    void* card = reinterpret_cast<void*>(FakePcsc::kCard);
    Bytes keys(40);
    for (size_t i = 0; i < keys.size(); ++i)
        keys[i] = static_cast<uint8_t>(3 * i + 5);
    void* h = nullptr;
    // No keys: plain talker.
    ASSERT_EQ(ZETTalkCreateTalker3(ctx, card, nullptr, 40, 0, &h), 0);
    fake.exchanges = {{hexBytes("90 00")}};
    uint8_t cmd[4] = {0x80, 0x28, 0x00, 0x00};
    uint8_t reply[64];
    uint64_t n = sizeof reply;
    EXPECT_EQ(ZETTalkTransmit(h, cmd, 4, reply, &n), 0);
    ASSERT_FALSE(fake.sent.empty());
    EXPECT_EQ(fake.sent.back(), Bytes(cmd, cmd + 4));
    EXPECT_EQ(ZETTalkDestroyTalker(h), 0);
    // A key block the channel refuses.
    EXPECT_EQ(ZETTalkCreateTalker3(ctx, card, keys.data(), 39, 0, &h), kTalkSecureMessagingError);
    EXPECT_EQ(h, nullptr);
    // Keys: the first command is wrapped, with the counter from zero.
    ASSERT_EQ(ZETTalkCreateTalker3(ctx, card, keys.data(), 40, 0, &h), 0);
    // The card's side of the channel, built from key bytes 0 to 15 and 24 to 39; bytes 16 to 23
    // are left out.
    SmOracle o{Bytes(keys.begin(), keys.begin() + 16), Bytes(keys.begin() + 24, keys.end())};
    fake.card = [&](const Bytes& w, Bytes& r) {
        // A command that does not unwrap under these keys and this counter is answered with a
        // PC/SC error, so a mismatch shows up as a failed transmit.
        if (!o.unwrapCommand(w))
            return LONG(SCARD_E_INVALID_PARAMETER);
        r = o.wrapReply({}, 0x9000);
        return LONG(SCARD_S_SUCCESS);
    };
    n = sizeof reply;
    EXPECT_EQ(ZETTalkTransmit(h, cmd, 4, reply, &n), 0);
    // The caller gets the bare status word; the wrapping that the card put around it has been
    // removed.
    EXPECT_EQ(Bytes(reply, reply + n), hexBytes("90 00"));
    // From zero, the counter moved once for the command and once for the reply, which makes 2.
    EXPECT_EQ(o.ssc, hexBytes("0000000000000002"));
    EXPECT_EQ(ZETTalkDestroyTalker(h), 0);
    // The counts cover the plain talker, the refused creation and the keyed talker together.
    EXPECT_EQ(fake.disconnectCalls, 0); // the caller's connection stays
    EXPECT_EQ(fake.releaseCalls, 0);
}
