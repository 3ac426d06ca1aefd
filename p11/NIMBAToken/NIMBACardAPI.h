#pragma once
// The card API of NIMBA cards: every operation of IBaseCardAPI built from the exported NIMBA
// card-command functions over one reader talker, and every card answer checked here. It keeps
// no selection state (each operation selects by absolute path) and no lock (the token
// serialises its callers).
#include <cstdint>
#include <vector>

#include "services/WipedBytes.h"
#include "NIMBAToken/NIMBACardAnswers.h"
#include "card/commands/NIMBACard.h"
#include "token/IBaseCardAPI.h"

class PathOfShortFID;

namespace NIMBALib {
// Algorithm references of the encrypt and decrypt commands (P2).
constexpr unsigned char PSO_ALG_AES_BLOCK_128_ECB_NOPAD = 0x0E;
constexpr unsigned char PSO_ALG_AES_BLOCK_128_CBC_NOPAD = 0x0D;
constexpr unsigned char PSO_ALG_DES_ECB_NOPAD = 0x05;
constexpr unsigned char PSO_ALG_DES_CBC_NOPAD = 0x01;
constexpr unsigned char PSO_ALG_RSA_NOPAD = 0x0C;
constexpr unsigned char PSO_ALG_RSA_PKCS1 = 0x0A;
} // namespace NIMBALib

class NimbaCardAPI : public IBaseCardAPI {
public:
    // One directory entry.
    struct FidAndName_t {
        unsigned short id = 0;
        unsigned char nameLength = 0;
        unsigned char name[16] = {};
    };

    explicit NimbaCardAPI(void* talker);
    ~NimbaCardAPI() override;

    void SetTalker(void* talker) { m_talker = talker; }
    void SetNimbaData(unsigned char keyType, unsigned char* data);
    // The last card answer against the expected SW1 SW2 (see the file of the checks).
    void CheckAPDUResults(unsigned char sw1, unsigned char sw2) const;
    int32_t LastTalkResult() const { return m_lastResult; }
    unsigned short LastStatusWord() const { return m_lastSW; }
    // The last command reached the card and it answered that the file or key object it names
    // does not exist (6A82).
    bool LastAnswerWasNotFound() const { return m_lastResult == 0 && m_lastSW == 0x6A82; }

    // ---- secure messaging ----
    void SetSMMode(unsigned char mode) override { m_smMode = mode; }
    void SetSMKeys(unsigned char*, unsigned int, unsigned char, unsigned int) override {}
    void StartSecureMessaging() override;
    void EndSecureMessaging() override;
    void GenerateSMKey() override;

    // ---- files and directories ----
    void CreateDF(IFID& df, IDFAccessCondition& ac, unsigned short size) override;
    void SelectDF(IFID& df) override;
    void SelectApplet() override;
    void SelectMF() override;
    void ActivateDF(IFID& df) override;
    void DeactivateDF(IFID& df) override;
    void ActivateCurrentDF() override;
    void GetDFFCI(IFID& df, unsigned short* len, unsigned char* buf) override;
    void SelectEF(IFID& ef, bool* flag) override;
    void GetEFFCI(IFID& ef, unsigned short* len, unsigned char* buf) override;
    bool IsDeactivated(IFID& df) override;
    void Directory(IFID& df, unsigned char listType, std::vector<FidAndName_t>& out);
    void DeleteFile(IFID& id) override;
    void CreateBinary(IFID& ef, unsigned short size, IEFAccessCondition& ac) override;
    void ReadBinary(IFID& ef, unsigned short offset, unsigned short* len,
                    unsigned char* buf) override;
    void ReadBinaryAndGetFileName(IFID& ef, unsigned short offset, unsigned short* len,
                                  unsigned char* buf, unsigned char* name,
                                  unsigned int* nameLen) override;
    void WriteBinary(IFID& ef, unsigned short offset, unsigned short len,
                     const unsigned char* data) override;
    void UpdateBinary(IFID& ef, unsigned short offset, unsigned short len,
                      const unsigned char* data, bool unused) override;
    void UpdateBinaryAtomically(IFID& ef, unsigned short offset, unsigned short len,
                                const unsigned char* data) override;
    unsigned short GetFileSize(IFID& ef) override;
    void GetFileName(IFID& ef, unsigned char* name, unsigned int* nameLen);
    void CreateRecord(IFID& ef, unsigned short dataSize, unsigned short recordSize,
                      IEFAccessCondition& ac) override;
    void CreateCyclicRecord(IFID& ef, unsigned short dataSize, unsigned short recordSize,
                            IEFAccessCondition& ac) override;
    void ReadRecord(IFID& ef, unsigned char n, bool unused, unsigned short* len,
                    unsigned char* buf) override;
    void UpdateRecord(IFID& ef, unsigned char n, unsigned short len, const unsigned char* data,
                      bool unused) override;
    void WriteRecord(IFID& ef, unsigned char n, unsigned short len,
                     const unsigned char* data) override;
    void AppendRecord(IFID& ef, unsigned short len, const unsigned char* data,
                      bool unused) override;
    void AppendTLVRecord(IFID& ef, unsigned short len, const unsigned char* data) override;
    void CreateDO(IFID& id, unsigned short size, IDOFAccessCondition& ac) override;
    void GetData(IFID& id, unsigned short tag, unsigned short* len, unsigned char* buf) override;
    void PutData(IFID& id, unsigned short tag, unsigned short len,
                 const unsigned char* data) override;
    void SetFileAC(IFID& id, IAccessCondition& ac) override;
    void GetFileAC(IFID& ef, unsigned char* buf, unsigned short* len) override;
    void GetDFAC(IFID& df, unsigned char* buf, unsigned short* len);
    void GetOSVersion(unsigned short& major, unsigned short& minor);
    void GetSerialNumber(unsigned char* buf, unsigned int* len);
    unsigned long GetTotalMemory();
    unsigned long GetAvailableMemory();
    unsigned long GetFreeMemory() override { return GetAvailableMemory(); }
    unsigned long GetFreeContigMemory() override { return 65535; }
    void CopyFileContents(IFID&, IFID&) override;
    void RenameFile(IFID&, IFID&) override;
    void ExchangeFiles(IFID&, IFID&) override;

