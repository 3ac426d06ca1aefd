// NimbaToken: the token information (file C000 of the PKCS#11 DF, cached for every process in the
// token's shared block), the vendor information record, the mechanism list and details, the
// enrolled fingers and the card's verification type.
#include "NIMBAToken/NIMBAToken.h"

#include "NIMBAToken/NIMBACardAPI.h"
#include "NIMBAToken/NIMBAFID.h"
#include "NIMBAToken/NIMBATokenInfo.h"
#include "token/BaseTokenFrame.h"
#include "token/FSTokenSharedMemory.h"
#include "token/ISlot.h"

#include <cstdint>
#include <cstring>

namespace {
// Serves the token information from the shared block while its copy is valid and complete, and
// otherwise reads the card's file and refills the block. WriteTokenInfo withdraws the shared copy,
// updates the card and then publishes the new image. Both directions go through NimbaTokenInfo's
// Pack and Unpack, with m_tokenInfoReserved carrying the file's reserved byte from a read to a
// later write. The other public calls refuse when no token is present, and those that work with
// the card's data do so inside a CTokenFrame that is ended explicitly on success.
FidInNIMBAPathFID TokenInfoFile()
{
    return FidInNIMBAPathFID(P11FID(), NimbaTokenInfo::kFileId);
}

// Lengths of the vendor information record by its version: the version word only, then the
// memory and OS-version fields, then the model name.
constexpr unsigned long kInfoStructV0 = 4;
constexpr unsigned long kInfoStructV1 = 24;
// The model name starts at offset 24 and takes 65 bytes: 24 + 65 = 89.
constexpr unsigned long kInfoStructV2 = 89;
constexpr std::size_t kModelNameSize = 65;

void PutHost32(unsigned char* at, unsigned long value)
{
    // The value is cut to its low 32 bits and copied bytewise in the host's order, so the target
    // needs no alignment.
    const uint32_t v = static_cast<uint32_t>(value);
    std::memcpy(at, &v, sizeof v);
}
void PutHost16(unsigned char* at, unsigned short value)
{
    const uint16_t v = value;
    std::memcpy(at, &v, sizeof v);
}
} // namespace

void NimbaToken::ReadTokenInfo(CK_TOKEN_INFO& info)
{
    CFSTokenSharedMemory* block = TokenBlock();
    if (block == nullptr)
        throw ckeGeneralError();
    unsigned char image[CFSTokenSharedMemory::kCacheSize] = {};
    std::size_t length = 0;
    bool deactivated = false;
    bool cached = false;
    if (block->TokenInfoValid()) {
        length = block->m_tokenInfoLength;
        // The length comes from shared memory, so it is clamped before the copy to keep within
        // image.
        if (length > sizeof image)
            length = sizeof image;
        std::memcpy(image, block->m_tokenInfoCache, length);
        deactivated = block->m_dsDeactivated != 0;
        // Still valid after the copy: no other process replaced it meanwhile.
        cached = block->TokenInfoValid() && length >= NimbaTokenInfo::kFileSize;
    }
    if (!cached) {
        // The card is asked for no more than the cache holds; only the record's bytes are used.
        FidInNIMBAPathFID file = TokenInfoFile();
        unsigned short read = static_cast<unsigned short>(sizeof image);
        m_pNimbaAPI->ReadBinary(file, 0, &read, image);
        length = read < sizeof image ? read : sizeof image;
        // A file shorter than 161 bytes fails here, before anything is put into the shared block.
        if (length < NimbaTokenInfo::kFileSize)
            throw ckeDeviceError();
        SSCDFID sscd;
        deactivated = m_pNimbaAPI->IsDeactivated(sscd);
        // The deactivation state is stored with the image, so a later cached read needs neither
        // the file nor IsDeactivated.
        block->FillTokenInfo(image, length, deactivated);
    }
    NimbaTokenInfo::Unpack(image, length, info, m_tokenInfoReserved);
    if (deactivated)
        info.flags |= NimbaTokenInfo::kDSDeactivatedFlag;
}

