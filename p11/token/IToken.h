/*
 * Declares the two faces of a token that live in one object: IToken is a lock with two handle
 * collections and a slot, and it inherits the card-facing calls from IFileSystem. Most operations
 * are pure virtual and left to derived classes. The others have defaults that do nothing, give a
 * fixed answer, pass the question to an object id or throw, and callers see a different outcome
 * for each sort. The compile-time checks at the end pin sizes and numeric values that other code
 * relies on.
 */
#pragma once
// The token as the front end and the object model see it: IToken (the lockable token with its
// session and object collections) and its second face IFileSystem (every card operation a PKCS#11
// call can lead to). The card-independent implementation is CBaseToken; the card token completes it.
#include <vector>

#include "objects/HandleCollection.h"
#include "objects/ObjectFactory.h"
#include "objects/PKCSObject.h"
#include "objects/TokenObjectTypes.h"
#include "services/ckExcept.h"
#include "services/zetPkcs11.h"

// Pointers and references are all that is needed of these types here, so the header does without
// their definitions; code that uses their members has to include them.
class IBaseCardAPI;
class ISession;
class ISlot;
struct zetVerifyData;

// Stays free of data members, which an assertion below enforces; state belongs in the derived
// classes.
class IFileSystem {
public:
    // The kind of a token object (0x100 public key ... 0x600 data object).
    typedef TokenObjectType_t ObjectType_t;

    IFileSystem() = default;
    // This also rules out default copies of IToken. Its constructor registers the address of its
    // own m_objects, a step that a memberwise copy would not repeat for the new object.
    IFileSystem(const IFileSystem&) = delete;
    IFileSystem& operator=(const IFileSystem&) = delete;
    // Virtual, so a token may be deleted through this face as well as through IToken.
    virtual ~IFileSystem() = default;

