// Card-layer errors: the family's messages, PC/SC results -> error class, and class -> the reader
// API's result code.
#include "ErrorMessage.h"
#include "FakePcsc.h"

#include "card/NIMBAErrors.h"
#include "card/PcscTalker.h"
#include "card/TalkResult.h"
#include "card/ZETTalk.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace NIMBALib;

namespace {

// Throws the class by its own type and catches it through the base, so the text must come from the
// object itself. A class not derived from Error would escape the handler and fail the test.
template <class E>
std::string messageOf()
{
    try {
        throw E();
    } catch (const Error& e) {
        return errorMessage(e);
    }
}

// The classes handed to talkCodeOf as one function's list. ReleaseContextFailedError, FailureError
// and TransmitFailedError are not in it; the table below expects the generic code 1 for them.
#define ALL_CLASSES                                                                                \
    ReaderNameAlreadySetError, ReaderNameNotSetError, EstablishContextFailedError,                 \
        ListReadersFailedError, ListReadersNoReadersAvailableError,                                \
        ListReadersBufferTooShortError, ReaderAlreadyOpenError, ReaderConnectFailedError,          \
        ReaderReconnectFailedError, UndefinedProtocolError, ReaderNotOpenError,                    \
        ReaderDisconnectFailedError, ReaderDisconnectedError, ScardServiceIsDownError,             \
        CardStatusFailedError, GetATRFailedError, GetATRBufferTooShortError,                       \
        WaitForCardEventError, WaitForCardEventInvalidHandle, WaitForCardEventTimeoutReachedError, \
        TransactionError, IllegalMaxTransmitSizeError, GetLogContentsInvalidParamsError,           \
        GetLogContentsBufferTooShortError, ReplyBufferTooShortError, InvalidParametersError,       \
        MissingParametersError, ApduResponseDataError, NoStatusAvailableError,                     \
        SecureMessagingError, SecureMessagingBufferTooSmallError, ApduTypeMismatchError,           \
        FreeMemoryFailedError, HibernatingError, KeyIDOutOfRangeError, LeOutOfRangeError

// Gives the code a class gets when the list is as wide as it can be here. The exported functions
// pass narrower lists, so the same class can come out of one of them as the generic code instead.
template <class E>
int32_t codeWhenAllListed()
{
    try {
        throw E();
    } catch (const Error& e) {
        return talkCodeOf<ALL_CLASSES>(e);
    }
}

} // namespace

// Pins both the message and the number of each class in the table. The numbers are written out
// rather than taken from the named constants, so renumbering a constant shows up as a failure.
TEST(CardErrors, EveryClassIsNamedAfterItselfAndHasItsCode)
{
    // The first two members are what is expected and the last two what the library gave, in the
    // order the macro below fills them.
    struct Expect {
        std::string message;
        int32_t code;
        int32_t actual;
        std::string got;
    };
// Builds a row from one class name: the name as text is the expected message, and the same name
// picks the templates. The macro has to come after those templates, since they write E()
// themselves and would be expanded by it, and it is undefined again right after the table.
#define E(Name, Code)                                                                              \
    Expect                                                                                         \
    {                                                                                              \
#Name, Code, codeWhenAllListed < Name>(), messageOf < Name>()                              \
    }
    const Expect table[] = {
        E(ReaderNameAlreadySetError, 28),
        E(ReaderNameNotSetError, 29),
        E(EstablishContextFailedError, 2),
        E(ReleaseContextFailedError, 1),
        E(ListReadersFailedError, 3),
        E(ListReadersNoReadersAvailableError, 31),
        E(ListReadersBufferTooShortError, 4),
        E(ReaderAlreadyOpenError, 6),
        E(ReaderConnectFailedError, 7),
        E(ReaderReconnectFailedError, 35),
        E(UndefinedProtocolError, 8),
        E(ReaderNotOpenError, 9),
        E(ReaderDisconnectFailedError, 10),
        E(ReaderDisconnectedError, 34),
        E(ScardServiceIsDownError, 42),
        E(CardStatusFailedError, 30),
        E(GetATRFailedError, 11),
        E(GetATRBufferTooShortError, 12),
        E(WaitForCardEventError, 13),
        E(WaitForCardEventInvalidHandle, 37),
        E(WaitForCardEventTimeoutReachedError, 14),
        E(TransactionError, 32),
        E(IllegalMaxTransmitSizeError, 36),
        E(GetLogContentsInvalidParamsError, 40),
        E(GetLogContentsBufferTooShortError, 41),
        E(ReplyBufferTooShortError, 27),
        E(FailureError, 1),
        E(InvalidParametersError, 17),
        E(MissingParametersError, 22),
        E(ApduResponseDataError, 26),
        E(NoStatusAvailableError, 20),
        E(TransmitFailedError, 1),
        E(SecureMessagingError, 38),
        E(SecureMessagingBufferTooSmallError, 39),
        E(ApduTypeMismatchError, 25),
        E(FreeMemoryFailedError, 5),
        E(HibernatingError, 43),
        E(KeyIDOutOfRangeError, 24),
        E(LeOutOfRangeError, 23),
    };
#undef E
    // The calls were already made while the table was built, so this loop only compares. The trace
    // names the class, because all rows share the same two checks.
    for (const Expect& e : table) {
        SCOPED_TRACE(e.message);
        EXPECT_EQ(e.got, e.message);
        EXPECT_EQ(e.actual, e.code);
    }
}

