// The sign, sign-recover, verify and verify-recover calls. The Init calls hold the policy (the
// key, the login rule, the usage attribute, the mechanisms and the key type they fit, the key
// length the operator is given); the data calls check their pointers and forward to the session's
// operators, which do the work. A refused check ends the operation under way, as the operators'
// own failures do.
//
// A key of the card's signature application (CKA_ALWAYS_AUTHENTICATE set) may start a signature
// without a user login: C_Sign, C_SignFinal and C_SignRecover first run the context-specific
// login with the signature PIN (dialog included, no API lock held while it is open).
#include <map>
#include <mutex>

#include "api/CallFrame.h"
#include "api/DataCalls.h"
#include "api/KeyPolicy.h"
#include "api/Session.h"
#include "api/SignatureLogin.h"
#include "objects/PKCSObject.h"
#include "operations/Signer.h"
#include "operations/Verifier.h"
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

constexpr CCallRule Rule(const char* name, EApiLock lock)
{
    return CCallRule{name, lock, ERemap::All, EOkLine::WithBlank};
}

const CCallRule kSignInit = Rule("C_SignInit", EApiLock::Shared);
const CCallRule kSign = Rule("C_Sign", EApiLock::TakenByCall);
const CCallRule kSignUpdate = Rule("C_SignUpdate", EApiLock::Shared);
const CCallRule kSignFinal = Rule("C_SignFinal", EApiLock::TakenByCall);
const CCallRule kSignRecoverInit = Rule("C_SignRecoverInit", EApiLock::Shared);
const CCallRule kSignRecover = Rule("C_SignRecover", EApiLock::TakenByCall);
const CCallRule kVerifyInit = Rule("C_VerifyInit", EApiLock::Shared);
const CCallRule kVerify = Rule("C_Verify", EApiLock::Shared);
const CCallRule kVerifyUpdate = Rule("C_VerifyUpdate", EApiLock::Shared);
const CCallRule kVerifyFinal = Rule("C_VerifyFinal", EApiLock::Shared);
const CCallRule kVerifyRecoverInit = Rule("C_VerifyRecoverInit", EApiLock::Shared);
const CCallRule kVerifyRecover = Rule("C_VerifyRecover", EApiLock::Shared);

// The mechanisms of C_SignInit and C_VerifyInit, and the key types each fits.
const CKeyPairing kSignPairing{{CKM_DES_MAC, CKM_DES_MAC_GENERAL, CKM_MD5_HMAC, CKM_SHA_1_HMAC,
                                CKM_SHA256_HMAC, CKM_SHA384_HMAC, CKM_SHA512_HMAC},
                               {CKM_DES3_MAC, CKM_DES3_MAC_GENERAL, CKM_MD5_HMAC, CKM_SHA_1_HMAC,
                                CKM_SHA256_HMAC, CKM_SHA384_HMAC, CKM_SHA512_HMAC},
                               {CKM_AES_MAC, CKM_AES_MAC_GENERAL},
                               {CKM_RSA_PKCS, CKM_RSA_X_509, CKM_MD5_RSA_PKCS, CKM_SHA1_RSA_PKCS,
                                CKM_SHA256_RSA_PKCS, CKM_SHA384_RSA_PKCS, CKM_SHA512_RSA_PKCS}};

bool SignMechanism(CK_MECHANISM_TYPE m)
{
    return ZetApi::Listed(kSignPairing.des, m) || ZetApi::Listed(kSignPairing.des3, m) ||
           ZetApi::Listed(kSignPairing.aes, m) || ZetApi::Listed(kSignPairing.rsa, m);
}

bool RecoverMechanism(CK_MECHANISM_TYPE m)
{
    return m == CKM_RSA_PKCS || m == CKM_RSA_X_509;
}

// A digital-signature key: CKA_ALWAYS_AUTHENTICATE present with a value that is not the one
// byte CK_FALSE.
bool IsDSKey(const CPKCSObject& key)
{
    const CAttribute* always = key.GetAttribute(CKA_ALWAYS_AUTHENTICATE);
    return always != nullptr && always->pValue != nullptr &&
           !ValueEqual<unsigned char>(always, CK_FALSE);
}

void DebugMechanism(CK_MECHANISM_TYPE m)
{
    if (g_debuglogger != nullptr && g_loggerpid != nullptr)
        *g_debuglogger << *g_loggerpid << " mechanism = " << std::hex << m << std::flush;
}

// The sign-recover operator keeps the DS flag of its Init to itself; the calls keep it beside
// the operator, so that C_SignRecover knows whether the signature PIN is needed.
std::mutex g_recoverDSLock;
std::map<const CSignRecover*, bool> g_recoverDS;

