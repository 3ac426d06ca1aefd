/*
 * Lets the object model run with no card or reader behind it. A CTestSlot holds its
 * CTestSharedMemory, a CTestToken is built on a slot, and a CTestSession points to a token and
 * registers its own object collection. Token operations append their name to one log and, apart
 * from a few that move state or give a fixed answer, do nothing more; tests set the public fields
 * beforehand and read the log, counters and vectors afterwards. The global handle space must exist
 * before a session is built and until it is destroyed.
 */
#pragma once
// Test doubles of what the token layer meets: a token (IToken with its IFileSystem face) that
// records its calls and keeps no card, a session, a slot with its per-reader block, object ids
// and version data. Later token and front-end tests reuse them.
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "objects/ObjectModelGlobals.h" // CObjectModelGlobals, for the length of a test
#include "token/ISession.h"
#include "token/ISharedMemory.h"
#include "token/ISlot.h"
#include "token/IToken.h"

// Counts live instances, so that tests can see every id and version data released.
struct CLiveCount {
    // Raised by both constructors of CTestObjectId and lowered by its destructor. It is static and
    // carries over from test to test, so a leaked id also shows in later ones.
    static std::atomic<int> ids;
    static std::atomic<int> versions;
};

// An id that is nothing but a number and a scope, both fixed by the constructor.
class CTestObjectId : public IObjectId {
public:
    CTestObjectId(unsigned short number, ObjectScope_t scope) : m_number(number), m_scope(scope)
    {
        ++CLiveCount::ids;
    }
    // Written out because a generated copy constructor would not count: one id and one copy, both
    // destroyed, would leave the total at 1 - 2 = -1.
    CTestObjectId(const CTestObjectId& o) : IObjectId(o), m_number(o.m_number), m_scope(o.m_scope)
    {
        ++CLiveCount::ids;
    }
    ~CTestObjectId() override { --CLiveCount::ids; }

    // These four compare the scope with one value each, so at most one of them is true for an id.
    bool IsPrivate() const override { return m_scope == SCOPE_PRIVATE; }
    bool IsPublic() const override { return m_scope == SCOPE_PUBLIC; }
    bool IsKorvel() const override { return m_scope == SCOPE_KORVEL; }
    bool IsDS() const override { return m_scope == SCOPE_DS; }
    bool Equal(const IObjectId& other) const override
    {
        // An id of another class gives null here and compares as unequal, without an exception.
        const CTestObjectId* o = dynamic_cast<const CTestObjectId*>(&other);
        return o != nullptr && o->m_number == m_number && o->m_scope == m_scope;
    }
    // Writes the number high byte first, so 0x1234 becomes 12 34. The result points into this
    // object: it must not be freed and dies with the id.
    unsigned char* ToChar() override
    {
        m_chars[0] = static_cast<unsigned char>(m_number >> 8);
        m_chars[1] = static_cast<unsigned char>(m_number);
        return m_chars;
    }
    unsigned short Number() const { return m_number; }

private:
    unsigned short m_number;
    unsigned char m_chars[2] = {};
    ObjectScope_t m_scope;
};

class CTestVersionData : public IObjectVersionData {
public:
    // Explicit, so that a plain number is not turned into version data unnoticed.
    explicit CTestVersionData(unsigned long counter = 0) : m_counter(counter)
    {
        ++CLiveCount::versions;
    }
    ~CTestVersionData() override { --CLiveCount::versions; }
    unsigned long Counter() const { return m_counter; }

private:
    unsigned long m_counter;
};

