// The encrypt, decrypt and digest calls. The Init calls (and C_DigestKey) hold the policy: the
// key, the login rule, the usage attribute, the mechanisms and the key types they fit, the key
// length the operator is given. The data calls check their pointers and forward to the session's
// operators, which encrypt and decrypt on the host for session keys and on the card for the keys
// kept there. A refused check ends the operation under way, as the operators' own failures do.
#include "api/CallFrame.h"
#include "api/DataCalls.h"
#include "api/KeyPolicy.h"
#include "api/Session.h"
#include "objects/PKCSObject.h"
#include "operations/Decryptor.h"
#include "operations/Digester.h"
#include "operations/Encryptor.h"
#include "services/ZetExport.h"
#include "token/ISession.h"

namespace {

using ZetApi::CApiLock;
using ZetApi::CCallHolds;
using ZetApi::CCallRule;
using ZetApi::CheckArguments;
using ZetApi::CKeyPairing;
using ZetApi::DataSession;
using ZetApi::EApiLock;
using ZetApi::EOkLine;
using ZetApi::ERemap;
using ZetApi::RequireInput;
using ZetApi::RequireLengthPointer;
using ZetApi::StartLine;
using ZetApi::StartLineWithKey;

// The calls here differ only in name: they share the API lock, so calls of this group can overlap,
// and have all three vendor codes remapped. endLine keeps its null default, so a success of
// C_Encrypt that runs through RunCall is traced as "<== C_Encrypt - End".
constexpr CCallRule Rule(const char* name)
{
    return CCallRule{name, EApiLock::Shared, ERemap::All, EOkLine::WithBlank};
}

const CCallRule kEncryptInit = Rule("C_EncryptInit");
const CCallRule kEncrypt = Rule("C_Encrypt");
const CCallRule kEncryptUpdate = Rule("C_EncryptUpdate");
const CCallRule kEncryptFinal = Rule("C_EncryptFinal");
const CCallRule kDecryptInit = Rule("C_DecryptInit");
const CCallRule kDecrypt = Rule("C_Decrypt");
const CCallRule kDecryptUpdate = Rule("C_DecryptUpdate");
const CCallRule kDecryptFinal = Rule("C_DecryptFinal");
const CCallRule kDigestInit = Rule("C_DigestInit");
const CCallRule kDigest = Rule("C_Digest");
const CCallRule kDigestUpdate = Rule("C_DigestUpdate");
const CCallRule kDigestKey = Rule("C_DigestKey");
const CCallRule kDigestFinal = Rule("C_DigestFinal");

// The mechanisms of C_EncryptInit and the key types each fits; the vendor mechanism has the card
// encrypt with a key diversified by the mechanism's parameter.
const CKeyPairing kEncryptPairing{{CKM_DES_ECB, CKM_DES_CBC, CKM_ZET_DIVERSIFIED_ENC},
                                  {CKM_DES3_ECB, CKM_DES3_CBC, CKM_ZET_DIVERSIFIED_ENC},
                                  {CKM_AES_ECB, CKM_AES_CBC},
                                  {CKM_RSA_PKCS, CKM_RSA_X_509}};
// The diversified mechanism is absent here, so C_DecryptInit answers it with ckeMechanismInvalid
// even for a DES key that C_EncryptInit would accept it for.
const CKeyPairing kDecryptPairing{{CKM_DES_ECB, CKM_DES_CBC},
                                  {CKM_DES3_ECB, CKM_DES3_CBC},
                                  {CKM_AES_ECB, CKM_AES_CBC},
                                  {CKM_RSA_PKCS, CKM_RSA_X_509}};

// Asks only whether the call knows the mechanism for some key type, not whether it fits the key at
// hand. CKM_AES_CBC passes here even when the key is a DES key; the fit is left to KeyLengthFor,
// which receives the key's type and the same pairing. A new mechanism therefore has to be entered
// in the list of each key type it serves.
bool InPairing(const CKeyPairing& p, CK_MECHANISM_TYPE m)
{
    return ZetApi::Listed(p.des, m) || ZetApi::Listed(p.des3, m) || ZetApi::Listed(p.aes, m) ||
           ZetApi::Listed(p.rsa, m);
}

// The Init sequence of C_EncryptInit and C_DecryptInit: every check before the operator is
// touched, so that a refused Init leaves a running operation as it was.
void InitCipher(bool encrypt, CCallHolds& holds, CK_SESSION_HANDLE h, CK_MECHANISM_PTR pMechanism,
                CK_OBJECT_HANDLE hKey)
{
    // Session and key are obtained through holds, which the frame gives back only after this
    // function has returned or thrown, so nothing is released by hand on the error paths.
    CSession& session = DataSession(holds, h);
    CPKCSObject& key = ZetApi::HoldKey(holds, hKey);
    // The order of the checks decides which error the caller sees: a key that lacks the usage
    // attribute is reported as such even when pMechanism is null as well.
    ZetApi::RequireUserForPrivateKey(session, key);
    ZetApi::RequireUsage(key, encrypt ? CKA_ENCRYPT : CKA_DECRYPT);
    // Has to come before the pairing test, which reads through the pointer.
    if (pMechanism == nullptr)
        throw ckeMechanismParamInvalid();
    const CKeyPairing& pairing = encrypt ? kEncryptPairing : kDecryptPairing;
    if (!InPairing(pairing, pMechanism->mechanism))
        throw ckeMechanismInvalid();
    // Worked out ahead of the operator's Init because this step can still refuse the key; Init
    // then receives a length that already matches key type and mechanism.
    const unsigned long keyLength =
        ZetApi::KeyLengthFor(key, ZetApi::KeyTypeOf(key), pMechanism->mechanism, pairing);
    if (encrypt)
        session.Encryptor().Init(hKey, keyLength, pMechanism);
    else
        session.Decryptor().Init(hKey, keyLength, pMechanism, false);
}

// The complete list of digests C_DigestInit accepts; a mechanism left out here is refused before
// the digester sees it.
bool DigestMechanism(CK_MECHANISM_TYPE m)
{
    return m == CKM_SHA_1 || m == CKM_MD5 || m == CKM_SHA256 || m == CKM_SHA384 || m == CKM_SHA512;
}

} // namespace