void NimbaToken::WriteTokenInfo(CK_TOKEN_INFO& info)
{
    CFSTokenSharedMemory* block = TokenBlock();
    if (block == nullptr)
        throw ckeGeneralError();
    unsigned char image[NimbaTokenInfo::kFileSize];
    NimbaTokenInfo::Pack(info, m_tokenInfoReserved, image);
    // No process trusts the old copy while the card's file changes.
    block->WithdrawTokenInfo();
    FidInNIMBAPathFID file = TokenInfoFile();
    // If the update throws, the block stays withdrawn by this call and the old copy is not offered
    // again.
    m_pNimbaAPI->UpdateBinary(file, 0, static_cast<unsigned short>(sizeof image), image, false);
    SSCDFID sscd;
    block->FillTokenInfo(image, sizeof image, m_pNimbaAPI->IsDeactivated(sscd));
}

void NimbaToken::GetMechanismList(unsigned long* list, unsigned long* count)
{
    if (!Slot().TokenPresent())
        throw ckeTokenNotPresent();
    NimbaTokenInfo::GetMechanismList(list, count);
}

void NimbaToken::GetMechanismInfo(unsigned long mechanism, CK_MECHANISM_INFO* info)
{
    if (!Slot().TokenPresent())
        throw ckeTokenNotPresent();
    NimbaTokenInfo::GetMechanismInfo(mechanism, info, m_fipsMode == 1);
}

void NimbaToken::GetInfoStruct(unsigned char* data, unsigned long len)
{
    if (!Slot().TokenPresent())
        throw ckeTokenNotPresent();
    if (data == nullptr || len < kInfoStructV0)
        throw ckeArgumentsBad();
    uint32_t version = 0;
    std::memcpy(&version, data, sizeof version);
    // A version above 2 is handled as version 2: version 7 needs 89 bytes too, while version 1 is
    // content with 24.
    const unsigned long needed =
        version == 0 ? kInfoStructV0 : (version == 1 ? kInfoStructV1 : kInfoStructV2);
    if (len < needed)
        throw ckeArgumentsBad();
    CTokenFrame frame(*this, CTokenFrame::READ);
    if (version != 0) {
        unsigned short major = 0;
        unsigned short minor = 0;
        m_pNimbaAPI->GetOSVersion(major, minor);
        const unsigned long total = m_pNimbaAPI->GetTotalMemory();
        const unsigned long available = m_pNimbaAPI->GetAvailableMemory();
        PutHost16(data + 20, major);
        PutHost16(data + 22, minor);
        PutHost32(data + 4, total);
        PutHost32(data + 8, available);
        PutHost32(data + 12, available);
        PutHost32(data + 16, total);
    }
    if (version > 1) {
        // The field is cleared first and takes at most 64 characters, so a longer model name is
        // cut and the last byte stays zero.
        std::memset(data + 24, 0, kModelNameSize);
        const char* model = GetModelName();
        std::size_t n = std::strlen(model);
        if (n > kModelNameSize - 1)
            n = kModelNameSize - 1;
        std::memcpy(data + 24, model, n);
    }
    frame.End();
}

void NimbaToken::GetNumOfFingersEnrolled(unsigned char* data, unsigned long* len)
{
    if (!Slot().TokenPresent())
        throw ckeTokenNotPresent();
    if (data == nullptr || len == nullptr || *len == 0)
        throw ckeArgumentsBad();
    CTokenFrame frame(*this, CTokenFrame::READ);
    unsigned char count = 0;
    // With key type 1, or without the flag for an initialised user PIN, the card is not asked and
    // the count is 0.
    if (m_userKeyType != 1 && (m_tokenInfo.flags & CKF_USER_PIN_INITIALIZED) != 0) {
        bool enrolled[10] = {};
        m_pNimbaAPI->GetFinger(enrolled);
        for (bool finger : enrolled)
            count = static_cast<unsigned char>(count + (finger ? 1 : 0));
    }
    frame.End();
    // Written after the frame has ended, so a failure on the way leaves the caller's byte as it
    // was.
    data[0] = count;
}

void NimbaToken::SetVerificationType(unsigned char* data, unsigned long len)
{
    if (!Slot().TokenPresent())
        throw ckeTokenNotPresent();
    if (data == nullptr || len != 1)
        throw ckeArgumentsBad();
    CTokenFrame frame(*this, CTokenFrame::WRITE);
    SetCardVerificationType(data[0]);
    frame.End();
}
