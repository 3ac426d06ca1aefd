#pragma once
// Recognition of NIMBA cards by their ATR and applet, and the list of supported cards that this
// library reports when it serves as a token library.
#include "services/EnvServices.h"
#include "services/zetPkcs11.h"

#include <cstddef>

class NimbaCardAPI;

namespace NimbaRecognition {

// The credential-provider card: exactly these 18 bytes, card type 4, no token behind it.
extern const unsigned char kCredentialProviderATR[18];
// The built-in supported card, matched under its mask when no list file knows the ATR.
extern const char kBuiltInCardName[];
extern const unsigned char kBuiltInATR[15];
extern const unsigned char kBuiltInATRMask[15];
// The NIMBA applet that a supported card must select with 90 00.
extern const unsigned char kNimbaAID[12];

// Card family whose configured cards the platform is asked for.
extern const char kCardFamily[];

enum class ATRVerdict {
    Recognised,         // a list file or the built-in entry accepts it
    CredentialProvider, // the 18-byte credential-provider ATR (card type 4)
    Unsupported,
};

bool IsCredentialProviderATR(const unsigned char* atr, std::size_t length);
// The built-in entry: exactly 15 bytes, every byte under the mask equal to the pattern.
bool MatchesBuiltInATR(const unsigned char* atr, std::size_t length);

// What the token's recognition makes of an ATR; listFile is the ATR list file to consult (null:
// this library's own list file).
ATRVerdict ClassifyATR(const unsigned char* atr, std::size_t length,
                       const char* listFile = nullptr);

// Returns when the ATR is supported (list file, configured cards or the built-in entry), else
// throws ckeTokenNotRecognized. With both a reader name and a key-type byte the user's
// verification type is read from the card in that reader into the byte.
void CheckIfATRSupported(const unsigned char* atr, unsigned long length, const char* readerName,
                         unsigned char* keyType, bool transactionHeld,
                         const char* listFile = nullptr);

// Reads the user's verification type over a connection of its own to the reader (inside a
// PC/SC transaction unless the caller holds one). ckeFunctionFailed when the reader cannot be
// reached; card errors pass on.
void CheckPinType(const char* readerName, unsigned char* keyType, bool transactionHeld);

// The verification type for a card whose user key type is type: for 4 the host setting
// "verificationType" decides, and its value 0x10 (also when unset) reads the card's
// verification-type byte (MF/1000, offset 0): 1, 3 or 4, anything else 4.
unsigned char ResolveVerificationType(NimbaCardAPI& api, unsigned char type);

// The applet check on a talker that is not connected yet: the ATR is supported, a shared
// connection opens and the NIMBA applet answers 90 00; the connection is closed again.
// ckeTokenNotRecognized otherwise.
void VerifyCardIsSupportedByATR(void* talker);

// Writes the built-in card into a zeroed record.
void FillBuiltInCard(SupportedCard& card);

// The list of supported cards: the configured cards of the family, then the built-in one.
// count null: CKR_ARGUMENTS_BAD; cards null: *count grows by one, CKR_OK; no room left:
// *count is the number needed and CKR_BUFFER_TOO_SMALL.
CK_RV ListSupportedCards(SupportedCard* cards, unsigned long* count);

} // namespace NimbaRecognition
