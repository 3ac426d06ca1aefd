// The token's properties kept in small card files and key objects of their own: the label in the
// token information file, the diversification data, the user verification type, and the active
// or inactive state of the digital-signature application (the SSCD DF, where that state is read
// back from).
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "services/WipedBytes.h"
#include "token/BaseToken.h"
#include "token/BaseTokenFrame.h"
#include "token/FSTokenSharedMemory.h"
#include "token/ISlot.h"

namespace {

constexpr unsigned short kTokenInfoCacheLength = 200;
constexpr unsigned long kDiversificationDataLength = 8;
// The deactivation code's tries are used up with wrong codes; a card that never blocks the
// key stops the attempts here.
constexpr int kMaxWrongDeactivations = 16;

} // namespace

// ---- the label ----

void CBaseToken::ReadTokenLabel(CK_TOKEN_INFO& /*info*/)
{
    CFSTokenSharedMemory* block = TokenBlock();
    if (block == nullptr)
        throw ckeGeneralError();
    if (block->TokenInfoValid())
        return;
    unsigned char image[kTokenInfoCacheLength] = {};
    unsigned short length = sizeof image;
    m_pCardAPI->ReadBinary(*GetFileIdObject(FID_TOKEN_INFO, false), 0, &length, image);
    length = std::min<unsigned short>(length, sizeof image);
    IFID* sscd = GetFileIdObject(FID_SSCD_DF, false);
    const bool deactivated = sscd != nullptr && m_pCardAPI->IsDeactivated(*sscd);
    block->FillTokenInfo(image, length, deactivated);
}

void CBaseToken::WriteTokenLabel(unsigned char* label, unsigned long len)
{
    if (label == nullptr || len > sizeof m_tokenInfo.label)
        throw ckeArgumentsBad();
    m_pCardAPI->UpdateBinary(*GetFileIdObject(FID_TOKEN_INFO, false), 0,
                             static_cast<unsigned short>(len), label, true);
    if (CFSTokenSharedMemory* block = TokenBlock())
        block->UpdateTokenInfoLabel(label, len);
    std::memcpy(m_tokenInfo.label, label, len);
}

// ---- the diversification data ----

void CBaseToken::CreateDiversifyDataFile(unsigned char* data, unsigned long len)
{
    std::unique_ptr<IEFAccessCondition> ac(
        CreateEFAccessCondition(IEFAccessCondition::EF_FIRST_FREE_SO));
    m_pCardAPI->CreateBinary(*GetFileIdObject(FID_DIVERSIFICATION_DATA, true),
                             static_cast<unsigned short>(len), *ac);
    m_pCardAPI->WriteBinary(*GetFileIdObject(FID_DIVERSIFICATION_DATA, false), 0,
                            static_cast<unsigned short>(len), data);
}

void CBaseToken::SetDiversifyData(unsigned char* data, unsigned long len)
{
    if (!m_slot.TokenPresent())
        throw ckeTokenNotPresent();
    if (len != kDiversificationDataLength)
        throw ckeDataLenRange();
    if (data == nullptr)
        throw ckeArgumentsBad();
    CTokenFrame frame(*this, CTokenFrame::WRITE);
    try {
        m_pCardAPI->UpdateBinary(*GetFileIdObject(FID_DIVERSIFICATION_DATA, false), 0,
                                 static_cast<unsigned short>(len), data, true);
    } catch (...) {
        CreateDiversifyDataFile(data, len);
    }
    // The copy follows the card after a create too: it is what the SO's challenge-response
    // dialog is given.
    std::memcpy(m_diversificationData, data, kDiversificationDataLength);
    m_diversificationDataKnown = 1;
    frame.End();
}

void CBaseToken::GetDiversifyData(unsigned char* data, unsigned long* len)
{
    if (!m_slot.TokenPresent())
        throw ckeTokenNotPresent();
    if (data == nullptr || len == nullptr || *len != kDiversificationDataLength)
        throw ckeArgumentsBad();
    CTokenFrame frame(*this, CTokenFrame::WRITE);
    std::vector<unsigned char> scratch(65535, 0);
    unsigned short got = static_cast<unsigned short>(scratch.size());
    m_pCardAPI->ReadBinary(*GetFileIdObject(FID_DIVERSIFICATION_DATA, false), 0, &got,
                           scratch.data());
    if (got > *len)
        throw ckeArgumentsBad();
    *len = got;
    std::memcpy(data, scratch.data(), got);
    std::memcpy(m_diversificationData, scratch.data(), got);
    m_diversificationDataKnown = 1;
    frame.End();
}

// ---- the verification type ----

void CBaseToken::SetCardVerificationType(unsigned char type)
{
    m_pCardAPI->UpdateBinary(*GetFileIdObject(FID_VERIFICATION_TYPE, false), 0, 1, &type, false);
}

// ---- the digital-signature application ----

void CBaseToken::ActivateDS(unsigned char* code, unsigned long len)
{
    if (!m_slot.TokenPresent())
        throw ckeTokenNotPresent();
    if (code == nullptr && len != 0)
        throw ckeArgumentsBad();
    CTokenFrame frame(*this, CTokenFrame::WRITE);
    {
        IBaseCardAPI::CSecureMessaging sm(*m_pCardAPI);
        m_pCardAPI->VerifyPIN(KeyObject(FID_DS_ACTIVATION_KEY), code, len);
    }
    m_pCardAPI->ActivateDF(*GetFileIdObject(FID_SSCD_DF, false));
    if (CFSTokenSharedMemory* block = TokenBlock())
        block->UpdateDsDeactivated(false);
    frame.End();
}

void CBaseToken::DeactivateDS(unsigned char* code, unsigned long len)
{
    if (!m_slot.TokenPresent())
        throw ckeTokenNotPresent();
    if (code == nullptr || len == 0)
        throw ckeArgumentsBad();
    CTokenFrame frame(*this, CTokenFrame::WRITE);
    {
        IBaseCardAPI::CSecureMessaging sm(*m_pCardAPI);
        IFID& key = KeyObject(FID_DS_DEACTIVATION_KEY);
        m_pCardAPI->VerifyPIN(key, code, len);
        m_pCardAPI->DeactivateDF(*GetFileIdObject(FID_SSCD_DF, false));
        // The code is used once: wrong codes use up the key's tries (the caller's code stays as
        // it is; the wrong one is a copy).
        OSServices::WipedBytes wrong(code, code + len);
        wrong[0] = static_cast<unsigned char>(~wrong[0]);
        for (int attempt = 0; attempt < kMaxWrongDeactivations; ++attempt) {
            try {
                m_pCardAPI->VerifyPIN(key, wrong.data(), wrong.size());
            } catch (const ckePinLocked&) {
                break;
            } catch (...) {
            }
        }
    }
    if (CFSTokenSharedMemory* block = TokenBlock())
        block->UpdateDsDeactivated(true);
    frame.End();
}