    // ---- PINs, tickets and biometrics ----
    void CreatePIN(IFID& pin, unsigned char tries, unsigned char* value, unsigned long valueLen,
                   IIEFAccessCondition* ac, unsigned char*, unsigned long, unsigned char*,
                   unsigned long, unsigned char second, unsigned char* restrictions,
                   unsigned int restrictionsLen) override;
    void CreateChalRespPIN(IFID& key, unsigned char tries, unsigned char* value,
                           unsigned long valueLen, IIEFAccessCondition& ac,
                           unsigned char second) override;
    void CreateDummyTicketKey(IFID&) override;
    void CreateBiometricKey(IFID&, unsigned char, unsigned char, IIEFAccessCondition&) override;
    void CreateBiometricKey2(IFID& key, unsigned char a, unsigned char b, unsigned char*,
                             unsigned long, unsigned char*, unsigned long,
                             IIEFAccessCondition& ac) override;
    void CreateLogicalORTestObject(IFID& obj, unsigned char a, unsigned char b, unsigned char c,
                                   unsigned char d, IIEFAccessCondition& ac);
    void CreateLogicalANDTestObject(IFID& obj, unsigned char a, unsigned char b, unsigned char c,
                                    unsigned char d, IIEFAccessCondition& ac);
    void CreateAdminOrUserTestObject(unsigned char userKeyType, IIEFAccessCondition& ac);
    void CreateAdminOrUserOrTransport2TestObject(unsigned char userKeyType,
                                                 IIEFAccessCondition& ac);

    void VerifyPIN(IFID& pin, unsigned char* value, unsigned long len) override;
    void VerifyPINAndGetTicket(IFID& pin, unsigned char* value, unsigned long len,
                               unsigned char* ticket, unsigned int* ticketLen) override;
    void SecureVerifyPIN(IFID& pin, unsigned char* value, unsigned long len) override;
    void SecureVerifyPINAndGetTicket(IFID& pin, unsigned char* value, unsigned long len,
                                     unsigned char* ticket, unsigned int* ticketLen) override;
    void VerifyAndDeriveTicket(IFID& pin, unsigned char* value, unsigned int len,
                               unsigned char* ticket, unsigned int* ticketLen,
                               bool inSecureMessaging, bool checkCardcf,
                               unsigned char cardcfByte) override;
    void ExternalAuthenticate(unsigned char* cryptogram, unsigned long len, IFID*) override;
    void ExternalAuthenticateAndGetTicket(unsigned char* cryptogram, unsigned long len,
                                          unsigned char* ticket, unsigned int* ticketLen,
                                          IFID*) override;
    void ExternalAuthenticateAndDeriveTicket(IFID& key, unsigned char* cryptogram, unsigned int len,
                                             unsigned char* ticket, unsigned int* ticketLen,
                                             unsigned char cardcfByte) override;
    void VerifyBioTicket(IFID& key, unsigned char* ticket, unsigned int len) override;
    void InvalidateAllTickets();
    void VerifyTicket(IFID&, unsigned char*, unsigned int) override;
    void VerifyBioWithTicket(IFID&, unsigned char*, unsigned int) override;
    void GetVerificationTicket(IFID&, unsigned char*, unsigned int*) override;
    void GetDummyTicket(unsigned char*, unsigned int*) override;

