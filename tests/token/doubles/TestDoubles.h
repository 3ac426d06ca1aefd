#pragma once
// Test doubles of what the token layer meets: a token (IToken with its IFileSystem face) that
// records its calls and keeps no card, a session, a slot with its per-reader block, object ids
// and version data. Later token and front-end tests reuse them.
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "token/ISession.h"
#include "token/ISharedMemory.h"
#include "token/ISlot.h"
#include "token/IToken.h"

// Counts live instances, so that tests can see every id and version data released.
struct CLiveCount {
    static std::atomic<int> ids;
    static std::atomic<int> versions;
};

class CTestObjectId : public IObjectId {
public:
    CTestObjectId(unsigned short number, ObjectScope_t scope) : m_number(number), m_scope(scope) { ++CLiveCount::ids; }
    CTestObjectId(const CTestObjectId& o) : IObjectId(o), m_number(o.m_number), m_scope(o.m_scope) { ++CLiveCount::ids; }
    ~CTestObjectId() override { --CLiveCount::ids; }

    bool IsPrivate() const override { return m_scope == SCOPE_PRIVATE; }
    bool IsPublic() const override { return m_scope == SCOPE_PUBLIC; }
    bool IsKorvel() const override { return m_scope == SCOPE_KORVEL; }
    bool IsDS() const override { return m_scope == SCOPE_DS; }
    bool Equal(const IObjectId& other) const override
    {
        const CTestObjectId* o = dynamic_cast<const CTestObjectId*>(&other);
        return o != nullptr && o->m_number == m_number && o->m_scope == m_scope;
    }
    unsigned short Number() const { return m_number; }

private:
    unsigned short m_number;
    ObjectScope_t m_scope;
};

class CTestVersionData : public IObjectVersionData {
public:
    explicit CTestVersionData(unsigned long counter = 0) : m_counter(counter) { ++CLiveCount::versions; }
    ~CTestVersionData() override { --CLiveCount::versions; }
    unsigned long Counter() const { return m_counter; }

private:
    unsigned long m_counter;
};

class CTestSharedMemory : public ISharedMemory {
public:
    CTestSharedMemory();
    void LockSM() override { Lock(); }
    void UnlockSM() override { Free(); }
    uint32_t GetPCSCInfo() const override { return m_pcscInfo; }
    void SetBioTicketLen(unsigned char len) override { m_bioLen = len; }
    void SetBioTicket(const unsigned char* t) override { std::memcpy(m_bio, t, sizeof m_bio); }
    unsigned char GetBioTicketLen() const override { return m_bioLen; }
    const unsigned char* GetBioTicket() const override { return m_bio; }
    void SetUserPinTicketLen(unsigned char len) override { m_pinLen = len; }
    void SetUserPinTicket(const unsigned char* t) override { std::memcpy(m_pin, t, sizeof m_pin); }
    unsigned char GetUserPinTicketLen() const override { return m_pinLen; }
    const unsigned char* GetUserPinTicket() const override { return m_pin; }
    const time_t* GetStartTime() const override { return &m_start; }
    void SetStartTime() override { m_start = time(nullptr); }
    unsigned char GetInitTokenVersion() const override { return m_initVersion; }
    void SetInitTokenVersion(unsigned char v) override { m_initVersion = v; }

    uint32_t m_pcscInfo = 0;

private:
    unsigned char m_bio[24] = {};
    unsigned char m_pin[24] = {};
    unsigned char m_bioLen = 0;
    unsigned char m_pinLen = 0;
    time_t m_start = 0;
    unsigned char m_initVersion = 0;
};

class CTestSlot : public ISlot {
public:
    explicit CTestSlot(CK_SLOT_ID id = 1);
    CK_SLOT_ID Id() const override { return m_id; }
    bool TokenPresent() const override { return m_present; }
    ISharedMemory* GetSharedMemory() override { return &m_shared; }
    unsigned long CardEventCount() const override { return m_eventCount; }
    const unsigned char* Description() const override { return m_description; }
    CK_ULONG Version() const override { return m_version; }
    void SetVersion(CK_ULONG v) override { m_version = v; }
    unsigned char InitTokenVersion() const override { return m_initVersion; }
    void SetInitTokenVersion(unsigned char v) override { m_initVersion = v; }

    bool m_present = true;
    unsigned long m_eventCount = 0;
    CTestSharedMemory m_shared;

private:
    CK_SLOT_ID m_id;
    unsigned char m_description[64];
    CK_ULONG m_version = 0;
    unsigned char m_initVersion = 0;
};

// A token without a card. Every operation is recorded by name in m_calls; the operations that
// the object model relies on behave as a real token's do towards it (the transaction takes the
// token lock, DeleteObject can be made to fail, UpdateAttribute records what changed).
class CTestToken : public IToken {
public:
    explicit CTestToken(ISlot& slot) : IToken(slot) {}

    // Tuning knobs.
    bool m_writeProtected = false;
    bool m_fips = false;
    bool m_valid = true;
    unsigned long m_loginState = TOKEN_LOGIN_NOBODY;
    bool m_failDelete = false;               // DeleteObject throws ckeDeviceError
    unsigned int m_sizeOnToken = 0;
    IBaseCardAPI* m_cardAPI = nullptr;