// The per-reader block kept in ordinary memory of this process. For both tickets the length has to
// be set before the bytes, because the copy takes its size from the stored length.
class CTestSharedMemory : public ISharedMemory {
public:
    CTestSharedMemory();
    // Uses the block's own inherited lock, which the constructor initialises.
    void LockSM() override { Lock(); }
    void UnlockSM() override { Free(); }
    void SetBioTicketLen(unsigned char len) override { m_bioLen = len; }
    void SetBioTicket(unsigned char* t) override
    {
        // Copies the stored length but at most the 24 bytes of the buffer: a length of 16 copies
        // 16, one of 30 copies 24, and the initial 0 copies nothing. Bytes past the length keep
        // what an earlier ticket left.
        std::memcpy(m_bio, t, m_bioLen <= 24 ? m_bioLen : 24);
    }
    unsigned char GetBioTicketLen() const override { return m_bioLen; }
    // The interface wants a writable pointer from a const method. It is the block's own buffer, so
    // writing through it changes the stored ticket.
    unsigned char* GetBioTicket() const override { return const_cast<unsigned char*>(m_bio); }
    void SetUserPinTicketLen(unsigned char len) override { m_pinLen = len; }
    void SetUserPinTicket(unsigned char* t) override
    {
        // Same rule as for the biometric ticket, but governed by m_pinLen; the two tickets do not
        // affect each other.
        std::memcpy(m_pin, t, m_pinLen <= 24 ? m_pinLen : 24);
    }
    unsigned char GetUserPinTicketLen() const override { return m_pinLen; }
    unsigned char* GetUserPinTicket() const override { return const_cast<unsigned char*>(m_pin); }
    uint32_t GetPCSCInfo() const override { return m_pcscInfo; }
    unsigned char GetInitTokenVersion() const override { return m_initVersion; }
    void SetInitTokenVersion(unsigned char v) override { m_initVersion = v; }
    // Gives the address of the field, so a caller can set the time directly and a later
    // SetStartTime shows through the same pointer.
    time_t* GetStartTime() override { return &m_start; }
    void SetStartTime() override { m_start = time(nullptr); }

    // Public so that a test can play a reader event by assigning another value, which GetPCSCInfo
    // returns as it stands.
    uint32_t m_pcscInfo = 0x01000000; // a card present, no event yet

private:
    unsigned char m_bio[24] = {};
    unsigned char m_pin[24] = {};
    unsigned char m_bioLen = 0;
    unsigned char m_pinLen = 0;
    time_t m_start = 0;
    unsigned char m_initVersion = 0;
};

// A slot with a card in its reader and its per-reader block in memory.
class CTestSlot : public ISlot {
public:
    explicit CTestSlot(CK_SLOT_ID id = 1);
    bool TokenPresent() const override { return m_present; }
    // Locks the block, not the slot: the slot has a lock of its own, initialised separately in the
    // constructor.
    void LockSM() override { m_shared.LockSM(); }
    void UnlockSM() override { m_shared.UnlockSM(); }
    bool Init(CK_SLOT_ID id, const char* readerName) override;
    // Only stores the pointer; a token set before is not deleted here.
    void SetToken(IToken* token) { m_pToken = token; }

    // Drives TokenPresent alone. Setting it to false leaves CKF_TOKEN_PRESENT in the slot
    // information as Init put it.
    bool m_present = true;
    CTestSharedMemory m_shared;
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
    // Changed by the test only: CheckValidity and Invalidate are logged and leave it as it is.
    bool m_valid = true;
    // The login and logout operations do not touch this, so a test that needs a logged-in token
    // sets it here. InvalidateAllHandles puts it back to nobody.
    unsigned long m_loginState = TOKEN_LOGIN_NOBODY;
    bool m_failDelete = false; // DeleteObject throws ckeDeviceError
    unsigned int m_sizeOnToken = 0;
    // Null unless a test supplies one, so code under test that fetches the card API then gets
    // null.
    IBaseCardAPI* m_cardAPI = nullptr;

    // What happened.
    int m_transactionDepth = 0;
    // Counts begins and never goes down: two complete transactions leave 2 here and a depth of 0.
    int m_transactions = 0;
    // Addresses for comparison only. The list owns nothing, and an entry may outlive the object it
    // points to.
    std::vector<const IPKCSObject*> m_deleted;
    // Runs in step with m_updateOptions: entry i of both comes from the same UpdateAttribute call.
    std::vector<unsigned long> m_updatedTypes;
    // Per UpdateAttribute call: the old length and the two write options as they arrived.
    struct CUpdateOptions {
        unsigned long oldLength;
        bool secureMessaging;
        bool toBackup;
    };
    std::vector<CUpdateOptions> m_updateOptions;

