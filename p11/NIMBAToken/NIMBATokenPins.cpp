// NimbaToken: the PIN rules of the card's key objects, the credential records, the fingerprint
// retention marker and the small PIN queries that the vendor control call answers (the PIN
// complexity record, the user PIN's state, the expiry of a time-limited login).
#include <cstring>

#include "NIMBAToken/NIMBACardAPI.h"
#include "NIMBAToken/NIMBAFID.h"
#include "NIMBAToken/NIMBAToken.h"
#include "services/OSServices.h"
#include "token/BaseTokenFrame.h"
#include "token/ISlot.h"

namespace {

// The card is in the reader, else ckeTokenNotPresent.
void RequirePresent(const ISlot& slot)
{
    if (!slot.TokenPresent())
        throw ckeTokenNotPresent();
}

} // namespace

void NimbaToken::CheckPinRestrictions(EFileIdObjects pin, unsigned char* newPin, unsigned long len)
{
    switch (pin) {
    case FID_USER_PIN:
        m_pNimbaAPI->CheckUserPINRestrictions(newPin, len);
        break;
    case FID_SO_PIN:
        m_pNimbaAPI->CheckSOPINRestrictions(newPin, len);
        break;
    case FID_DS_PIN:
        m_pNimbaAPI->CheckDSPINRestrictions(newPin, len);
        break;
    case FID_DS_PUK:
        m_pNimbaAPI->CheckDSPUKRestrictions(newPin, len);
        break;
    default:
        // The other key objects have no rules of the card's.
        break;
    }
}

bool NimbaToken::ShouldRetainBioFingerprint()
{
    // The marker file MF/1100: enrolled fingerprints survive a new set-up of the user key.
    FidInNIMBAPathFID marker(NIMBAMFFID(), 0x1100);
    try {
        m_pNimbaAPI->SelectEF(marker, nullptr);
    } catch (const ckExcept&) {
        return false;
    }
    return true;
}

void NimbaToken::ClearCurrentPasswords()
{
    // Lengths first, then the bytes: a reader of a record never sees a length over wiped bytes
    // it would take for a credential.
    for (CredentialBuffer& c : m_credentials)
        c.length = 0;
    CBaseToken::ClearCurrentPasswords();
}

void NimbaToken::SetPINsComplexity(unsigned char* data, unsigned long len)
{
    // The engine's: the card present, the SO logged in, the record on the card first.
    CBaseToken::SetPINsComplexity(data, len);
}

void NimbaToken::GetPINsComplexity(unsigned char* data, unsigned long len)
{
    CBaseToken::GetPINsComplexity(data, len);
}

void NimbaToken::GetUserPINInfo(unsigned char* data, unsigned long* len)
{
    RequirePresent(m_slot);
    if (data == nullptr || len == nullptr || *len < 2)
        throw ckeArgumentsBad();
    CTokenFrame frame(*this, CTokenFrame::READ);
    data[0] = GetCardVerificationType(false);
    // Tries of the user PIN, and of the biometric key where the caller has room for it.
    unsigned char tries[2] = {};
    try {
        m_pNimbaAPI->GetUserPINRemainingAttempts(tries, *len == 2 ? 1 : 2);
    } catch (const ckExcept&) {
        throw ckeFunctionFailed();
    }
    data[1] = tries[0];
    if (*len > 2)
        data[2] = tries[1];
    frame.End();
}

void NimbaToken::CheckIfPinHasExpired(unsigned char* data, unsigned long* len)
{
    RequirePresent(m_slot);
    if (data == nullptr || len == nullptr || *len != 1)
        throw ckeArgumentsBad();
    bool expired = false;
    if (LoginUser() == TOKEN_LOGIN_USER && m_timeLimitedLogin != 0)
        expired = OSServices::TimeHasElapsed(&m_loginTime, m_loginValidity) ||
                  SharedMemoryTimeElapsed(true);
    data[0] = expired ? 1 : 0;
}
