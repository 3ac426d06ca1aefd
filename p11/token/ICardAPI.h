/*
 * Gives token code an abstract contract for driving a card: pure virtual calls, plus a few default
 * bodies. Results come back as return values or through caller-supplied buffers, often with a
 * length pointer, because errors travel as exceptions. Several calls depend on state that an
 * earlier call set up, such as the selected directory or a verified PIN, so their order matters.
 * The default bodies do nothing or give a fixed answer, so an implementation that leaves them out
 * still compiles and its callers see no error.
 */
#pragma once
// What the token engine needs of a card: every card operation that the upper layers use is one
// virtual operation here. The card layer of a card family implements it (for NIMBA cards:
// NimbaCardAPI). Every operation reports failures as ckExcept subclasses; none returns a code.
// Identifiers and access conditions are passed by reference; whatever an operation returns
// newly created belongs to the caller.
#include <vector>

#include "services/ckExcept.h"

class IFID;
class IObjectId;
class IPKCSObject;
class IAccessCondition;
class IEFAccessCondition;
class IDFAccessCondition;
class IDOFAccessCondition;
class IIEFAccessCondition;
class IDigestDataChunk;

class ICardAPI {
public:
    // The deleted copy constructor below counts as a declared constructor and suppresses the
    // implicit default one, so derived classes need this line to be constructible.
    ICardAPI() = default;
    ICardAPI(const ICardAPI&) = delete;
    ICardAPI& operator=(const ICardAPI&) = delete;
    virtual ~ICardAPI() = default;

    // Secure messaging.
    virtual void SetSMMode(unsigned char mode) = 0;
    virtual void SetSMKeys(unsigned char* keys, unsigned int length, unsigned char kind,
                           unsigned int counter) = 0;
    // Start and End are two separate calls and failures are thrown, so an exception in between
    // skips the End unless the caller catches it or uses a scope guard.
    virtual void StartSecureMessaging() = 0;
    virtual void EndSecureMessaging() = 0;

    // Files and directories.
    virtual void CreateDF(IFID& df, IDFAccessCondition& ac, unsigned short size) = 0;
    // A ShortFID names a file by its id in the current DF, so the same ShortFID can mean different
    // files before and after a selection.
    virtual void SelectDF(IFID& df) = 0;
    virtual void SelectApplet() = 0;
    virtual void SelectMF() = 0;
    virtual void ActivateDF(IFID& df) = 0;
    virtual void DeactivateDF(IFID& df) = 0;
    // Takes no identifier: the target is whatever directory an earlier call made current, whereas
    // ActivateDF names it.
    virtual void ActivateCurrentDF() = 0;
    virtual void GetDFFCI(IFID& df, unsigned short* len, unsigned char* buf) = 0;
    virtual void SelectEF(IFID& ef, bool* flag) = 0;
    virtual void GetEFFCI(IFID& ef, unsigned short* len, unsigned char* buf) = 0;
    virtual void CreateBinary(IFID& ef, unsigned short size, IEFAccessCondition& ac) = 0;
    virtual void ReadBinary(IFID& ef, unsigned short offset, unsigned short* len,
                            unsigned char* buf) = 0;
    // Offset and length are 16 bits wide, and a wider value is narrowed at the call: 70000 arrives
    // as 70000 - 65536 = 4464. Longer data has to be split by the caller, each piece with its own
    // offset.
    virtual void WriteBinary(IFID& ef, unsigned short offset, unsigned short len,
                             const unsigned char* data) = 0;
    virtual void UpdateBinary(IFID& ef, unsigned short offset, unsigned short len,
                              const unsigned char* data, bool unused) = 0;
    // The two sizes are adjacent and of the same type, so swapping them still compiles.
    // CreateCyclicRecord takes them in the same order.
    virtual void CreateRecord(IFID& ef, unsigned short dataSize, unsigned short recordSize,
                              IEFAccessCondition& ac) = 0;
    virtual void CreateCyclicRecord(IFID& ef, unsigned short dataSize, unsigned short recordSize,
                                    IEFAccessCondition& ac) = 0;
    virtual void ReadRecord(IFID& ef, unsigned char n, bool unused, unsigned short* len,
                            unsigned char* buf) = 0;
    virtual void UpdateRecord(IFID& ef, unsigned char n, unsigned short len,
                              const unsigned char* data, bool unused) = 0;
    virtual void WriteRecord(IFID& ef, unsigned char n, unsigned short len,
                             const unsigned char* data) = 0;
    // Unlike UpdateRecord and WriteRecord this takes no record number, and it returns none either.
    virtual void AppendRecord(IFID& ef, unsigned short len, const unsigned char* data,
                              bool unused) = 0;
    virtual void AppendTLVRecord(IFID& ef, unsigned short len, const unsigned char* data) = 0;
    virtual void CreateDO(IFID& id, unsigned short size, IDOFAccessCondition& ac) = 0;
    virtual void GetData(IFID& id, unsigned short tag, unsigned short* len, unsigned char* buf) = 0;
    virtual void PutData(IFID& id, unsigned short tag, unsigned short len,
                         const unsigned char* data) = 0;