    bool PinIsVerified(IFID& pin) override;
    bool PinExists(IFID& pin) override;
    bool IsPINLocked(IFID& pin) override;
    bool CanBeUnlocked(IFID& pin) override;
    bool IsSOPINChalResp() override;
    unsigned char GetUserKeyType() override { return m_userKeyType; }
    bool CardOSSupportsBiometric() override;

    void GetSOPINRemainingAttempts(unsigned char* out, unsigned long len, bool) override;
    void GetDSPINRemainingAttempts(unsigned char& out) override;
    void GetDSPUKRemainingAttempts(unsigned char& out) override;
    void GetUserPINRemainingAttempts(unsigned char* out, unsigned long mode) override;
    unsigned int GetPINRemainingAttempts(unsigned long user, bool) override;

    void ChangePIN(IFID& pin, unsigned char* newValue, unsigned long newLen, bool checkRestrictions,
                   unsigned char*, unsigned long) override;
    void UnlockPIN(IFID& pin) override;
    void SetUserPINMaxUnblockCount(unsigned char) override;

    void InvalidatePIN(unsigned long user) override;
    void InvalidatePINByFID(IFID& pin) override;
    void InvalidatePINByFID2(unsigned char p, IFID& pin) override;

    void CheckPINRestrictions(_SelectEFResponseStruct& fci, unsigned char* pin, unsigned long len);
    void CheckUserPINRestrictions(unsigned char* pin, unsigned long len);
    // Appends the PIN's SHA-1 digest to the user PIN history that CheckUserPINRestrictions
    // reads. A card whose settings keep no history has no history file (the token's
    // initialisation makes one only for rules that keep PINs): nothing is appended then, and a
    // PIN already set on the card stands.
    void AppendUserPINHistory(const unsigned char* pin, unsigned long len);
    void CheckSOPINRestrictions(unsigned char* pin, unsigned long len);
    void CheckDSPINRestrictions(unsigned char* pin, unsigned long len);
    void CheckDSPUKRestrictions(unsigned char* pin, unsigned long len);
    // The ascending-run count of the PIN rules: the longest run of letters or digits, each one
    // above the one before, less one.
    static unsigned int AscendingRunCount(const unsigned char* pin, unsigned long len);

    void GetFinger(bool* enrolled) override;
    void GetBiometricKeyPublicData(unsigned char finger, unsigned char* out,
                                   unsigned int* outLen) override;
    void RemoveFingers(bool* enrolled) override;
    void RemoveFinger(unsigned char finger) override;

    // ---- keys, cryptography ----
    void CreateKEK(IFID&, unsigned char*, unsigned long) override;
    void CreatePublicRSAKey(IFID& key, unsigned char* modulus, unsigned long modulusLen,
                            unsigned char* exponent, unsigned long exponentLen,
                            IIEFAccessCondition* ac) override;
    void CreatePrivateRSAKey(IFID& key, unsigned char* modulus, unsigned long modulusLen,
                             unsigned char* second, unsigned long secondLen, unsigned char* third,
                             unsigned long thirdLen, unsigned char* extra, unsigned long extraLen,
                             IIEFAccessCondition* ac) override;
    void CreatePrivateRSAKey2(IFID& key, unsigned char* modulus, unsigned long modulusLen,
                              unsigned char* second, unsigned long secondLen, unsigned char* third,
                              unsigned long thirdLen, unsigned char* extra, unsigned long extraLen,
                              IIEFAccessCondition* ac, bool replace) override;
    void CreatePrivateCRTRSAKey(IFID& key, unsigned char* exponent, unsigned long exponentLen,
                                unsigned char* modulus, unsigned long modulusLen,
                                unsigned char* primes, unsigned long primesLen,
                                unsigned char* partialPrimes, unsigned long partialPrimesLen,
                                unsigned char* extra, unsigned long extraLen,
                                IIEFAccessCondition* ac, bool replace) override;
    void CreatePrivateRSADSKey(IFID& key, unsigned long size, IIEFAccessCondition* ac);
    void GenerateRSAKeyPair(IFID& pub, IFID& priv, unsigned long modulusLen,
                            unsigned char* exponent, unsigned long exponentLen, unsigned char*,
                            unsigned long, IIEFAccessCondition* privAC,
                            IIEFAccessCondition* pubAC) override;
    void CreateDESKey(IFID& key, unsigned char* value, unsigned long len, bool) override;
    void CreateDivDESKey(IFID& key, unsigned char* value, unsigned long len, bool) override;
    void CreateAESKey(IFID& key, unsigned char* value, unsigned long len, bool) override;
    void ChangeDESKey(IFID& key, unsigned char* value, unsigned long len, unsigned char*,
                      unsigned long, unsigned char*, unsigned long) override;

