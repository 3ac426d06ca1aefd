#pragma once
// CBaseToken: the card-independent token behind every slot. It keeps the login and recognition
// state, brackets every card access in a transaction (the token lock plus the card token's card
// transaction), keeps the card's object directories and caches in step between processes through
// its collaborators (shared block, settings database, cache counter, hash file, map file, admin
// files, dialog binding, the login secrets' CTokenCredentials) and answers token information. The
// card token (NimbaToken) derives from it and supplies what depends on the card's layout, its
// commands and the reader connection: the pure operations below.
//
// Its kinds (well-known files, states, key types, credentials) are BaseTokenKinds.h's, the free
// functions beside it BaseTokenHooks.h's. The member definitions live in files by theme:
//   BaseToken.cpp             construction, destruction, the small shared helpers and the
//                             forwarders to the cache counter
//   BaseTokenFiles.cpp        the table of well-known card files (the card token builds the
//                             file-identifier map from it)
//   BaseTokenSessions.cpp     AddSession, CloseSession, InvalidateAllHandles, the session
//                             predicates, the token state queries, TokenInitialized
//   BaseTokenTransactions.cpp BeginTransaction / EndTransaction, invalidation, ClearPIN, the
//                             per-operation verification and the signing counter
//   BaseTokenInfo.cpp         token information and the administration control operations
//   BaseTokenObjectLoad.cpp   token objects filled from their card files or host copies
//   BaseTokenObjectRefresh.cpp the freshness check of token objects and their access by handle
//   BaseTokenObjectWrite.cpp  one attribute rewritten in place, host copies and hash records,
//                             validity bytes, recovery of interrupted updates, secret keys
//   BaseTokenObjectUpdate.cpp object files rewritten whole (atomically or through the backup
//                             file), objects deleted (key first), listing of ids and handles
//   BaseTokenLogin.cpp        login preparation and the user logins
//   BaseTokenSOLogin.cpp      the SO logins, the SO PIN check and the logout
//   BaseTokenPinChange.cpp    the PIN change (C_SetPIN), the user's and the SO's
//   BaseTokenTickets.cpp      the tickets of the per-reader block, the ticket blob, the
//                             signature PIN around one signature, the re-verification of a
//                             login and its period, the fingerprint check of the PIN
//                             initialisation, the login helpers (the blob's parser is
//                             CTicketBlob, TicketBlob.cpp)
//   BaseTokenCreate.cpp       token objects created on the card, the DS existence map
//   BaseTokenKeyGen.cpp       key pairs generated on the card
//   BaseTokenInit.cpp         C_InitToken: the frame, the checks, the wipe and the rebuild
//   BaseTokenProperties.cpp   the label, the diversification data, the verification type and
//                             the activation of the digital-signature application
//   BaseTokenLater.cpp        operations still refused with ckeFunctionNotSupported
#include <atomic>
#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "services/WipedBytes.h"
#include "token/AdminFile.h"
#include "token/BaseTokenKinds.h"
#include "token/BaseTokenHooks.h"
#include "token/CacheCounter.h"
#include "token/DataBase.h"
#include "token/HashFile.h"
#include "token/IAccessCondition.h"
#include "token/IBaseCardAPI.h"
#include "token/IFID.h"
#include "token/IToken.h"
#include "token/TokenCredentials.h"

class BaseObjectId;
class CFSSharedMemory;
class CMapFile;
class ISession;
struct zetInitPINData;
struct zetVerifyData;
namespace CryptoServices {
class CCryptoRSA;
}

