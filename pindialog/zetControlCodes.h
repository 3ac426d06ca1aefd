#pragma once
// The command codes of the token control calls C_Control (a slot's token settings and state) and
// C_Control2 (the administrator-card exchange on a named reader), and the values of the user
// verification type and user key type bytes that several commands read or write. The token
// library and the PIN tool compile this one header, so the values are binding for both.
//
// C_Control compares its command as an unsigned 32-bit number. The codes from
// CONTROL_CHECK_IF_ECC_IS_SUPPORTED on are named for callers that know them; this library does not
// carry them out (C_Control answers CKR_FUNCTION_NOT_SUPPORTED).
//
// This header includes nothing of the project, only the PKCS#11 types.
#include <p11-kit/pkcs11.h>

// C_Control(slotID, command, data, length)
enum {
    CONTROL_SET_COMPLEXITY = 0x00,
    CONTROL_GET_COMPLEXITY = 0x01,
    CONTROL_SET_USER_MUST_CHANGE = 0x02,
    CONTROL_GET_USER_PIN_INFO = 0x03,
    CONTROL_GET_SO_PIN_INFO = 0x04,
    CONTROL_SET_TOKEN_LABEL = 0x05,
    CONTROL_WIPE_CARD_CONTENTS = 0x06,
    CONTROL_CHECK_IF_FID_EXISTS = 0x07,
    CONTROL_VERIFY_SO_PIN = 0x08,
    CONTROL_SET_USER_HOW_MANY_DAYS = 0x12,
    CONTROL_SET_USER_HOW_MANY_MINUTES = 0x22,
    CONTROL_GET_FIPS_MODE = 0x30,
    CONTROL_GET_NUM_OF_FINGRES_ENROLLED = 0x31,
    CONTROL_GET_DIVERSIFY_DATA = 0x32,
    CONTROL_SET_DIVERSIFY_DATA = 0x33,
    CONTROL_SET_TOKEN_WRITE_PROTECTED = 0x34,
    CONTROL_GET_VERIFICATION_TYPE = 0x35,
    CONTROL_SET_VERIFICATION_TYPE = 0x36,
    CONTROL_GET_CARD_VERIFICATION_TYPE = 0x37,
    CONTROL_GET_BIOMETRIC_TICKET = 0x38,
    CONTROL_CHECK_IF_PIN_EXPIRED = 0x39,
    CONTROL_SET_USER_MUST_CHANGE_AFTER_UNLOCK = 0x3A,
    CONTROL_SET_USER_TO_PIN = 0x40,
    CONTROL_GET_INFO_STRUCT = 0x41,
    CONTROL_GET_DS_PIN_INFO = 0x42,
    CONTROL_GET_DS_PUK_INFO = 0x43,
    CONTROL_CHECK_IF_DS_IS_SUPPORTED = 0x44,
    CONTROL_GET_DS_SYNCH_OPTION = 0x45,
    CONTROL_REFRESH_CACHE_COUNTER_FROM_CARD = 0x46,
    CONTROL_START_USING_MEMORY_CACHE_COUNTER = 0x47,
    CONTROL_END_USING_MEMORY_CACHE_COUNTER = 0x48,
    CONTROL_TOKEN_INITIALIZED = 0x49,
    // Named, not carried out by this library.
    CONTROL_CHECK_IF_ECC_IS_SUPPORTED = 0x4A,
    CONTROL_MINIDRIVER_GET_TOKEN_DUMP = 0x4B,
    CONTROL_SET_CACHE_COUNTR_AND_PIN_FRESHNESS_IN_SM = 0x4C,
    CONTROL_GET_USER_KEY_TYPE = 0x4D,
    CONTROL_GET_USER_HOW_MANY_MINUTES = 0x4E,
    CONTROL_GET_BIO_IMAGE_QUALITY = 0x4F,
    CONTROL_GET_BIO_ENROLLMENT_PURPOSE = 0x50,
    CONTROL_GET_BIO_MAX_FINGERS = 0x51,
    CONTROL_GET_BIO_DEFAULT_FINGER = 0x52,
    CONTROL_SET_TOKEN_INFO = 0x53,
    CONTROL_SET_NON_CSP_CARDS_MODE = 0x54,
    CONTROL_MD_SET_TALKER = 0x55,
    CONTROL_GET_DFDS_SM_ENCRYPTED_KEYS = 0x60,
    CONTROL_SET_DFDS_SM_DECRYPTED_KEYS = 0x61,
    CONTROL_GET_DF2_SM_ENCRYPTED_KEYS = 0x62,
    CONTROL_SET_DF2_SM_DECRYPTED_KEYS = 0x63,
    CONTROL_UPDATE_DF2_EF_AVAIL_MEMORY = 0x64,
};

// C_Control2(readerName, command, data, length): the administrator-card exchange. 5 opens the
// reader connection and keeps it (with its card transaction) for the next command; 6 to 9 and
// 0x11 need that kept connection; every command but a successful 5 releases it.
enum {
    CONTROL_GET_CHALLENGE = 0x05,
    CONTROL_EXTERNAL_AUTHENTICATE_AND_UNBLOCK_USER_PIN = 0x06,
    CONTROL_EXTERNAL_AUTHENTICATE_AND_CHANGE_CHAL_RESP_SO_PIN = 0x07,
    CONTROL_EXTERNAL_AUTHENTICATE_AND_INIT_USER_PIN = 0x08,
    CONTROL_EXTERNAL_AUTHENTICATE = 0x09,
    CONTROL_CLEAR_EXTERNAL_AUTHENTICATE = 0x10,
    CONTROL_END_TRANSACTION = 0x11,
};

// The tags of the argument record of C_Control2's combined commands (6, 7, 8).
enum {
    CONTROL2_TAG_RESPONSE = 0x80,   // the response to the card's challenge
    CONTROL2_TAG_NEW_SECRET = 0x82, // the new user PIN, or the new SO challenge-response key
};

// The user verification type / user key type byte (first byte of CONTROL_GET_USER_PIN_INFO, the
// byte of CONTROL_GET_VERIFICATION_TYPE and CONTROL_SET_VERIFICATION_TYPE).
enum {
    KEY_TYPE_PIN = 1,
    KEY_TYPE_CHAL_RESP = 2,
    KEY_TYPE_BIOMETRIC = 3,
    KEY_TYPE_PIN_OR_BIOMETRIC = 4,
    KEY_TYPE_PIN_AND_BIOMETRIC = 5,
    KEY_TYPE_SET_BY_CARD = 16,
};

// The calling forms of the vendor extensions that programs loading the library resolve by name.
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
