#pragma once
// The entry points through which this library serves as a token library: a front end (its own or
// another one) asks whether the card in a reader is supported, hands over its loggers and handle
// space, and obtains the token object of a slot.
#include "services/EnvServices.h"
#include "services/ZetExport.h"
#include "services/zetPkcs11.h"

class CLogger;
class CDebugLogger;
class CLoggerPID;
class CSuperCollection;
class ISlot;
class IToken;

// 1 when the reader holds a card whose ATR is supported and whose NIMBA applet answers, else 0.
// The loggers serve this call only when the library has none of its own yet.
ZET_EXPORT int CardIsSupportedByLib(unsigned char* readerName, CLogger* logger,
                                    CDebugLogger* debugLogger, CLoggerPID* loggerPid);
// Stores the front end's loggers and handle space into the library's globals.
ZET_EXPORT void SetGlobals(CLogger* logger, CDebugLogger* debugLogger, CLoggerPID* loggerPid,
                           CSuperCollection* collections);
// 1 when the ATR is supported (and, given a reader and a key-type byte, the user's verification
// type was read into the byte), else 0.
ZET_EXPORT int IsATRSupported(unsigned char* atr, unsigned long length, char* readerName,
                              unsigned char* keyType);
// The supported cards: the configured ones, then the built-in one (see ListSupportedCards).
ZET_EXPORT CK_RV GetSupportedCards(SupportedCard* cards, unsigned long* count);

// The type of this token library, which selects its ATR list file.
int GetTokenLibType();

// A new token for the slot's reader, owned by the caller; null when it cannot be made (for
// example when the reader has no talker).
IToken* GetLibToken(ISlot& slot, unsigned char* readerName);