    virtual IBaseCardAPI* GetCardAPI() = 0;
    virtual void Initialize(unsigned char* soPin, unsigned long soPinLen, unsigned char* label,
                            unsigned char* unused1, unsigned int* unused2) = 0;
    virtual void WipeCard() = 0;
    virtual void InitPIN(unsigned char* pin, unsigned long len) = 0;
    virtual void InitPIN2(unsigned char* pin, unsigned long len, unsigned char option) = 0;
    virtual void InitPIN3(unsigned char* pin, unsigned long len, unsigned char option1,
                          unsigned char option2) = 0;
    // Not pure: the base body throws ckeFunctionNotSupported, so a token class without this
    // operation can leave it out and the caller still gets an error. SetPIN2 works the same way.
    virtual void InitPIN4(unsigned char* pin, unsigned long len, unsigned char* data,
                          unsigned long dataLen, unsigned char option1, unsigned char option2);
    virtual void SetPIN(unsigned char* oldPin, unsigned long oldLen, unsigned char* newPin,
                        unsigned long newLen) = 0;
    virtual void SetPIN2(unsigned char* oldPin, unsigned long oldLen, unsigned char* newPin,
                         unsigned long newLen, unsigned char option);
    virtual void CheckValidity(bool useMemoryCacheCounter, bool ownsReaderLock) = 0;
    virtual void Invalidate(unsigned long eventCounter) = 0;
    virtual bool InTokenRecognition() const = 0;
    virtual void CheckForTokenAccessibility() const = 0;
    virtual void GetInfo(CK_TOKEN_INFO* info) = 0;
    virtual void GetMechanismList(unsigned long* list, unsigned long* count) = 0;
    virtual void GetMechanismInfo(unsigned long mechanism, CK_MECHANISM_INFO* info) = 0;
    // The answer about the dialog comes back through the showDialog reference. LoginAsUser takes
    // the same type of record, also by non-const reference, so one record can carry data from this
    // call to that one.
    virtual void PreLogin(unsigned long userType, unsigned char* pin, unsigned long len,
                          zetVerifyData& record, bool& showDialog) = 0;
    virtual void LoginAsUser(unsigned long userType, unsigned char* pin, unsigned long len,
                             zetVerifyData& record) = 0;
    virtual void LoginAsSO(unsigned long userType, unsigned char* pin, unsigned long len) = 0;
    virtual void PreLogin2(unsigned long userType, unsigned char* pin, unsigned long len,
                           zetVerifyData& record, bool& showDialog) = 0;
    virtual void LoginAsUser2(unsigned long userType, unsigned char* pin, unsigned long len,
                              zetVerifyData& record) = 0;
    virtual void LoginAsSO2(unsigned long userType, unsigned char* pin, unsigned long len) = 0;
    // With both defaults in place the answer stays true even after
    // ResetSignaturePINDialogOpenedOption, which then does nothing. A token class that tracks the
    // dialog has to override the two together.
    virtual bool SignaturePINDialogWasAlreadyOpened() { return true; }
    virtual void ResetSignaturePINDialogOpenedOption() {}
    virtual void LoginAsUserWithTicket(int selector, unsigned char* ticket, unsigned long len) = 0;
    virtual void Logout(ISession* session) = 0;
    virtual void ClearPIN(unsigned long loginState) = 0;
    virtual void CreateObject(unsigned long mapFileHandle, IObjectFactory& factory,
                              ObjectType_t type, IPKCSObject* obj, unsigned char* data,
                              unsigned long dataLen) = 0;
    virtual void GenerateKeyPairObjects(unsigned long mapFileHandle, IObjectFactory& factory,
                                        IPKCSObject* publicObj, IPKCSObject* privateObj,
                                        unsigned char* data, unsigned long dataLen) = 0;
    virtual void GenerateSecretKeyObject(IPKCSObject* obj, unsigned long mechanism) = 0;
    virtual void DeleteObject(unsigned long mapFileHandle, IObjectFactory& factory,
                              IPKCSObject* obj) = 0;
    virtual unsigned int GetObjectSizeOnToken(IPKCSObject* obj) = 0;
    // By default no template counts as a DS key, whatever it contains.
    virtual bool IsDSKey(const CK_ATTRIBUTE* /*templ*/, unsigned long /*count*/) { return false; }
    virtual void InitializeObject(IPKCSObject* obj, ObjectType_t type, IObjectId& id,
                                  unsigned long* counter, bool loadNow) = 0;
    virtual bool ShouldObjectBeUpdatedFromToken(IPKCSObject* obj) = 0;
    virtual void CheckAndUpdateObjectFromToken(IPKCSObject* obj, bool forUpdate) = 0;
    // The scope is a plain int carrying an IObjectId scope value, for example 1 for SCOPE_PRIVATE
    // or 4 for SCOPE_ALL. The vector holds raw pointers, so clearing it deletes no id.
    virtual void GetObjectIds(ObjectType_t type, std::vector<IObjectId*>& ids, int scope) = 0;
    // The default adds no ids and leaves type as it was. A caller therefore has to initialise type
    // itself and must not read it as a result when the vector has not grown.
    virtual void GetObjectIdsByFilename(unsigned char* /*mapData*/, unsigned long /*mapDataLen*/,
                                        const CK_ATTRIBUTE* /*fileName*/,
                                        std::vector<IObjectId*>& /*ids*/, ObjectType_t& /*type*/)
    {}
    virtual std::vector<unsigned long> GetObjects(ObjectType_t type, IObjectId& id) = 0;
    // Demands a login without looking at the file name, the stricter answer; a token class that
    // can search without one overrides this.
    virtual bool IsLoginRequiredInFindByFilename(const CK_ATTRIBUTE* /*fileName*/) { return true; }
    virtual bool IsLoginRequiredInGetObjectIds(ObjectType_t /*type*/, int /*scope*/)
    {
        // The same answer for each type and scope, public ones included, until a token class
        // overrides it.
        return true;
    }
    // Rewrites the card record of one attribute that changed from oldLength bytes, with secure
    // messaging or not, in the object file or (toBackup) in the object's backup file.
    virtual void UpdateAttribute(const IPKCSObject* obj, const CAttribute* attribute,
                                 unsigned long oldLength, bool secureMessaging, bool toBackup) = 0;
    virtual void SetAttributes(IPKCSObject* obj, unsigned long mapFileHandle,
                               const CK_ATTRIBUTE* templ, unsigned long count,
                               IObjectFactory& factory) = 0;
    virtual void GenerateRandom(unsigned long len, unsigned char* out) = 0;
    virtual void SetPINsComplexity(unsigned char* data, unsigned long len) = 0;
    virtual void GetPINsComplexity(unsigned char* data, unsigned long len) = 0;
    virtual void GetInfoStruct(unsigned char* data, unsigned long len) = 0;
    virtual void SetUserMustChange() = 0;
    virtual void SetUserMustChangeAfterUnlock(unsigned char* data, unsigned long len) = 0;
    virtual void SetUserHowManyDays(unsigned char* data, unsigned long len) = 0;
    virtual void SetUserHowManyMinutes(unsigned char* data, unsigned long len) = 0;
    virtual void GetUserPINInfo(unsigned char* data, unsigned long* len) = 0;
    virtual void GetSOPINInfo(unsigned char* data, unsigned long* len) = 0;
    virtual void GetChallengeForUnblockPIN(unsigned char* data, unsigned long len) = 0;
    virtual void ExtAuth(unsigned char* response, unsigned long len) = 0;
    virtual void SetTokenLabel(unsigned char* label, unsigned long len) = 0;
    virtual void SetTokenWriteProtected() = 0;
    virtual void CheckIfFIDExists(unsigned char* data, unsigned long* len) = 0;
    virtual void VerifySOPin(unsigned char* pin, unsigned long len) = 0;
    virtual void GetNumOfFingersEnrolled(unsigned char* data, unsigned long* len) = 0;
    virtual void GetDiversifyData(unsigned char* data, unsigned long* len) = 0;
    virtual void SetDiversifyData(unsigned char* data, unsigned long len) = 0;
    virtual void GetVerificationType(unsigned char* data, unsigned long* len, bool cardOnly) = 0;
    virtual void SetVerificationType(unsigned char* data, unsigned long len) = 0;
    virtual void GetBioTicket(unsigned char* data, unsigned long* len) = 0;
    virtual void CheckIfPinHasExpired(unsigned char* data, unsigned long* len) = 0;
    virtual void SetUserToPIN() = 0;
    virtual bool IsWriteProtected() const = 0;
    virtual bool FIPSMode() = 0;
    virtual void RefreshCacheCounterFromCard() = 0;
    virtual void StartUsingMemoryCacheCounter() = 0;
    virtual void EndUsingMemoryCacheCounter() = 0;
    virtual void TokenInitialized(unsigned char* data, unsigned long* len) = 0;
    // The default writes neither the data nor the length and throws nothing, unlike InitPIN4. A
    // caller should set both beforehand, or it reads back whatever was there.
    virtual void GetDSPINInfo(unsigned char* /*data*/, unsigned long* /*len*/) {}
    virtual void GetDSPUKInfo(unsigned char* /*data*/, unsigned long* /*len*/) {}
    virtual void CheckIfDSIsSupported(unsigned char* data, unsigned long* len) = 0;
    virtual void GetDSSynchOption(unsigned char* data, unsigned long* len) = 0;
    // The default ignores the code and returns normally, so a normal return does not prove that
    // anything was activated. The same holds for DeactivateDS.
    virtual void ActivateDS(unsigned char* /*code*/, unsigned long /*len*/) {}
    virtual void DeactivateDS(unsigned char* /*code*/, unsigned long /*len*/) {}
};