    // PINs and tickets.
    virtual void CreatePIN(IFID& pin, unsigned char tries, unsigned char* value,
                           unsigned long valueLen, IIEFAccessCondition* ac, unsigned char* unused1,
                           unsigned long unused1Len, unsigned char* unused2,
                           unsigned long unused2Len, unsigned char second,
                           unsigned char* restrictions, unsigned int restrictionsLen) = 0;
    // The access condition is a reference here, so the caller must have one; CreatePIN takes a
    // pointer, whose type admits null.
    virtual void CreateChalRespPIN(IFID& key, unsigned char tries, unsigned char* value,
                                   unsigned long valueLen, IIEFAccessCondition& ac,
                                   unsigned char second) = 0;
    virtual void CreateDummyTicketKey(IFID& key) = 0;

    // Keys.
    virtual void CreateKEK(IFID& key, unsigned char* value, unsigned long len) = 0;
    virtual void CreatePublicRSAKey(IFID& key, unsigned char* modulus, unsigned long modulusLen,
                                    unsigned char* exponent, unsigned long exponentLen,
                                    IIEFAccessCondition* ac) = 0;
    // Four buffer and length pairs in a row share the same types, so the compiler cannot catch
    // exchanged pairs. The modulus comes first, as in CreatePublicRSAKey.
    virtual void CreatePrivateRSAKey(IFID& key, unsigned char* modulus, unsigned long modulusLen,
                                     unsigned char* second, unsigned long secondLen,
                                     unsigned char* third, unsigned long thirdLen,
                                     unsigned char* extra, unsigned long extraLen,
                                     IIEFAccessCondition* ac) = 0;
    // The exponent comes before the modulus here, the reverse of CreatePrivateRSAKey, so an
    // argument list cannot be carried over from one call to the other. The default body creates
    // nothing and returns normally; a card layer that stores keys in this form has to override it.
    virtual void CreatePrivateCRTRSAKey(IFID& /*key*/, unsigned char* /*exponent*/,
                                        unsigned long /*exponentLen*/, unsigned char* /*modulus*/,
                                        unsigned long /*modulusLen*/, unsigned char* /*primes*/,
                                        unsigned long /*primesLen*/,
                                        unsigned char* /*partialPrimes*/,
                                        unsigned long /*partialPrimesLen*/,
                                        unsigned char* /*extra*/, unsigned long /*extraLen*/,
                                        IIEFAccessCondition* /*ac*/, bool /*replace*/)
    {}
    // The orders differ within this list: the identifiers come public first, then private, while
    // the access conditions come private first, then public. Both conditions have the same type,
    // so exchanging them compiles and hands each key the other's condition.
    virtual void GenerateRSAKeyPair(IFID& pub, IFID& priv, unsigned long modulusLen,
                                    unsigned char* exponent, unsigned long exponentLen,
                                    unsigned char* unused, unsigned long unusedLen,
                                    IIEFAccessCondition* privAC, IIEFAccessCondition* pubAC) = 0;
    virtual void CreateDESKey(IFID& key, unsigned char* value, unsigned long len, bool unused) = 0;
    virtual void CreateAESKey(IFID& key, unsigned char* value, unsigned long len, bool unused) = 0;