class CBaseToken : public CBaseTokenKinds,
                   public IToken,
                   public ICacheCounterToken,
                   public IHashFileToken,
                   public IAdminFileToken {
public:
    // The 31 entries, in the order of EFileIdObjects.
    static const WellKnownFile* WellKnownFiles();

    // The slot, the public DF and the private DF (kept by address: the caller keeps them alive for
    // the token's lifetime). Touches no card.
    CBaseToken(ISlot& slot, const IFID& publicDF, const IFID& privateDF);
    CBaseToken(const CBaseToken&) = delete;
    CBaseToken& operator=(const CBaseToken&) = delete;
    // Wipes every secret the token holds, frees what it owns (the DS name prefix, the host RSA
    // key, both identifiers of every file-map entry). The card token's destructor has already
    // deleted what it created.
    ~CBaseToken() override;

    // ---- IToken face ----
    IBaseCardAPI* GetCardAPI() override { return m_pCardAPI; }
    void DestroyInvalidObjects() override;
    unsigned long InvalidateAllHandles() override;
    unsigned long LoginUser() const override { return m_loginUser; }
    bool Valid() const override { return m_tokenState == TOKEN_STATE_VALID; }
    bool RecognitionCutShort() const override { return m_recognitionCutShort; }
    void BeginTransaction(IPKCSObject* obj, bool verify, bool checkExpiry) override;
    void EndTransaction(IPKCSObject* obj, bool invalidate) override;
    void AbortTransaction() override;
    void SetReaderAsDisconnected() override;
    void AddSession(ISession* session, unsigned long flags) override;
    void CloseSession(ISession* session, unsigned long handle) override;
    void VerifyTheToken() override;
    void UnverifyTheToken() override;
    void VerifySignaturePin() override;
    void ClearSignaturePin() override;
    void SignInit() override;
    void SignFinish() override;

    // ---- IFileSystem face ----
    void Initialize(unsigned char* soPin, unsigned long soPinLen, unsigned char* label,
                    unsigned char* unused1, unsigned int* unused2) override;
    void WipeCard() override;
    void InitPIN(unsigned char* pin, unsigned long len) override;
    void InitPIN2(unsigned char* pin, unsigned long len, unsigned char option) override;
    void InitPIN3(unsigned char* pin, unsigned long len, unsigned char option1,
                  unsigned char option2) override;
    void SetPIN(unsigned char* oldPin, unsigned long oldLen, unsigned char* newPin,
                unsigned long newLen) override;
    void Invalidate(unsigned long eventCounter) override;
    bool InTokenRecognition() const override { return m_tokenState == TOKEN_STATE_RECOGNISING; }
    void CheckForTokenAccessibility() const override;
    void GetInfo(CK_TOKEN_INFO* info) override;
    void GetMechanismList(unsigned long* list, unsigned long* count) override;
    void GetMechanismInfo(unsigned long mechanism, CK_MECHANISM_INFO* info) override;
    void PreLogin(unsigned long userType, unsigned char* pin, unsigned long len,
                  zetVerifyData& record, bool& showDialog) override;
    void LoginAsUser(unsigned long userType, unsigned char* pin, unsigned long len,
                     zetVerifyData& record) override;
    void LoginAsSO(unsigned long userType, unsigned char* pin, unsigned long len) override;
    void PreLogin2(unsigned long userType, unsigned char* pin, unsigned long len,
                   zetVerifyData& record, bool& showDialog) override;
    void LoginAsUser2(unsigned long userType, unsigned char* pin, unsigned long len,
                      zetVerifyData& record) override;
    void LoginAsSO2(unsigned long userType, unsigned char* pin, unsigned long len) override;
    bool SignaturePINDialogWasAlreadyOpened() override { return m_signaturePinDialogOpened != 0; }
    void ResetSignaturePINDialogOpenedOption() override { m_signaturePinDialogOpened = 0; }
    void LoginAsUserWithTicket(int selector, unsigned char* ticket, unsigned long len) override;
    void Logout(ISession* session) override;
    void ClearPIN(unsigned long loginState) override;
    void CreateObject(unsigned long mapFileHandle, IObjectFactory& factory, ObjectType_t type,
                      IPKCSObject* obj, unsigned char* data, unsigned long dataLen) override;
    void GenerateKeyPairObjects(unsigned long mapFileHandle, IObjectFactory& factory,
                                IPKCSObject* publicObj, IPKCSObject* privateObj,
                                unsigned char* data, unsigned long dataLen) override;
    void GenerateSecretKeyObject(IPKCSObject* obj, unsigned long mechanism) override;
    void DeleteObject(unsigned long mapFileHandle, IObjectFactory& factory,
                      IPKCSObject* obj) override;
    unsigned int GetObjectSizeOnToken(IPKCSObject* obj) override;
    void InitializeObject(IPKCSObject* obj, ObjectType_t type, IObjectId& id,
                          unsigned long* counter, bool loadNow) override;
    bool ShouldObjectBeUpdatedFromToken(IPKCSObject* obj) override;
    void CheckAndUpdateObjectFromToken(IPKCSObject* obj, bool forUpdate) override;
    void GetObjectIds(ObjectType_t type, std::vector<IObjectId*>& ids, int scope) override;
    std::vector<unsigned long> GetObjects(ObjectType_t type, IObjectId& id) override;
    bool IsLoginRequiredInGetObjectIds(ObjectType_t /*type*/, int /*scope*/) override
    {
        return false;
    }
    // Whether the object of a card file name can be read only after a login: key files ("kss",
    // "kxs") and unknown names yes; certificates, public keys and "cmapfile" no.
    bool IsLoginRequiredInFindByFilename(const CK_ATTRIBUTE* fileName) override;
    void UpdateAttribute(const IPKCSObject* obj, const CAttribute* attribute,
                         unsigned long oldLength, bool secureMessaging, bool toBackup) override;
    void SetAttributes(IPKCSObject* obj, unsigned long mapFileHandle, const CK_ATTRIBUTE* templ,
                       unsigned long count, IObjectFactory& factory) override;
    void GenerateRandom(unsigned long len, unsigned char* out) override;
    void SetPINsComplexity(unsigned char* data, unsigned long len) override;
    void GetPINsComplexity(unsigned char* data, unsigned long len) override;
    void GetInfoStruct(unsigned char* data, unsigned long len) override;
    void SetUserMustChange() override;
    void SetUserMustChangeAfterUnlock(unsigned char* data, unsigned long len) override;
    void SetUserHowManyDays(unsigned char* data, unsigned long len) override;
    void SetUserHowManyMinutes(unsigned char* data, unsigned long len) override;
    void GetUserPINInfo(unsigned char* data, unsigned long* len) override;
    void GetSOPINInfo(unsigned char* data, unsigned long* len) override;
    void GetChallengeForUnblockPIN(unsigned char* data, unsigned long len) override;
    void ExtAuth(unsigned char* response, unsigned long len) override;
    void SetTokenLabel(unsigned char* label, unsigned long len) override;
    void SetTokenWriteProtected() override;
    void CheckIfFIDExists(unsigned char* data, unsigned long* len) override;
    void VerifySOPin(unsigned char* pin, unsigned long len) override;
    void GetNumOfFingersEnrolled(unsigned char* data, unsigned long* len) override;
    void GetDiversifyData(unsigned char* data, unsigned long* len) override;
    void SetDiversifyData(unsigned char* data, unsigned long len) override;
    void GetVerificationType(unsigned char* data, unsigned long* len, bool cardOnly) override;
    void SetVerificationType(unsigned char* data, unsigned long len) override;
    void GetBioTicket(unsigned char* data, unsigned long* len) override;
    void CheckIfPinHasExpired(unsigned char* data, unsigned long* len) override;
    void SetUserToPIN() override;
    bool IsWriteProtected() const override;
    // Whether a private key about to be made from the template goes to the signature application.
    bool IsDSKey(const CK_ATTRIBUTE* templ, unsigned long count) override;
    bool FIPSMode() override { return m_fipsMode != 0; }
    void RefreshCacheCounterFromCard() override;
    void StartUsingMemoryCacheCounter() override;
    void EndUsingMemoryCacheCounter() override;
    void TokenInitialized(unsigned char* data, unsigned long* len) override;
    void GetDSPINInfo(unsigned char* data, unsigned long* len) override;
    void GetDSPUKInfo(unsigned char* data, unsigned long* len) override;
    void CheckIfDSIsSupported(unsigned char* data, unsigned long* len) override;
    void GetDSSynchOption(unsigned char* data, unsigned long* len) override;
    void ActivateDS(unsigned char* code, unsigned long len) override;
    void DeactivateDS(unsigned char* code, unsigned long len) override;

    // ---- the collaborators' view of the token ----
    // IAdminFileToken
    void CheckCardUnchanged() override;
    CMapFile* GetMapFile() override { return m_pMapFile; }
    CHashFile* GetHashFile() override { return m_pHashFile; }
    IFID* GetDSExistenceMapFile() override;

    // ---- the operations CBaseToken adds, in the order of its table of virtual operations ----
    // The serial number (16 characters); with fromCard read again from the card.
    std::string GetSerialNumber(bool fromCard) override;
    virtual unsigned long GetEnlargedFileSize(IPKCSObject* obj, const CK_ATTRIBUTE* templ,
                                              unsigned long count);
    virtual void ReadTokenLabel(CK_TOKEN_INFO& info);
    virtual void WriteTokenLabel(unsigned char* label, unsigned long len);
    virtual void IncrementCacheCounter(unsigned long& counter);
    virtual void ReadCacheCounter(unsigned long& counter, bool fromCard);
    virtual void WriteCacheCounter(unsigned long counter);
    virtual void ReadPinFreshness(unsigned char& freshness);
    virtual void WritePinFreshness(unsigned char freshness);
    // Empties the six credential buffers (zeroed, length 0). The card token may add to it.
    virtual void ClearCurrentPasswords();
    virtual void BeginTokenTransaction(bool verify, bool checkExpiry) = 0;
    virtual void EndTokenTransaction(bool invalidate) = 0;
    virtual void AbortTokenTransaction() = 0;
    // The PC/SC card handle and context of the reader connection, as the dialog records carry them.
    virtual void* GetPCSCCardHandle() = 0;
    virtual void* GetPCSCCardContext() = 0;
    virtual void ReadTokenInfo(CK_TOKEN_INFO& info) = 0;
    virtual void WriteTokenInfo(CK_TOKEN_INFO& info) = 0;
    bool IsMapfile(IObjectId& id) override = 0;
    IFID* GetFIDFromObjectId(const BaseObjectId& id, unsigned short number,
                             bool keyObject) const override = 0;
    virtual bool CardSupportedByLibrary() { return m_cardSupportedByLibrary != 0; }
    IEFAccessCondition* CreateEFAccessCondition(IEFAccessCondition::ETypes kind) const override = 0;
    virtual IIEFAccessCondition* CreateIEFAccessCondition(IIEFAccessCondition::ETypes kind,
                                                          unsigned int userKeyType,
                                                          IBaseCardAPI::ESMTypes sm) const = 0;
    virtual IDFAccessCondition* CreateDFAccessCondition(IDFAccessCondition::ETypes kind, bool flag,
                                                        IBaseCardAPI::ESMTypes sm) const = 0;
    virtual void StoreAttribute(const IPKCSObject* obj, CAttribute* attribute, unsigned char* out,
                                unsigned long* offset, unsigned long size, bool flag) const;
    virtual void RestoreAttribute(IPKCSObject* obj, unsigned char* in, unsigned long* offset,
                                  unsigned long size) const;
    virtual void WritePINsComplexity(unsigned char* record, unsigned long len);
    virtual void WritePINsComplexity2();
    virtual void ReadPINsComplexity(unsigned char* record, unsigned long len, bool flag);
    virtual bool CardOSSupportX931RsaKeyGeneration() { return false; }
    virtual unsigned char GetCardVerificationType(bool cardOnly);
    virtual void SetCardVerificationType(unsigned char type);
    virtual void GetFileName(IFID& fid, char* name, unsigned int& len, BaseObjectId* id) = 0;
    virtual bool SharedMemoryTimeElapsed(bool lockHeld);
    // Whether the token information on the card carries CKF_TOKEN_INITIALIZED (read once into
    // the per-token block, then served from there).
    virtual bool TokenInitialized();
    virtual void UpdateMapFileObject(IPKCSObject* mapObject, IObjectFactory& factory,
                                     unsigned long counter, bool raise);
    virtual IFID* GetFIDFromObjectId(const BaseObjectId& id, unsigned short number,
                                     const unsigned char* name) const = 0;
    virtual IFID* GetHPKCSFID(unsigned short fid, bool ds, const char* name) const = 0;
    virtual IFID* GetGeneralFID(bool isPrivate, unsigned short number,
                                const unsigned char* name) const = 0;
    virtual IFID* GetBackupId(IEFAccessCondition* ac) const = 0;
    virtual IEFAccessCondition* GetFileAc(IFID& fid) const = 0;
    virtual void EraseObjectHash(const IPKCSObject* obj);
    virtual void CopyObjectVersion(const IPKCSObject* from, IPKCSObject* to);
    virtual void InitializeObjectNoTokenVersionChange(IPKCSObject* obj, ObjectType_t type,
                                                      IObjectId& id, unsigned long* counter);
    virtual void InitializeObjectFromFile(IObjectId::ObjectScope_t scope, ObjectType_t type,
                                          IObjectId& id, unsigned char* data, unsigned short* len,
                                          unsigned char* hash, unsigned int* hashLen);
    virtual void WriteObjectToFileAndHashToCard(const IPKCSObject* obj, bool writeHash,
                                                bool writeHostCopy);
    virtual void SetObjectValidity(ObjectType_t type, IObjectId& id, unsigned char value);
    virtual unsigned short WEF2IEF(ShortFID& fid) = 0;
    virtual void CreateWEFObject(IFID& fid, const IPKCSObject* obj, bool flag,
                                 bool isPrivateKey) = 0;
    virtual unsigned long CalcWEFObjectSize(const IPKCSObject* obj) const;
    virtual void DumpWEFObjectAndCalculateHash(IFID& fid, const IPKCSObject* obj,
                                               unsigned char* buffer, unsigned short* len,
                                               unsigned char* hash, unsigned short* hashLen);
    virtual IPKCSObject* GetObjectForUpdate(unsigned long handle);
    virtual IPKCSObject* GetObjectForUpdateNoLockOnCollection(unsigned long handle);
    virtual void ReleaseObjectAfterUpdate(IPKCSObject* obj);
    virtual void ReleaseObjectAfterUpdateNoLockOnCollection(IPKCSObject* obj);
    // The container map object of handle, whose lock the caller took before the object it
    // changes (CPKCSObject::LockMapObjectFirst), checked against the card under the token lock
    // held by the change. Not valid, or not held exclusively: ckeObjectHandleInvalid.
    IPKCSObject* RefreshHeldMapObject(unsigned long handle);
    virtual void BeginObjectUpdating(IPKCSObject* obj, bool flag);
    virtual void EndObjectUpdating(IPKCSObject* obj, bool flag, unsigned short value);
    virtual void RecoverPrivateObjectUpdating();
    virtual void RecoverPublicObjectUpdating();
    virtual void RecoverKorvelObjectUpdating();
    // ---- loading and writing token objects (BaseTokenObjectLoad/Refresh/Write.cpp) ----
    // Completes an update that an interruption left in one area's backup files (the one of no
    // access condition and the one of `kind`; in the private area also the private key files'):
    // a complete backup (mark not 0) holds the object file's new image, which is written back;
    // any other backup is deleted. A backup file the card does not have means nothing to recover.
    virtual void RecoverObjectUpdating(bool privateArea, IEFAccessCondition::ETypes kind);
    // Whether the card's last refusal meant that the file asked for does not exist (the card
    // token knows its status words; false here).
    virtual bool LastCardErrorWasFileNotFound() const { return false; }
    // The same for a key object, also one that holds no key yet.
    virtual bool LastCardErrorWasKeyMissing() const { return LastCardErrorWasFileNotFound(); }
    // Whether it meant a read past the file's end, or data not there (a key holding no key).
    virtual bool LastCardErrorWasPastTheEnd() const { return false; }
    virtual bool LastCardErrorWasNoSuchData() const { return false; }
    // One PIN-initialisation dialog.
    virtual void InitPINGui(unsigned char* pin, unsigned long len, bool* fingers, bool showDialog,
                            unsigned char pinType, zetInitPINData& record, bool force,
                            unsigned char* pinOut, unsigned long* pinOutLen,
                            unsigned char* headerOut, unsigned long* headerOutLen,
                            unsigned char* template1, unsigned long* template1Len,
                            unsigned char* template2, unsigned long* template2Len,
                            unsigned char* fingerOut, unsigned char maxFingers);
    virtual void InitPINImpl(unsigned char* pin, unsigned long len, bool pinBlocked,
                             unsigned char flags, bool option);
    void VerifyTransportation2Key() override = 0;
    virtual void VerifyTransportationKey() = 0;
    virtual void InvalidateTransportationKey() = 0;
    // Writes the user PIN (type 1) or one fingerprint template (type 3) to the card.
    // ownTransaction: the call opens its own token transaction; unblockOnly: a blocked key is
    // only unblocked; dsSynchronise: the DS PIN follows a new user PIN where the settings ask
    // for it.
    virtual void InitPINInternal(unsigned char* pin, unsigned long len, unsigned char type,
                                 zetInitPINData& record, unsigned char* header,
                                 unsigned long headerLen, unsigned char* template1,
                                 unsigned long template1Len, unsigned char finger,
                                 bool ownTransaction, unsigned char unblockOnly,
                                 bool dsSynchronise) = 0;
    virtual void VerifyPINAfterSMCheck();
    virtual void VerifyDeafaultAdminPin() {}
    virtual void VerifyToken();
    virtual bool PinsAreProtectedBySM() { return true; }
    virtual void CheckPinRestrictions(EFileIdObjects pin, unsigned char* newPin,
                                      unsigned long len) = 0;
    virtual bool PinIsLockedSpecificCard() { return false; }
    virtual void UpdateDSExistanceMap(CDsData* data, unsigned short index, const BaseObjectId& id,
                                      IPKCSObject& obj);
    virtual void SetUserPinTicketsInSMNoLocks();
    virtual void GetUserTicketsFromSMNoLocks();
    // Whether a CKA_ID marks a digital-signature key: creation policy 2 and the id begins with
    // the DS name prefix.
    virtual bool DsPrefixMatch(const CK_ATTRIBUTE* id, const CK_ATTRIBUTE* label);
    virtual void VerifyBiometricPIN(unsigned char* a, unsigned int aLen, unsigned char* b,
                                    unsigned int bLen, unsigned char finger);
    virtual bool ShouldRetainBioFingerprint() = 0;
    virtual void OpenConnection(unsigned char mode) = 0;
    virtual void CloseConnection() = 0;
    virtual void InitializeDialog(unsigned char* pin, unsigned long len, unsigned char* label,
                                  unsigned char* pinOut, unsigned int* pinOutLen);
    virtual void PreInitialize(unsigned char*& pin, unsigned long& len, unsigned char* work24,
                               bool& fromFactory, bool& soIsKey, unsigned long& cacheCounter);
    virtual unsigned long BackupCacheCounter();
    virtual void WipeCardContents();
    virtual void BuildAll(unsigned char* pin, unsigned long len, unsigned char* label,
                          bool fromFactory, bool soIsKey, unsigned long cacheCounter);
    virtual void CreatePINs(unsigned char* soPin, unsigned long len, bool soIsKey,
                            bool fromFactory) = 0;
    virtual void CreateLE() = 0;
    virtual void CreateZETPKCS(unsigned long cacheCounter) = 0;
    virtual bool IsFromFactory();
    virtual const char* GetModelName() = 0;
    // Fills the file-identifier map with the identifiers of the 31 well-known objects.
    virtual void InitFileIdObjectsMap() = 0;
    virtual bool GetSerialNumberFromCard(unsigned char* out, unsigned int* len) = 0;
    virtual unsigned char CardTypeForInitPINData() { return 0; }

    // ---- not virtual ----
    // C_CloseAllSessions' part on the token: every session and token object dropped under the
    // session collection, the object collection and the token lock (in that order), then, with
    // those given back, the PIN cleared for the previous login (its failure passes on). Returns
    // the previous login state.
    unsigned long CloseAllSessions();
    // The label C_InitToken's dialog shows for an all-blank label: the model name, '#', the 16
    // characters of the serial number, blank-padded to 32 bytes, the last byte always a blank.
    static void DefaultTokenLabel(const char* model, const unsigned char* serial,
                                  unsigned char* label);
    // Creates the 8-byte diversification data file and writes the data into it.
    void CreateDiversifyDataFile(unsigned char* data, unsigned long len);
    // Deletes a card file, ignoring every failure but, with reportWriteProtection, the token's
    // write protection (ckeTokenWriteProtected).
    void SafeDelete(IFID* file, bool reportWriteProtection);
    // Whether the card has the digital-signature application (asked once, then cached).
    bool IsDSSupported();
    // The shared-memory directory of one object kind, in the area of the id's scope.
    CAdminSharedMemory* GetSharedMemoryAdmin(ObjectType_t type, BaseObjectId& id) const;
    // A well-known object's identifier: the creation form when creation is true, else the path
    // form; null when the map holds no entry for it (or no creation form).
    IFID* GetFileIdObject(EFileIdObjects id, bool creation);
    // The token's admin file of an object kind (any kind not named: the secret-key one).
    CAdminFile* GetAdmin(ObjectType_t type);
    void ResetAdminFiles();
    const IFID& PublicDF() const { return *m_pPublicDF; }
    const IFID& PrivateDF() const { return *m_pPrivateDF; }
    const char* ReaderName() const { return m_readerName; }
    uint32_t TokenState() const { return m_tokenState; }
    const CK_TOKEN_INFO& CachedTokenInfo() const { return m_tokenInfo; }
    CDataBase& DataBase() { return m_dataBase; }
    const CredentialBuffer& Credential(ECredential which) const { return m_credentials[which]; }
    const unsigned char* TicketKey() const { return m_credentials.TicketKey(); }

protected:
    // The mark of the files CreateWEFObject makes, set until the scope ends (NewFileMark.h).
    friend class CNewFileMark;

    // ---- loading and writing token objects: the steps ----
    // The id as the token's own kind; ckeGeneralError for any other.
    static const BaseObjectId& ObjectIdOf(const IObjectId& id);
    // Reads a whole card file (at most 65,535 bytes) into buf, zeroed first; the bytes read (0 for
    // an empty file). A file the card does not have gives ckeObjectHandleInvalid.
    unsigned short ReadWholeFile(IFID& file, unsigned char* buf);
    // In a catch of a card command's failure: ckeObjectHandleInvalid when the card has no such.
    void ThrowIfNotOnCard();
    // The object file of id, completed by the area's recovery when it does not name itself.
    unsigned short ReadObjectFileRepaired(const BaseObjectId& id, unsigned short fileId,
                                          unsigned char* buf);
    // Attaches the version data of a file read with `read` bytes whose header declares its
    // counter at `declared`; returns the token counter (also into *counter when given).
    unsigned long AttachFileVersion(IPKCSObject& obj, const unsigned char* buf, unsigned long read,
                                    unsigned long declared, unsigned long* counter);
    void LoadObjectFile(IPKCSObject& obj, ObjectType_t type, const BaseObjectId& id,
                        unsigned long* counter);
    void LoadDSKeyDescription(IPKCSObject& obj, ObjectType_t type, const BaseObjectId& id,
                              unsigned long* counter);
    void CompletePrivateKeyFromCard(IPKCSObject& obj);
    // The key of a key file read (mark: the file's first byte), completed from the card; a
    // file that an interrupted creation or deletion left goes (BaseTokenLeftovers.cpp).
    void CompleteKeyFromCard(IPKCSObject& obj, ObjectType_t type, const BaseObjectId& id,
                             unsigned char mark);
    // Whether the private half named by a public key's pair mark is made (its file complete).
    bool PairPartnerMade(unsigned char mark);
    // Removes a left-over file (when marked) with its card key (unless withKey is false) and
    // throws ckeObjectHandleInvalid.
    [[noreturn]] void DropHalfMadeKey(IPKCSObject& obj, ObjectType_t type, const BaseObjectId& id,
                                      bool marked, bool withKey = true);
    void SetIdentity(IPKCSObject& obj, ObjectType_t type, const BaseObjectId& id);
    // The freshness check: ckeObjectHandleInvalid (valid flag cleared) when the object left the
    // card; returns whether the copy in memory is stale, tokenCounter the card counter.
    // anyDSEntry: a digital-signature object missing from the existence map still counts.
    bool CheckObjectStillOnCard(IPKCSObject& obj, bool anyDSEntry, unsigned long& tokenCounter);
    IPKCSObject* TakeObjectForUpdate(unsigned long handle, bool holdCollection);
    // Brings obj up to date with the card, under the reader's lock when there is one.
    void RefreshUnderReaderLock(IPKCSObject* obj);
    void RecoverFromBackup(bool privateArea, unsigned short number,
                           IEFAccessCondition::ETypes kind);

    // The per-token block (null before the card token made the shared memory).
    CFSTokenSharedMemory* TokenBlock() const;

    // ---- object creation and key generation: the shared steps (BaseTokenCreate.cpp) ----
    // The area of a new object: the digital-signature area for a DS key, else the maker's,
    // the public or the private one.
    static IObjectId::ObjectScope_t CreationArea(const IPKCSObject& obj, bool ds);
    // Whether a new private key is an exchange key (ckeGeneralError without CKA_DECRYPT).
    static bool ExchangeFlag(const IPKCSObject& privateKey);
    // Whether a new object becomes a DS key (CKA_ALWAYS_AUTHENTICATE, the creation policy, the
    // name prefix); ckeTemplateInconsistent / ckeAttributeValueInvalid where one is asked for
    // and cannot be. An ordinary key clears the signature PIN.
    bool DSFlag(const IPKCSObject& obj, ObjectType_t type, bool exchange);
    // ckeKeySizeRange for a modulus of that many bytes the card does not take.
    void CheckModulusLength(unsigned long bytes, bool privateKey);
    // The key object's condition of a new key (protected: the user's, with the DS kind).
    IIEFAccessCondition* KeyAccessCondition(const IPKCSObject& obj, bool ds) const;
    // The container-map object taken for an operation, its value loaded into the map file
    // (null for handle 0); ReleaseMapObject gives it back and empties the map file.
    IPKCSObject* TakeMapObject(unsigned long handle);
    void ReleaseMapObject(IPKCSObject* mapObject);
    // The HPKC file of a DS key: its public part, id and label.
    void CreateHPKCFile(unsigned short keyNumber, unsigned long version, IPKCSObject& key,
                        unsigned char* modulus, unsigned long modulusLen, unsigned char* exponent,
                        unsigned long exponentLen, bool exchange);
    // After a failed card step: the new key and object file deleted and the id given back,
    // every failure ignored. The caller holds the reader lock.
    void AbandonCreation(CAdminFile& admin, IPKCSObject& obj, BaseObjectId* id, IFID* objectFile,
                         IFID* keyFile);
    // The container map written under the reader lock that the caller holds (every card write
    // of a change happens under it, so that a process stopped in the middle holds it, and
    // another process's bounded wait for it ends, instead of its unbounded one for the card).
    void UpdateMapFileUnderReaderLock(IPKCSObject* mapObject, IObjectFactory& factory,
                                      unsigned long version);

    // The mark CreateWEFObject gives a new file that is not valid yet (ObjectFileImage.h: 1, or
    // what a key creation sets for its files through CNewFileMark).
    unsigned char m_newFileMark = 1;
    // The thread whose call holds the reader lock already for the steps that take it (none:
    // a default id); ReaderLockHeldHere asks for the calling thread.
    std::atomic<std::thread::id> m_readerLockOwner{};
    bool ReaderLockHeldHere() const
    {
        return m_readerLockOwner.load() == std::this_thread::get_id();
    }
    IBaseCardAPI* m_pCardAPI = nullptr;      // set, created and deleted by the card token
    char m_readerName[kReaderNameSize] = {}; // the PC/SC reader name, NUL-terminated
    unsigned long m_loginUser = TOKEN_LOGIN_NOBODY;
    // Read by the slot's listener thread (whether to try the recognition again) while a call may
    // change them: atomic.
    std::atomic<uint32_t> m_tokenState{TOKEN_STATE_NONE};
    std::atomic<bool> m_recognitionCutShort{false};  // set by the card token's CheckValidity
    CK_TOKEN_INFO m_tokenInfo{};                     // as last built or read
    unsigned char m_userPinExpired = 0;              // cached answer of the expiry test
    CFSSharedMemory* m_pTokenSharedMemory = nullptr; // the card token's
    CMapFile* m_pMapFile = nullptr;                  // the card token's
    CHashFile* m_pHashFile = nullptr;                // the card token's
    CAdminFile* m_pAdminFiles[ADMIN_COUNT] = {};     // the card token's, by the order above
    // Well-known objects: path form first, creation form (or null) second; owned here.
    std::map<EFileIdObjects, std::pair<IFID*, IFID*>> m_fileIdObjects;
    CDataBase m_dataBase;
    const IFID* m_pPublicDF;
    const IFID* m_pPrivateDF;
    unsigned char m_cardSupportedByLibrary = 0;
    CryptoServices::CCryptoRSA* m_pHostRSA = nullptr; // owned
    unsigned char m_diversificationData[8] = {};
    unsigned char m_diversificationDataKnown = 0;
    unsigned char m_userKeyType = KEY_TYPE_PIN;
    unsigned char m_timeLimitedLogin = 0;
    time_t m_loginTime = 0;
    uint32_t m_loginValidity = 0;    // minutes
    CTokenCredentials m_credentials; // the login's secrets and the ticket key
    std::string m_serialNumber;
    unsigned char m_soPinIsChalResp = 0;
    unsigned char m_userPinFreshness = 0;
    unsigned char m_dsPinFreshness = 0;
    unsigned char m_fipsMode = 0;
    unsigned char m_tokenVerified = 0;
    unsigned long m_dsCreationPolicy;
    unsigned char* m_dsNamePrefix = nullptr; // owned (array)
    unsigned long m_dsNamePrefixLength = 0;
    unsigned char m_signaturePinDialogOpened = 0;
    long m_signingOperations = 0; // changed only by the atomic counter operations
    unsigned char m_dsSupported = 0;
    unsigned char m_dsSupportedKnown = 0;
    unsigned long m_memoryCacheCounter = 0;
    unsigned char m_memoryCacheCounterValid = 0;
    unsigned char m_useMemoryCacheCounter = 0;
    unsigned char m_transportKeyVerified = 0;
    // The card cache counter's collaborator (created and deleted by the card token, null before).
    CCacheCounter* m_pCacheCounter = nullptr;

    // ---- login, PIN change and ticket helpers (BaseTokenLogin.cpp, BaseTokenSOLogin.cpp,
    // BaseTokenTickets.cpp) ----
    // A well-known key object's path form; ckeGeneralError when the map lacks it.
    IFID& KeyObject(EFileIdObjects id);
    // What a failed verification leaves: nobody logged in, the user PIN, user PIN ticket,
    // biometric ticket and PIN-pad ticket emptied, the card told to forget the user's and the
    // SO's verification (failures of that ignored).
    void VerificationCleanUp(bool soToo);
    // The user login's minutes from the settings database (tag 709; 0 when it holds none).
    unsigned int LoginPeriodMinutes();
    // The card handles, label and reader name of a verification dialog record.
    void FillDialogRecord(zetVerifyData& record);
    // Every session to readOnly or readWrite by its kind; the caller holds the session collection.
    void SetSessionStatesNoLock(CK_STATE readOnly, CK_STATE readWrite);
    // The token flags carry CKF_USER_PIN_INITIALIZED, read again from the card when the cache
    // lacks it (a failed read ignored unless readFailurePasses); ckeUserPinNotInitialized when
    // the card's file lacks it too. The caller holds the token lock.
    void RequireUserPinInitialized(bool readFailurePasses);
    // The CKU_USER login shared by LoginAsUser (again false) and LoginAsUser2 (again true).
    void UserLogin(unsigned char* pin, unsigned long len, zetVerifyData& record, bool again);
    // The context-specific login: the DS PIN for the next signature.
    void ContextSpecificLogin(unsigned char* pin, unsigned long len, zetVerifyData& record);
    // The SO login shared by LoginAsSO (again false) and LoginAsSO2 (again true).
    void SOLogin(unsigned long userType, unsigned char* pin, unsigned long len, bool again);
    // Its part under the token lock; changeFrom receives the dialog's PIN when the SO asked
    // there to change it.
    void SOLoginLocked(unsigned long userType, unsigned char* pin, unsigned long len, bool again,
                       OSServices::WipedBytes& changeFrom);
    // The steps after a user verification inside its card transaction: the time limit, the
    // PIN freshness, the recovery of unfinished object updates and the PIN expiry.
    void AfterUserVerification();
    // The PreLogin steps shared by PreLogin (second false) and PreLogin2 (second true).
    void PrepareLogin(unsigned long userType, unsigned char* pin, zetVerifyData& record,
                      bool& showDialog, bool second);
    // The user's part of PreLogin / PreLogin2 inside the token lock.
    void PrepareUserLogin(unsigned char* pin, zetVerifyData& record, bool& showDialog, bool second);
    // The user PIN change of SetPIN once the PINs are known, inside the card transaction with
    // secure messaging open. False when the user PIN changed but the DS PIN could not follow.
    bool ChangeUserPin(const unsigned char* oldPin, unsigned long oldLen,
                       const unsigned char* newPin, unsigned long newLen, zetInitPINData& record);
    // The SO PIN change of SetPIN, likewise; a failure of the DS PUK's change passes on once the
    // SO PIN's bookkeeping is done. The credentials held for the login follow the new PIN only
    // for a logged-in SO.
    void ChangeSOPin(const unsigned char* oldPin, unsigned long oldLen, const unsigned char* newPin,
                     unsigned long newLen, bool soLoggedIn);
    // SetPIN for the SO's PIN (so) or the user's: the dialog when a PIN is missing, then the
    // change in one card transaction with secure messaging open.
    void SetPINOf(bool so, unsigned char* oldPin, unsigned long oldLen, unsigned char* newPin,
                  unsigned long newLen);
    // The SO's PIN change as C_SetPIN makes it for a logged-in SO, also without an SO login (the
    // old PIN proves the SO then, and the SO's verified state on the card ends with the change).
    void SetSOPIN(unsigned char* oldPin, unsigned long oldLen, unsigned char* newPin,
                  unsigned long newLen);
};