    // Matches the whole name exactly and looks at every call since the token was built.
    bool Called(const std::string& name) const;

    // IToken
    IBaseCardAPI* GetCardAPI() override { return m_cardAPI; }
    void DestroyInvalidObjects() override;
    unsigned long InvalidateAllHandles() override;
    unsigned long LoginUser() const override { return m_loginState; }
    bool Valid() const override { return m_valid; }
    void BeginTransaction(IPKCSObject* obj, bool verify, bool checkExpiry) override;
    void EndTransaction(IPKCSObject* obj, bool invalidate) override;
    // Neither lowers the depth nor frees the token lock; the EndTransaction that follows does
    // both.
    void AbortTransaction() override { Record("AbortTransaction"); }
    void SetReaderAsDisconnected() override { Record("SetReaderAsDisconnected"); }
    void AddSession(ISession* session, unsigned long flags) override;
    void CloseSession(ISession* session, unsigned long handle) override;
    void VerifySignaturePin() override { Record("VerifySignaturePin"); }
    void ClearSignaturePin() override { Record("ClearSignaturePin"); }

    // IFileSystem
    void Initialize(unsigned char*, unsigned long, unsigned char*, unsigned char*,
                    unsigned int*) override
    {
        Record("Initialize");
    }
    void WipeCard() override { Record("WipeCard"); }
    void InitPIN(unsigned char*, unsigned long) override { Record("InitPIN"); }
    void InitPIN2(unsigned char*, unsigned long, unsigned char) override { Record("InitPIN2"); }
    void InitPIN3(unsigned char*, unsigned long, unsigned char, unsigned char) override
    {
        Record("InitPIN3");
    }
    void SetPIN(unsigned char*, unsigned long, unsigned char*, unsigned long) override
    {
        Record("SetPIN");
    }
    void CheckValidity(bool, bool) override { Record("CheckValidity"); }
    void Invalidate(unsigned long) override { Record("Invalidate"); }
    // Fixed answer, and not logged, so Called never finds this name.
    bool InTokenRecognition() const override { return false; }
    // Passes without a check and without a log entry, whatever m_valid says.
    void CheckForTokenAccessibility() const override {}
    // The caller's structure is not written. The same holds for the other Get operations that take
    // an output buffer, so a test must not read a result from them.
    void GetInfo(CK_TOKEN_INFO*) override { Record("GetInfo"); }
    void GetMechanismList(unsigned long*, unsigned long*) override { Record("GetMechanismList"); }
    void GetMechanismInfo(unsigned long, CK_MECHANISM_INFO*) override
    {
        Record("GetMechanismInfo");
    }
    void PreLogin(unsigned long, unsigned char*, unsigned long, zetVerifyData&, bool& show) override
    {
        // The caller's variable may come in unset, so it gets a definite value although nothing
        // else is done.
        show = false;
        Record("PreLogin");
    }
    // Accepts any PIN, as it looks at none, and leaves m_loginState unchanged.
    void LoginAsUser(unsigned long, unsigned char*, unsigned long, zetVerifyData&) override
    {
        Record("LoginAsUser");
    }
    void LoginAsSO(unsigned long, unsigned char*, unsigned long) override { Record("LoginAsSO"); }
    void PreLogin2(unsigned long, unsigned char*, unsigned long, zetVerifyData&,
                   bool& show) override
    {
        show = false;
        Record("PreLogin2");
    }
    void LoginAsUser2(unsigned long, unsigned char*, unsigned long, zetVerifyData&) override
    {
        Record("LoginAsUser2");
    }
    void LoginAsSO2(unsigned long, unsigned char*, unsigned long) override { Record("LoginAsSO2"); }
    void LoginAsUserWithTicket(int, unsigned char*, unsigned long) override
    {
        Record("LoginAsUserWithTicket");
    }
    // Does not log anybody out in m_loginState; InvalidateAllHandles is the operation that does.
    void Logout(ISession*) override { Record("Logout"); }
    void ClearPIN(unsigned long) override { Record("ClearPIN"); }
    // Neither creates an object nor adds one to the token's collection.
    void CreateObject(unsigned long, IObjectFactory&, ObjectType_t, IPKCSObject*, unsigned char*,
                      unsigned long) override
    {
        Record("CreateObject");
    }
    void GenerateKeyPairObjects(unsigned long, IObjectFactory&, IPKCSObject*, IPKCSObject*,
                                unsigned char*, unsigned long) override
    {
        Record("GenerateKeyPairObjects");
    }
    void GenerateSecretKeyObject(IPKCSObject*, unsigned long) override
    {
        Record("GenerateSecretKeyObject");
    }
    void DeleteObject(unsigned long mapFileHandle, IObjectFactory& factory,
                      IPKCSObject* obj) override;
    unsigned int GetObjectSizeOnToken(IPKCSObject*) override
    {
        Record("GetObjectSizeOnToken");
        return m_sizeOnToken;
    }
    void InitializeObject(IPKCSObject*, ObjectType_t, IObjectId&, unsigned long*, bool) override
    {
        Record("InitializeObject");
    }
    bool ShouldObjectBeUpdatedFromToken(IPKCSObject*) override
    {
        Record("ShouldObjectBeUpdatedFromToken");
        // Objects are thus never reported as out of date, whatever happened before.
        return false;
    }
    void CheckAndUpdateObjectFromToken(IPKCSObject*, bool) override
    {
        Record("CheckAndUpdateObjectFromToken");
    }
    // Adds nothing to the vector and does not clear it either: an empty one stays empty, as for a
    // token without objects.
    void GetObjectIds(ObjectType_t, std::vector<IObjectId*>&, int) override
    {
        Record("GetObjectIds");
    }
    std::vector<unsigned long> GetObjects(ObjectType_t, IObjectId&) override
    {
        Record("GetObjects");
        return {};
    }
    void UpdateAttribute(const IPKCSObject*, const CAttribute* attribute, unsigned long oldLength,
                         bool secureMessaging, bool toBackup) override;
    // Does not pass through UpdateAttribute, so m_updatedTypes and m_updateOptions show nothing of
    // it.
    void SetAttributes(IPKCSObject*, unsigned long, const CK_ATTRIBUTE*, unsigned long,
                       IObjectFactory&) override
    {
        Record("SetAttributes");
    }
    // Fills in no bytes; the buffer keeps what the caller had in it.
    void GenerateRandom(unsigned long, unsigned char*) override { Record("GenerateRandom"); }
    void SetPINsComplexity(unsigned char*, unsigned long) override { Record("SetPINsComplexity"); }
    void GetPINsComplexity(unsigned char*, unsigned long) override { Record("GetPINsComplexity"); }
    void GetInfoStruct(unsigned char*, unsigned long) override { Record("GetInfoStruct"); }
    void SetUserMustChange() override { Record("SetUserMustChange"); }
    void SetUserMustChangeAfterUnlock(unsigned char*, unsigned long) override
    {
        Record("SetUserMustChangeAfterUnlock");
    }
    void SetUserHowManyDays(unsigned char*, unsigned long) override
    {
        Record("SetUserHowManyDays");
    }
    void SetUserHowManyMinutes(unsigned char*, unsigned long) override
    {
        Record("SetUserHowManyMinutes");
    }
    void GetUserPINInfo(unsigned char*, unsigned long*) override { Record("GetUserPINInfo"); }
    void GetSOPINInfo(unsigned char*, unsigned long*) override { Record("GetSOPINInfo"); }
    void GetChallengeForUnblockPIN(unsigned char*, unsigned long) override
    {
        Record("GetChallengeForUnblockPIN");
    }
    void ExtAuth(unsigned char*, unsigned long) override { Record("ExtAuth"); }
    void SetTokenLabel(unsigned char*, unsigned long) override { Record("SetTokenLabel"); }
    void SetTokenWriteProtected() override
    {
        // IsWriteProtected answers true from here on; no operation of this class takes it back,
        // but a test may reset the field.
        m_writeProtected = true;
        Record("SetTokenWriteProtected");
    }
    void CheckIfFIDExists(unsigned char*, unsigned long*) override { Record("CheckIfFIDExists"); }
    void VerifySOPin(unsigned char*, unsigned long) override { Record("VerifySOPin"); }
    void GetNumOfFingersEnrolled(unsigned char*, unsigned long*) override
    {
        Record("GetNumOfFingersEnrolled");
    }
    void GetDiversifyData(unsigned char*, unsigned long*) override { Record("GetDiversifyData"); }
    void SetDiversifyData(unsigned char*, unsigned long) override { Record("SetDiversifyData"); }
    void GetVerificationType(unsigned char*, unsigned long*, bool) override
    {
        Record("GetVerificationType");
    }
    void SetVerificationType(unsigned char*, unsigned long) override
    {
        Record("SetVerificationType");
    }
    void GetBioTicket(unsigned char*, unsigned long*) override { Record("GetBioTicket"); }
    void CheckIfPinHasExpired(unsigned char*, unsigned long*) override
    {
        Record("CheckIfPinHasExpired");
    }
    void SetUserToPIN() override { Record("SetUserToPIN"); }
    // Answered from the field without a log entry, as FIPSMode is.
    bool IsWriteProtected() const override { return m_writeProtected; }
    bool FIPSMode() override { return m_fips; }
    void RefreshCacheCounterFromCard() override { Record("RefreshCacheCounterFromCard"); }
    void StartUsingMemoryCacheCounter() override { Record("StartUsingMemoryCacheCounter"); }
    void EndUsingMemoryCacheCounter() override { Record("EndUsingMemoryCacheCounter"); }
    void TokenInitialized(unsigned char*, unsigned long*) override { Record("TokenInitialized"); }
    void CheckIfDSIsSupported(unsigned char*, unsigned long*) override
    {
        Record("CheckIfDSIsSupported");
    }
    void GetDSSynchOption(unsigned char*, unsigned long*) override { Record("GetDSSynchOption"); }

private:
    // Const, with the log mutable, so that operations of either kind can call it.
    void Record(const char* name) const { m_callLog.push_back(name); }
    // Names in the order of the calls, repeats included; nothing here empties it.
    mutable std::vector<std::string> m_callLog;

public:
    // The recorded calls (const operations record too).
    const std::vector<std::string>& Calls() const { return m_callLog; }
};

