#pragma once
// NimbaToken: the token of one reader slot whose card runs the NIMBA card OS. It completes the
// card-independent token engine (CBaseToken): it owns the reader connection (a talker of the
// card-communication layer) and the card operations object (NimbaCardAPI), recognises the card,
// brackets card work in PC/SC transactions and supplies the operations that depend on the card's
// layout.
//
// The member definitions live in files by theme:
//   NIMBAToken.cpp             construction, destruction, the file-identifier map, the small
//                              answers (model name, FIPS mode, serial number)
//   NIMBATokenConnection.cpp   recognition (CheckValidity) and the reader connection
//   NIMBATokenTransactions.cpp the token transactions and the invalidation
//   NIMBATokenFactories.cpp    the three access-condition factories
//   NIMBATokenInfo.cpp         token information, mechanisms and the related control requests
//   NIMBATokenObjects.cpp      objects and card files (file names, identifiers, object images)
//   NIMBATokenLayout.cpp       card creation (composites, the PKCS#11 DF tree, the minidriver
//                              and signature DFs) and the wipe
//   NIMBATokenTransport.cpp    the transport keys
//   NIMBATokenPins.cpp         PIN rules, credential records and the small PIN queries
//   NIMBATokenPinInit.cpp      the user's credential set-up and unblock, a new card's credentials
//   NIMBATokenPinChange.cpp    PIN changes and the DS PIN and PUK set-up
#include <atomic>
#include <cstddef>

#include "token/BaseToken.h"

class NimbaCardAPI;
class CAdminFile;
class CMapFile;

class NimbaToken : public CBaseToken {
public:
    // Card types: a card of the ATR lists; the credential-provider card (nothing else done).
    static constexpr unsigned char kCardTypeListed = 1;
    static constexpr unsigned char kCardTypeCredentialProvider = 4;
    // The longest ATR the recognition reads.
    static constexpr size_t kATRBufferSize = 36;

    // The slot and its reader name (at most 64 characters are kept). ckeGeneralError when the
    // reader's talker cannot be created.
    NimbaToken(ISlot& slot, unsigned char* readerName);
    NimbaToken(const NimbaToken&) = delete;
    NimbaToken& operator=(const NimbaToken&) = delete;
    ~NimbaToken() override;

    // ---- recognition and the reader connection ----
    // Recognises the card in the reader (useMemoryCacheCounter: keep the cache counter in memory;
    // ownsReaderLock: this process holds the reader's event lock). An unsupported or unreadable
    // card leaves the token not valid without an error.
    void CheckValidity(bool useMemoryCacheCounter, bool ownsReaderLock) override;
    // ckeTokenNotRecognized unless the card's ATR is the credential-provider ATR.
    void VerifyCardIsSupportedByCredentialProvide();
    // ckeTokenNotRecognized unless the ATR lists (or the built-in entry) know the card's ATR;
    // transactionHeld: the caller already holds a card transaction.
    void VerifyCardIsSupportedByATR(bool transactionHeld);
    void OpenConnection(unsigned char mode) override;
    void CloseConnection() override;
    void SetReaderAsDisconnected() override;
    void* GetPCSCCardHandle() override;
    void* GetPCSCCardContext() override;
    bool Connected() const { return m_connected != 0; }
    // The card answered 6A 82 to the last command: the file asked for does not exist. A backup
    // file exists only while an update is under way, so the recovery then has nothing to do.
    bool LastCardErrorWasFileNotFound() const override;
    bool LastCardErrorWasPastTheEnd() const override;
    bool LastCardErrorWasNoSuchData() const override;

    // ---- transactions ----
    void BeginTokenTransaction(bool verify, bool checkExpiry) override;
    void EndTokenTransaction(bool invalidate) override;
    void AbortTokenTransaction() override;
    void Invalidate(unsigned long eventCounter) override;

    // ---- small answers ----
    const char* GetModelName() override { return "Calvorant"; }
    bool GetSerialNumberFromCard(unsigned char* out, unsigned int* len) override;
    unsigned char CardTypeForInitPINData() override { return 1; }
    bool FIPSMode() override { return m_fipsMode != 0; }
    bool IsInFIPSMode(bool) { return false; }
    void GetExOSCapabilities(unsigned char*, unsigned int*) {}
    NimbaCardAPI& CardAPI() const { return *m_pNimbaAPI; }
    void* Talker() const { return m_talker; }

