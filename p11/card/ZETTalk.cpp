// The exported reader functions: a null check, the talker operation, and the mapping of the
// error classes each function lists to its result code.
#include "card/ZETTalk.h"

#include "card/NIMBAErrors.h"
#include "card/PcscTalker.h"
#include "card/TalkResult.h"

#include <memory>

using namespace NIMBALib;

namespace {

// The classes that the create and open functions list (codes 28, 29, 6, 2, 7, 8).
#define ZET_OPEN_ERRORS                                                                            \
    ReaderNameAlreadySetError, ReaderNameNotSetError, ReaderAlreadyOpenError,                      \
        EstablishContextFailedError, ReaderConnectFailedError, UndefinedProtocolError

// The classes that the reopen and reset functions list (codes 28, 29, 6, 2, 35, 8).
#define ZET_REOPEN_ERRORS                                                                          \
    ReaderNameAlreadySetError, ReaderNameNotSetError, ReaderAlreadyOpenError,                      \
        EstablishContextFailedError, ReaderReconnectFailedError, UndefinedProtocolError

// The classes that the destroy, close and disconnect functions list (codes 9, 10).
#define ZET_CLOSE_ERRORS ReaderNotOpenError, ReaderDisconnectFailedError

// The cast from void* is unchecked: handle must hold the IApduTalker address that handleOfTalker
// stored, since the address of a derived object need not be that of its IApduTalker part.
IApduTalker* talker(void* handle)
{
    return talkerFromHandle(handle);
}

// The frame of a function that runs one talker operation: the null check, then op on the talker
// with the classes Listed mapped to their codes.
template <class... Listed, class Op>
int32_t onTalker(void* handle, Op&& op)
{
    // Tested before the frame, so a null handle gets its own code and op never receives a
    // reference made from null.
    if (!handle)
        return kTalkNullHandle;
    // An empty Listed turns every exception of op into kTalkFailure. So does an error derived from
    // a listed class, because talkCodeOf compares exact types.
    return talkFrame<Listed...>([&] {
        op(*talker(handle));
        return static_cast<int32_t>(kTalkOK);
    });
}

// Null when the talker behind the handle is another kind of IApduTalker; pcscValue depends on this
// answer.
PcscTalker* pcscTalker(void* handle)
{
    return dynamic_cast<PcscTalker*>(talker(handle));
}

// One PC/SC value of the talker (0 for a talker that is not on PC/SC).
template <class Get>
int32_t pcscValue(void* handle, uint64_t* out, Get get)
{
    if (!handle)
        return kTalkNullHandle;
    if (!out)
        return kTalkBadArgument;
    *out = 0;
    // Another kind of talker leaves the 0 stored above and the call still answers kTalkOK, so the
    // caller has to look at the value, not the code.
    if (PcscTalker* t = pcscTalker(handle))
        *out = static_cast<uint64_t>(get(*t));
    return kTalkOK;
}

// make may throw at any step of building the talker. *handle is cleared first and filled last, so
// the caller finds either null or a finished talker.
template <class Make>
int32_t create(void** handle, Make&& make)
{
    if (!handle)
        return kTalkNullHandle;
    *handle = nullptr;
    return talkFrame<ZET_OPEN_ERRORS>([&] {
        // Held by unique_ptr until release() below; from then on the caller owns the talker and
        // gives it back through ZETTalkDestroyTalker.
        std::unique_ptr<PcscTalker> made = make();
        *handle = handleOfTalker(made.release());
        return kTalkOK;
    });
}

} // namespace

// Works without a handle: a temporary talker does the listing and is destroyed before the call
// returns. length is required here, while buffer goes to listReaders as it came.
ZET_EXPORT int32_t ZETTalkListReaders(char* buffer, uint32_t* length)
{
    if (!length)
        return kTalkBadArgument;
    return talkFrame<EstablishContextFailedError, ListReadersFailedError,
                     ListReadersBufferTooShortError, FreeMemoryFailedError,
                     ListReadersNoReadersAvailableError>([&] {
        PcscTalker lister(false);
        lister.listReaders(buffer, length);
        return kTalkOK;
    });
}

ZET_EXPORT int32_t ZETTalkCreateTalker(const char* readerName, void** handle)
{
    return create(handle, [&] {
        auto t = std::make_unique<PcscTalker>(false);
        // If the name is refused, t destroys the new talker, create maps the error and *handle
        // stays null.
        t->setReaderName(readerName);
        return t;
    });
}

// Differs from ZETTalkCreateTalker in one thing, the true given to the constructor.
ZET_EXPORT int32_t ZETTalkCreateTalkerWithVC(const char* readerName, void** handle)
{
    return create(handle, [&] {
        auto t = std::make_unique<PcscTalker>(true);
        t->setReaderName(readerName);
        return t;
    });
}

// Builds the talker on a context and card the caller already has, so no reader name is set.
ZET_EXPORT int32_t ZETTalkCreateTalker2(void* context, void* card, void** handle)
{
    return create(handle, [&] { return std::make_unique<PcscTalker>(context, card); });
}

