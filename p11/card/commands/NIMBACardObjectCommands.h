#pragma once
// The NIMBA commands that create directories, files, PINs and keys (an FCP template followed by
// the object's key-data record), replace a PIN or key value, and verify a fingerprint.
#include "card/commands/NIMBACardCommands.h"

// The single bytes of the create commands go into the object's proprietary information (DO 85):
// byte 0 object flags, byte 1 key type, byte 2 key class, byte 3, then one byte of two nibbles,
// the attempt counter the object starts with (tries) and its maximum (maxTries, 0: no counter).
// A PIN's DO 85 goes on with its unblock counters (unblocks: done, maximum) and its rules:
// minimum and maximum length, the least upper-case letters, byte 9, the least digits, letters
// and other characters, and how often one character may occur (maxRepeats). Bytes without a
// meaning of their own here are named by their place; what they mean is the card's.
//
// The arguments an RSA or an elliptic-curve key command starts with: key reference, size, two
// bytes of DO 85, the object's name and the two nibbles. They stay defined for the definitions
// of the commands.
#define NIMBA_RSA_KEY_PREFIX                                                                       \
    uint8_t key, uint16_t size, uint8_t keyType, uint8_t proprietaryByte3, const uint8_t *name,    \
        uint32_t nameLength, uint8_t tries, uint8_t maxTries
#define NIMBA_ECC_KEY_PREFIX                                                                       \
    uint8_t key, uint16_t size, uint8_t keyClass, uint8_t keyType, const uint8_t *name,            \
        uint32_t nameLength, uint8_t tries, uint8_t maxTries
#define NIMBA_DATA(n) const uint8_t *n, uint32_t n##Length

// ---- files ----
NIMBA_COMMAND(NIMBACardCreateDFApdu, "CreateDFApdu",
              (uint16_t identifier, uint16_t size, NIMBA_DATA(name), const uint8_t* sec))
NIMBA_COMMAND(NIMBACardCreateDOFApdu, "CreateDOFApdu",
              (uint16_t identifier, uint16_t size, NIMBA_DATA(name), const uint8_t* sec))
NIMBA_COMMAND(NIMBACardCreateBinaryApdu, "CreateBinaryApdu",
              (uint16_t identifier, uint16_t size, NIMBA_DATA(name), const uint8_t* sec))

// ---- PINs and logical expressions ----
#define NIMBA_PIN_ARGS                                                                             \
    (uint8_t key, NIMBA_DATA(name), uint8_t tries, uint8_t maxTries, uint8_t unblocks,             \
     uint8_t minLength, uint8_t maxLength, uint8_t minUpperCase, uint8_t proprietaryByte9,         \
     uint8_t minDigits, uint8_t minLetters, uint8_t minOthers, uint8_t maxRepeats,                 \
     NIMBA_DATA(pin), const uint8_t* sec)
NIMBA_COMMAND(NIMBACardCreatePINApdu, "CreatePINApdu", NIMBA_PIN_ARGS)
NIMBA_COMMAND(NIMBACardCreatePINWithTicketApdu, "NIMBACardCreatePINWithTicketApdu", NIMBA_PIN_ARGS)
NIMBA_COMMAND(NIMBACardCreatePINWithTicketAndSecureVerifyApdu,
              "NIMBACardCreatePINWithTicketAndSecureVerifyApdu", NIMBA_PIN_ARGS)
#undef NIMBA_PIN_ARGS
NIMBA_COMMAND(NIMBACardCreateLogicalExpressionApdu, "NIMBACardCreateLogicalExpressionApdu",
              (uint8_t key, NIMBA_DATA(name), NIMBA_DATA(expression), const uint8_t* sec))

// ---- symmetric and biometric keys ----
#define NIMBA_SYMMETRIC_ARGS                                                                       \
    (uint8_t key, uint8_t keyType, NIMBA_DATA(name), uint8_t tries, uint8_t maxTries,              \
     NIMBA_DATA(value), const uint8_t* sec)
NIMBA_COMMAND(NIMBACardCreateDESKeyApdu, "CreateDESKeyApdu", NIMBA_SYMMETRIC_ARGS)
NIMBA_COMMAND(NIMBACardCreateDESKeyWithTicketApdu, "NIMBACardCreateDESKeyWithTicketApdu",
              NIMBA_SYMMETRIC_ARGS)
NIMBA_COMMAND(NIMBACardCreateAESKeyApdu, "CreateAESKeyApdu", NIMBA_SYMMETRIC_ARGS)
#undef NIMBA_SYMMETRIC_ARGS
NIMBA_COMMAND(NIMBACardCreateBiometricKeyApdu, "CreateBiometricKeyApdu",
              (uint8_t key, uint8_t keyType, NIMBA_DATA(name), uint8_t tries, uint8_t maxTries,
               NIMBA_DATA(device), NIMBA_DATA(privateData), NIMBA_DATA(publicData),
               const uint8_t* sec))

