#pragma once
// The exported reader API: talkers (opaque handles), connection, ATR, card events, transactions,
// raw command APDUs and the APDU trace. Every function returns a TalkResult code (TalkResult.h).
#include "services/ZetExport.h"

#include <cstdint>

ZET_EXPORT int32_t ZETTalkListReaders(char* buffer, uint32_t* length);
ZET_EXPORT int32_t ZETTalkCreateTalker(const char* readerName, void** handle);
ZET_EXPORT int32_t ZETTalkCreateTalkerWithVC(const char* readerName, void** handle);
ZET_EXPORT int32_t ZETTalkCreateTalker2(void* context, void* card, void** handle);
ZET_EXPORT int32_t ZETTalkCreateTalker3(void* context, void* card, const uint8_t* keys,
                                        uint32_t keyLength, uint8_t macKeyAt16, void** handle);
ZET_EXPORT int32_t ZETTalkDestroyTalker(void* handle);
ZET_EXPORT int32_t ZETTalkOpenReader(void* handle, uint8_t protocols, uint8_t share);
ZET_EXPORT int32_t ZETTalkOpenReader2(void* handle, uint8_t protocols, uint8_t share,
                                      uint8_t checkOpen);
ZET_EXPORT int32_t ZETTalkReopenReader(void* handle, uint8_t protocols, uint8_t share);
ZET_EXPORT int32_t ZETTalkResetReader(void* handle, uint8_t warm, uint8_t protocols, uint8_t share);
ZET_EXPORT int32_t ZETTalkCloseReader(void* handle);
ZET_EXPORT int32_t ZETTalkDisconnectAndResetReader(void* handle);
ZET_EXPORT int32_t ZETTalkGetATR(void* handle, uint8_t* atr, uint32_t* length);
ZET_EXPORT int32_t ZETTalkWaitForCardEvent(void* handle, int32_t* present, uint32_t timeoutMs,
                                           uint64_t* eventCount);
ZET_EXPORT int32_t ZETTalkGetCardStatus(void* handle, uint32_t* state);
ZET_EXPORT int32_t ZETTalkSetReaderAsDisconnected(void* handle);
ZET_EXPORT int32_t ZETTalkGetPCSCCardHandle(void* handle, uint64_t* card);
ZET_EXPORT int32_t ZETTalkGetPCSCCardContext(void* handle, uint64_t* context);
ZET_EXPORT int32_t ZETTalkIsInVCMode(uint8_t* answer);
ZET_EXPORT int32_t ZETTalkSetLogBuffer(void* handle, uint32_t size);
ZET_EXPORT int32_t ZETTalkRetrieveLogBufferContents(void* handle, uint8_t* buffer,
                                                    uint32_t* length);
// A command of fewer than its 4 header bytes, or longer than the longest extended APDU or the
// talker's maximum request size, is refused with 17 before anything is copied or sent.
ZET_EXPORT int32_t ZETTalkTransmit(void* handle, const uint8_t* command, uint32_t commandLength,
                                   uint8_t* reply, uint64_t* replyLength);
ZET_EXPORT int32_t ZETTalkSetMaxTransmitLength(void* handle, uint32_t maxRequest,
                                               uint32_t maxReply);
ZET_EXPORT int32_t ZETTalkBeginTransaction(void* handle);
ZET_EXPORT int32_t ZETTalkEndTransaction(void* handle);