void SetRecoverDS(const CSignRecover& op, bool ds)
{
    std::lock_guard<std::mutex> hold(g_recoverDSLock);
    g_recoverDS[&op] = ds;
}

bool RecoverDS(const CSignRecover& op)
{
    std::lock_guard<std::mutex> hold(g_recoverDSLock);
    const auto it = g_recoverDS.find(&op);
    return it != g_recoverDS.end() && it->second;
}

enum class EInit { Sign, SignRecover, Verify, VerifyRecover };

// The Init sequence: every check before the operator is touched, so that a refused Init leaves
// a running operation as it was.
void InitOperation(EInit kind, CCallHolds& holds, CK_SESSION_HANDLE h, CK_MECHANISM_PTR pMechanism,
                   CK_OBJECT_HANDLE hKey)
{
    holds.HoldSession(ISession::GetSession(h));
    CSession& session = CSession::Of(holds.Session());
    CPKCSObject& key = ZetApi::HoldKey(holds, hKey);
    const bool ds = IsDSKey(key);
    // Only C_SignInit lets a key of the signature application pass without a user login: its PIN
    // is asked when it signs.
    if (!(kind == EInit::Sign && ds))
        ZetApi::RequireUserForPrivateKey(session, key);
    const bool signing = kind == EInit::Sign || kind == EInit::SignRecover;
    const bool recovering = kind == EInit::SignRecover || kind == EInit::VerifyRecover;
    ZetApi::RequireUsage(key, kind == EInit::Sign          ? CKA_SIGN
                              : kind == EInit::SignRecover ? CKA_SIGN_RECOVER
                              : kind == EInit::Verify      ? CKA_VERIFY
                                                           : CKA_VERIFY_RECOVER);
    if (pMechanism == nullptr)
        throw ckeMechanismParamInvalid();
    const CK_MECHANISM_TYPE m = pMechanism->mechanism;
    if (!(recovering ? RecoverMechanism(m) : SignMechanism(m)))
        throw ckeMechanismInvalid();
    if (signing)
        DebugMechanism(m);
    const CK_ULONG keyType = ZetApi::KeyTypeOf(key);
    unsigned long keyLength = 0;
    if (recovering) {
        if (keyType != CKK_RSA)
            throw ckeKeyTypeInconsistent();
        keyLength = ZetApi::ModulusLengthOf(key);
    } else {
        keyLength = ZetApi::KeyLengthFor(key, keyType, m, kSignPairing);
    }
    switch (kind) {
    case EInit::Sign:
        session.Signer().Init(hKey, keyLength, ds, pMechanism);
        break;
    case EInit::SignRecover:
        session.SignRecover().Init(hKey, keyLength, ds, pMechanism);
        SetRecoverDS(session.SignRecover(), ds);
        break;
    case EInit::Verify:
        session.Verifier().Init(hKey, keyLength, pMechanism);
        break;
    case EInit::VerifyRecover:
        session.VerifyRecover().Init(hKey, keyLength, pMechanism);
        break;
    }
}

// An Init call: the start line with the key, then the Init sequence of kind.
CK_RV RunInit(const CCallRule& rule, EInit kind, CK_SESSION_HANDLE h, CK_MECHANISM_PTR pMechanism,
              CK_OBJECT_HANDLE hKey)
{
    return ZetApi::RunCall(
        rule, h, [&](std::ostream& os) { StartLineWithKey(os, h, hKey); },
        [&](CCallHolds& holds, CApiLock&) { InitOperation(kind, holds, h, pMechanism, hKey); });
}

// The signature PIN is asked only for a running signature with a key of the signature
// application: the operator keeps its key's DS flag after it ends, and a call without an
// operation must answer CKR_OPERATION_NOT_INITIALIZED without a dialog.
void SignerPINStep(CApiLock& lock, CK_SESSION_HANDLE h)
{
    ZetApi::SignatureLogin(
        lock, h, [](CSession& s) { return s.Signer().IsActive() && s.Signer().IsDSKey(); },
        [](CSession& s) { s.Signer().Finish(); });
}

} // namespace

// ---- signing ----

ZET_EXPORT CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                            CK_OBJECT_HANDLE hKey)
{
    return RunInit(kSignInit, EInit::Sign, hSession, pMechanism, hKey);
}

ZET_EXPORT CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                        CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen)
{
    return ZetApi::RunCall(
        kSign, hSession, [&](std::ostream& os) { StartLine(os, hSession); },
        [&](CCallHolds& holds, CApiLock& lock) {
            SignerPINStep(lock, hSession);
            lock.Take(EApiLock::Shared);
            CSession& session = DataSession(holds, hSession);
            CheckArguments(session.Signer(), [&] {
                RequireInput<ckeDataLenRange>(pData, ulDataLen);
                RequireLengthPointer(pulSignatureLen);
            });
            session.Signer().Sign(pData, ulDataLen, pSignature, pulSignatureLen);
            session.Signer().Finish();
        });
}