// A session on a test token, with the state rules of the front end's sessions. Its own object
// collection is registered in the handle space for the session's life.
class CTestSession : public ISession {
public:
    // With the defaults this is a read-write public session. The token is kept as a plain pointer.
    explicit CTestSession(IToken* token, bool readOnly = false, bool userLogin = false,
                          bool soLogin = false);
    ~CTestSession() override;

    // Replaces all flags the constructor set but not the state: Init with CKF_SERIAL_SESSION alone
    // turns a read-write session read-only, while its login state stays.
    void Init(CK_SLOT_ID slotId, CK_FLAGS flags) override;
    // Read from the flags, whereas the login questions below are answered from the state; SetState
    // therefore never changes this answer.
    bool ReadWrite() const override { return (m_info.flags & CKF_RW_SESSION) != 0; }
    bool ReadOnly() const override { return !ReadWrite(); }
    bool LogedIn() const override
    {
        // Any state other than the two public ones counts as logged in, the SO state included.
        return m_info.state != CKS_RO_PUBLIC_SESSION && m_info.state != CKS_RW_PUBLIC_SESSION;
    }
    // True for a normal user only; an SO session is logged in but answers false here.
    bool UserLogin() const override
    {
        return m_info.state == CKS_RO_USER_FUNCTIONS || m_info.state == CKS_RW_USER_FUNCTIONS;
    }
    bool SOLogin() const override { return m_info.state == CKS_RW_SO_FUNCTIONS; }
    void StopAllOperations() override { ++m_stops; }
    void SetState(CK_STATE state) override { m_info.state = state; }
    CK_STATE GetState() const override { return m_info.state; }

    // How often StopAllOperations was called; there are no operations to stop, so the count is its
    // whole effect.
    int m_stops = 0;
};
