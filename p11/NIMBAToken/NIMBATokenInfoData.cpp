// The token information file image and the mechanism tables of the NIMBA token.
#include "NIMBAToken/NIMBATokenInfo.h"

#include "services/ckExcept.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>

namespace NimbaTokenInfo {

namespace {
// Converts between CK_TOKEN_INFO and the 161-byte file image, and answers the mechanism queries
// from two constant tables. Pack and Unpack share ForEachNumber, which fixes the order and offsets
// of the number fields for both directions; the offsets of the texts, versions, time and reserved
// byte are spelled out in each of them and must be changed together. GetMechanismList copies from
// kMechanisms while GetMechanismInfo searches kDetails, and the two tables are ordered
// differently, so a new mechanism has to go into both and into kMechanismCount. Outcomes other
// than a plain return are reported by throwing, even the successful size query.
void PutLE32(unsigned char* at, CK_ULONG value)
{
    const uint32_t v = static_cast<uint32_t>(value & 0xFFFFFFFFUL);
    at[0] = static_cast<unsigned char>(v);
    at[1] = static_cast<unsigned char>(v >> 8);
    at[2] = static_cast<unsigned char>(v >> 16);
    at[3] = static_cast<unsigned char>(v >> 24);
}

CK_ULONG GetLE32(const unsigned char* at)
{
    // Each byte is widened before its shift: shifted as an int, a top byte of 0x80 or more could
    // spread its sign into the upper half of a 64-bit CK_ULONG. The bytes 78 56 34 12 give
    // 0x12345678.
    return static_cast<CK_ULONG>(at[0]) | (static_cast<CK_ULONG>(at[1]) << 8) |
           (static_cast<CK_ULONG>(at[2]) << 16) | (static_cast<CK_ULONG>(at[3]) << 24);
}

// The eleven number fields in file order, starting at offset 96.
template <class Info, class Each>
void ForEachNumber(Info& info, Each each)
{
    // The four texts before the numbers take 32 + 32 + 16 + 16 = 96 bytes; eleven numbers of 4
    // bytes then end at 140, where the hardware version starts.
    std::size_t at = 96;
    for (auto* field :
         {&info.flags, &info.ulMaxSessionCount, &info.ulSessionCount, &info.ulMaxRwSessionCount,
          &info.ulRwSessionCount, &info.ulMaxPinLen, &info.ulMinPinLen, &info.ulTotalPublicMemory,
          &info.ulFreePublicMemory, &info.ulTotalPrivateMemory, &info.ulFreePrivateMemory}) {
        each(at, *field);
        at += 4;
    }
}

// The key size bounds go to the caller unchanged, in the unit PKCS#11 gives the mechanism: bits
// for RSA, bytes for AES.
struct MechanismRow {
    CK_MECHANISM_TYPE type;
    CK_ULONG minimum;
    CK_ULONG maximum;
    CK_FLAGS flags;
};

const MechanismRow kDetails[] = {
    {CKM_RSA_PKCS_KEY_PAIR_GEN, 1024, 2048, 0x10001},
    {CKM_RSA_PKCS, 1024, 2048, 0x2B0B},
    {CKM_RSA_X_509, 1024, 2048, 0x230B},
    {CKM_SHA1_RSA_PKCS, 1024, 2048, 0x2801},
    {CKM_MD5_RSA_PKCS, 1024, 2048, 0x2801},
    {CKM_SHA256_RSA_PKCS, 1024, 2048, 0x2801},
    {CKM_SHA384_RSA_PKCS, 1024, 2048, 0x2801},
    {CKM_SHA512_RSA_PKCS, 1024, 2048, 0x2801},
    {CKM_DES_KEY_GEN, 8, 8, 0x8000},
    {CKM_DES2_KEY_GEN, 16, 16, 0x8000},
    {CKM_DES3_KEY_GEN, 24, 24, 0x8000},
    {CKM_DES_ECB, 8, 8, 0x40301},
    {CKM_DES_CBC, 8, 8, 0x40301},
    {CKM_DES_MAC_GENERAL, 8, 24, 0x2801},
    {CKM_DES_MAC, 8, 24, 0x2801},
    {CKM_DES3_ECB, 16, 24, 0x40301},
    {CKM_DES3_CBC, 16, 24, 0x40301},
    {CKM_DES3_MAC_GENERAL, 16, 24, 0x2801},
    {CKM_DES3_MAC, 16, 24, 0x2801},
    {CKM_AES_KEY_GEN, 16, 32, 0x8000},
    {CKM_AES_ECB, 16, 32, 0x40301},
    {CKM_AES_CBC, 16, 32, 0x40301},
    {CKM_AES_MAC, 16, 32, 0x2801},
    {CKM_AES_MAC_GENERAL, 16, 32, 0x2801},
    {CKM_SHA_1, 0, 0, 0x400},
    {CKM_MD5, 0, 0, 0x400},
    {CKM_SHA256, 0, 0, 0x400},
    {CKM_SHA384, 0, 0, 0x400},
    {CKM_SHA512, 0, 0, 0x400},
    {CKM_SHA_1_HMAC, 8, 24, 0x2800},
    {CKM_SHA256_HMAC, 8, 24, 0x2800},
    {CKM_SHA384_HMAC, 8, 24, 0x2800},
    {CKM_SHA512_HMAC, 8, 24, 0x2800},
    {CKM_MD5_HMAC, 8, 24, 0x2800}, // not offered in FIPS mode
};
// This compares the counts alone; that both tables name the same mechanisms has to be kept by
// hand.
static_assert(sizeof kDetails / sizeof kDetails[0] == kMechanismCount,
              "every listed mechanism has its details");
} // namespace

// An entry missing here would still compile and leave a zero at the end, which PKCS#11 reads as
// CKM_RSA_PKCS_KEY_PAIR_GEN.
const CK_MECHANISM_TYPE kMechanisms[kMechanismCount] = {
    CKM_RSA_PKCS,        CKM_RSA_X_509,
    CKM_SHA1_RSA_PKCS,   CKM_SHA256_RSA_PKCS,
    CKM_SHA384_RSA_PKCS, CKM_SHA512_RSA_PKCS,
    CKM_MD5_RSA_PKCS,    CKM_RSA_PKCS_KEY_PAIR_GEN,
    CKM_DES_KEY_GEN,     CKM_DES2_KEY_GEN,
    CKM_DES3_KEY_GEN,    CKM_DES_ECB,
    CKM_DES3_ECB,        CKM_DES_CBC,
    CKM_DES_MAC_GENERAL, CKM_DES_MAC,
    CKM_DES3_CBC,        CKM_DES3_MAC_GENERAL,
    CKM_DES3_MAC,        CKM_SHA_1,
    CKM_SHA_1_HMAC,      CKM_MD5,
    CKM_MD5_HMAC,        CKM_AES_KEY_GEN,
    CKM_AES_ECB,         CKM_AES_CBC,
    CKM_AES_MAC,         CKM_AES_MAC_GENERAL,
    CKM_SHA256,          CKM_SHA256_HMAC,
    CKM_SHA384,          CKM_SHA384_HMAC,
    CKM_SHA512,          CKM_SHA512_HMAC,
};

void Pack(const CK_TOKEN_INFO& info, unsigned char reserved, unsigned char (&image)[kFileSize])
{
    std::memset(image, 0, sizeof image);
    std::memcpy(image + 0, info.label, 32);
    std::memcpy(image + 32, info.manufacturerID, 32);
    std::memcpy(image + 64, info.model, 16);
    std::memcpy(image + 80, info.serialNumber, 16);
    ForEachNumber(info, [&](std::size_t at, const CK_ULONG& v) { PutLE32(image + at, v); });
    image[140] = info.hardwareVersion.major;
    image[141] = info.hardwareVersion.minor;
    image[142] = info.firmwareVersion.major;
    image[143] = info.firmwareVersion.minor;
    std::memcpy(image + 144, info.utcTime, 16);
    image[160] = reserved;
}

void Unpack(const unsigned char* image, std::size_t length, CK_TOKEN_INFO& info,
            unsigned char& reserved)
{
    // Checked before anything is written, so a refused image leaves info and reserved unchanged.
    if (image == nullptr || length < kFileSize)
        throw ckeDeviceError();
    std::memset(&info, 0, sizeof info);
    std::memcpy(info.label, image + 0, 32);
    std::memcpy(info.manufacturerID, image + 32, 32);
    std::memcpy(info.model, image + 64, 16);
    std::memcpy(info.serialNumber, image + 80, 16);
    ForEachNumber(info, [&](std::size_t at, CK_ULONG& v) { v = GetLE32(image + at); });
    info.hardwareVersion.major = image[140];
    info.hardwareVersion.minor = image[141];
    info.firmwareVersion.major = image[142];
    info.firmwareVersion.minor = image[143];
    std::memcpy(info.utcTime, image + 144, 16);
    reserved = image[160];
}

void GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count)
{
    if (count == nullptr)
        throw ckeArgumentsBad();
    if (list == nullptr) {
        *count = kMechanismCount;
        throw ckeOK();
    }
    // The room is saved first because *count is also the output. With room for 10, entries 0 to 9
    // are written and n = 10 throws.
    const CK_ULONG room = *count;
    for (CK_ULONG n = 0; n < kMechanismCount; ++n) {
        if (n >= room) {
            *count = kMechanismCount; // the number the caller needs
            throw ckeBufferTooSmall();
        }
        list[n] = kMechanisms[n];
    }
    *count = kMechanismCount;
}

void GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info, bool fipsMode)
{
    if (info == nullptr)
        throw ckeArgumentsBad();
    // The row stays in kDetails in either mode, so the refusal has to come before the search.
    if (type == CKM_MD5_HMAC && fipsMode)
        throw ckeMechanismInvalid();
    for (const MechanismRow& row : kDetails) {
        if (row.type == type) {
            info->ulMinKeySize = row.minimum;
            info->ulMaxKeySize = row.maximum;
            info->flags = row.flags;
            return;
        }
    }
    throw ckeMechanismInvalid();
}

} // namespace NimbaTokenInfo