    // ---- access-condition factories ----
    IEFAccessCondition* CreateEFAccessCondition(IEFAccessCondition::ETypes kind) const override;
    IIEFAccessCondition* CreateIEFAccessCondition(IIEFAccessCondition::ETypes kind,
                                                  unsigned int userKeyType,
                                                  IBaseCardAPI::ESMTypes sm) const override;
    IDFAccessCondition* CreateDFAccessCondition(IDFAccessCondition::ETypes kind, bool flag,
                                                IBaseCardAPI::ESMTypes sm) const override;

    // ---- card layout and card creation ----
    void InitFileIdObjectsMap() override;
    void BuildAll(unsigned char* pin, unsigned long len, unsigned char* label, bool fromFactory,
                  bool soIsKey, unsigned long cacheCounter) override;
    void CreatePINs(unsigned char* soPin, unsigned long len, bool soIsKey,
                    bool fromFactory) override;
    void CreateLE() override;
    void CreateZETPKCS(unsigned long cacheCounter) override;
    // The minidriver DF and its files (cardid, cardcf with the cache counter, cardapps, mscp).
    void CreateZetCardModDF(unsigned long cacheCounter);
    void WipeCard() override;

    // ---- PINs and transport keys ----
    // The PIN a SetPIN2 / InitPIN4 request is about (the SO's for SetPIN2 only).
    static constexpr unsigned char kP11SOPin = 0;
    static constexpr unsigned char kP11UserPin = 1;
    static constexpr unsigned char kP11DSPin = 3;
    static constexpr unsigned char kP11DSPuk = 4;
    void SetPIN2(unsigned char* oldPin, unsigned long oldLen, unsigned char* newPin,
                 unsigned long newLen, unsigned char option) override;
    void ClearCurrentPasswords() override;
    void VerifyTransportationKey() override;
    void VerifyTransportation2Key() override;
    void InvalidateTransportationKey() override;
    void InitPINInternal(unsigned char* pin, unsigned long len, unsigned char type,
                         zetInitPINData& record, unsigned char* header, unsigned long headerLen,
                         unsigned char* template1, unsigned long template1Len, unsigned char finger,
                         bool ownTransaction, unsigned char unblockOnly,
                         bool dsSynchronise) override;
    // Creates the user PIN (a random value that follows the database's rules) and the biometric
    // key of a new card, as the user key type asks, inside the caller's transaction.
    void InitPINNoLock(unsigned char* bio1, unsigned long bio1Len, unsigned char* bio2,
                       unsigned long bio2Len, unsigned char* bio3, unsigned long bio3Len);
    void CheckPinRestrictions(EFileIdObjects pin, unsigned char* newPin,
                              unsigned long len) override;
    bool ShouldRetainBioFingerprint() override;
    void InitPIN(unsigned char* pin, unsigned long len) override;
    void InitPIN2(unsigned char* pin, unsigned long len, unsigned char option) override;
    void InitPIN3(unsigned char* pin, unsigned long len, unsigned char option1,
                  unsigned char option2) override;
    void InitPIN4(unsigned char* pin, unsigned long len, unsigned char* data, unsigned long dataLen,
                  unsigned char option1, unsigned char option2) override;
    void SetPINsComplexity(unsigned char* data, unsigned long len) override;
    void GetPINsComplexity(unsigned char* data, unsigned long len) override;
    void GetUserPINInfo(unsigned char* data, unsigned long* len) override;
    void CheckIfPinHasExpired(unsigned char* data, unsigned long* len) override;

    // ---- token information and mechanisms ----
    void ReadTokenInfo(CK_TOKEN_INFO& info) override;
    void WriteTokenInfo(CK_TOKEN_INFO& info) override;
    void GetMechanismList(unsigned long* list, unsigned long* count) override;
    void GetMechanismInfo(unsigned long mechanism, CK_MECHANISM_INFO* info) override;
    void GetInfoStruct(unsigned char* data, unsigned long len) override;
    void GetNumOfFingersEnrolled(unsigned char* data, unsigned long* len) override;
    void SetVerificationType(unsigned char* data, unsigned long len) override;
    // Byte 160 of the token information file, kept as read (0xFF until read).
    unsigned char TokenInfoReservedByte() const { return m_tokenInfoReserved; }

