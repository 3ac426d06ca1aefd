// NimbaToken: the set-up of the DS PUK by the SO (InitPIN4 for the DS PUK) and the access
// conditions of the signature application's key objects.
//
// The first set-up makes the PUK, then the DS PIN with a random value that only the PUK's holder
// can replace, and last gives the SSCD DF its finished conditions, which take the SO's rights to
// create and delete in the signature application away. A set-up cut short before its last step
// leaves the DF with its earlier conditions: a repeat sees that and finishes it (the PUK set to
// the value given, the missing DS PIN made, the DF's conditions set), so the signature
// application is never left open to the SO.
#include <cstring>
#include <memory>

#include "NIMBAToken/NIMBAAccessCondition.h"
#include "NIMBAToken/NIMBACardAPI.h"
#include "NIMBAToken/NIMBAPinRules.h"
#include "NIMBAToken/NIMBAToken.h"
#include "services/WipedBytes.h"

namespace {

constexpr unsigned int kGeneratedPinSize = 16;

bool BeforeSetUp(IDFAccessCondition::ETypes type)
{
    return type == IDFAccessCondition::DF_SSCD_WITH_CODES || type == IDFAccessCondition::DF_SSCD;
}

} // namespace

void NimbaToken::SetUpDSPuk(unsigned char* newPuk, unsigned long newLen, unsigned char unblockOnly)
{
    IFID& dsPin = *GetFileIdObject(FID_DS_PIN, false);
    IFID& dsPuk = *GetFileIdObject(FID_DS_PUK, false);
    IFID& sscd = *GetFileIdObject(FID_SSCD_DF, false);
    bool exists = true;
    unsigned char tries = 0;
    try {
        m_pNimbaAPI->GetDSPUKRemainingAttempts(tries);
    } catch (const ckExcept&) {
        exists = false;
    }
    const bool blocked = exists && tries == 0;
    CDataBase::CPinsRestrictions pukRules;
    unsigned char pukUnblock = 0, pukRetry = 0;
    m_dataBase.GetDSPUKRestrictions(pukRules, pukUnblock, pukRetry);
    if (!exists || unblockOnly == 0) {
        if (!exists) {
            _SelectEFResponseStruct fci = RulesAsFCI(pukRules);
            m_pNimbaAPI->CheckPINRestrictions(fci, newPuk, newLen);
        } else {
            m_pNimbaAPI->CheckDSPUKRestrictions(newPuk, newLen);
        }
    }

    // The SSCD DF's conditions before the set-up (a DF whose conditions are none of the known
    // ones counts as one before the set-up when the PUK is still to be made, as finished else).
    IDFAccessCondition::ETypes dfState = IDFAccessCondition::DF_SSCD;
    bool dfKnown = false;
    {
        unsigned char bytes[64] = {};
        unsigned short got = sizeof bytes;
        m_pNimbaAPI->GetDFAC(sscd, bytes, &got);
        try {
            dfState = NimbaDFAccessCondition::getMatchingType(bytes, got, m_userKeyType);
            dfKnown = true;
        } catch (const ckExcept&) {
            dfState = IDFAccessCondition::DF_SSCD;
        }
    }
    const bool finishDF = !exists || (dfKnown && BeforeSetUp(dfState));

    if (blocked)
        m_pNimbaAPI->UnlockPIN(dsPuk);
    // A PUK that a cut set-up made has the conditions of a set-up one, under which the SO may not
    // change it: it goes back to the SO's first (the step after the change sets them again).
    if (exists && finishDF && unblockOnly == 0 &&
        MatchesKeyCondition(dsPuk, IIEFAccessCondition::IEF_DS_SET_UP_16))
        SetKeyCondition(dsPuk, IIEFAccessCondition::IEF_DS_PIN_INITIAL);
    // A finished set-up has its DS PIN; one cut short may lack it.
    bool pinExists = !finishDF;
    if (exists && finishDF) {
        unsigned char pinTries = 0;
        try {
            m_pNimbaAPI->GetDSPINRemainingAttempts(pinTries);
            pinExists = true;
        } catch (const ckExcept&) {
            pinExists = false;
        }
    }
    {
        IBaseCardAPI::CSecureMessaging sm(*m_pNimbaAPI);
        if (!exists) {
            std::unique_ptr<IIEFAccessCondition> pukAc(CreateIEFAccessCondition(
                IIEFAccessCondition::IEF_DS_SET_UP_16, 0, IBaseCardAPI::SM_NONE));
            m_pNimbaAPI->CreatePIN(dsPuk, pukRetry, newPuk, newLen, pukAc.get(), nullptr, 0,
                                   nullptr, 0, pukUnblock, pukRules.Bytes(), 10);
        } else if (unblockOnly == 0) {
            m_pNimbaAPI->ChangePIN(dsPuk, newPuk, newLen, false, nullptr, 0);
        }
        if (!pinExists) {
            // The DS PIN starts with a random value that only the PUK's holder can replace.
            CDataBase::CPinsRestrictions pinRules;
            unsigned char pinUnblock = 0, pinRetry = 0;
            m_dataBase.GetDSPINRestrictions(pinRules, pinUnblock, pinRetry);
            OSServices::WipedBytes value(kGeneratedPinSize, 0);
            unsigned long valueLen = 0;
            GenerateRulePin(pinRules, value.data(), valueLen);
            std::unique_ptr<IIEFAccessCondition> pinAc(CreateIEFAccessCondition(
                IIEFAccessCondition::IEF_DS_SET_UP_14, 0, IBaseCardAPI::SM_NONE));
            m_pNimbaAPI->CreatePIN(dsPin, pinRetry, value.data(), valueLen, pinAc.get(), nullptr, 0,
                                   nullptr, 0, pinUnblock, pinRules.Bytes(), 10);
        }
    }
    if (exists && MatchesKeyCondition(dsPuk, IIEFAccessCondition::IEF_DS_PIN_INITIAL)) {
        SetKeyCondition(dsPuk, IIEFAccessCondition::IEF_DS_SET_UP_16);
        SetKeyCondition(dsPin, IIEFAccessCondition::IEF_DS_SET_UP_14);
    }
    if (finishDF) {
        // The last step: the SSCD DF leaves its state before the DS set-up.
        std::unique_ptr<IDFAccessCondition> ac(
            CreateDFAccessCondition(dfState == IDFAccessCondition::DF_SSCD_WITH_CODES
                                        ? IDFAccessCondition::DF_SSCD_SET_UP_WITH_CODES
                                        : IDFAccessCondition::DF_SSCD_SET_UP,
                                    false, IBaseCardAPI::SM_NONE));
        m_pNimbaAPI->SetFileAC(sscd, *ac);
    }
}

bool NimbaToken::MatchesKeyCondition(IFID& key, IIEFAccessCondition::ETypes type)
{
    unsigned char bytes[64] = {};
    unsigned short got = sizeof bytes;
    m_pNimbaAPI->GetFileAC(key, bytes, &got);
    try {
        return NimbaIEFAccessCondition::getMatchingType(bytes, got, m_userKeyType, 0) == type;
    } catch (const ckExcept&) {
        return false;
    }
}

void NimbaToken::SetKeyCondition(IFID& key, IIEFAccessCondition::ETypes type)
{
    std::unique_ptr<IIEFAccessCondition> ac(
        CreateIEFAccessCondition(type, 0, IBaseCardAPI::SM_NONE));
    m_pNimbaAPI->SetFileAC(key, *ac);
}