// With two polymorphic bases, the IFileSystem part lies at a different address than the CLockable
// part. Conversions between IToken* and IFileSystem* need this definition in view so that the
// compiler can adjust the pointer; going through void* to the other type would call through the
// wrong table.
class IToken : public CLockable, public IFileSystem {
public:
    // Builds both collections and registers the object collection in the process's handle space;
    // the slot registers the session collection itself once it holds the token.
    explicit IToken(ISlot& slot);
    // Unregisters the object collection; the collections then delete what they still hold.
    ~IToken() override;

    // One implementation serves this face and the IFileSystem face.
    IBaseCardAPI* GetCardAPI() override = 0;
    virtual void DestroyInvalidObjects() = 0;
    virtual unsigned long InvalidateAllHandles() = 0;
    // Compare the result with the TOKEN_LOGIN_ constants and do not test it as a truth value: the
    // SO is 0 and nobody is 3, so a plain if would take the SO for nobody and nobody for a login.
    virtual unsigned long LoginUser() const = 0;
    virtual bool Valid() const = 0;
    // True when the last CheckValidity found a card but could not finish reading it (the
    // connection, the card transaction or a card read failed): trying again may succeed, unlike
    // for a card of another kind or a token not initialised.
    virtual bool RecognitionCutShort() const { return false; }
    // Begin and End are separate calls, so an exception between them skips EndTransaction; the
    // caller has to close the transaction on that path too.
    virtual void BeginTransaction(IPKCSObject* obj, bool verify, bool checkExpiry) = 0;
    virtual void EndTransaction(IPKCSObject* obj, bool invalidate) = 0;
    virtual void AbortTransaction() = 0;
    virtual void SetReaderAsDisconnected() = 0;
    virtual void AddSession(ISession* session, unsigned long flags) = 0;
    virtual void CloseSession(ISession* session, unsigned long handle) = 0;
    // The four id predicates have a common implementation that asks the id itself and throws
    // ckeGeneralError on null. They are virtual, so a token class can classify its ids
    // differently.
    virtual bool IsPrivateId(IObjectId* id) const;
    virtual bool IsPublicId(IObjectId* id) const;
    virtual bool IsKorvelId(IObjectId* id) const;
    virtual bool IsDSId(IObjectId* id) const;
    // This and UnverifyTheToken do nothing by default, so callers can make the pair of calls on a
    // token class that has no use for them. VerifySignaturePin is pure instead, which forces each
    // concrete token class to decide.
    virtual void VerifyTheToken() {}
    virtual void UnverifyTheToken() {}
    virtual void VerifySignaturePin() = 0;
    virtual void ClearSignaturePin() = 0;
    // A hook with an empty default, like SignFinish; a token class that sets something up here
    // should undo it there.
    virtual void SignInit() {}
    virtual void SignFinish() {}

