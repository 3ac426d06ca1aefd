#pragma once
// Errors of the card communication layer. Every failure inside p11/card is thrown as one of these
// classes; the exported reader and card-command functions catch them by exact class and turn them
// into their small integer result codes, so none ever leaves the library.
#include <string>

namespace NIMBALib {

// Base of the family. The message is the unqualified name of the class that was thrown. It is
// kept for a debugger and read by the family's own tests only (ErrorMessageReader): nothing in
// the library reads it or hands it out, callers see result codes.
class Error {
public:
    Error() = default;
    Error(const Error&) = default;
    Error& operator=(const Error&) = default;
    virtual ~Error();

    void setMessage(const char* text) { m_message = text ? text : ""; }

private:
    friend struct ErrorMessageReader;
    const std::string& message() const { return m_message; }

    std::string m_message;
};

// Every class derives straight from Error (no intermediate classes): a handler names one class or
// catches the whole family through the base.
#define NIMBALIB_ERROR_CLASS(Name)                                                                 \
    class Name : public Error {                                                                    \
    public:                                                                                        \
        Name() { setMessage(#Name); }                                                              \
        ~Name() override;                                                                          \
    };

NIMBALIB_ERROR_CLASS(ReaderNameAlreadySetError)
NIMBALIB_ERROR_CLASS(ReaderNameNotSetError)
NIMBALIB_ERROR_CLASS(EstablishContextFailedError)
NIMBALIB_ERROR_CLASS(ReleaseContextFailedError)
NIMBALIB_ERROR_CLASS(ListReadersFailedError)
NIMBALIB_ERROR_CLASS(ListReadersNoReadersAvailableError)
NIMBALIB_ERROR_CLASS(ListReadersBufferTooShortError)
NIMBALIB_ERROR_CLASS(ReaderAlreadyOpenError)
NIMBALIB_ERROR_CLASS(ReaderConnectFailedError)
NIMBALIB_ERROR_CLASS(ReaderReconnectFailedError)
NIMBALIB_ERROR_CLASS(UndefinedProtocolError)
NIMBALIB_ERROR_CLASS(ReaderNotOpenError)
NIMBALIB_ERROR_CLASS(ReaderDisconnectFailedError)
NIMBALIB_ERROR_CLASS(ReaderDisconnectedError)
NIMBALIB_ERROR_CLASS(ScardServiceIsDownError)
NIMBALIB_ERROR_CLASS(CardStatusFailedError)
NIMBALIB_ERROR_CLASS(GetATRFailedError)
NIMBALIB_ERROR_CLASS(GetATRBufferTooShortError)
NIMBALIB_ERROR_CLASS(WaitForCardEventError)
NIMBALIB_ERROR_CLASS(WaitForCardEventInvalidHandle)
NIMBALIB_ERROR_CLASS(WaitForCardEventTimeoutReachedError)
NIMBALIB_ERROR_CLASS(TransactionError)
NIMBALIB_ERROR_CLASS(IllegalMaxTransmitSizeError)
NIMBALIB_ERROR_CLASS(GetLogContentsInvalidParamsError)
NIMBALIB_ERROR_CLASS(GetLogContentsBufferTooShortError)
NIMBALIB_ERROR_CLASS(ReplyBufferTooShortError)
NIMBALIB_ERROR_CLASS(FailureError)
NIMBALIB_ERROR_CLASS(InvalidParametersError)
NIMBALIB_ERROR_CLASS(MissingParametersError)
NIMBALIB_ERROR_CLASS(ApduResponseDataError)
NIMBALIB_ERROR_CLASS(NoStatusAvailableError)
NIMBALIB_ERROR_CLASS(TransmitFailedError)
NIMBALIB_ERROR_CLASS(SecureMessagingError)
NIMBALIB_ERROR_CLASS(SecureMessagingBufferTooSmallError)
// Named in handlers of the exported functions; nothing raises them.
NIMBALIB_ERROR_CLASS(ApduTypeMismatchError)
NIMBALIB_ERROR_CLASS(FreeMemoryFailedError)
NIMBALIB_ERROR_CLASS(HibernatingError)
NIMBALIB_ERROR_CLASS(KeyIDOutOfRangeError)
NIMBALIB_ERROR_CLASS(LeOutOfRangeError)

#undef NIMBALIB_ERROR_CLASS

} // namespace NIMBALib