TEST(CardErrors, HandlersCatchTheirOwnClassOnlyAndTheBaseCatchesAll)
{
    // Flags are needed because a handler that is never entered would otherwise pass without a
    // word.
    bool caughtOwn = false, caughtBase = false;
    try {
        throw ReaderNotOpenError();
    } catch (const ReaderNameNotSetError&) {
        // The sibling handler stands first on purpose: handlers are tried in order, so it would
        // win if the two classes were related.
        FAIL() << "a sibling class caught it";
    } catch (const ReaderNotOpenError& e) {
        caughtOwn = errorMessage(e) == "ReaderNotOpenError";
    }
    try {
        throw ScardServiceIsDownError();
    } catch (const Error& e) {
        caughtBase = errorMessage(e) == "ScardServiceIsDownError";
    }
    EXPECT_TRUE(caughtOwn);
    EXPECT_TRUE(caughtBase);
    // A class outside a function's list gives the generic code, never another function's code.
    EXPECT_EQ(talkCodeOf<ReaderNotOpenError>(ScardServiceIsDownError()), kTalkFailure);
    // An exception from outside the Error family is turned into the generic code too, so it does
    // not leave the frame and reach a caller that expects a result code.
    EXPECT_EQ(talkFrame<ReaderNotOpenError>([]() -> int32_t { throw std::bad_alloc(); }),
              kTalkFailure);
}

