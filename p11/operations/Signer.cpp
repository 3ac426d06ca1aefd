// CSigner and CSignRecover: the calls of the operations; the computations are RSASignWithKey and
// DESOrAESSign.
#include "operations/Signer.h"

#include <cstring>
#include <string.h>

#include "operations/MacComputation.h"
#include "operations/RsaSigning.h"
#include "services/Logger.h"
#include "token/IToken.h"

using OSServices::WipedBytes;

namespace {

// Runs the signing operations of a session: Init checks the mechanism parameter and stores handle
// and mechanism, and later calls sign in one part or gather parts and sign at the end. RSA
// mechanisms end in RSASignWithKey, the others in the MAC computation, whose input is the gathered
// bytes with any chain start in front. CSigner takes the token's signing bracket in Init and gives
// it back in Finish, so each way out of a started operation has to pass through Finish.
// CSignRecover shares the RSA computation but takes no bracket and gathers nothing.
void TraceSign()
{
    if (g_logger != nullptr && g_loggerpid != nullptr)
        *g_logger << *g_loggerpid << " CSigner::Sign" << std::flush;
}

} // namespace

CSigner::CSigner(ISession& session) : CCryptoOperator(session) {}

CSigner::~CSigner()
{
    // The parameter is handed to the card, so its copy does not outlive the operator;
    // explicit_bzero is used because a plain memset on a dying object may be optimised away.
    explicit_bzero(m_rsaParameter, sizeof m_rsaParameter);
}

void CSigner::Init(unsigned long hKey, unsigned long keyLength, bool dsKey, CK_MECHANISM* mechanism)
{
    // The bracket is taken before the parameter is looked at, so a busy token is reported ahead of
    // a bad mechanism. If SignInit refuses, the base class's Finish is named explicitly:
    // CSigner::Finish would call SignFinish for a bracket this operation does not hold.
    CCryptoOperator::Init();
    try {
        Token().SignInit();
    } catch (const ckExcept&) {
        // The token holds another signing operation: this one never started, and the running
        // operation of another session keeps its bracket.
        CCryptoOperator::Finish();
        throw;
    }
    InitFrame([&] {
        // Leftovers of an earlier operation must go first: its bytes would be signed ahead of the
        // new data, and its RSA parameter would reach the card.
        m_gathered.Clear();
        m_rsaParameterLen = 0;
        if (mechanism == nullptr)
            throw ckeMechanismParamInvalid();
        const CK_MECHANISM_TYPE type = mechanism->mechanism;
        const unsigned char* parameter = static_cast<const unsigned char*>(mechanism->pParameter);
        const unsigned long length = mechanism->ulParameterLen;
        // A null pointer or a zero length counts as no parameter, for every mechanism.
        if (parameter != nullptr && length != 0) {
            if (IsRsaSignMechanism(type)) {
                // Kept for the card; it is not put ahead of the data, so that a multi-part
                // signature equals the single-part one.
                if (length != 8)
                    throw ckeMechanismParamInvalid();
                std::memcpy(m_rsaParameter, parameter, length);
                m_rsaParameterLen = static_cast<uint32_t>(length);
            } else if (type == CKM_AES_MAC_GENERAL) {
                CK_ULONG macLength = 0;
                if (length != sizeof macLength)
                    throw ckeMechanismParamInvalid();
                // Copied out rather than read through the pointer, since the caller's bytes may
                // not be aligned for a CK_ULONG. The value is only checked, not kept: 16 is the
                // one MAC length accepted.
                std::memcpy(&macLength, parameter, sizeof macLength);
                if (macLength != 16)
                    throw ckeMechanismParamInvalid();
            } else if (IsHmacMechanism(type)) {
                throw ckeMechanismParamInvalid();
            } else {
                // The DES MACs and CKM_AES_MAC: 8 bytes that start the chain.
                if (length != 8)
                    throw ckeMechanismParamInvalid();
                // The start value becomes the first gathered bytes, so both Sign and SignFinal
                // feed it in ahead of the data: 8 bytes of parameter and 20 of data give a 28-byte
                // input.
                m_gathered.Append(parameter, 8);
            }
        }
        m_hKey = hKey;
        m_keyLength = keyLength;
        // Only IsDSKey reports this; RSASignWithKey reads the attribute from the key object again
        // and decides by that.
        m_dsKey = dsKey;
        m_mechanism = type;
    });
}

void CSigner::Finish()
{
    // Asked before the base class ends the operation, so that an inactive signer does not close a
    // bracket held by another session. An error from SignFinish is swallowed, so the base class's
    // Finish is reached regardless.
    if (IsActive()) {
        try {
            Token().SignFinish();
        } catch (...) {
        }
    }
    CCryptoOperator::Finish();
}

