#pragma once
// Settings the token library takes from its surroundings (environment variables and fixed
// defaults), the PIN-complexity record with its defaults, byte-order helpers and the random
// password maker.
#include <cstddef>
#include <cstdint>

// The record of one supported card, shared with the platform layer and the front end's
// C_GetSupportedCards. Its layout is fixed byte for byte; the lengths are in host order.
struct SupportedCard {
    char name[261];            // 0: card name, zero-terminated
    unsigned char atr[36];     // 261: ATR bytes
    unsigned char reserved[3]; // 297: alignment, zero
    uint32_t atrLen;           // 300: ATR length
    unsigned char atrmask[36]; // 304: ATR mask bytes
    uint32_t atrmaskLen;       // 340: mask length
};

// The PIN-complexity record that the PIN-complexity control operations and the token database
// exchange. Its layout is fixed byte for byte (applications pass it through C_Control), integers
// in host order. 0xFF / 0xFFFF / 0xFFFFFFFF in a field means "not set".
struct PINsComplexityStruct {
    uint32_t structVersion;          // 0: record version (11)
    uint8_t userKeyType;             // 4: verification type of the user (1 PIN, 3/4/5 biometric)
    uint8_t reserved5;               // 5
    uint16_t userMaxLength;          // 6
    uint16_t userMinLength;          // 8
    uint16_t userMinDigits;          // 10
    uint16_t userHostOnlyRule;       // 12
    uint16_t userMinNonAlphanumeric; // 14
    uint16_t userCardRule;           // 16
    uint16_t userMinUpperCase;       // 18
    uint16_t userMinLetters;         // 20
    uint16_t userUnblockLimit;       // 22
    uint16_t userRetryLimit;         // 24
    uint8_t mustChange;              // 26
    uint8_t keyOption;               // 27
    uint16_t soMaxLength;            // 28
    uint16_t soMinLength;            // 30
    uint16_t soMinDigits;            // 32
    uint16_t soHostOnlyRule;         // 34
    uint16_t soMinNonAlphanumeric;   // 36
    uint16_t soCardRule;             // 38
    uint16_t soMinUpperCase;         // 40
    uint16_t soMinLetters;           // 42
    uint16_t soRetryLimit;           // 44
    uint8_t policyWordSet;           // 46: when not 0, policyWord is stored too
    uint8_t reserved47;              // 47
    uint32_t policyWord;             // 48
    uint8_t cardType;                // 52: option bits
    uint8_t reserved53[3];           // 53
    uint32_t userPinMinutes;         // 56
    uint32_t userPinDays;            // 60: validity period of the user PIN in days
    uint8_t userPinStartDate[8];     // 64: CK_DATE digits
    uint8_t userPinHistory;          // 72
    uint8_t soPinHistory;            // 73
    uint8_t dfOption;                // 74
    uint8_t bioImageQuality;         // 75: 0 = the host default
    uint32_t bioThreshold;           // 76
    uint8_t bioMaxFingers;           // 80
    uint8_t x931KeyGeneration;       // 81
    uint16_t bioMaxUnlock;           // 82
    uint8_t changeAfterUnlock;       // 84
    uint8_t userMaxRepetitions;      // 85
    uint8_t userMaxSequence;         // 86
    uint8_t soMaxRepetitions;        // 87
    uint8_t soMaxSequence;           // 88
    uint8_t dsSettings[63];          // 89: settings of the digital-signature application
};

static_assert(sizeof(PINsComplexityStruct) == 152, "PINsComplexityStruct is 152 bytes");
static_assert(offsetof(PINsComplexityStruct, userKeyType) == 4, "layout");
static_assert(offsetof(PINsComplexityStruct, userMaxLength) == 6, "layout");
static_assert(offsetof(PINsComplexityStruct, userUnblockLimit) == 22, "layout");
static_assert(offsetof(PINsComplexityStruct, userRetryLimit) == 24, "layout");
static_assert(offsetof(PINsComplexityStruct, mustChange) == 26, "layout");
static_assert(offsetof(PINsComplexityStruct, soMaxLength) == 28, "layout");
static_assert(offsetof(PINsComplexityStruct, soRetryLimit) == 44, "layout");
static_assert(offsetof(PINsComplexityStruct, policyWordSet) == 46, "layout");
static_assert(offsetof(PINsComplexityStruct, policyWord) == 48, "layout");
static_assert(offsetof(PINsComplexityStruct, cardType) == 52, "layout");
static_assert(offsetof(PINsComplexityStruct, userPinMinutes) == 56, "layout");
static_assert(offsetof(PINsComplexityStruct, userPinDays) == 60, "layout");
static_assert(offsetof(PINsComplexityStruct, userPinStartDate) == 64, "layout");
static_assert(offsetof(PINsComplexityStruct, userPinHistory) == 72, "layout");
static_assert(offsetof(PINsComplexityStruct, bioImageQuality) == 75, "layout");
static_assert(offsetof(PINsComplexityStruct, bioThreshold) == 76, "layout");
static_assert(offsetof(PINsComplexityStruct, bioMaxFingers) == 80, "layout");
static_assert(offsetof(PINsComplexityStruct, bioMaxUnlock) == 82, "layout");
static_assert(offsetof(PINsComplexityStruct, changeAfterUnlock) == 84, "layout");
static_assert(offsetof(PINsComplexityStruct, userMaxRepetitions) == 85, "layout");
static_assert(offsetof(PINsComplexityStruct, soMaxRepetitions) == 87, "layout");
static_assert(offsetof(PINsComplexityStruct, dsSettings) == 89, "layout");
static_assert(sizeof(SupportedCard) == 344, "layout");
static_assert(offsetof(SupportedCard, atr) == 261, "layout");
static_assert(offsetof(SupportedCard, reserved) == 297, "layout");
static_assert(offsetof(SupportedCard, atrLen) == 300, "layout");
static_assert(offsetof(SupportedCard, atrmask) == 304, "layout");
static_assert(offsetof(SupportedCard, atrmaskLen) == 340, "layout");