// ---- elliptic-curve keys ----
#define NIMBA_CURVE NIMBA_DATA(c1), NIMBA_DATA(c2), NIMBA_DATA(c3), NIMBA_DATA(c4), NIMBA_DATA(c5)
NIMBA_COMMAND(NIMBACardCreatePublicECCKeyApdu, "CreatePublicECCKeyApdu",
              (NIMBA_ECC_KEY_PREFIX, NIMBA_CURVE, NIMBA_DATA(publicKey), const uint8_t* sec))
NIMBA_COMMAND(NIMBACardCreatePrivateECCKeyApdu, "CreatePrivateECCKeyApdu",
              (NIMBA_ECC_KEY_PREFIX, NIMBA_CURVE, NIMBA_DATA(publicKey), NIMBA_DATA(privateKey),
               const uint8_t* sec))
NIMBA_COMMAND(NIMBACardCreateEmptyPrivateECCKeyApdu, "NIMBACardCreateEmptyPrivateECCKeyApdu",
              (NIMBA_ECC_KEY_PREFIX, NIMBA_CURVE, const uint8_t* sec))
#undef NIMBA_CURVE

// ---- RSA keys ----
NIMBA_COMMAND(NIMBACardCreatePublicRSAKeyApdu, "CreatePublicRSAKeyApdu",
              (NIMBA_RSA_KEY_PREFIX, NIMBA_DATA(e), NIMBA_DATA(n), const uint8_t* sec))
NIMBA_COMMAND(NIMBACardCreatePrivateRSAKeyApdu, "CreatePrivateRSAKeyApdu",
              (NIMBA_RSA_KEY_PREFIX, NIMBA_DATA(e), NIMBA_DATA(primes), const uint8_t* sec))
NIMBA_COMMAND(NIMBACardCreatePrivateRSAKey2Apdu, "CreatePrivateRSAKey2Apdu",
              (NIMBA_RSA_KEY_PREFIX, NIMBA_DATA(d), NIMBA_DATA(n), const uint8_t* sec))
NIMBA_COMMAND(NIMBACardCreatePrivateRSAKey3Apdu, "NIMBACardCreatePrivateRSAKey3Apdu",
              (NIMBA_RSA_KEY_PREFIX, NIMBA_DATA(e), NIMBA_DATA(d), NIMBA_DATA(n),
               const uint8_t* sec))
NIMBA_COMMAND(NIMBACardCreatePrivateCRTRSAKeyApdu, "NIMBACardCreatePrivateCRTRSAKeyApdu",
              (NIMBA_RSA_KEY_PREFIX, NIMBA_DATA(e), NIMBA_DATA(n), NIMBA_DATA(primes),
               NIMBA_DATA(partialPrimes), const uint8_t* sec))

// ---- changing values ----
NIMBA_COMMAND(NIMBACardChangePINApdu, "ChangePINApdu", (uint8_t key, NIMBA_DATA(pin)))
NIMBA_COMMAND(NIMBACardChangeDESKeyApdu, "ChangeDESKeyApdu", (uint8_t key, NIMBA_DATA(value)))
NIMBA_COMMAND(NIMBACardChangeAESKeyApdu, "ChangeAESKeyApdu", (uint8_t key, NIMBA_DATA(value)))
NIMBA_COMMAND(NIMBACardChangePublicRSAKeyApdu, "ChangePublicRSAKeyApdu",
              (uint8_t key, NIMBA_DATA(e), NIMBA_DATA(n)))
NIMBA_COMMAND(NIMBACardChangePrivateRSAKeyApdu, "ChangePrivateRSAKeyApdu",
              (uint8_t key, NIMBA_DATA(e), NIMBA_DATA(primes)))
NIMBA_COMMAND(NIMBACardChangePrivateRSAKey2Apdu, "ChangePrivateRSAKey2Apdu",
              (uint8_t key, NIMBA_DATA(d), NIMBA_DATA(n)))
NIMBA_COMMAND(NIMBACardChangePrivateRSAKey3Apdu, "ChangePrivateRSAKey3Apdu",
              (uint8_t key, NIMBA_DATA(e), NIMBA_DATA(d), NIMBA_DATA(n)))
NIMBA_COMMAND(NIMBACardChangePrivateCRTRSAKeyApdu, "NIMBACardChangePrivateCRTRSAKeyApdu",
              (uint8_t key, NIMBA_DATA(e), NIMBA_DATA(n), NIMBA_DATA(primes),
               NIMBA_DATA(partialPrimes)))
NIMBA_COMMAND(NIMBACardChangeBiometricKeyApdu, "NIMBACardChangeBiometricKeyApdu",
              (uint8_t key, uint8_t finger, NIMBA_DATA(device), NIMBA_DATA(privateData),
               NIMBA_DATA(publicData)))

// ---- fingerprint verification ----
NIMBA_COMMAND(NIMBACardVerifyBioApdu, "NIMBACardVerifyBioApdu",
              (uint8_t key, uint8_t finger, NIMBA_DATA(data)))
NIMBA_COMMAND(NIMBACardVerifyBioAndGetTicketApdu, "NIMBACardVerifyBioAndGetTicketApdu",
              (uint8_t key, uint8_t finger, NIMBA_DATA(data)))

#undef NIMBA_DATA