    // The output lengths give the buffer's capacity on entry and the value's length on exit.
    void GetRSAModulus(IFID& key, unsigned char* out, unsigned long* len) override;
    void GetRSAPubExp(IFID& key, unsigned char* out, unsigned long* len) override;
    void GetRSAModulusAndPubExp(IFID& key, unsigned char* modulus, unsigned long* modulusLen,
                                unsigned char* exponent, unsigned long* exponentLen) override;
    unsigned long GetSymmetricKeyLen(IFID& key) override;
    bool IsIdOfRSAKey(IObjectId& id) override;
    IFID* GetFIDOfKeyObject(IPKCSObject* obj) override;
    unsigned long GetMinRSAPrivateKeySizeInBits() override { return 1024; }
    unsigned long GetMinRSAPublicKeySizeInBits() override { return 1024; }
    unsigned long GetMaxRSAPrivateKeySizeInBits() override { return 2048; }
    unsigned long GetMaxRSAPublicKeySizeInBits() override { return 2048; }
    // The card has its 1024- and 2048-bit generation algorithms only; its public exponent
    // element holds 1 to 8 bytes.
    bool GeneratesRSAKeysOf(unsigned long bits) override { return bits == 1024 || bits == 2048; }
    unsigned long MaxRSAPublicExponentLength() override { return 8; }

    void RSAEncyrptDecrypt(IFID& key, bool encrypt, unsigned char, unsigned char* in,
                           unsigned long inLen, unsigned char* out, unsigned long* outLen,
                           unsigned char*, unsigned int) override;
    void RSAEncyrptDecryptWithPadding(IFID& key, bool encrypt, unsigned long padding,
                                      unsigned char* in, unsigned long inLen, unsigned char* out,
                                      unsigned long* outLen) override;
    void RSASign(IFID& key, unsigned long mechanism, unsigned long, unsigned char* data,
                 unsigned long dataLen, unsigned char* sig, unsigned long* sigLen, unsigned char*,
                 unsigned int) override;
    void RSAEncyrptDecrypt2(IFID&, bool, unsigned char*, unsigned long, unsigned char*,
                            unsigned long*) override;
    void DESOperation(IFID& key, unsigned char op, unsigned char mode, unsigned char* in,
                      unsigned long inLen, unsigned char* out, unsigned long* outLen) override;
    void AESOperation(IFID& key, unsigned char op, unsigned char mode, unsigned char* in,
                      unsigned long inLen, unsigned char* out, unsigned long* outLen) override;
    void DESWithDiversifiedKey(IFID& key, unsigned char* d1, unsigned long d1Len, unsigned char* d2,
                               unsigned long d2Len, unsigned char* out,
                               unsigned long* outLen) override;
    void GetRandom(unsigned long n, unsigned char* out) override;
    void Hash(unsigned long, unsigned char*, unsigned long, unsigned char*,
              unsigned long*) override;
    void Digest(unsigned long, std::vector<IDigestDataChunk*>&, unsigned char*,
                unsigned long*) override;
    IDigestDataChunk* GetDataChunk(unsigned char* data, unsigned int len) override;
    IDigestDataChunk* GetKeyChunk(IPKCSObject* obj) override;