    // Biometrics.
    virtual void CreateBiometricKey(IFID& key, unsigned char a, unsigned char b,
                                    IIEFAccessCondition& ac) = 0;
    virtual void RemoveFinger(unsigned char finger) = 0;
    virtual void RemoveFingers(bool* enrolled) = 0;
    virtual void VerifyBioWithTicket(IFID& key, unsigned char* ticket, unsigned int len) = 0;
    // Lengths are unsigned int here and in the ticket calls, but unsigned long in the RSA and
    // cipher calls. The pointer types do not convert into each other, so the caller needs a length
    // variable of the matching type, not a cast.
    virtual void GetBiometricKeyPublicData(unsigned char finger, unsigned char* out,
                                           unsigned int* outLen) = 0;
    virtual void GetVerificationTicket(IFID& key, unsigned char* ticket,
                                       unsigned int* ticketLen) = 0;
    virtual void GetFinger(bool* enrolled) = 0;

    virtual void DeleteFile(IFID& id) = 0;

    // Public keys and cryptography.
    virtual void GetRSAModulus(IFID& key, unsigned char* out, unsigned long* len) = 0;
    virtual void GetRSAPubExp(IFID& key, unsigned char* out, unsigned long* len) = 0;
    virtual void RSAEncyrptDecrypt(IFID& key, bool encrypt, unsigned char unused, unsigned char* in,
                                   unsigned long inLen, unsigned char* out, unsigned long* outLen,
                                   unsigned char* unused2, unsigned int unused2Len) = 0;
    // The default body leaves out and outLen as they were and throws nothing, so a normal return
    // alone does not prove that there is output. It belongs with CardSupportsPKCS1Padding: a card
    // layer that answers true there has to override this as well.
    virtual void RSAEncyrptDecryptWithPadding(IFID& /*key*/, bool /*encrypt*/,
                                              unsigned long /*padding*/, unsigned char* /*in*/,
                                              unsigned long /*inLen*/, unsigned char* /*out*/,
                                              unsigned long* /*outLen*/)
    {}
    virtual void RSASign(IFID& key, unsigned long mechanism, unsigned long unused,
                         unsigned char* data, unsigned long dataLen, unsigned char* sig,
                         unsigned long* sigLen, unsigned char* unused2,
                         unsigned int unused2Len) = 0;
    virtual void RSAEncyrptDecrypt2(IFID& key, bool encrypt, unsigned char* in, unsigned long inLen,
                                    unsigned char* out, unsigned long* outLen) = 0;
    virtual void DESOperation(IFID& key, unsigned char op, unsigned char mode, unsigned char* in,
                              unsigned long inLen, unsigned char* out, unsigned long* outLen) = 0;
    virtual void DESWithDiversifiedKey(IFID& key, unsigned char* d1, unsigned long d1Len,
                                       unsigned char* d2, unsigned long d2Len, unsigned char* out,
                                       unsigned long* outLen) = 0;
    virtual void AESOperation(IFID& key, unsigned char op, unsigned char mode, unsigned char* in,
                              unsigned long inLen, unsigned char* out, unsigned long* outLen) = 0;
    // Needs the whole message in one buffer; Digest takes it in pieces, which may include a key.
    virtual void Hash(unsigned long mechanism, unsigned char* data, unsigned long len,
                      unsigned char* out, unsigned long* outLen) = 0;
    virtual IDigestDataChunk* GetDataChunk(unsigned char* data, unsigned int len) = 0;
    virtual IDigestDataChunk* GetKeyChunk(IPKCSObject* obj) = 0;
    // A digest depends on the order of its bytes, so the chunks must stand in the vector in
    // message order, for example data, key, data. The vector holds raw pointers: clearing or
    // destroying it frees no chunk.
    virtual void Digest(unsigned long mechanism, std::vector<IDigestDataChunk*>& chunks,
                        unsigned char* out, unsigned long* outLen) = 0;
    virtual unsigned long GetSymmetricKeyLen(IFID& key) = 0;

