// Every reader function that works on a talker, against every card-layer error class and against
// exceptions from outside the family: the class's code where the function lists it, 1 elsewhere.
#include "ErrorMessage.h"

#include "card/IApduTalker.h"
#include "card/NIMBAErrors.h"
#include "card/ZETTalk.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

using namespace NIMBALib;

namespace {

// A talker whose every operation throws what the test sets.
class ThrowingTalker : public IApduTalker {
public:
    // One talker, and so one handle, serves the whole test: swapping this function switches every
    // throwing operation at once between quiet success and a chosen exception. The default does
    // nothing, so operations succeed until a test sets it.
    std::function<void()> raise = [] {};

    void listReaders(char*, uint32_t*) override { raise(); }
    void setReaderName(const char*) override { raise(); }
    void open(uint8_t, uint8_t, uint8_t) override { raise(); }
    void reconnect(uint8_t, uint8_t) override { raise(); }
    void reset(bool, uint8_t, uint8_t) override { raise(); }
    void getATR(uint8_t*, uint32_t*) override { raise(); }
    // The comma expression runs raise() first, so the 0 is returned only when raise() comes back
    // normally. The output arguments are left untouched in either case.
    int32_t waitForCardEvent(uint32_t, uint64_t*, int32_t*) override { return raise(), 0; }
    uint32_t getCardStatus() override { return raise(), 0; }
    void close() override { raise(); }
    void disconnectAndReset() override { raise(); }
    uint8_t getActiveProtocol() override { return raise(), 1; }
    int32_t transmit(const uint8_t*, uint32_t, uint8_t*, uint64_t*, uint8_t*, uint32_t*,
                     uint32_t) override
    {
        return raise(), 0;
    }
    void setLogBuffer(uint32_t) override { raise(); }
    void getLogBuffer(uint8_t*, uint32_t*) override { raise(); }
    void beginTransaction() override { raise(); }
    void endTransaction() override { raise(); }
    void setMaxTransmitLength(uint32_t, uint32_t) override { raise(); }
    // The two size limits are constants and do not go through raise(), so a caller that asks for
    // them gets an answer even while the operations are set to throw.
    uint32_t getMaxRequestSize() const override { return 65535; }
    uint32_t getMaxReplySize() const override { return 65535; }
    void NIMBASetSecureMessagingKeys(const uint8_t*, uint32_t, const uint8_t*, bool) override
    {
        raise();
    }
    void NIMBASetSecureMessagingKeysWithChallenge(const uint8_t*, uint32_t, const uint8_t*,
                                                  uint32_t, const uint8_t*, bool) override
    {
        raise();
    }
    void NIMBAGetSecureMessagingKeys(uint8_t*, uint32_t*, uint8_t*) override { raise(); }
    void NIMBAStartSecureMessaging() override { raise(); }
    // Stays false even after NIMBAStartSecureMessaging(), because this talker keeps no state
    // besides raise.
    bool NIMBAUsingSecureMessaging() override { return false; }
    void NIMBAEndSecureMessaging() override { raise(); }
    void SetReaderAsDisconnected() override { raise(); }
    void UseShortApdus() override { raise(); }
    bool IsUsingShortApdus() const override { return false; }
    uint32_t GetCommBufferSize() const override { return 0; }
};

// One exception to inject. The name is the text errorMessage() gives for the class, and it is the
// key into both Function::listed and kCode, so those tables must spell it exactly the same way.
struct Raiser {
    std::string name;
    std::function<void()> raise;
};

// The fold runs left to right and adds one entry for each class in the order given. Each lambda
// throws a fresh E by its own static type, so a handler sees the exact class and not a base copy.
// Each E must be default-constructible and accepted by errorMessage().
template <class... E>
std::vector<Raiser> raisersOf()
{
    std::vector<Raiser> out;
    ((out.push_back({errorMessage(E()), [] { throw E(); }})), ...);
    return out;
}

// Each class's code where a function lists it (TransactionError is 32 when beginning and 33 when
// ending a transaction).
const std::map<std::string, int32_t> kCode = {
    {"EstablishContextFailedError", 2},
    {"ListReadersFailedError", 3},
    {"ListReadersBufferTooShortError", 4},
    {"FreeMemoryFailedError", 5},
    {"ReaderAlreadyOpenError", 6},
    {"ReaderConnectFailedError", 7},
    {"UndefinedProtocolError", 8},
    {"ReaderNotOpenError", 9},
    {"ReaderDisconnectFailedError", 10},
    {"GetATRFailedError", 11},
    {"GetATRBufferTooShortError", 12},
    {"WaitForCardEventError", 13},
    {"WaitForCardEventTimeoutReachedError", 14},
    {"NoStatusAvailableError", 20},
    {"InvalidParametersError", 17},
    {"MissingParametersError", 22},
    {"LeOutOfRangeError", 23},
    {"KeyIDOutOfRangeError", 24},
    {"ApduTypeMismatchError", 25},
    {"ApduResponseDataError", 26},
    {"ReplyBufferTooShortError", 27},
    {"ReaderNameAlreadySetError", 28},
    {"ReaderNameNotSetError", 29},
    {"CardStatusFailedError", 30},
    {"ListReadersNoReadersAvailableError", 31},
    {"ReaderDisconnectedError", 34},
    {"ReaderReconnectFailedError", 35},
    {"IllegalMaxTransmitSizeError", 36},
    {"WaitForCardEventInvalidHandle", 37},
    {"SecureMessagingError", 38},
    {"SecureMessagingBufferTooSmallError", 39},
    {"GetLogContentsInvalidParamsError", 40},
    {"GetLogContentsBufferTooShortError", 41},
    {"ScardServiceIsDownError", 42},
    {"HibernatingError", 43},
};

} // namespace