// Repeats the null check and clearing of create instead of calling it: create maps ZET_OPEN_ERRORS
// alone, and here SecureMessagingError needs a code too.
ZET_EXPORT int32_t ZETTalkCreateTalker3(void* context, void* card, const uint8_t* keys,
                                        uint32_t keyLength, uint8_t macKeyAt16, void** handle)
{
    if (!handle)
        return kTalkNullHandle;
    *handle = nullptr;
    // A key block the channel refuses (too short or too long) is reported as such.
    return talkFrame<ZET_OPEN_ERRORS, SecureMessagingError>([&] {
        auto t = std::make_unique<PcscTalker>(context, card);
        // With no keys, or a length of 0, the result is the same plain talker that
        // ZETTalkCreateTalker2 makes.
        if (keys && keyLength != 0) {
            const uint8_t counter[8] = {};
            // The keys and an eight-byte counter of zeros are set before secure messaging starts.
            // If either call throws, t frees the talker and the caller's handle remains null.
            t->NIMBASetSecureMessagingKeys(keys, keyLength, counter, macKeyAt16 != 0);
            t->NIMBAStartSecureMessaging();
        }
        *handle = handleOfTalker(t.release());
        return kTalkOK;
    });
}

// The handle dangles after this call, so no other thread may still be using it, for example in a
// wait for card events.
ZET_EXPORT int32_t ZETTalkDestroyTalker(void* handle)
{
    return onTalker<ZET_CLOSE_ERRORS>(handle, [&](IApduTalker& t) { delete &t; });
}

// Equals ZETTalkOpenReader2 with checkOpen 1.
ZET_EXPORT int32_t ZETTalkOpenReader(void* handle, uint8_t protocols, uint8_t share)
{
    return onTalker<ZET_OPEN_ERRORS>(handle, [&](IApduTalker& t) { t.open(protocols, share, 1); });
}

ZET_EXPORT int32_t ZETTalkOpenReader2(void* handle, uint8_t protocols, uint8_t share,
                                      uint8_t checkOpen)
{
    return onTalker<ZET_OPEN_ERRORS>(handle,
                                     [&](IApduTalker& t) { t.open(protocols, share, checkOpen); });
}

// A failed connection is reported as kTalkReaderReconnectFailed here; ReaderConnectFailedError is
// not in this list and would give kTalkFailure.
ZET_EXPORT int32_t ZETTalkReopenReader(void* handle, uint8_t protocols, uint8_t share)
{
    return onTalker<ZET_REOPEN_ERRORS>(handle,
                                       [&](IApduTalker& t) { t.reconnect(protocols, share); });
}

// Any nonzero warm counts as true, so 2 acts like 1.
ZET_EXPORT int32_t ZETTalkResetReader(void* handle, uint8_t warm, uint8_t protocols, uint8_t share)
{
    return onTalker<ZET_REOPEN_ERRORS>(
        handle, [&](IApduTalker& t) { t.reset(warm != 0, protocols, share); });
}

// The talker itself lives on after closing and must still be destroyed.
ZET_EXPORT int32_t ZETTalkCloseReader(void* handle)
{
    return onTalker<ZET_CLOSE_ERRORS>(handle, [&](IApduTalker& t) { t.close(); });
}

ZET_EXPORT int32_t ZETTalkDisconnectAndResetReader(void* handle)
{
    return onTalker<ZET_CLOSE_ERRORS>(handle, [&](IApduTalker& t) { t.disconnectAndReset(); });
}

ZET_EXPORT int32_t ZETTalkGetATR(void* handle, uint8_t* atr, uint32_t* length)
{
    if (!handle)
        return kTalkNullHandle;
    if (!length)
        return kTalkBadArgument;
    return talkFrame<ReaderNameAlreadySetError, ReaderNameNotSetError, ReaderNotOpenError,
                     EstablishContextFailedError, GetATRFailedError, GetATRBufferTooShortError,
                     FreeMemoryFailedError>([&] {
        // atr is not checked here, only length; what a null atr means is left to the talker.
        talker(handle)->getATR(atr, length);
        return kTalkOK;
    });
}

// A null present gives kTalkFailure, not kTalkBadArgument. eventCount is handed to the talker
// unchecked.
ZET_EXPORT int32_t ZETTalkWaitForCardEvent(void* handle, int32_t* present, uint32_t timeoutMs,
                                           uint64_t* eventCount)
{
    if (!handle)
        return kTalkNullHandle;
    if (!present)
        return kTalkFailure;
    int32_t local = 0;
    const int32_t rv =
        talkFrame<WaitForCardEventInvalidHandle, ReaderDisconnectedError, ReaderNameAlreadySetError,
                  ReaderNameNotSetError, EstablishContextFailedError, WaitForCardEventError,
                  WaitForCardEventTimeoutReachedError, ScardServiceIsDownError, HibernatingError>(
            [&] {
                *present = talker(handle)->waitForCardEvent(timeoutMs, eventCount, &local);
                return kTalkOK;
            });
    // A time-out arrives as an exception, which skips the assignment inside the frame. The state
    // that the talker wrote to local is therefore copied here; after other errors *present keeps
    // its old value.
    if (rv == kTalkWaitForCardEventTimeout)
        *present = local;
    return rv;
}

