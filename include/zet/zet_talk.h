/* libZETP11's reader API, callable from C and C++: talkers (opaque handles), connection, ATR,
 * card events, transactions, raw command APDUs and the APDU trace. Every function returns a
 * TalkResult code (below). Link with -lZETP11 (pkg-config: zetp11). */
#ifndef ZET_ZET_TALK_H
#define ZET_ZET_TALK_H

#include <stdint.h>

#ifdef __cplusplus
// C linkage gives C and C++ callers the same symbol names. It also rules out overloading, so
// variants need names of their own, such as ZETTalkOpenReader2. Default visibility keeps the
// symbols exported even when the library is built with hidden visibility.
#define ZET_C_API extern "C" __attribute__((visibility("default")))
#else
// C has no linkage string after extern, so this branch sets the visibility alone.
#define ZET_C_API extern __attribute__((visibility("default")))
#endif

// A fixed 32-bit type keeps the size of the result independent of the size a compiler picks for
// the enum below.
typedef int32_t TalkResult;

/* Result codes of the reader (ZETTalk...) and card-command (NIMBACard...) functions. */
enum {
    // Zero must stay the success value: callers such as Control2BeginTransaction compare with 0
    // and turn every other code into one general error.
    kTalkOK = 0,
    kTalkFailure = 1,
    kTalkEstablishContextFailed = 2,
    kTalkListReadersFailed = 3,
    kTalkListReadersBufferTooShort = 4,
    kTalkFreeMemoryFailed = 5,
    kTalkReaderAlreadyOpen = 6,
    kTalkReaderConnectFailed = 7,
    kTalkUndefinedProtocol = 8,
    kTalkReaderNotOpen = 9,
    kTalkReaderDisconnectFailed = 10,
    kTalkGetATRFailed = 11,
    kTalkGetATRBufferTooShort = 12,
    kTalkWaitForCardEventError = 13,
    kTalkWaitForCardEventTimeout = 14,
    // The values 15, 19 and 21 are unassigned. Callers are compiled against these numbers, so a
    // new code must not shift the existing ones.
    kTalkNullHandle = 16,
    kTalkBadArgument = 17,
    kTalkTransmitFailed = 18,
    kTalkNoStatusAvailable = 20,
    kTalkMissingParameters = 22,
    kTalkLeOutOfRange = 23,
    kTalkKeyIDOutOfRange = 24,
    kTalkApduTypeMismatch = 25,
    kTalkApduResponseData = 26,
    kTalkReplyBufferTooShort = 27,
    kTalkReaderNameAlreadySet = 28,
    kTalkReaderNameNotSet = 29,
    kTalkCardStatusFailed = 30,
    kTalkNoReadersAvailable = 31,
    kTalkBeginTransactionError = 32,
    kTalkEndTransactionError = 33,
    kTalkReaderDisconnected = 34,
    kTalkReaderReconnectFailed = 35,
    kTalkIllegalMaxTransmitSize = 36,
    kTalkWaitForCardEventInvalidHandle = 37,
    kTalkSecureMessagingError = 38,
    kTalkSecureMessagingBufferTooSmall = 39,
    kTalkGetLogContentsInvalidParams = 40,
    kTalkGetLogContentsBufferTooShort = 41,
    kTalkScardServiceIsDown = 42,
    kTalkHibernating = 43,
};

ZET_C_API TalkResult ZETTalkListReaders(char* buffer, uint32_t* length);
// Creating a talker is separate from opening its reader: Control2CreateTalker calls this, then
// ZETTalkOpenReader, then ZETTalkSetMaxTransmitLength. It also treats a handle that is still null
// after result 0 as a failure.
ZET_C_API TalkResult ZETTalkCreateTalker(const char* readerName, void** handle);
ZET_C_API TalkResult ZETTalkCreateTalkerWithVC(const char* readerName, void** handle);
// Context and card are both untyped pointers, so the compiler accepts them in the wrong order.
ZET_C_API TalkResult ZETTalkCreateTalker2(void* context, void* card, void** handle);
ZET_C_API TalkResult ZETTalkCreateTalker3(void* context, void* card, const uint8_t* keys,
                                          uint32_t keyLength, uint8_t macKeyAt16, void** handle);
// Control2DestroyTalker closes the reader first, but calls this even when closing failed, so that
// the handle is not leaked.
ZET_C_API TalkResult ZETTalkDestroyTalker(void* handle);
ZET_C_API TalkResult ZETTalkOpenReader(void* handle, uint8_t protocols, uint8_t share);
ZET_C_API TalkResult ZETTalkOpenReader2(void* handle, uint8_t protocols, uint8_t share,
                                        uint8_t checkOpen);
ZET_C_API TalkResult ZETTalkReopenReader(void* handle, uint8_t protocols, uint8_t share);
ZET_C_API TalkResult ZETTalkResetReader(void* handle, uint8_t warm, uint8_t protocols,
                                        uint8_t share);
ZET_C_API TalkResult ZETTalkCloseReader(void* handle);
ZET_C_API TalkResult ZETTalkDisconnectAndResetReader(void* handle);
ZET_C_API TalkResult ZETTalkGetATR(void* handle, uint8_t* atr, uint32_t* length);
ZET_C_API TalkResult ZETTalkWaitForCardEvent(void* handle, int32_t* present, uint32_t timeoutMs,
                                             uint64_t* eventCount);
ZET_C_API TalkResult ZETTalkGetCardStatus(void* handle, uint32_t* state);
ZET_C_API TalkResult ZETTalkSetReaderAsDisconnected(void* handle);
// The width of a PC/SC card handle differs between platforms; 64 bits hold either form.
ZET_C_API TalkResult ZETTalkGetPCSCCardHandle(void* handle, uint64_t* card);
ZET_C_API TalkResult ZETTalkGetPCSCCardContext(void* handle, uint64_t* context);
ZET_C_API TalkResult ZETTalkIsInVCMode(uint8_t* answer);
ZET_C_API TalkResult ZETTalkSetLogBuffer(void* handle, uint32_t size);
ZET_C_API TalkResult ZETTalkRetrieveLogBufferContents(void* handle, uint8_t* buffer,
                                                      uint32_t* length);
// A command of fewer than its 4 header bytes, or longer than the longest extended APDU or the
// talker's maximum request size, is refused with 17 before anything is copied or sent.
ZET_C_API TalkResult ZETTalkTransmit(void* handle, const uint8_t* command, uint32_t commandLength,
                                     uint8_t* reply, uint64_t* replyLength);
// The request maximum set here is one of the limits that ZETTalkTransmit checks a command against
// before sending it.
ZET_C_API TalkResult ZETTalkSetMaxTransmitLength(void* handle, uint32_t maxRequest,
                                                 uint32_t maxReply);
ZET_C_API TalkResult ZETTalkBeginTransaction(void* handle);
ZET_C_API TalkResult ZETTalkEndTransaction(void* handle);

#endif