// Each of the 16 functions is called 43 times: once with nothing thrown, once for each of the 39
// error classes and three times with foreign exceptions. ReleaseContextFailedError, FailureError
// and TransmitFailedError are raised too but have no entry in kCode, because no function lists
// them and 1 is expected everywhere.
TEST(ReaderApiCodes, EachFunctionMapsItsOwnClassesAndGivesOneForTheRest)
{
    const std::vector<Raiser> raisers =
        raisersOf<ReaderNameAlreadySetError, ReaderNameNotSetError, EstablishContextFailedError,
                  ReleaseContextFailedError, ListReadersFailedError,
                  ListReadersNoReadersAvailableError, ListReadersBufferTooShortError,
                  ReaderAlreadyOpenError, ReaderConnectFailedError, ReaderReconnectFailedError,
                  UndefinedProtocolError, ReaderNotOpenError, ReaderDisconnectFailedError,
                  ReaderDisconnectedError, ScardServiceIsDownError, CardStatusFailedError,
                  GetATRFailedError, GetATRBufferTooShortError, WaitForCardEventError,
                  WaitForCardEventInvalidHandle, WaitForCardEventTimeoutReachedError,
                  TransactionError, IllegalMaxTransmitSizeError, GetLogContentsInvalidParamsError,
                  GetLogContentsBufferTooShortError, ReplyBufferTooShortError, FailureError,
                  InvalidParametersError, MissingParametersError, ApduResponseDataError,
                  NoStatusAvailableError, TransmitFailedError, SecureMessagingError,
                  SecureMessagingBufferTooSmallError, ApduTypeMismatchError, FreeMemoryFailedError,
                  HibernatingError, KeyIDOutOfRangeError, LeOutOfRangeError>();
    // Pins the size of the list, so adding or dropping a class has to be acknowledged here. A new
    // class that some function lists also needs an entry in kCode, or the at() lookup below
    // throws.
    ASSERT_EQ(raisers.size(), 39u);

    using Names = std::set<std::string>;
    // Shared by both open functions. A class left out of a set is as much a check as one that is
    // in it, since its expected code becomes 1.
    const Names open = {"ReaderNameAlreadySetError", "ReaderNameNotSetError",
                        "ReaderAlreadyOpenError",    "EstablishContextFailedError",
                        "ReaderConnectFailedError",  "UndefinedProtocolError"};
    // Differs from the open set in one name: ReaderReconnectFailedError replaces
    // ReaderConnectFailedError. Reopening must therefore give 35 for the first and 1 for the
    // second, while opening gives 1 and 7.
    const Names reopen = {"ReaderNameAlreadySetError",  "ReaderNameNotSetError",
                          "ReaderAlreadyOpenError",     "EstablishContextFailedError",
                          "ReaderReconnectFailedError", "UndefinedProtocolError"};
    // ReaderDisconnectedError is not in this set, so closing must answer it with 1 and not 34.
    const Names close = {"ReaderNotOpenError", "ReaderDisconnectFailedError"};
    struct Function {
        const char* name;
        // Classes that must come back with their own code. An empty set means that each error
        // class must give 1.
        Names listed;
        // Kept per function because this one class has two codes, which kCode cannot hold under a
        // single name. Rows that do not list the class carry 0, which is then never read.
        int32_t transactionCode; // what TransactionError gives when listed
        std::function<int32_t(void*)> call;
    };
    // The lambdas below capture these locals by reference, so they must stay alive as long as the
    // table is in use.
    uint8_t buffer[64];
    uint32_t length32 = 0;
    uint64_t length64 = 0;
    int32_t present = 0;
    uint32_t state = 0;
    const uint8_t command[5] = {0x00, 0xB0, 0x00, 0x00, 0x00};
    const Function functions[] = {
        {"ZETTalkOpenReader", open, 0, [&](void* h) { return ZETTalkOpenReader(h, 3, 1); }},
        {"ZETTalkOpenReader2", open, 0, [&](void* h) { return ZETTalkOpenReader2(h, 3, 1, 0); }},
        {"ZETTalkReopenReader", reopen, 0, [&](void* h) { return ZETTalkReopenReader(h, 3, 1); }},
        {"ZETTalkResetReader", reopen, 0, [&](void* h) { return ZETTalkResetReader(h, 1, 3, 1); }},
        {"ZETTalkCloseReader", close, 0, [&](void* h) { return ZETTalkCloseReader(h); }},
        {"ZETTalkDisconnectAndResetReader", close, 0,
         [&](void* h) { return ZETTalkDisconnectAndResetReader(h); }},
        {"ZETTalkGetATR",
         {"ReaderNameAlreadySetError", "ReaderNameNotSetError", "ReaderNotOpenError",
          "EstablishContextFailedError", "GetATRFailedError", "GetATRBufferTooShortError",
          "FreeMemoryFailedError"},
         0,
         [&](void* h) {
             // The length is passed by address, so it is set again before each call; otherwise a
             // value left by an earlier call could change the outcome.
             length32 = sizeof buffer;
             return ZETTalkGetATR(h, buffer, &length32);
         }},
        {"ZETTalkWaitForCardEvent",
         {"WaitForCardEventInvalidHandle", "ReaderDisconnectedError", "ReaderNameAlreadySetError",
          "ReaderNameNotSetError", "EstablishContextFailedError", "WaitForCardEventError",
          "WaitForCardEventTimeoutReachedError", "ScardServiceIsDownError", "HibernatingError"},
         0,
         [&](void* h) { return ZETTalkWaitForCardEvent(h, &present, 0, &length64); }},
        {"ZETTalkGetCardStatus",
         {"ReaderNameAlreadySetError", "ReaderNameNotSetError", "EstablishContextFailedError",
          "WaitForCardEventError", "WaitForCardEventTimeoutReachedError", "CardStatusFailedError"},
         0,
         [&](void* h) { return ZETTalkGetCardStatus(h, &state); }},
        {"ZETTalkSetReaderAsDisconnected",
         {},
         0,
         [&](void* h) { return ZETTalkSetReaderAsDisconnected(h); }},
        {"ZETTalkSetLogBuffer", {}, 0, [&](void* h) { return ZETTalkSetLogBuffer(h, 100); }},
        {"ZETTalkRetrieveLogBufferContents",
         {"GetLogContentsInvalidParamsError", "GetLogContentsBufferTooShortError"},
         0,
         [&](void* h) {
             length32 = sizeof buffer;
             return ZETTalkRetrieveLogBufferContents(h, buffer, &length32);
         }},
        {"ZETTalkTransmit",
         {"ReaderNotOpenError", "ReplyBufferTooShortError", "SecureMessagingError",
          "SecureMessagingBufferTooSmallError", "InvalidParametersError"},
         0,
         [&](void* h) {
             // This variable is also handed to ZETTalkWaitForCardEvent in an earlier row, so the
             // buffer size of 64 has to be restored here before each transmit.
             length64 = sizeof buffer;
             return ZETTalkTransmit(h, command, sizeof command, buffer, &length64);
         }},
        {"ZETTalkSetMaxTransmitLength",
         {"IllegalMaxTransmitSizeError"},
         0,
         [&](void* h) { return ZETTalkSetMaxTransmitLength(h, 600, 600); }},
        {"ZETTalkBeginTransaction",
         {"ReaderNotOpenError", "TransactionError"},
         32,
         [&](void* h) { return ZETTalkBeginTransaction(h); }},
        {"ZETTalkEndTransaction",
         {"ReaderNotOpenError", "TransactionError"},
         33,
         [&](void* h) { return ZETTalkEndTransaction(h); }},
    };

    ThrowingTalker talker;
    // The inner cast matters: a void* keeps no type, so it must hold the address of the
    // IApduTalker base and not simply that of the derived object, for a cast back to IApduTalker*
    // to be valid.
    void* handle = static_cast<void*>(static_cast<IApduTalker*>(&talker));
    for (const Function& f : functions) {
        SCOPED_TRACE(f.name);
        // The previous round ended with a talker that throws an int, so it has to be quietened
        // before the success check.
        talker.raise = [] {};
        // Shows that the arguments in the row are accepted. Without this, a 1 expected below could
        // come from a rejected argument instead of the mapped exception.
        EXPECT_EQ(f.call(handle), 0);
        for (const Raiser& r : raisers) {
            SCOPED_TRACE(r.name);
            int32_t expected = 1;
            // For ReaderNotOpenError, ZETTalkCloseReader lists the name and must give 9, while
            // ZETTalkOpenReader does not and must give 1. TransactionError takes the row's code,
            // 32 or 33, and never reaches kCode.
            if (f.listed.count(r.name))
                expected = r.name == "TransactionError" ? f.transactionCode : kCode.at(r.name);
            talker.raise = r.raise;
            EXPECT_EQ(f.call(handle), expected);
        }
        // Exceptions from outside the family give the generic code too.
        talker.raise = [] { throw std::bad_alloc(); };
        EXPECT_EQ(f.call(handle), 1);
        talker.raise = [] { throw std::runtime_error("x"); };
        EXPECT_EQ(f.call(handle), 1);
        // An int does not derive from std::exception, so only a catch-all handler turns it into 1.
        // A function that caught just std::exception would let it escape into the test.
        talker.raise = [] { throw 7; };
        EXPECT_EQ(f.call(handle), 1);
    }
}