    // Hands out the member itself, not a copy, so the reference is valid only while the token
    // lives.
    CHandleCollection& SessionCollection() { return m_sessions; }
    CHandleCollection& ObjectCollection() { return m_objects; }
    // A const token still gives a modifiable slot, because constness does not pass through a
    // reference member.
    ISlot& Slot() const { return m_slot; }
    unsigned char CardType() const { return m_cardType; }
    void SetCardType(unsigned char type) { m_cardType = type; }

    // The card type before the card token has recognised the card.
    static const unsigned char CARD_TYPE_UNKNOWN = 0xFF;

protected:
    // Members are destroyed in reverse order of declaration, so m_objects goes before m_sessions;
    // swapping the two lines would swap that order.
    CHandleCollection m_sessions; // the ISession objects open on this token
    CHandleCollection m_objects;  // the token objects loaded from the card
    // The reference cannot be rebound and does not keep the slot alive, so the slot must outlive
    // the token.
    ISlot& m_slot;
    unsigned char m_cardType = CARD_TYPE_UNKNOWN;
};

// Login states that LoginUser reports.
enum : unsigned long { TOKEN_LOGIN_SO = 0, TOKEN_LOGIN_USER = 1, TOKEN_LOGIN_NOBODY = 3 };

// Stops the build where unsigned long has 4 bytes, as on 64-bit Windows.
static_assert(sizeof(unsigned long) == 8, "CK_ULONG values travel as 64-bit unsigned long");
static_assert(sizeof(IFileSystem::ObjectType_t) == 4,
              "IFileSystem::ObjectType_t is a 32-bit value");
static_assert(sizeof(IObjectId::ObjectScope_t) == 4, "IObjectId::ObjectScope_t is a 32-bit value");
// The size must be that of one table pointer. With 8-byte pointers, a single added data member
// would raise it from 8 to 16 and stop the build here.
static_assert(sizeof(IFileSystem) == sizeof(void*),
              "IFileSystem carries no data besides its table");
static_assert(sizeof(IObjectVersionData) == sizeof(void*),
              "IObjectVersionData carries no data besides its table");
// The six values rise in steps of 0x100 and leave the low byte zero. A new kind has to take an
// unused value instead of moving one of these.
static_assert(
    TOKEN_OBJECT_PUBLIC_KEY == 0x100 && TOKEN_OBJECT_PRIVATE_KEY == 0x200 &&
        TOKEN_OBJECT_SECRET_KEY == 0x300 && TOKEN_OBJECT_X509_CERTIFICATE == 0x400 &&
        TOKEN_OBJECT_ATTRIBUTE_CERTIFICATE == 0x500 && TOKEN_OBJECT_DATA == 0x600,
    "the kinds of token objects keep their values: per-kind tables and card directories use them");
// The checked values run from 1 to 4 and then jump to 6. An int parameter such as the scope of
// GetObjectIds would accept a renumbered constant without a message, so the check has to catch it.
static_assert(IObjectId::SCOPE_PRIVATE == 1 && IObjectId::SCOPE_PUBLIC == 2 &&
                  IObjectId::SCOPE_KORVEL == 3 && IObjectId::SCOPE_ALL == 4 &&
                  IObjectId::SCOPE_DS == 6,
              "object scopes keep their values: listings pass them as plain numbers");
// SetCardType accepts any byte, so 0xFF must not be given to a real card type, or a recognised
// card would look like one not yet recognised.
static_assert(IToken::CARD_TYPE_UNKNOWN == 0xFF, "an unrecognised card has card type 0xFF");