namespace OSServices {
// ---- Settings from the environment ----

// Bit mask of host copies (ZET_PKCS_CACHE_CERT); 0 while HOME or the variable is missing. The
// first value found is kept for the life of the process.
long GetPKCSRegistryValue();

// TRANSPARENT: a new array copy of the text (free with delete[]) and its length counted with the
// terminator; outputs untouched when the variable is absent. The text is a transport PIN: the
// caller wipes the copy (explicit_bzero over length bytes) before freeing it.
void GetTransparentPINValue(bool, char** value, unsigned long* length);

long GetDSVerificationPolicy(); // DS_VERIFICATION_POLICY, 0 when absent or malformed
long GetDSSynchOption();        // DS_SYNCH_POLICY, 0 when absent or malformed
long GetDSCreationPolicy();     // DS_CREATION_POLICY, 0 when absent or malformed

// DS_NAME_PREFIX: a new zero-terminated array copy (free with delete[]) and its length without
// terminator; null and 0 when absent or when the copy cannot be allocated.
void GetDSNamePrefix(char** prefix, unsigned long* length);

// ---- Fixed values ----

// A new array copy of "NULL" with its terminator, length 5: a PIN equal to it means "no PIN given".
void GetSpecialPINValue(bool, char** value, unsigned long* length);
unsigned long GetBioKeyVal(bool, char* name);
unsigned long EnableBio(bool);
bool UseCachedBioTicket();
unsigned char GetBioImageQuality();
bool CheckIfATRSupported(unsigned char* atr, unsigned long length, char* family,
                         unsigned char* name);
// The configured cards of a family. This platform configures none: nothing is written and the
// count is left as it is.
void GetSupportedCards(char* family, SupportedCard* cards, unsigned long* count);
void GetAllSupportedCards(SupportedCard* cards, unsigned long* count);

// Fills every field of the record with the host's default PIN-complexity settings.
void GetRegistryPinComplexity(PINsComplexityStruct& record);

// Parses a decimal setting strictly: optional blanks around an optional sign and digits, nothing
// else, within [minimum, maximum]; anything else (null, empty, junk, out of range) gives fallback.
long ParseDecimalSetting(const char* text, long minimum, long maximum, long fallback);

// The host-copy mask as GetPKCSRegistryValue computes it from the two texts (HOME, the variable),
// without the process-wide memory: 0 when either is missing or the mask is malformed.
long ParsePKCSCacheMask(const char* home, const char* value);
} // namespace OSServices

namespace NSEnvServices {
// Conversion between host order and big-endian order.
unsigned int ByteSwap(unsigned int value);
unsigned long ByteSwap(unsigned long value);

// Fills length random characters (no terminator) meeting the minimum counts; false when password
// is null, length is 0, the minimums do not fit in length or no strong random bytes are available.
bool GenPassword(unsigned char minLower, unsigned char minUpper, unsigned char minLetters,
                 unsigned char minAlphanumeric, unsigned char minDigits, unsigned char minSpecial,
                 unsigned char length, unsigned char* password);

// Reads a key file: a first line with the flag ("0" or "1"), then up to three lines of
// hexadecimal bytes (blanks ignored). String i goes to keys[i] (capacity bytes each, a null
// pointer skips it) and its length to lengths[i]; absent lines give length 0. False, with every
// output wiped, when the file is missing, not a regular file of the user (or root), writable by
// others, larger than 4096 bytes or malformed, or a string does not fit.
bool ReadSecreteKeyFromFile(const char* path, bool& flag, unsigned char* keys[3],
                            unsigned long lengths[3], unsigned long capacity);
} // namespace NSEnvServices
