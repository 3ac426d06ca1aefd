#pragma once
// A CBaseToken for the token engine's tests: the card-specific operations done simply over
// NimbaCardAPI on the simulated card (in-process). It builds what the card token builds (the
// file-identifier map from the table of well-known files, a per-token block of this process, the
// cache counter, the settings database bound to EEED/EEEE/EEEF) and records the card-transaction
// calls of the token so that tests can check the frame around each operation.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "NIMBAToken/NIMBACardAPI.h"
#include "token/BaseToken.h"

namespace cardsim {
struct CardProfile;
}

class CTestBaseToken : public CBaseToken {
public:
    // The token over api, whose card follows profile; the slot holds the reader's state. The
    // DFs are the NIMBA public and private DFs.
    CTestBaseToken(ISlot& slot, NimbaCardAPI& api, const cardsim::CardProfile& profile);
    ~CTestBaseToken() override;

    // ---- what the tests see and steer ----
    // The token-side calls in order: "Begin(v,e)", "End(i)", "Abort" (v, e, i: 0 or 1).
    std::vector<std::string> calls;
    // Card transactions begun and not yet ended.
    int openTransactions = 0;
    // Run by BeginTokenTransaction / EndTokenTransaction after recording the call (a test makes
    // them throw); empty: nothing happens.
    std::function<void(bool verify, bool checkExpiry)> onBegin;
    std::function<void(bool invalidate)> onEnd;

    void SetLoginState(unsigned long state) { m_loginUser = state; }
    void SetTokenState(uint32_t state) { m_tokenState = state; }
    void SetCardSupported(bool supported) { m_cardSupportedByLibrary = supported ? 1 : 0; }
    void SetSoPinIsChalResp(bool chalResp) { m_soPinIsChalResp = chalResp ? 1 : 0; }
    CredentialBuffer& CredentialForTest(ECredential which) { return m_credentials[which]; }
    CK_TOKEN_INFO& TokenInfoForTest() { return m_tokenInfo; }
    unsigned char* DiversificationDataForTest() { return m_diversificationData; }
    CFSSharedMemory& SharedForTest() { return *m_pTokenSharedMemory; }
    size_t FileMapSize() const { return m_fileIdObjects.size(); }
    // Replaces an entry of the file-identifier map (the old forms are deleted); the map owns the
    // new ones.
    void ReplaceFileIdObject(EFileIdObjects id, IFID* path, IFID* creation);
    void SetAdminFileForTest(int index, CAdminFile* admin) { m_pAdminFiles[index] = admin; }
    unsigned long DsCreationPolicyForTest() const { return m_dsCreationPolicy; }
    std::string DsNamePrefixForTest() const
    {
        return m_dsNamePrefix != nullptr
                   ? std::string(reinterpret_cast<const char*>(m_dsNamePrefix),
                                 m_dsNamePrefixLength)
                   : std::string();
    }
    // The digital-signature creation settings as the environment would have given them.
    void SetDsCreationPolicyForTest(unsigned long policy) { m_dsCreationPolicy = policy; }
    void SetDsNamePrefixForTest(const std::string& prefix)
    {
        delete[] m_dsNamePrefix;
        m_dsNamePrefix = nullptr;
        m_dsNamePrefixLength = prefix.size();
        if (prefix.empty())
            return;
        m_dsNamePrefix = new unsigned char[prefix.size()];
        std::memcpy(m_dsNamePrefix, prefix.data(), prefix.size());
    }
    NimbaCardAPI& Api() { return m_api; }

    // ---- the card token's operations ----
    // Recognition done simply: the card counts as supported and the token as valid.
    void CheckValidity(bool useMemoryCacheCounter, bool ownsReaderLock) override;
    void BeginTokenTransaction(bool verify, bool checkExpiry) override;
    void EndTokenTransaction(bool invalidate) override;
    void AbortTokenTransaction() override;
    void* GetPCSCCardHandle() override { return nullptr; }
    void* GetPCSCCardContext() override { return nullptr; }
    // The token information file holds the leading fields of CK_TOKEN_INFO as the card keeps
    // them: label, manufacturer, model, serial number, then the flags (32-bit little-endian).
    void ReadTokenInfo(CK_TOKEN_INFO& info) override;
    void WriteTokenInfo(CK_TOKEN_INFO& info) override;
    bool IsMapfile(IObjectId& id) override;
    IFID* GetFIDFromObjectId(const BaseObjectId& id, unsigned short number,
                             bool keyObject) const override;
    IEFAccessCondition* CreateEFAccessCondition(IEFAccessCondition::ETypes kind) const override;
    IIEFAccessCondition* CreateIEFAccessCondition(IIEFAccessCondition::ETypes kind,
                                                  unsigned int userKeyType,
                                                  IBaseCardAPI::ESMTypes sm) const override;
    IDFAccessCondition* CreateDFAccessCondition(IDFAccessCondition::ETypes kind, bool flag,
                                                IBaseCardAPI::ESMTypes sm) const override;
    void GetFileName(IFID& fid, char* name, unsigned int& len, BaseObjectId* id) override;
    IFID* GetFIDFromObjectId(const BaseObjectId& id, unsigned short number,
                             const unsigned char* name) const override;
    IFID* GetHPKCSFID(unsigned short fid, bool ds, const char* name) const override;
    IFID* GetGeneralFID(bool isPrivate, unsigned short number,
                        const unsigned char* name) const override;
    IFID* GetBackupId(IEFAccessCondition* ac) const override;
    IEFAccessCondition* GetFileAc(IFID& fid) const override;
    unsigned short WEF2IEF(ShortFID& fid) override;
    void CreateWEFObject(IFID& fid, const IPKCSObject* obj, bool flag, bool isPrivateKey) override;
    void VerifyTransportation2Key() override;
    void VerifyTransportationKey() override;
    void InvalidateTransportationKey() override;
    void InitPINInternal(unsigned char* pin, unsigned long len, unsigned char type,
                         zetInitPINData& record, unsigned char* header, unsigned long headerLen,
                         unsigned char* template1, unsigned long template1Len, unsigned char finger,
                         bool ownTransaction, unsigned char unblockOnly,
                         bool dsSynchronise) override;
    void CheckPinRestrictions(EFileIdObjects pin, unsigned char* newPin,
                              unsigned long len) override;
    bool ShouldRetainBioFingerprint() override { return false; }
    void OpenConnection(unsigned char mode) override;
    void CloseConnection() override;
    void CreatePINs(unsigned char* soPin, unsigned long len, bool soIsKey,
                    bool fromFactory) override;
    void CreateLE() override;
    void CreateZETPKCS(unsigned long cacheCounter) override;
    const char* GetModelName() override { return "Calvorant"; }
    void InitFileIdObjectsMap() override;
    bool GetSerialNumberFromCard(unsigned char* out, unsigned int* len) override;

private:
    NimbaCardAPI& m_api;
    const cardsim::CardProfile& m_profile;
};
