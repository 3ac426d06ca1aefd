#pragma once
// The token information file of a NIMBA token card (PKCS#11 DF, file C000) and the token's
// mechanism list and mechanism details.
//
// File layout (161 bytes; the 32-bit numbers little-endian, the low 32 bits of the CK_ULONG
// fields, widened with zeros when read):
//   0 label (32)   32 manufacturer (32)   64 model (16)   80 serial number (16)
//   96 flags   100 max sessions   104 sessions   108 max rw sessions   112 rw sessions
//   116 max PIN length   120 min PIN length   124 total public   128 free public
//   132 total private   136 free private   (4 each)
//   140 hardware version (2)   142 firmware version (2)   144 UTC time (16)   160 reserved byte
#include "services/zetPkcs11.h"

#include <cstddef>

namespace NimbaTokenInfo {

constexpr std::size_t kFileSize = 161;
constexpr unsigned short kFileId = 0xC000;
// The vendor flag that a deactivated DS application adds to the token flags: this bit alone.
constexpr CK_FLAGS kDSDeactivatedFlag = static_cast<CK_FLAGS>(0x80000000UL);

// Packs the structure and the reserved byte into the file image.
void Pack(const CK_TOKEN_INFO& info, unsigned char reserved, unsigned char (&image)[kFileSize]);
// Unpacks the first kFileSize bytes of an image. ckeDeviceError for a shorter image (a file that
// does not hold the whole record); bytes after the record are not read.
void Unpack(const unsigned char* image, std::size_t length, CK_TOKEN_INFO& info,
            unsigned char& reserved);

constexpr CK_ULONG kMechanismCount = 34;
extern const CK_MECHANISM_TYPE kMechanisms[kMechanismCount];

// The mechanism list. list null: *count = kMechanismCount and ckeOK is thrown (the front end
// turns it into CKR_OK). A list with room below kMechanismCount is filled up to its room, then
// *count = kMechanismCount (the number needed) and ckeBufferTooSmall. count null: ckeArgumentsBad.
void GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count);

// The details of one mechanism; ckeMechanismInvalid for any other mechanism and for
// CKM_MD5_HMAC in FIPS mode; ckeArgumentsBad for a null info.
void GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info, bool fipsMode);

} // namespace NimbaTokenInfo