// *state is written only when the talker returns normally, so a failed call leaves the caller's
// old value in place.
ZET_EXPORT int32_t ZETTalkGetCardStatus(void* handle, uint32_t* state)
{
    if (!handle)
        return kTalkNullHandle;
    if (!state)
        return kTalkFailure;
    return talkFrame<ReaderNameAlreadySetError, ReaderNameNotSetError, EstablishContextFailedError,
                     WaitForCardEventError, WaitForCardEventTimeoutReachedError,
                     CardStatusFailedError>([&] {
        *state = talker(handle)->getCardStatus();
        return kTalkOK;
    });
}

// Lists no error class: whatever the talker throws comes back as kTalkFailure.
ZET_EXPORT int32_t ZETTalkSetReaderAsDisconnected(void* handle)
{
    return onTalker<>(handle, [&](IApduTalker& t) { t.SetReaderAsDisconnected(); });
}

ZET_EXPORT int32_t ZETTalkGetPCSCCardHandle(void* handle, uint64_t* card)
{
    return pcscValue(handle, card, [](PcscTalker& t) { return t.getCardHandle(); });
}

ZET_EXPORT int32_t ZETTalkGetPCSCCardContext(void* handle, uint64_t* context)
{
    return pcscValue(handle, context, [](PcscTalker& t) { return t.getCardContext(); });
}

// Takes no handle and answers 0 whatever talkers exist, including those made by
// ZETTalkCreateTalkerWithVC.
ZET_EXPORT int32_t ZETTalkIsInVCMode(uint8_t* answer)
{
    if (!answer)
        return kTalkBadArgument;
    *answer = 0;
    return kTalkOK;
}

ZET_EXPORT int32_t ZETTalkSetLogBuffer(void* handle, uint32_t size)
{
    return onTalker<>(handle, [&](IApduTalker& t) { t.setLogBuffer(size); });
}

ZET_EXPORT int32_t ZETTalkRetrieveLogBufferContents(void* handle, uint8_t* buffer, uint32_t* length)
{
    return onTalker<GetLogContentsInvalidParamsError, GetLogContentsBufferTooShortError>(
        handle, [&](IApduTalker& t) { t.getLogBuffer(buffer, length); });
}

// *replyLength is the capacity on entry and the answer's length on return. That length includes
// the two status bytes, so 256 data bytes need room for 258.
ZET_EXPORT int32_t ZETTalkTransmit(void* handle, const uint8_t* command, uint32_t commandLength,
                                   uint8_t* reply, uint64_t* replyLength)
{
    if (!handle)
        return kTalkNullHandle;
    if (!command || commandLength < kApduHeaderLength || !reply || !replyLength)
        return kTalkBadArgument;
    // The talker refuses a command longer than it may send (InvalidParametersError).
    return talkFrame<ReaderNotOpenError, ReplyBufferTooShortError, SecureMessagingError,
                     SecureMessagingBufferTooSmallError, InvalidParametersError>([&] {
        // The last 0 gives no expected length; under T=0 PcscTalker can take one from the
        // command's Le byte. The null trace arguments do not stop PcscTalker from recording into
        // its own log buffer when it has one.
        const int32_t rv = talker(handle)->transmit(command, commandLength, reply, replyLength,
                                                    nullptr, nullptr, 0);
        // A failed exchange is returned by transmit as a nonzero code, not thrown. That code is
        // folded into kTalkTransmitFailed and the caller does not see it.
        return rv == 0 ? kTalkOK : kTalkTransmitFailed;
    });
}

ZET_EXPORT int32_t ZETTalkSetMaxTransmitLength(void* handle, uint32_t maxRequest, uint32_t maxReply)
{
    return onTalker<IllegalMaxTransmitSizeError>(
        handle, [&](IApduTalker& t) { t.setMaxTransmitLength(maxRequest, maxReply); });
}

ZET_EXPORT int32_t ZETTalkBeginTransaction(void* handle)
{
    return onTalker<ReaderNotOpenError, TransactionError>(
        handle, [&](IApduTalker& t) { t.beginTransaction(); });
}

// Shares TransactionError with ZETTalkBeginTransaction but must answer 33 where that function
// answers 32.
ZET_EXPORT int32_t ZETTalkEndTransaction(void* handle)
{
    if (!handle)
        return kTalkNullHandle;
    return talkFrame<ReaderNotOpenError>([&] {
        // The inner catch has to come before the frame sees the error: TalkCodeOf would give the
        // begin code, and an unlisted class would give kTalkFailure.
        try {
            talker(handle)->endTransaction();
        } catch (const TransactionError&) {
            return static_cast<int32_t>(kTalkEndTransactionError);
        }
        return static_cast<int32_t>(kTalkOK);
    });
}

// False covers a null handle, no wait in progress and an exception alike. The handle must stay
// alive during the call, since it comes from a thread other than the waiting one.
bool NIMBALib::CancelCardEventWait(void* handle) noexcept
{
    if (!handle)
        return false;
    try {
        return talker(handle)->cancelWait();
    } catch (...) {
        return false;
    }
}