ZET_EXPORT CK_RV C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    return ZetApi::RunDataCall(kSignUpdate, hSession, [&](CSession& session) {
        CheckArguments(session.Signer(), [&] { RequireInput<ckeDataLenRange>(pPart, ulPartLen); });
        session.Signer().SignUpdate(pPart, ulPartLen);
    });
}

ZET_EXPORT CK_RV C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                             CK_ULONG_PTR pulSignatureLen)
{
    return ZetApi::RunCall(
        kSignFinal, hSession, [&](std::ostream& os) { StartLine(os, hSession); },
        [&](CCallHolds& holds, CApiLock& lock) {
            SignerPINStep(lock, hSession);
            lock.Take(EApiLock::Shared);
            CSession& session = DataSession(holds, hSession);
            CheckArguments(session.Signer(), [&] { RequireLengthPointer(pulSignatureLen); });
            session.Signer().SignFinal(pSignature, pulSignatureLen);
        });
}

ZET_EXPORT CK_RV C_SignRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                   CK_OBJECT_HANDLE hKey)
{
    return RunInit(kSignRecoverInit, EInit::SignRecover, hSession, pMechanism, hKey);
}

ZET_EXPORT CK_RV C_SignRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                               CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen)
{
    return ZetApi::RunCall(
        kSignRecover, hSession, [&](std::ostream& os) { StartLine(os, hSession); },
        [&](CCallHolds& holds, CApiLock& lock) {
            ZetApi::SignatureLogin(
                lock, hSession,
                [](CSession& s) {
                    return s.SignRecover().IsActive() && RecoverDS(s.SignRecover());
                },
                [](CSession& s) { s.SignRecover().Finish(); });
            lock.Take(EApiLock::Shared);
            CSession& session = DataSession(holds, hSession);
            CheckArguments(session.SignRecover(), [&] {
                RequireInput<ckeDataLenRange>(pData, ulDataLen);
                RequireLengthPointer(pulSignatureLen);
            });
            session.SignRecover().SignRecover(pData, ulDataLen, pSignature, pulSignatureLen);
            session.SignRecover().Finish();
        });
}

// ---- verification ----

ZET_EXPORT CK_RV C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                              CK_OBJECT_HANDLE hKey)
{
    return RunInit(kVerifyInit, EInit::Verify, hSession, pMechanism, hKey);
}

ZET_EXPORT CK_RV C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                          CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen)
{
    return ZetApi::RunDataCall(kVerify, hSession, [&](CSession& session) {
        CheckArguments(session.Verifier(), [&] {
            RequireInput<ckeDataLenRange>(pData, ulDataLen);
            RequireInput<ckeArgumentsBad>(pSignature, ulSignatureLen);
        });
        session.Verifier().Verify(pData, ulDataLen, pSignature, ulSignatureLen);
        session.Verifier().Finish();
    });
}

ZET_EXPORT CK_RV C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    return ZetApi::RunDataCall(kVerifyUpdate, hSession, [&](CSession& session) {
        CheckArguments(session.Verifier(),
                       [&] { RequireInput<ckeDataLenRange>(pPart, ulPartLen); });
        session.Verifier().VerifyUpdate(pPart, ulPartLen);
    });
}

ZET_EXPORT CK_RV C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                               CK_ULONG ulSignatureLen)
{
    return ZetApi::RunDataCall(kVerifyFinal, hSession, [&](CSession& session) {
        CheckArguments(session.Verifier(),
                       [&] { RequireInput<ckeArgumentsBad>(pSignature, ulSignatureLen); });
        session.Verifier().VerifyFinal(pSignature, ulSignatureLen);
    });
}

ZET_EXPORT CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                     CK_OBJECT_HANDLE hKey)
{
    return RunInit(kVerifyRecoverInit, EInit::VerifyRecover, hSession, pMechanism, hKey);
}

ZET_EXPORT CK_RV C_VerifyRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                                 CK_ULONG ulSignatureLen, CK_BYTE_PTR pData,
                                 CK_ULONG_PTR pulDataLen)
{
    return ZetApi::RunDataCall(kVerifyRecover, hSession, [&](CSession& session) {
        CheckArguments(session.VerifyRecover(), [&] {
            RequireInput<ckeSignatureLenRange>(pSignature, ulSignatureLen);
            RequireLengthPointer(pulDataLen);
        });
        session.VerifyRecover().VerifyRecover(pData, pulDataLen, pSignature, ulSignatureLen);
        session.VerifyRecover().Finish();
    });
}