void CSigner::Sign(unsigned char* data, unsigned long dataLen, unsigned char* signature,
                   unsigned long* signatureLen)
{
    TraceSign();
    StepFrame([&] {
        RequireSinglePart();
        if (IsRsaSignMechanism(m_mechanism)) {
            RSASign(data, dataLen, signature, signatureLen, m_rsaParameter, m_rsaParameterLen);
            return;
        }
        // Written as a subtraction because the sum could wrap for a huge dataLen and lead to a
        // buffer that is too small.
        if (dataLen > CGatherBuffer::MAX_TOTAL - m_gathered.Count())
            throw ckeDataLenRange();
        WipedBytes in(m_gathered.Count() + dataLen);
        if (m_gathered.Count() != 0)
            std::memcpy(in.data(), m_gathered.Data(), m_gathered.Count());
        if (dataLen != 0)
            std::memcpy(in.data() + m_gathered.Count(), data, dataLen);
        DESOrAESSign(in.data(), in.size(), signature, signatureLen);
    });
}

void CSigner::SignUpdate(unsigned char* part, unsigned long partLen)
{
    StepFrame([&] {
        Update();
        // These two sign the data as given, without a digest, and are limited by the modulus, so
        // they have no multi-part form. For the others the parts are only collected here; hashing
        // or MAC computation waits for SignFinal.
        if (m_mechanism == CKM_RSA_PKCS || m_mechanism == CKM_RSA_X_509)
            throw ckeKeyFunctionNotPermitted();
        m_gathered.Append(part, partLen);
    });
}

void CSigner::SignFinal(unsigned char* signature, unsigned long* signatureLen)
{
    StepFrame([&] {
        RequireMultiPart();
        if (m_mechanism == CKM_RSA_PKCS || m_mechanism == CKM_RSA_X_509)
            throw ckeKeyFunctionNotPermitted();
        unsigned char* gathered = const_cast<unsigned char*>(m_gathered.Data());
        if (IsDigestRsaMechanism(m_mechanism))
            RSASign(gathered, m_gathered.Count(), signature, signatureLen, m_rsaParameter,
                    m_rsaParameterLen);
        else
            DESOrAESSign(gathered, m_gathered.Count(), signature, signatureLen);
        // Reached only when the signature was produced; an error leaves through StepFrame without
        // passing this call.
        Finish();
    });
}

void CSigner::RSASign(unsigned char* data, unsigned long dataLen, unsigned char* signature,
                      unsigned long* signatureLen, unsigned char* rsaParameter,
                      unsigned int rsaParameterLen)
{
    RSASignWithKey(Token(), m_hKey, m_mechanism, data, dataLen, signature, signatureLen,
                   rsaParameter, rsaParameterLen);
}

void CSigner::DESOrAESSign(unsigned char* in, unsigned long inLen, unsigned char* mac,
                           unsigned long* macLen)
{
    ::DESOrAESSign(Token(), m_hKey, m_mechanism, in, inLen, mac, macLen);
}

// ---- sign-recover ----

CSignRecover::CSignRecover(ISession& session) : CCryptoOperator(session) {}

CSignRecover::~CSignRecover()
{
    explicit_bzero(m_rsaParameter, sizeof m_rsaParameter);
}

void CSignRecover::Init(unsigned long hKey, unsigned long keyLength, bool dsKey,
                        CK_MECHANISM* mechanism)
{
    InitFrame([&] {
        CCryptoOperator::Init();
        // The mode is asked before the mechanism, so in FIPS mode even a null mechanism yields
        // ckeMechanismInvalid.
        if (Token().FIPSMode())
            throw ckeMechanismInvalid();
        m_rsaParameterLen = 0;
        if (mechanism == nullptr)
            throw ckeMechanismParamInvalid();
        const unsigned char* parameter = static_cast<const unsigned char*>(mechanism->pParameter);
        const unsigned long length = mechanism->ulParameterLen;
        if (parameter != nullptr && length != 0 &&
            (mechanism->mechanism == CKM_RSA_PKCS || mechanism->mechanism == CKM_RSA_X_509)) {
            // Up to 16 bytes are accepted here, while CSigner takes exactly 8. For other
            // mechanisms the parameter is ignored and the stored length stays 0.
            if (length > sizeof m_rsaParameter)
                throw ckeMechanismParamInvalid();
            std::memcpy(m_rsaParameter, parameter, length);
            m_rsaParameterLen = static_cast<uint32_t>(length);
        }
        m_hKey = hKey;
        m_keyLength = keyLength;
        m_dsKey = dsKey;
        m_mechanism = mechanism->mechanism;
    });
}

void CSignRecover::SignRecover(unsigned char* data, unsigned long dataLen, unsigned char* signature,
                               unsigned long* signatureLen)
{
    TraceSign();
    StepFrame([&] {
        RequireSinglePart();
        // The same computation as for an ordinary signature; recovery differs only on the
        // verifying side, which reads the data back out of the block.
        RSASign(data, dataLen, signature, signatureLen, m_rsaParameter, m_rsaParameterLen);
    });
}

void CSignRecover::RSASign(unsigned char* data, unsigned long dataLen, unsigned char* signature,
                           unsigned long* signatureLen, unsigned char* rsaParameter,
                           unsigned int rsaParameterLen)
{
    RSASignWithKey(Token(), m_hKey, m_mechanism, data, dataLen, signature, signatureLen,
                   rsaParameter, rsaParameterLen);
}
