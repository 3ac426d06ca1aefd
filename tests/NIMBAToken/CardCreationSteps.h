#pragma once
// The steps of card creation that tests run on a NimbaToken over a factory card, in-process or
// through pcscd: first a stand-in for the SO and user set-up (which comes with the login work),
// then the token's own layout steps. The caller holds a token transaction.
#include <cstddef>
#include <vector>

#include "NIMBAToken/NIMBAAccessCondition.h"
#include "NIMBAToken/NIMBACardAPI.h"
#include "NIMBAToken/NIMBAFID.h"
#include "NIMBAToken/NIMBAToken.h"
#include "NIMBAToken/NIMBATransportCodes.h"
#include "token/DataBase.h"

namespace CardCreationSteps {

// The credentials of the stand-in.
inline unsigned char* SoPin()
{
    static unsigned char pin[] = "87654321";
    return pin;
}
constexpr std::size_t kSoPinLength = 8;
inline unsigned char* UserPin()
{
    static unsigned char pin[] = "1234";
    return pin;
}
constexpr std::size_t kUserPinLength = 4;

// The digital-signature settings record of the database (tag 723): supported, the key counts and
// the two codes.
inline std::vector<unsigned char> DsSettings(unsigned char smallKeys, unsigned char largeKeys,
                                             const unsigned char* activation,
                                             std::size_t activationLength,
                                             const unsigned char* deactivation,
                                             std::size_t deactivationLength)
{
    std::vector<unsigned char> record(CDataBase::kDsRecordLength, 0);
    record[0] = 1;
    record[1] = smallKeys;
    record[2] = largeKeys;
    for (std::size_t i = 0; i < activationLength; ++i)
        record[CDataBase::kDsActivationValue + i] = activation[i];
    record[CDataBase::kDsActivationLength] = static_cast<unsigned char>(activationLength);
    for (std::size_t i = 0; i < deactivationLength; ++i)
        record[CDataBase::kDsDeactivationValue + i] = deactivation[i];
    record[CDataBase::kDsDeactivationLength] = static_cast<unsigned char>(deactivationLength);
    return record;
}

// What the SO and user set-up leaves before the layout: transport key 1 verified, the SO PIN
// made and verified, the user PIN and the fingerprint key of the key type, transport key 2 with
// the library's transport-2 code.
inline void Credentials(NimbaToken& token, unsigned char keyType)
{
    NimbaCardAPI& api = token.CardAPI();
    token.VerifyTransportationKey();
    unsigned char rules[10] = {4, 16, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    KOInNIMBAPathFID so(NIMBAMFFID(), 0x10);
    NimbaIEFAccessCondition soAC(IIEFAccessCondition::IEF_SO_KEY, keyType, 0x0A000000, 0);
    api.CreatePIN(so, 10, SoPin(), kSoPinLength, &soAC, nullptr, 0, nullptr, 0, 3, rules, 10);
    api.VerifyPIN(so, SoPin(), kSoPinLength);
    if (keyType != CBaseToken::KEY_TYPE_BIOMETRIC) {
        KOInNIMBAPathFID user(NIMBAMFFID(), 0x20);
        api.CreatePIN(user, 10, UserPin(), kUserPinLength, nullptr, nullptr, 0, nullptr, 0, 0,
                      rules, 10);
        NimbaIEFAccessCondition userAC(IIEFAccessCondition::IEF_USER_PIN, keyType, 0x0A000000, 0);
        api.SetFileAC(user, userAC);
    }
    if (keyType != CBaseToken::KEY_TYPE_PIN) {
        KOInNIMBAPathFID finger(NIMBAMFFID(), 0x23);
        NimbaIEFAccessCondition fingerAC(IIEFAccessCondition::IEF_FINGERPRINT, keyType, 0, 0);
        api.CreateBiometricKey2(finger, 10, 0, nullptr, 0, nullptr, 0, fingerAC);
    }
    OSServices::WipedBytes code = NimbaTransportCodes::Transport2Code();
    KOInNIMBAPathFID transport2(NIMBAMFFID(), 0x02);
    NimbaIEFAccessCondition t2AC(IIEFAccessCondition::IEF_TRANSPORT_COMPOSITE, keyType, 0, 0);
    unsigned char codeRules[10] = {0x04, 0xFF, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    api.CreatePIN(transport2, 3, code.data(), code.size(), &t2AC, nullptr, 0, nullptr, 0, 0,
                  codeRules, 10);
}

// The stand-in, then the composites and the PKCS#11 DF tree.
inline void Layout(NimbaToken& token, unsigned char keyType, unsigned long cacheCounter)
{
    Credentials(token, keyType);
    token.CreateLE();
    token.CreateZETPKCS(cacheCounter);
}

} // namespace CardCreationSteps