    // ---- HPKC object files ----
    void GetHPKCContents(IFID& file, unsigned int counter, unsigned char* objectId,
                         unsigned int objectIdLen, unsigned char* label, unsigned int labelLen,
                         unsigned char* value1, unsigned int value1Len, unsigned char* value2,
                         unsigned int value2Len, OSServices::WipedBytes& out);
    void CreateHPKC(IFID& file, unsigned int counter, unsigned char* objectId,
                    unsigned int objectIdLen, unsigned char* label, unsigned int labelLen,
                    unsigned char* value1, unsigned int value1Len, unsigned char* value2,
                    unsigned int value2Len, IEFAccessCondition& ac, bool exists) override;
    void UpdateHPKCAtomically(IFID& file, unsigned int counter, unsigned char* objectId,
                              unsigned int objectIdLen, unsigned char* label, unsigned int labelLen,
                              unsigned char* value1, unsigned int value1Len, unsigned char* value2,
                              unsigned int value2Len, IEFAccessCondition& ac, bool exists) override;

protected:
    // Inner forms of the selections (no applet re-selection).
    void _SelectMF();
    void _SelectDF(IFID& df);
    void _SelectEF(IFID& ef, bool* flag);
    void _GetEFFCI(IFID& ef, unsigned short* len, unsigned char* buf);
    void _GetDFFCI(IFID& df, unsigned short* len, unsigned char* buf);

private:
    friend struct NimbaCardAPIAccess;
    // Keeps a command's result and status word; the status word is read after the command ran
    // (it is passed by reference, so the argument order of Keep(Command(..., &sw), sw) does
    // not matter).
    void Keep(int32_t result, const uint16_t& sw)
    {
        m_lastResult = result;
        m_lastSW = sw;
    }
    // The answer of a verification or authentication command (the table of the PIN checks).
    void CheckAuthResult() const;
    // Runs a selection's inner form, re-selecting the applet once where the card's answer says
    // the applet may have been left.
    template <class Inner>
    void WithAppletReselection(Inner inner);
    // The FCI record of an EF or key object, or of a DF.
    _SelectEFResponseStruct ReadEFFCI(IFID& ef);
    _SelectEFResponseStruct ReadDFFCI(IFID& df);
    // The SELECT of an EF or key object of any kind, with its FCI record when one is given.
    void SelectEFWithRecord(IFID& ef, _SelectEFResponseStruct* record);
    // Selection by path: P1 8 with the ids of `path` and `tail`.
    void SelectByPath(const PathOfShortFID& path, const unsigned char* tail, size_t tailLength,
                      _SelectEFResponseStruct* fci);
    // A memory figure the card reports under a capability tag (big-endian, at most 4 bytes).
    unsigned long ReadMemoryCapability(uint16_t tag);
    // Record files.
    struct RecordHeader {
        unsigned short recordSize = 0, position = 0, count = 0, capacity = 0;
    };
    RecordHeader ReadRecordHeader(IFID& ef);
    // Encryption or decryption with the answer unwrapped into out.
    void CryptoCommand(bool encrypt, unsigned char p2, unsigned char* in, unsigned long inLen,
                       unsigned char* out, unsigned long* outLen);
    // The ticket proof against the selected key object; the answer is only kept.
    enum class Proof { Pin, ExternalAuth, Bio };
    void ProveTicket(IFID& key, const unsigned char* ticket, Proof kind);
    // The answer of GET PUBLIC KEY: with mark 0 the selected key object's public key, with mark
    // 1 the card's Diffie-Hellman elements.
    std::vector<unsigned char> PublicKeyAnswer(unsigned char mark);
    // The public key of the selected key object.
    void ReadPublicKey(IFID& key, unsigned char* modulus, unsigned long* modulusLen,
                       unsigned char* exponent, unsigned long* exponentLen);
    // FCI bytes 50/51 of a key object as remaining attempts (255 without a counter).
    static unsigned char Remaining(const _SelectEFResponseStruct& fci);
    void CreateLogical(IFID& obj, const unsigned char* expression, size_t length,
                       IIEFAccessCondition& ac);
    // An HPKC object file written whole (made first unless it `exists`), atomically or not.
    void WriteHPKC(IFID& file, unsigned int counter, unsigned char* objectId,
                   unsigned int objectIdLen, unsigned char* label, unsigned int labelLen,
                   unsigned char* value1, unsigned int value1Len, unsigned char* value2,
                   unsigned int value2Len, IEFAccessCondition& ac, bool exists, bool atomically);
    // A DES or AES key object made by `command` with key type `keyType`; its access condition
    // follows the DF it is in.
    using SymmetricKeyCommand = TalkResult (*)(void*, uint8_t, uint8_t, const uint8_t*, uint32_t,
                                               uint8_t, uint8_t, const uint8_t*, uint32_t,
                                               const uint8_t*, uint16_t*);
    void CreateSymmetricKey(IFID& key, SymmetricKeyCommand command, unsigned char keyType,
                            unsigned char* value, unsigned long len);

    void* m_talker;
    int32_t m_lastResult = 0;
    uint16_t m_lastSW = 0x9000;
    unsigned char m_userKeyType = 1;
    unsigned char m_cardData[4] = {};
    unsigned char m_smMode = 0;
};