// ---- encryption ----

ZET_EXPORT CK_RV C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                               CK_OBJECT_HANDLE hKey)
{
    // Uses RunCall directly because the start line shows the key handle and the work needs holds
    // for the key as well as the session. The lock argument stays unnamed: the frame's shared lock
    // covers the whole work and is not let go in between.
    return ZetApi::RunCall(
        kEncryptInit, hSession, [&](std::ostream& os) { StartLineWithKey(os, hSession, hKey); },
        [&](CCallHolds& holds, CApiLock&) { InitCipher(true, holds, hSession, pMechanism, hKey); });
}

ZET_EXPORT CK_RV C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                           CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen)
{
    return ZetApi::RunDataCall(kEncrypt, hSession, [&](CSession& session) {
        // The operator is handed to CheckArguments along with the checks, so that a refusal can
        // end the operation under way. Checks placed outside this lambda would lose that effect.
        CheckArguments(session.Encryptor(), [&] {
            RequireInput<ckeDataLenRange>(pData, ulDataLen);
            RequireLengthPointer(pulEncryptedDataLen);
        });
        // pEncryptedData is passed on unchecked, null included, so the operator decides what a
        // missing output buffer means.
        session.Encryptor().Encrypt(pData, ulDataLen, pEncryptedData, pulEncryptedDataLen);
        // Reached only when Encrypt returns normally. Any exception skips it, including a ckeOK
        // that the frame answers with CKR_OK, so an early success does not pass through Finish.
        session.Encryptor().Finish();
    });
}

ZET_EXPORT CK_RV C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                                 CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen)
{
    return ZetApi::RunDataCall(kEncryptUpdate, hSession, [&](CSession& session) {
        CheckArguments(session.Encryptor(), [&] {
            RequireInput<ckeDataLenRange>(pPart, ulPartLen);
            RequireLengthPointer(pulEncryptedPartLen);
        });
        // No Finish follows, since further parts may come; the operation is meant to span calls
        // until C_EncryptFinal.
        session.Encryptor().EncryptUpdate(pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen);
    });
}

ZET_EXPORT CK_RV C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,
                                CK_ULONG_PTR pulLastEncryptedPartLen)
{
    return ZetApi::RunDataCall(kEncryptFinal, hSession, [&](CSession& session) {
        CheckArguments(session.Encryptor(), [&] { RequireLengthPointer(pulLastEncryptedPartLen); });
        // Unlike C_Encrypt, this adds no Finish of its own: closing the operation is left to the
        // operator's EncryptFinal.
        session.Encryptor().EncryptFinal(pLastEncryptedPart, pulLastEncryptedPartLen);
    });
}

// ---- decryption ----

ZET_EXPORT CK_RV C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                               CK_OBJECT_HANDLE hKey)
{
    return ZetApi::RunCall(
        kDecryptInit, hSession, [&](std::ostream& os) { StartLineWithKey(os, hSession, hKey); },
        [&](CCallHolds& holds, CApiLock&) {
            // The false picks the decrypt side throughout: CKA_DECRYPT as the required usage,
            // kDecryptPairing for the mechanisms and the session's Decryptor for the Init.
            InitCipher(false, holds, hSession, pMechanism, hKey);
        });
}

ZET_EXPORT CK_RV C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData,
                           CK_ULONG ulEncryptedDataLen, CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen)
{
    return ZetApi::RunDataCall(kDecrypt, hSession, [&](CSession& session) {
        CheckArguments(session.Decryptor(), [&] {
            // Decryption names ckeEncryptedDataLenRange where encryption names ckeDataLenRange, so
            // the caller can tell from the code which kind of input was refused.
            RequireInput<ckeEncryptedDataLenRange>(pEncryptedData, ulEncryptedDataLen);
            RequireLengthPointer(pulDataLen);
        });
        session.Decryptor().Decrypt(pEncryptedData, ulEncryptedDataLen, pData, pulDataLen);
        // As in C_Encrypt, skipped whenever the line above throws, an early ckeOK included.
        session.Decryptor().Finish();
    });
}