// A PC/SC result from a scripted layer -> the class the talker raises -> the code the exported
// function returns for the same failure.
TEST(CardErrors, PcscResultToClassToCode)
{
    using Setup = std::function<void(FakePcsc&)>;
    using Op = std::function<void(PcscTalker&)>;
    using Call = std::function<int32_t(void*)>;
    // One failure seen from two sides: op runs on the talker class and must throw cls, call runs
    // the exported function on a handle and must return code. Both sides use the same setup, so a
    // row proves that the two layers agree on one PC/SC result.
    struct Row {
        const char* what;
        bool open;   // connect first (successfully)
        Setup setup; // then script the failure
        Op op;
        const char* cls;
        Call call;
        int32_t code;
    };
    // A PC/SC error with no special meaning to the operations that use it, for the rows where any
    // failure will do.
    const LONG kFail = SCARD_F_INTERNAL_ERROR;
    // The class follows the operation, not only the PC/SC result. Opening also tries a
    // transaction, so a refused one there raises TransactionError, which ZETTalkOpenReader returns
    // as the generic 1 while ZETTalkBeginTransaction returns 32 and ZETTalkEndTransaction 33.
    // Beginning a transaction checks the card status as well, and a failure of that check is a
    // TransactionError, not a CardStatusFailedError. The removed-card result is still a failure
    // for disconnectAndReset.
    const Row rows[] = {
        {"establish", false, [&](FakePcsc& f) { f.establishRv = SCARD_E_NO_SERVICE; },
         [](PcscTalker& t) { t.open(3, 1, 1); }, "EstablishContextFailedError",
         [](void* h) { return ZETTalkOpenReader(h, 3, 1); }, 2},
        {"connect", false, [&](FakePcsc& f) { f.connectRv = SCARD_E_NO_SMARTCARD; },
         [](PcscTalker& t) { t.open(3, 1, 1); }, "ReaderConnectFailedError",
         [](void* h) { return ZETTalkOpenReader(h, 3, 1); }, 7},
        {"protocol", false, [&](FakePcsc& f) { f.connectProtocol = 0; },
         [](PcscTalker& t) { t.open(3, 1, 1); }, "UndefinedProtocolError",
         [](void* h) { return ZETTalkOpenReader(h, 3, 1); }, 8},
        {"probe", false, [&](FakePcsc& f) { f.beginRvs = {SCARD_E_SHARING_VIOLATION}; },
         [](PcscTalker& t) { t.open(3, 1, 1); }, "TransactionError",
         [](void* h) { return ZETTalkOpenReader(h, 3, 1); }, 1},
        {"reconnect", true, [&](FakePcsc& f) { f.reconnectRv = SCARD_E_NO_SMARTCARD; },
         [](PcscTalker& t) { t.reconnect(3, 1); }, "ReaderReconnectFailedError",
         [](void* h) { return ZETTalkReopenReader(h, 3, 1); }, 35},
        {"reset", true, [&](FakePcsc& f) { f.reconnectRv = kFail; },
         [](PcscTalker& t) { t.reset(true, 3, 1); }, "ReaderReconnectFailedError",
         [](void* h) { return ZETTalkResetReader(h, 1, 3, 1); }, 35},
        {"close", true, [&](FakePcsc& f) { f.disconnectRv = SCARD_E_INVALID_HANDLE; },
         [](PcscTalker& t) { t.close(); }, "ReaderDisconnectFailedError",
         [](void* h) { return ZETTalkCloseReader(h); }, 10},
        {"disconnect+reset of a pulled card", true,
         [&](FakePcsc& f) { f.disconnectRv = SCARD_W_REMOVED_CARD; },
         [](PcscTalker& t) { t.disconnectAndReset(); }, "ReaderDisconnectFailedError",
         [](void* h) { return ZETTalkDisconnectAndResetReader(h); }, 10},
        {"status", true, [&](FakePcsc& f) { f.statusRvs = {SCARD_W_REMOVED_CARD}; },
         [](PcscTalker& t) { t.getCardStatus(); }, "CardStatusFailedError",
         [](void* h) {
             uint32_t s;
             return ZETTalkGetCardStatus(h, &s);
         },
         30},
        {"begin", true, [&](FakePcsc& f) { f.beginRvs = {SCARD_E_SHARING_VIOLATION}; },
         [](PcscTalker& t) { t.beginTransaction(); }, "TransactionError",
         [](void* h) { return ZETTalkBeginTransaction(h); }, 32},
        {"status after begin", true, [&](FakePcsc& f) { f.statusRvs = {SCARD_E_NO_SMARTCARD}; },
         [](PcscTalker& t) { t.beginTransaction(); }, "TransactionError",
         [](void* h) { return ZETTalkBeginTransaction(h); }, 32},
        {"end", true, [&](FakePcsc& f) { f.endRv = SCARD_E_NOT_TRANSACTED; },
         [](PcscTalker& t) { t.endTransaction(); }, "TransactionError",
         [](void* h) { return ZETTalkEndTransaction(h); }, 33},
        {"list", false, [&](FakePcsc& f) { f.listRv = kFail; },
         [](PcscTalker& t) {
             uint32_t n = 0;
             t.listReaders(nullptr, &n);
         },
         "ListReadersFailedError",
         [](void*) {
             // Listing needs no talker, so the handle is left unused. A null buffer makes this the
             // size query, which has to report the failure just as a real read would.
             uint32_t n = 0;
             return ZETTalkListReaders(nullptr, &n);
         },
         3},
        {"list, no readers", false, [&](FakePcsc& f) { f.listRv = SCARD_E_NO_READERS_AVAILABLE; },
         [](PcscTalker& t) {
             uint32_t n = 0;
             t.listReaders(nullptr, &n);
         },
         "ListReadersNoReadersAvailableError",
         [](void*) {
             uint32_t n = 0;
             return ZETTalkListReaders(nullptr, &n);
         },
         31},
        {"ATR", false,
         [&](FakePcsc& f) {
             // The ATR is read through the status change call and needs no connection, which is
             // why this row does not open the reader first. The same script in the "wait, error"
             // row gives WaitForCardEventError, so the class depends on who asked.
             f.statusChanges = {{SCARD_E_INVALID_PARAMETER, 0, {}}};
         },
         [](PcscTalker& t) {
             // 33 bytes is the longest an ATR can be, so a short buffer cannot be the reason for
             // the error.
             uint8_t a[33];
             uint32_t n = sizeof a;
             t.getATR(a, &n);
         },
         "GetATRFailedError",
         [](void* h) {
             uint8_t a[33];
             uint32_t n = sizeof a;
             return ZETTalkGetATR(h, a, &n);
         },
         11},
        {"wait, invalid handle", false,
         [&](FakePcsc& f) {
             // The raw result 6 has a class of its own; the next row shows another error result
             // falling to the general wait class.
             f.statusChanges = {{6, 0, {}}};
         },
         [](PcscTalker& t) { t.waitForCardEvent(0, nullptr, nullptr); },
         "WaitForCardEventInvalidHandle",
         [](void* h) {
             int32_t p;
             return ZETTalkWaitForCardEvent(h, &p, 0, nullptr);
         },
         37},
        {"wait, error", false,
         [&](FakePcsc& f) {
             f.statusChanges = {{SCARD_E_INVALID_PARAMETER, 0, {}}};
         },
         [](PcscTalker& t) { t.waitForCardEvent(0, nullptr, nullptr); }, "WaitForCardEventError",
         [](void* h) {
             int32_t p;
             return ZETTalkWaitForCardEvent(h, &p, 0, nullptr);
         },
         13},
        {"wait, reader unknown", false,
         [&](FakePcsc& f) {
             // The call itself succeeds here, and the failure lies only in the reader's event
             // state. Looking at the result alone would take this for a card event.
             f.statusChanges = {{0, SCARD_STATE_UNKNOWN | SCARD_STATE_CHANGED, {}}};
         },
         [](PcscTalker& t) { t.waitForCardEvent(0, nullptr, nullptr); }, "ReaderDisconnectedError",
         [](void* h) {
             int32_t p;
             return ZETTalkWaitForCardEvent(h, &p, 0, nullptr);
         },
         34},
        {"wait, service gone", false,
         [&](FakePcsc& f) {
             // Here the result decides: a missing service is reported as such, although the state
             // also says that the reader is unavailable.
             f.statusChanges = {{SCARD_E_NO_SERVICE, SCARD_STATE_UNAVAILABLE, {}}};
         },
         [](PcscTalker& t) { t.waitForCardEvent(0, nullptr, nullptr); }, "ScardServiceIsDownError",
         [](void* h) {
             int32_t p;
             return ZETTalkWaitForCardEvent(h, &p, 0, nullptr);
         },
         42},
        {"wait, time-out", false,
         [&](FakePcsc& f) {
             // Running out of time is an error class as well, so callers that poll must expect
             // code 14 as the normal answer when nothing happened.
             f.statusChanges = {{SCARD_E_TIMEOUT, 0, {}}};
         },
         [](PcscTalker& t) { t.waitForCardEvent(0, nullptr, nullptr); },
         "WaitForCardEventTimeoutReachedError",
         [](void* h) {
             int32_t p;
             return ZETTalkWaitForCardEvent(h, &p, 0, nullptr);
         },
         14},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        {
            // Each side gets its own fake, so results scripted or used up by one do not carry over
            // to the other.
            FakePcsc fake;
            PcscTalker t;
            t.setReaderName("Virtual PCD 00 00");
            // Has to come before setup: the connection must succeed first, or the scripted failure
            // could hit the opening instead of the operation under test.
            if (r.open)
                t.open(3, 1, 1);
            r.setup(fake);
            // Stays in place if op does not throw, so the comparison fails with a readable text.
            std::string thrown = "nothing";
            try {
                r.op(t);
            } catch (const Error& e) {
                thrown = errorMessage(e);
            }
            EXPECT_EQ(thrown, r.cls);
        }
        {
            FakePcsc fake;
            void* h = nullptr;
            // The exported side repeats the steps through the handle: create, open if the row asks
            // for it, script the failure, call.
            ASSERT_EQ(ZETTalkCreateTalker("Virtual PCD 00 00", &h), 0);
            if (r.open) {
                ASSERT_EQ(ZETTalkOpenReader(h, 3, 1), 0);
            }
            r.setup(fake);
            EXPECT_EQ(r.call(h), r.code);
            // The rows for closing leave a failing disconnect behind. It is put back to success so
            // that destroying the talker, which must return 0, is not judged by the scripted
            // failure.
            fake.disconnectRv = SCARD_S_SUCCESS;
            EXPECT_EQ(ZETTalkDestroyTalker(h), 0);
        }
    }
}
