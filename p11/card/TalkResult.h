#pragma once
// Result codes of the exported reader (ZETTalk...) and card-command (NIMBACard...) functions, and
// the frame that turns card-layer errors into them: each function lists the error classes it
// maps; a class outside its list, and any other exception, gives kTalkFailure.
#include "card/IApduTalker.h"
#include "card/NIMBAErrors.h"
#include "zet/zet_talk.h"

#include <cstdint>
#include <typeinfo>

namespace NIMBALib {

// The code of each error class. TransactionError is 32 here; ZETTalkEndTransaction maps it to 33.
template <class E>
struct TalkCodeOf;
#define NIMBALIB_TALK_CODE(Name, Code)                                                             \
    template <>                                                                                    \
    struct TalkCodeOf<Name> {                                                                      \
        static constexpr int32_t value = Code;                                                     \
    };
NIMBALIB_TALK_CODE(EstablishContextFailedError, kTalkEstablishContextFailed)
NIMBALIB_TALK_CODE(ListReadersFailedError, kTalkListReadersFailed)
NIMBALIB_TALK_CODE(ListReadersBufferTooShortError, kTalkListReadersBufferTooShort)
NIMBALIB_TALK_CODE(FreeMemoryFailedError, kTalkFreeMemoryFailed)
NIMBALIB_TALK_CODE(ReaderAlreadyOpenError, kTalkReaderAlreadyOpen)
NIMBALIB_TALK_CODE(ReaderConnectFailedError, kTalkReaderConnectFailed)
NIMBALIB_TALK_CODE(UndefinedProtocolError, kTalkUndefinedProtocol)
NIMBALIB_TALK_CODE(ReaderNotOpenError, kTalkReaderNotOpen)
NIMBALIB_TALK_CODE(ReaderDisconnectFailedError, kTalkReaderDisconnectFailed)
NIMBALIB_TALK_CODE(GetATRFailedError, kTalkGetATRFailed)
NIMBALIB_TALK_CODE(GetATRBufferTooShortError, kTalkGetATRBufferTooShort)
NIMBALIB_TALK_CODE(WaitForCardEventError, kTalkWaitForCardEventError)
NIMBALIB_TALK_CODE(WaitForCardEventTimeoutReachedError, kTalkWaitForCardEventTimeout)
NIMBALIB_TALK_CODE(NoStatusAvailableError, kTalkNoStatusAvailable)
NIMBALIB_TALK_CODE(InvalidParametersError, kTalkBadArgument)
NIMBALIB_TALK_CODE(MissingParametersError, kTalkMissingParameters)
NIMBALIB_TALK_CODE(LeOutOfRangeError, kTalkLeOutOfRange)
NIMBALIB_TALK_CODE(KeyIDOutOfRangeError, kTalkKeyIDOutOfRange)
NIMBALIB_TALK_CODE(ApduTypeMismatchError, kTalkApduTypeMismatch)
NIMBALIB_TALK_CODE(ApduResponseDataError, kTalkApduResponseData)
NIMBALIB_TALK_CODE(ReplyBufferTooShortError, kTalkReplyBufferTooShort)
NIMBALIB_TALK_CODE(ReaderNameAlreadySetError, kTalkReaderNameAlreadySet)
NIMBALIB_TALK_CODE(ReaderNameNotSetError, kTalkReaderNameNotSet)
NIMBALIB_TALK_CODE(CardStatusFailedError, kTalkCardStatusFailed)
NIMBALIB_TALK_CODE(ListReadersNoReadersAvailableError, kTalkNoReadersAvailable)
NIMBALIB_TALK_CODE(TransactionError, kTalkBeginTransactionError)
NIMBALIB_TALK_CODE(ReaderDisconnectedError, kTalkReaderDisconnected)
NIMBALIB_TALK_CODE(ReaderReconnectFailedError, kTalkReaderReconnectFailed)
NIMBALIB_TALK_CODE(IllegalMaxTransmitSizeError, kTalkIllegalMaxTransmitSize)
NIMBALIB_TALK_CODE(WaitForCardEventInvalidHandle, kTalkWaitForCardEventInvalidHandle)
NIMBALIB_TALK_CODE(SecureMessagingError, kTalkSecureMessagingError)
NIMBALIB_TALK_CODE(SecureMessagingBufferTooSmallError, kTalkSecureMessagingBufferTooSmall)
NIMBALIB_TALK_CODE(GetLogContentsInvalidParamsError, kTalkGetLogContentsInvalidParams)
NIMBALIB_TALK_CODE(GetLogContentsBufferTooShortError, kTalkGetLogContentsBufferTooShort)
NIMBALIB_TALK_CODE(ScardServiceIsDownError, kTalkScardServiceIsDown)
NIMBALIB_TALK_CODE(HibernatingError, kTalkHibernating)
#undef NIMBALIB_TALK_CODE

// The code for e when the function lists the classes Listed (matched by exact class).
template <class... Listed>
int32_t talkCodeOf(const Error& e)
{
    int32_t code = kTalkFailure;
    ((code == kTalkFailure && typeid(e) == typeid(Listed) ? (code = TalkCodeOf<Listed>::value) : 0),
     ...);
    return code;
}

// Runs body (which returns a code) and maps what it throws; nothing leaves.
template <class... Listed, class Body>
int32_t talkFrame(Body&& body) noexcept
{
    try {
        return body();
    } catch (const Error& e) {
        return talkCodeOf<Listed...>(e);
    } catch (...) {
        return kTalkFailure;
    }
}

// The opaque handle of the exported functions and the talker behind it.
inline IApduTalker* talkerFromHandle(void* handle)
{
    return static_cast<IApduTalker*>(handle);
}
inline void* handleOfTalker(IApduTalker* talker)
{
    return static_cast<void*>(talker);
}

} // namespace NIMBALib