ZET_EXPORT CK_RV C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                                 CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,
                                 CK_ULONG_PTR pulPartLen)
{
    return ZetApi::RunDataCall(kDecryptUpdate, hSession, [&](CSession& session) {
        CheckArguments(session.Decryptor(), [&] {
            RequireInput<ckeEncryptedDataLenRange>(pEncryptedPart, ulEncryptedPartLen);
            RequireLengthPointer(pulPartLen);
        });
        // The input here is ciphertext and the output plaintext, the reverse of C_EncryptUpdate;
        // pPart goes through unchecked and only its length pointer is required.
        session.Decryptor().DecryptUpdate(pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen);
    });
}

ZET_EXPORT CK_RV C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart,
                                CK_ULONG_PTR pulLastPartLen)
{
    return ZetApi::RunDataCall(kDecryptFinal, hSession, [&](CSession& session) {
        CheckArguments(session.Decryptor(), [&] { RequireLengthPointer(pulLastPartLen); });
        // Takes no input, so the length pointer is the one argument checked before the operator is
        // asked for the remaining plaintext.
        session.Decryptor().DecryptFinal(pLastPart, pulLastPartLen);
    });
}

// ---- digests ----

ZET_EXPORT CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism)
{
    return ZetApi::RunDataCall(kDigestInit, hSession, [&](CSession& session) {
        // These checks stand outside CheckArguments on purpose of effect: like InitCipher, a
        // refused Init throws before the digester is touched and leaves a running digest alone.
        if (pMechanism == nullptr)
            throw ckeMechanismParamInvalid();
        if (!DigestMechanism(pMechanism->mechanism))
            throw ckeMechanismInvalid();
        session.Digester().Init(pMechanism);
    });
}

ZET_EXPORT CK_RV C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                          CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen)
{
    return ZetApi::RunDataCall(kDigest, hSession, [&](CSession& session) {
        CheckArguments(session.Digester(), [&] {
            RequireInput<ckeDataLenRange>(pData, ulDataLen);
            RequireLengthPointer(pulDigestLen);
        });
        session.Digester().Digest(pData, ulDataLen, pDigest, pulDigestLen);
        // Follows only a Digest that returned; an exception, ckeOK included, goes straight to the
        // frame.
        session.Digester().Finish();
    });
}

// (null, 0) and (part, 0) add nothing and succeed whatever the digest's state; a null part with
// a length is the caller's mistake, not an empty part, and ends the digest.
ZET_EXPORT CK_RV C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    return ZetApi::RunDataCall(kDigestUpdate, hSession, [&](CSession& session) {
        CheckArguments(session.Digester(), [&] {
            if (pPart == nullptr && ulPartLen != 0)
                throw ckeArgumentsBad();
        });
        // A null part with a length has already thrown, so null here implies length 0. For (part,
        // 0) the check above passes and the length test returns; in both cases DigestUpdate is not
        // called and the frame reports CKR_OK.
        if (pPart == nullptr || ulPartLen == 0)
            return;
        session.Digester().DigestUpdate(pPart, ulPartLen);
    });
}

ZET_EXPORT CK_RV C_DigestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey)
{
    return ZetApi::RunCall(
        kDigestKey, hSession, [&](std::ostream& os) { StartLineWithKey(os, hSession, hKey); },
        [&](CCallHolds& holds, CApiLock&) {
            // Fetched outside CheckArguments because the digester that a refusal would end belongs
            // to this session; a bad session handle leaves no digest to end.
            CSession& session = DataSession(holds, hSession);
            // A key refused here ends the digest as the digester's own failures do.
            CPKCSObject* key = nullptr;
            // The key lookup sits inside the checks too, so an unknown handle is treated like an
            // unsuitable key. The pointer is filled in the lambda and used after it, which relies
            // on the lambda having run to its end.
            CheckArguments(session.Digester(), [&] {
                key = &ZetApi::HoldKey(holds, hKey);
                ZetApi::RequireUserForPrivateKey(session, *key);
                const CK_ULONG type = ZetApi::KeyTypeOf(*key);
                // Only secret keys of these four types may be digested; an RSA key, for example,
                // ends in ckeKeyIndigestible.
                if (type != CKK_DES && type != CKK_DES2 && type != CKK_DES3 && type != CKK_AES)
                    throw ckeKeyIndigestible();
            });
            // The key is still held at this point: the frame gives it back after the digester has
            // finished with it.
            session.Digester().DigestKey(key);
        });
}

ZET_EXPORT CK_RV C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest,
                               CK_ULONG_PTR pulDigestLen)
{
    return ZetApi::RunDataCall(kDigestFinal, hSession, [&](CSession& session) {
        CheckArguments(session.Digester(), [&] { RequireLengthPointer(pulDigestLen); });
        // The value goes to pDigest, which is forwarded unchecked. As with the cipher finals,
        // ending the operation is the operator's part and no Finish is called here.
        session.Digester().DigestFinal(pDigest, pulDigestLen);
    });
}