    // ---- objects and card files ----
    bool IsMapfile(IObjectId& id) override;
    IFID* GetFIDFromObjectId(const BaseObjectId& id, unsigned short number,
                             bool keyObject) const override;
    IFID* GetFIDFromObjectId(const BaseObjectId& id, unsigned short number,
                             const unsigned char* name) const override;
    void GetFileName(IFID& fid, char* name, unsigned int& len, BaseObjectId* id) override;
    IFID* GetHPKCSFID(unsigned short fid, bool ds, const char* name) const override;
    IFID* GetGeneralFID(bool isPrivate, unsigned short number,
                        const unsigned char* name) const override;
    IFID* GetBackupId(IEFAccessCondition* ac) const override;
    IEFAccessCondition* GetFileAc(IFID& fid) const override;
    unsigned short WEF2IEF(ShortFID& fid) override;
    void CreateWEFObject(IFID& fid, const IPKCSObject* obj, bool flag, bool isPrivateKey) override;
    void GetObjectIdsByFilename(unsigned char* mapData, unsigned long mapDataLen,
                                const CK_ATTRIBUTE* fileName, std::vector<IObjectId*>& ids,
                                ObjectType_t& type) override;
    void CheckIfFIDExists(unsigned char* data, unsigned long* len) override;

protected:
    // The token's admin file of one object kind and its container map file (the token deletes
    // them). Defined with the objects and card files.
    CAdminFile* MakeAdminFile(ObjectType_t type);
    CMapFile* MakeMapFile();

    void* m_talker = nullptr;      // the reader's talker handle (owned)
    unsigned char m_connected = 0; // the reader connection is open
    unsigned char m_tokenInfoReserved = 0xFF;
    unsigned char m_osCapabilities[4] = {};
    NimbaCardAPI* m_pNimbaAPI = nullptr; // the same object as m_pCardAPI (owned)
    // While a PIN step uses the SO's rights that an administrator-card exchange left on the card,
    // the token's transactions keep them (see ClearPendingSOAuthentication).
    std::atomic<bool> m_usingPendingSOAuthentication{false};

private:
    // ---- the SO's rights an administrator-card exchange left (NIMBATokenTransactions.cpp) ----
    // Whether the reader's shared block says "SO authentication pending".
    bool SOAuthenticationPending() const;
    // Inside a card transaction: when the mark is set and no PIN step of this token uses the
    // rights, key 0x10 of the MF is cleared on the card and the mark withdrawn.
    void ClearPendingSOAuthentication();

    // ---- PIN bookkeeping (NIMBATokenPinInit.cpp, NIMBATokenPinChange.cpp) ----
    // The PIN freshness byte on the card advanced (0xFF wraps to 0x00) and kept as the copy.
    void AdvancePinFreshness();
    // A random PIN of the rule's longest length (at most 16 characters) that the rules accept;
    // ckePinInvalid when the rules cannot be met.
    void GenerateRulePin(CDataBase::CPinsRestrictions& rules, unsigned char* out,
                         unsigned long& len);
    // The DS PIN set to a new user PIN, where the settings ask for it (inside secure messaging).
    void SynchroniseDSPin(unsigned char* pin, unsigned long len);
    // The handles, label, reader name, slot and request of a PIN dialog record.
    void FillPinDialogRecord(zetInitPINData& record, unsigned char userType);
    // SetPIN2's card steps (inside its transaction and secure messaging).
    void ChangeDSPin(unsigned char* oldPin, unsigned long oldLen, unsigned char* newPin,
                     unsigned long newLen);
    void ChangeUserPinOnCard(unsigned char* oldPin, unsigned long oldLen, unsigned char* newPin,
                             unsigned long newLen, bool typed);
    // What follows a changed user PIN: the engine's records, the database's change date, the
    // history and the freshness.
    void AfterUserPinChange(unsigned char* newPin, unsigned long newLen);
    // The engine's DS records take a new DS PIN where the DS verification policy keeps one.
    void KeepNewDSPin(unsigned char* newPin, unsigned long newLen, bool eitherRecord);
    // InitPIN4's card steps (inside its transaction).
    void SetUpDSPin(unsigned char* puk, unsigned long pukLen, unsigned char* newPin,
                    unsigned long newLen, unsigned char unblockOnly);
    void SetUpDSPuk(unsigned char* newPuk, unsigned long newLen, unsigned char unblockOnly);
    bool MatchesKeyCondition(IFID& key, IIEFAccessCondition::ETypes type);
    void SetKeyCondition(IFID& key, IIEFAccessCondition::ETypes type);
    // Creates transport key 2 (MF key 0x02) with the transport-2 code, as CreatePINs' last step.
    void CreateTransport2Key();

    // Frees the collaborators (under the token lock), then the card API, then the talker.
    void ReleaseOwned();
    // Recognition's steps inside the card transaction (any exception: the caller's failure path).
    void RecogniseInsideTransaction(bool useMemoryCacheCounter, bool ownsReaderLock);
};
