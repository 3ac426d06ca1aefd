#pragma once
// The NIMBA commands that create directories, files, PINs and keys (an FCP template followed by
// the object's key-data record), replace a PIN or key value, and verify a fingerprint.
#include "card/commands/NIMBACardCommands.h"

// The arguments every key-creating command starts with: key reference, size, two proprietary
// bytes, the object's name and two further proprietary bytes.
#define NIMBA_KEY_PREFIX                                                                           \
    uint8_t key, uint16_t size, uint8_t u1, uint8_t u2, const uint8_t *name, uint32_t nameLength,  \
        uint8_t u3, uint8_t u4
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
    (uint8_t key, NIMBA_DATA(name), uint8_t u1, uint8_t u2, uint8_t u3, uint8_t u4, uint8_t u5,    \
     uint8_t u6, uint8_t u7, uint8_t u8, uint8_t u9, uint8_t u10, uint8_t u11, NIMBA_DATA(pin),    \
     const uint8_t* sec)
NIMBA_COMMAND(NIMBACardCreatePINApdu, "CreatePINApdu", NIMBA_PIN_ARGS)
NIMBA_COMMAND(NIMBACardCreatePINWithTicketApdu, "NIMBACardCreatePINWithTicketApdu", NIMBA_PIN_ARGS)
NIMBA_COMMAND(NIMBACardCreatePINWithTicketAndSecureVerifyApdu,
              "NIMBACardCreatePINWithTicketAndSecureVerifyApdu", NIMBA_PIN_ARGS)
#undef NIMBA_PIN_ARGS
NIMBA_COMMAND(NIMBACardCreateLogicalExpressionApdu, "NIMBACardCreateLogicalExpressionApdu",
              (uint8_t key, NIMBA_DATA(name), NIMBA_DATA(expression), const uint8_t* sec))

// ---- symmetric and biometric keys ----
#define NIMBA_SYMMETRIC_ARGS                                                                       \
    (uint8_t key, uint8_t u1, NIMBA_DATA(name), uint8_t u2, uint8_t u3, NIMBA_DATA(value),         \
     const uint8_t* sec)
NIMBA_COMMAND(NIMBACardCreateDESKeyApdu, "CreateDESKeyApdu", NIMBA_SYMMETRIC_ARGS)
NIMBA_COMMAND(NIMBACardCreateDESKeyWithTicketApdu, "NIMBACardCreateDESKeyWithTicketApdu",
              NIMBA_SYMMETRIC_ARGS)
NIMBA_COMMAND(NIMBACardCreateAESKeyApdu, "CreateAESKeyApdu", NIMBA_SYMMETRIC_ARGS)
#undef NIMBA_SYMMETRIC_ARGS
NIMBA_COMMAND(NIMBACardCreateBiometricKeyApdu, "CreateBiometricKeyApdu",
              (uint8_t key, uint8_t u1, NIMBA_DATA(name), uint8_t u2, uint8_t u3,
               NIMBA_DATA(device), NIMBA_DATA(privateData), NIMBA_DATA(publicData),
               const uint8_t* sec))

// ---- elliptic-curve keys ----
#define NIMBA_CURVE NIMBA_DATA(c1), NIMBA_DATA(c2), NIMBA_DATA(c3), NIMBA_DATA(c4), NIMBA_DATA(c5)
NIMBA_COMMAND(NIMBACardCreatePublicECCKeyApdu, "CreatePublicECCKeyApdu",
              (NIMBA_KEY_PREFIX, NIMBA_CURVE, NIMBA_DATA(publicKey), const uint8_t* sec))
NIMBA_COMMAND(NIMBACardCreatePrivateECCKeyApdu, "CreatePrivateECCKeyApdu",
              (NIMBA_KEY_PREFIX, NIMBA_CURVE, NIMBA_DATA(publicKey), NIMBA_DATA(privateKey),
               const uint8_t* sec))
NIMBA_COMMAND(NIMBACardCreateEmptyPrivateECCKeyApdu, "NIMBACardCreateEmptyPrivateECCKeyApdu",
              (NIMBA_KEY_PREFIX, NIMBA_CURVE, const uint8_t* sec))
#undef NIMBA_CURVE

// ---- RSA keys ----
NIMBA_COMMAND(NIMBACardCreatePublicRSAKeyApdu, "CreatePublicRSAKeyApdu",
              (NIMBA_KEY_PREFIX, NIMBA_DATA(e), NIMBA_DATA(n), const uint8_t* sec))
NIMBA_COMMAND(NIMBACardCreatePrivateRSAKeyApdu, "CreatePrivateRSAKeyApdu",
              (NIMBA_KEY_PREFIX, NIMBA_DATA(e), NIMBA_DATA(primes), const uint8_t* sec))
NIMBA_COMMAND(NIMBACardCreatePrivateRSAKey2Apdu, "CreatePrivateRSAKey2Apdu",
              (NIMBA_KEY_PREFIX, NIMBA_DATA(d), NIMBA_DATA(n), const uint8_t* sec))
NIMBA_COMMAND(NIMBACardCreatePrivateRSAKey3Apdu, "NIMBACardCreatePrivateRSAKey3Apdu",
              (NIMBA_KEY_PREFIX, NIMBA_DATA(e), NIMBA_DATA(d), NIMBA_DATA(n), const uint8_t* sec))
NIMBA_COMMAND(NIMBACardCreatePrivateCRTRSAKeyApdu, "NIMBACardCreatePrivateCRTRSAKeyApdu",
              (NIMBA_KEY_PREFIX, NIMBA_DATA(e), NIMBA_DATA(n), NIMBA_DATA(primes),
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
#undef NIMBA_KEY_PREFIX
