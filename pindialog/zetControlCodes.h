#pragma once
// Command codes of the vendor calls C_Control and C_Control2, and the calling forms of the vendor
// extensions that applications resolve by name. Shared by the token library and every program that
// loads it at run time; it includes only the PKCS#11 types.
#include <p11-kit/pkcs11.h>

#include <cstdint>

// C_Control(slot, command, data, &length): commands answered by the slot's token.
enum {
    CONTROL_GET_USER_PIN_INFO = 0x03,  // 3 bytes: verification type, PIN tries, biometric tries
    CONTROL_GET_SO_PIN_INFO = 0x04,    // the same for the administrator PIN or key
    CONTROL_GET_DIVERSIFY_DATA = 0x32, // 8 bytes of diversification data
    CONTROL_GET_DS_PIN_INFO = 0x42,    // byte 1: tries of the digital-signature PIN
    CONTROL_GET_DS_PUK_INFO = 0x43,    // byte 1: tries of the digital-signature PUK
    CONTROL_CHECK_IF_DS_IS_SUPPORTED = 0x44, // byte 0 == 1: the card has a digital-signature PIN
    CONTROL_GET_DS_SYNCH_OPTION = 0x45,      // byte 0 == 1: DS PIN and user PIN kept synchronised
};

// C_Control2(readerName, command, data, &length): commands on a reader connection of its own.
enum {
    CONTROL_GET_CHALLENGE = 0x05,
    CONTROL_EXTERNAL_AUTHENTICATE_AND_UNBLOCK_USER_PIN = 0x06,
    CONTROL_EXTERNAL_AUTHENTICATE = 0x09,
    CONTROL_CLEAR_EXTERNAL_AUTHENTICATE = 0x10,
    CONTROL_END_TRANSACTION = 0x11,
};

// The record of one supported card that C_GetSupportedCards fills.
struct SupportedCard;

extern "C" {
typedef CK_RV (*CK_C_Control)(CK_SLOT_ID slotID, CK_ULONG command, CK_BYTE_PTR data,
                              CK_ULONG_PTR length);
typedef CK_RV (*CK_C_Control2)(const char* readerName, CK_ULONG command, CK_BYTE_PTR data,
                               CK_ULONG_PTR length);
typedef CK_RV (*CK_C_SetPIN2)(CK_SESSION_HANDLE session, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLen,
                              CK_UTF8CHAR_PTR newPin, CK_ULONG newLen, CK_BYTE userType);
typedef CK_RV (*CK_C_InitPIN2)(CK_SESSION_HANDLE session, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen,
                               CK_BYTE kind);
typedef CK_RV (*CK_C_InitPIN3)(CK_SESSION_HANDLE session, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen,
                               CK_BYTE keyType, CK_BYTE flag);
typedef CK_RV (*CK_C_InitPIN4)(CK_SESSION_HANDLE session, CK_UTF8CHAR_PTR puk, CK_ULONG pukLen,
                               CK_UTF8CHAR_PTR newPin, CK_ULONG newPinLen, CK_BYTE userType,
                               CK_BYTE flag);
typedef CK_RV (*CK_C_GetSupportedCards)(SupportedCard* cards, CK_ULONG_PTR count);
}