    // What happened.
    int m_transactionDepth = 0;
    int m_transactions = 0;
    std::vector<const IPKCSObject*> m_deleted;
    std::vector<unsigned long> m_updatedTypes;

    bool Called(const std::string& name) const;

    // IToken
    IBaseCardAPI* GetCardAPI() override { return m_cardAPI; }
    void DestroyInvalidObjects() override;
    unsigned long InvalidateAllHandles() override;
    unsigned long LoginUser() const override { return m_loginState; }
    bool Valid() const override { return m_valid; }
    void BeginTransaction(IPKCSObject* obj, bool verify, bool checkExpiry) override;
    void EndTransaction(IPKCSObject* obj, bool invalidate) override;
    void AbortTransaction() override { Record("AbortTransaction"); }
    void SetReaderAsDisconnected() override { Record("SetReaderAsDisconnected"); }
    void AddSession(ISession* session, unsigned long flags) override;
    void CloseSession(ISession* session, unsigned long handle) override;
    void VerifySignaturePin() override { Record("VerifySignaturePin"); }
    void ClearSignaturePin() override { Record("ClearSignaturePin"); }

    // IFileSystem
    void Initialize(unsigned char*, unsigned long, unsigned char*, unsigned char*, unsigned int*) override { Record("Initialize"); }
    void WipeCard() override { Record("WipeCard"); }
    void InitPIN(unsigned char*, unsigned long) override { Record("InitPIN"); }
    void InitPIN2(unsigned char*, unsigned long, unsigned char) override { Record("InitPIN2"); }
    void InitPIN3(unsigned char*, unsigned long, unsigned char, unsigned char) override { Record("InitPIN3"); }
    void SetPIN(unsigned char*, unsigned long, unsigned char*, unsigned long) override { Record("SetPIN"); }
    void CheckValidity(bool, bool) override { Record("CheckValidity"); }
    void Invalidate(unsigned long) override { Record("Invalidate"); }
    bool InTokenRecognition() const override { return false; }
    void CheckForTokenAccessibility() const override {}
    void GetInfo(CK_TOKEN_INFO*) override { Record("GetInfo"); }
    void GetMechanismList(unsigned long*, unsigned long*) override { Record("GetMechanismList"); }
    void GetMechanismInfo(unsigned long, CK_MECHANISM_INFO*) override { Record("GetMechanismInfo"); }
    void PreLogin(unsigned long, unsigned char*, unsigned long, zetVerifyData&, bool& show) override { show = false; Record("PreLogin"); }
    void LoginAsUser(unsigned long, unsigned char*, unsigned long, zetVerifyData&) override { Record("LoginAsUser"); }
    void LoginAsSO(unsigned long, unsigned char*, unsigned long) override { Record("LoginAsSO"); }
    void PreLogin2(unsigned long, unsigned char*, unsigned long, zetVerifyData&, bool& show) override { show = false; Record("PreLogin2"); }
    void LoginAsUser2(unsigned long, unsigned char*, unsigned long, zetVerifyData&) override { Record("LoginAsUser2"); }
    void LoginAsSO2(unsigned long, unsigned char*, unsigned long) override { Record("LoginAsSO2"); }
    void LoginAsUserWithTicket(int, unsigned char*, unsigned long) override { Record("LoginAsUserWithTicket"); }
    void Logout(ISession*) override { Record("Logout"); }
    void ClearPIN(unsigned long) override { Record("ClearPIN"); }
    void CreateObject(unsigned long, IObjectFactory&, ObjectType_t, IPKCSObject*, unsigned char*, unsigned long) override { Record("CreateObject"); }
    void GenerateKeyPairObjects(unsigned long, IObjectFactory&, IPKCSObject*, IPKCSObject*, unsigned char*, unsigned long) override { Record("GenerateKeyPairObjects"); }
    void GenerateSecretKeyObject(IPKCSObject*, unsigned long) override { Record("GenerateSecretKeyObject"); }
    void DeleteObject(unsigned long mapFileHandle, IObjectFactory& factory, IPKCSObject* obj) override;
    unsigned int GetObjectSizeOnToken(IPKCSObject*) override { Record("GetObjectSizeOnToken"); return m_sizeOnToken; }
    void InitializeObject(IPKCSObject*, ObjectType_t, IObjectId&, unsigned long*, bool) override { Record("InitializeObject"); }
    bool ShouldObjectBeUpdatedFromToken(IPKCSObject*) override { Record("ShouldObjectBeUpdatedFromToken"); return false; }
    void CheckAndUpdateObjectFromToken(IPKCSObject*, bool) override { Record("CheckAndUpdateObjectFromToken"); }
    void GetObjectIds(ObjectType_t, std::vector<IObjectId*>&, int) override { Record("GetObjectIds"); }
    std::vector<unsigned long> GetObjects(ObjectType_t, IObjectId&) override { Record("GetObjects"); return {}; }
    void UpdateAttribute(const IPKCSObject*, const CAttribute* attribute, unsigned long, bool, bool) override;
    void SetAttributes(IPKCSObject*, unsigned long, const CK_ATTRIBUTE*, unsigned long, IObjectFactory&) override { Record("SetAttributes"); }
    void GenerateRandom(unsigned long, unsigned char*) override { Record("GenerateRandom"); }
    void SetPINsComplexity(unsigned char*, unsigned long) override { Record("SetPINsComplexity"); }
    void GetPINsComplexity(unsigned char*, unsigned long) override { Record("GetPINsComplexity"); }
    void GetInfoStruct(unsigned char*, unsigned long) override { Record("GetInfoStruct"); }
    void SetUserMustChange() override { Record("SetUserMustChange"); }
    void SetUserMustChangeAfterUnlock(unsigned char*, unsigned long) override { Record("SetUserMustChangeAfterUnlock"); }
    void SetUserHowManyDays(unsigned char*, unsigned long) override { Record("SetUserHowManyDays"); }
    void SetUserHowManyMinutes(unsigned char*, unsigned long) override { Record("SetUserHowManyMinutes"); }
    void GetUserPINInfo(unsigned char*, unsigned long*) override { Record("GetUserPINInfo"); }
    void GetSOPINInfo(unsigned char*, unsigned long*) override { Record("GetSOPINInfo"); }
    void GetChallengeForUnblockPIN(unsigned char*, unsigned long) override { Record("GetChallengeForUnblockPIN"); }
    void ExtAuth(unsigned char*, unsigned long) override { Record("ExtAuth"); }
    void SetTokenLabel(unsigned char*, unsigned long) override { Record("SetTokenLabel"); }
    void SetTokenWriteProtected() override { m_writeProtected = true; Record("SetTokenWriteProtected"); }
    void CheckIfFIDExists(unsigned char*, unsigned long*) override { Record("CheckIfFIDExists"); }
    void VerifySOPin(unsigned char*, unsigned long) override { Record("VerifySOPin"); }
    void GetNumOfFingersEnrolled(unsigned char*, unsigned long*) override { Record("GetNumOfFingersEnrolled"); }
    void GetDiversifyData(unsigned char*, unsigned long*) override { Record("GetDiversifyData"); }
    void SetDiversifyData(unsigned char*, unsigned long) override { Record("SetDiversifyData"); }
    void GetVerificationType(unsigned char*, unsigned long*, bool) override { Record("GetVerificationType"); }
    void SetVerificationType(unsigned char*, unsigned long) override { Record("SetVerificationType"); }
    void GetBioTicket(unsigned char*, unsigned long*) override { Record("GetBioTicket"); }
    void CheckIfPinHasExpired(unsigned char*, unsigned long*) override { Record("CheckIfPinHasExpired"); }
    void SetUserToPIN() override { Record("SetUserToPIN"); }
    bool IsWriteProtected() const override { return m_writeProtected; }
    bool FIPSMode() override { return m_fips; }
    void RefreshCacheCounterFromCard() override { Record("RefreshCacheCounterFromCard"); }
    void StartUsingMemoryCacheCounter() override { Record("StartUsingMemoryCacheCounter"); }
    void EndUsingMemoryCacheCounter() override { Record("EndUsingMemoryCacheCounter"); }
    void TokenInitialized(unsigned char*, unsigned long*) override { Record("TokenInitialized"); }
    void CheckIfDSIsSupported(unsigned char*, unsigned long*) override { Record("CheckIfDSIsSupported"); }
    void GetDSSynchOption(unsigned char*, unsigned long*) override { Record("GetDSSynchOption"); }

private:
    void Record(const char* name) const { m_callLog.push_back(name); }
    mutable std::vector<std::string> m_callLog;

public:
    // The recorded calls (const operations record too).
    const std::vector<std::string>& Calls() const { return m_callLog; }
};

// A session on a test token. Its own object collection is registered in the handle space for the
// session's life, as the front end's sessions do.
class CTestSession : public ISession {
public:
    explicit CTestSession(IToken* token, bool readOnly = false, bool userLogin = false, bool soLogin = false);
    ~CTestSession() override;

    bool ReadOnly() const override { return m_readOnly; }
    bool UserLogin() const override { return m_userLogin; }
    bool SOLogin() const override { return m_soLogin; }
    IToken* GetToken() const override { return m_token; }
    void SetToken(IToken* token) override { m_token = token; }
    void SetState(CK_STATE state) override { m_info.state = state; }
    void SetInfo(CK_SESSION_INFO& info) override { m_info = info; }

    bool m_readOnly;
    bool m_userLogin;
    bool m_soLogin;
    CK_SESSION_INFO m_info{};

private:
    IToken* m_token;
};

// The handle space and the allowed-values table for the length of a test, as C_Initialize makes
// them and C_Finalize removes them.
class CObjectModelGlobals {
public:
    CObjectModelGlobals();
    ~CObjectModelGlobals();
    CObjectModelGlobals(const CObjectModelGlobals&) = delete;
    CObjectModelGlobals& operator=(const CObjectModelGlobals&) = delete;
};