    // Verification state.
    virtual void VerifyPIN(IFID& pin, unsigned char* value, unsigned long len) = 0;
    virtual void VerifyTicket(IFID& pin, unsigned char* ticket, unsigned int len) = 0;
    // The PIN is named by a user number, as in InvalidatePIN, while PinIsVerified and
    // InvalidatePINByFID take a card identifier.
    virtual unsigned int GetPINRemainingAttempts(unsigned long user, bool unused) = 0;
    virtual bool PinIsVerified(IFID& pin) = 0;
    virtual void InvalidatePIN(unsigned long user) = 0;
    virtual void InvalidatePINByFID(IFID& pin) = 0;
    // Without an override this does nothing, so the verification state stays as it was.
    virtual void InvalidatePINByFID2(unsigned char /*p*/, IFID& /*pin*/) {}

    virtual void GetRandom(unsigned long n, unsigned char* out) = 0;

    virtual void ExternalAuthenticate(unsigned char* cryptogram, unsigned long len,
                                      IFID* unused) = 0;
    virtual bool IsPINLocked(IFID& pin) = 0;
    virtual void UnlockPIN(IFID& pin) = 0;
    virtual bool CanBeUnlocked(IFID& pin) = 0;
    virtual void ChangePIN(IFID& pin, unsigned char* newValue, unsigned long newLen,
                           bool checkRestrictions, unsigned char* unused,
                           unsigned long unusedLen) = 0;
    virtual void ChangeDESKey(IFID& key, unsigned char* value, unsigned long len,
                              unsigned char* unused1, unsigned long unused1Len,
                              unsigned char* unused2, unsigned long unused2Len) = 0;
    virtual void SetUserPINMaxUnblockCount(unsigned char count) = 0;

    // Source and destination have the same type, so a swapped pair compiles and copies the other
    // way. RenameFile has the same order.
    virtual void CopyFileContents(IFID& from, IFID& to) = 0;
    virtual void RenameFile(IFID& from, IFID& to) = 0;
    virtual void ExchangeFiles(IFID& a, IFID& b) = 0;
    virtual void SetFileAC(IFID& id, IAccessCondition& ac) = 0;
    virtual unsigned long GetFreeMemory() = 0;
    virtual unsigned long GetFreeContigMemory() = 0;

    virtual bool CardOSSupportsBiometric() = 0;

    virtual unsigned long GetMinRSAPrivateKeySizeInBits() = 0;
    virtual unsigned long GetMinRSAPublicKeySizeInBits() = 0;
    virtual unsigned long GetMaxRSAPrivateKeySizeInBits() = 0;
    virtual unsigned long GetMaxRSAPublicKeySizeInBits() = 0;

    // The second argument is a mode, but in GetSOPINRemainingAttempts it is a length; both are
    // unsigned long, so one passed for the other compiles.
    virtual void GetUserPINRemainingAttempts(unsigned char* out, unsigned long mode) = 0;
    virtual void GetSOPINRemainingAttempts(unsigned char* out, unsigned long len, bool unused) = 0;
    virtual void GetDummyTicket(unsigned char* ticket, unsigned int* ticketLen) = 0;
    virtual bool IsSOPINChalResp() = 0;
    virtual unsigned char GetUserKeyType() = 0;

    // The key object of a token object (new, the caller's), and whether an identity names an
    // RSA key object.
    virtual IFID* GetFIDOfKeyObject(IPKCSObject* obj) = 0;
    // Answers true without looking at the id; a card layer with other kinds of key objects has to
    // override it to tell them apart.
    virtual bool IsIdOfRSAKey(IObjectId& /*id*/) { return true; }

    virtual unsigned short GetFileSize(IFID& ef) = 0;
    virtual void GetFileAC(IFID& ef, unsigned char* buf, unsigned short* len) = 0;

    virtual void ClearPinComplexityContents() {}
    // Both arguments are ignored by default. The fixed false steers a caller that asks first away
    // from RSAEncyrptDecryptWithPadding, whose default yields no output.
    virtual bool CardSupportsPKCS1Padding(bool /*encrypt*/, IFID& /*key*/) { return false; }
};
