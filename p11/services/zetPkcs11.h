#pragma once
// PKCS#11 v2.20 types (from p11-kit's header: standard names, CK_ULONG is unsigned long) and the
// vendor values of libZETP11.
#include <p11-kit/pkcs11.h>

// ---- Vendor attribute types, object class, certificate and key types, mechanisms ----
#define CKA_ZET_PROTECTED 0x80000010UL // CK_BBOOL, TRUE for objects of the maker's area
#define CKA_ZET_CREATION_DATA 0x80000011UL
#define CKA_ZET_FILE_NAME 0x80000012UL   // file name of the token object, up to 16 bytes
#define CKA_ZET_OBJECT_HASH 0x80000013UL // 20 bytes

#define CKO_ZET_VENDOR 0x80000000UL
#define CKC_ZET_VENDOR 0x80000000UL
#define CKK_ZET_VENDOR 0x80000021UL
#define CKM_ZET_DIVERSIFIED_ENC 0x80000020UL // 24-byte diversification parameter

// ---- Vendor return codes (from 0x8000000D) ----
#define CKR_ZET_TICKET_INVALID 0x8000000DUL  // the PIN ticket kept for a session is no longer valid
#define CKR_ZET_PIN_HAS_CHANGED 0x8000000FUL // the user PIN has changed since the login
#define CKR_ZET_BIOMETRIC_NOT_SUPPORTED                                                            \
    0x80000012UL // biometric verification asked of a token without it
#define CKR_ZET_X931_RSA_NOT_SUPPORTED                                                             \
    0x80000013UL                              // X9.31 RSA key generation asked of a card without it
#define CKR_ZET_DS_PIN_IS_LOCKED 0x80000015UL // the digital-signature PIN is locked
#define CKR_ZET_SYNCH_PIN_CHANGE_FAILED 0x80000016UL // a synchronised PIN change failed
