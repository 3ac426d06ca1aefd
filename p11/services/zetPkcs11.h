#pragma once
// PKCS#11 v2.20 types (from p11-kit's header: standard names, CK_ULONG is unsigned long) and the
// vendor values of libZETP11.
#include <p11-kit/pkcs11.h>

// ---- Vendor attribute types, object class, certificate and key types, mechanisms ----
#define CKA_ZET_PROTECTED       0x80000010UL  // CK_BBOOL, TRUE for objects of the maker's area
#define CKA_ZET_CREATION_DATA   0x80000011UL
#define CKA_ZET_FILE_NAME       0x80000012UL  // file name of the token object, up to 16 bytes
#define CKA_ZET_OBJECT_HASH     0x80000013UL  // 20 bytes

#define CKO_ZET_VENDOR          0x80000000UL
#define CKC_ZET_VENDOR          0x80000000UL
#define CKK_ZET_VENDOR          0x80000021UL
#define CKM_ZET_DIVERSIFIED_ENC 0x80000020UL  // 24-byte diversification parameter

// ---- Vendor return codes (from 0x8000000D) ----
