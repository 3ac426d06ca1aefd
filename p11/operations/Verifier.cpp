// CVerifier and CVerifyRecover: RSA block checks on the host, MACs computed again and compared.
#include "operations/Verifier.h"

#include <cstring>

#include "crypto/RSAPublicKey.h"
#include "operations/HashData.h"
#include "operations/MacComputation.h"
#include "operations/OperatorKey.h"
#include "operations/RsaSigning.h"
#include "token/IToken.h"

using namespace Operators;
using OSServices::WipedBytes;

// Checks signatures on the host. For RSA, the public key turns the signature back into its block,
// which is then compared with the block the data should give, or, for recovery, parsed to find the
// data inside it. For MACs, the value is computed again over the same input as the signer's and
// compared. Init stores handle and mechanism, Verify works in one part, and VerifyUpdate collects
// parts for VerifyFinal. A wrong signature is reported by an exception, so a normal return means
// it matched.
bool EqualInConstantTime(const unsigned char* a, const unsigned char* b, size_t len)
{
    // Differences are collected over the whole length instead of returning at the first one, so
    // the time taken does not tell how many leading bytes of a guessed MAC were right. A length of
    // 0 compares as equal.
    unsigned char difference = 0;
    for (size_t i = 0; i < len; ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

void RSARawEncryptWithKey(IToken& token, CK_OBJECT_HANDLE hKey, const unsigned char* signature,
                          unsigned long signatureLen, unsigned char* out, unsigned long* outLen)
{
    token.CheckForTokenAccessibility();
    COperationKey key(hKey);
    // The public-key operation counts as encryption, so the key needs CKA_ENCRYPT even though the
    // purpose is to verify.
    RequireUsage(*key, CKA_ENCRYPT);
    const CAttribute& modulus = RsaModulus(*key);
    const unsigned long k = modulus.ulValueLen;
    // A signature is exactly as long as the modulus, leading zeros included; a 255-byte signature
    // for a 256-byte modulus is refused, not padded.
    if (signatureLen != k)
        throw ckeSignatureLenRange();
    const CAttribute& exponent = RsaPublicExponent(*key);
    RSAPublicKey rsa(static_cast<const unsigned char*>(exponent.pValue),
                     static_cast<unsigned int>(exponent.ulValueLen),
                     static_cast<const unsigned char*>(modulus.pValue),
                     static_cast<unsigned int>(k));
    // Writes k bytes to out, whose size is not passed in. RsaModulus has limited k to
    // MAX_MODULUS_BYTES, so a caller's block of that size is enough, and the casts lose nothing.
    rsa.Encrypt(signature, static_cast<unsigned int>(k), out);
    *outLen = k;
}

namespace {

// The checks of a type-1 block of r bytes that carries tailLen bytes at its end: 00 01, FF
// bytes (at least eight), 00 before the tail.
bool TypeOneBlockAround(const unsigned char* block, unsigned long r, unsigned long tailLen)
{
    // 11 is two header bytes, eight FF bytes and the separator. The test also keeps the
    // subtraction below from wrapping.
    if (r < tailLen + 11)
        return false;
    // The separator's place follows from the expected tail and is not searched for, so a block
    // with a shorter FF run and extra bytes behind it fails. With r 128 and a tail of 35 it is at
    // 92, and bytes 2 to 91 must be FF.
    const unsigned long separator = r - tailLen - 1;
    if (block[0] != 0x00 || block[1] != 0x01 || block[separator] != 0x00)
        return false;
    for (unsigned long i = 2; i < separator; ++i)
        if (block[i] != 0xFF)
            return false;
    return true;
}

} // namespace

// ---- CVerifier ----

CVerifier::CVerifier(ISession& session) : CCryptoOperator(session) {}

CVerifier::~CVerifier() = default;

void CVerifier::Init(unsigned long hKey, unsigned long keyLength, CK_MECHANISM* mechanism)
{
    InitFrame([&] {
        CCryptoOperator::Init();
        // Bytes left from an earlier operation would otherwise be verified ahead of the new data.
        m_gathered.Clear();
        if (mechanism == nullptr)
            throw ckeMechanismParamInvalid();
        const CK_MECHANISM_TYPE type = mechanism->mechanism;
        const unsigned char* parameter = static_cast<const unsigned char*>(mechanism->pParameter);
        const unsigned long length = mechanism->ulParameterLen;
        if (parameter != nullptr && length != 0) {
            // The HMACs and the three SHA-2 RSA mechanisms take no parameter at all; the remaining
            // RSA mechanisms may bring 8 bytes, which are checked for length and then ignored.
            if (IsHmacMechanism(type) || type == CKM_SHA256_RSA_PKCS ||
                type == CKM_SHA384_RSA_PKCS || type == CKM_SHA512_RSA_PKCS) {
                throw ckeMechanismParamInvalid();
            } else if (type == CKM_AES_MAC_GENERAL) {
                CK_ULONG macLength = 0;
                if (length != sizeof macLength)
                    throw ckeMechanismParamInvalid();
                // Copied because the caller's pointer may be unaligned. Only the value 16 passes,
                // and it is not stored.
                std::memcpy(&macLength, parameter, sizeof macLength);
                if (macLength != 16)
                    throw ckeMechanismParamInvalid();
            } else {
                if (length != 8)
                    throw ckeMechanismParamInvalid();
                // The MACs start their chain with it; an RSA signature covers the data alone,
                // as the signer's does.
                if (!IsRsaSignMechanism(type))
                    m_gathered.Append(parameter, 8);
            }
        }
        m_hKey = hKey;
        m_keyLength = keyLength;
        m_mechanism = type;
    });
}

void CVerifier::Verify(unsigned char* data, unsigned long dataLen, unsigned char* signature,
                       unsigned long signatureLen)
{
    StepFrame([&] {
        RequireSinglePart();
        if (IsRsaSignMechanism(m_mechanism)) {
            VerifyRsa(data, dataLen, signature, signatureLen);
            return;
        }
        // The subtraction avoids a wrapped sum for a huge dataLen. The buffer then holds any
        // 8-byte chain start followed by the data, the same layout CSigner::Sign builds, without
        // which the MACs could not match.
        if (dataLen > CGatherBuffer::MAX_TOTAL - m_gathered.Count())
            throw ckeDataLenRange();
        WipedBytes in(m_gathered.Count() + dataLen);
        if (m_gathered.Count() != 0)
            std::memcpy(in.data(), m_gathered.Data(), m_gathered.Count());
        if (dataLen != 0)
            std::memcpy(in.data() + m_gathered.Count(), data, dataLen);
        VerifyMac(in.data(), in.size(), signature, signatureLen);
    });
}

void CVerifier::VerifyUpdate(unsigned char* part, unsigned long partLen)
{
    StepFrame([&] {
        Update();
        // Without a digest there is nothing to spread over parts: the data itself must fit in the
        // block. The other mechanisms gather the parts unhashed until VerifyFinal.
        if (m_mechanism == CKM_RSA_PKCS || m_mechanism == CKM_RSA_X_509)
            throw ckeKeyFunctionNotPermitted();
        m_gathered.Append(part, partLen);
    });
}

void CVerifier::VerifyFinal(unsigned char* signature, unsigned long signatureLen)
{
    StepFrame([&] {
        RequireMultiPart();
        if (m_mechanism == CKM_RSA_PKCS || m_mechanism == CKM_RSA_X_509)
            throw ckeKeyFunctionNotPermitted();
        if (IsDigestRsaMechanism(m_mechanism))
            VerifyRsa(m_gathered.Data(), m_gathered.Count(), signature, signatureLen);
        else
            VerifyMac(m_gathered.Data(), m_gathered.Count(), signature, signatureLen);
        // A signature that does not match has already thrown, so this call ends the operation only
        // after a successful verification.
        Finish();
    });
}

bool SignatureBlockCarries(unsigned long mechanism, const unsigned char* block, unsigned long r,
                           const unsigned char* data, unsigned long dataLen)
{
    CDigestInfo info = {};
    if (mechanism == CKM_RSA_X_509) {
        // Data longer than the block can never match, and the exception also keeps r - dataLen
        // from wrapping.
        if (dataLen > r)
            throw ckeDataLenRange();
        bool valid = true;
        // Every byte ahead of the data must be 00: with r 256 and 20 bytes of data, the first 236.
        // Without this check, blocks that merely end in the data would pass.
        for (unsigned long i = 0; i < r - dataLen; ++i)
            valid = valid && block[i] == 0x00;
        return valid && (dataLen == 0 || std::memcmp(block + (r - dataLen), data, dataLen) == 0);
    }
    if (mechanism == CKM_RSA_PKCS) {
        // r < 11 is tested first so that r - 11 cannot wrap. Data that is too long is a length
        // error, not an invalid signature.
        if (r < 11 || dataLen > r - 11)
            throw ckeDataLenRange();
        // Empty data is valid, and may come with a null pointer, so memcmp is skipped for it.
        return TypeOneBlockAround(block, r, dataLen) &&
               (dataLen == 0 || std::memcmp(block + (r - dataLen), data, dataLen) == 0);
    }
    if (!DigestInfoOf(mechanism, info))
        throw ckeMechanismInvalid();
    if (dataLen > CGatherBuffer::MAX_TOTAL)
        throw ckeDataLenRange();
    unsigned char digest[64];
    HashData(info.digestMechanism, data, dataLen, digest);
    const unsigned long tail = info.prefixLength + info.digestLength;
    // The order matters: TypeOneBlockAround proves r >= tail + 11, and only then can the offsets r
    // - digestLength and r - tail be formed without wrapping. Comparing with the expected prefix
    // byte by byte avoids parsing the encoded digest, so no variant encoding is accepted.
    return TypeOneBlockAround(block, r, tail) &&
           std::memcmp(block + (r - info.digestLength), digest, info.digestLength) == 0 &&
           std::memcmp(block + (r - tail), info.prefix, info.prefixLength) == 0;
}

unsigned long RecoveredDataOffset(unsigned long mechanism, const unsigned char* block,
                                  unsigned long r)
{
    // Other mechanisms have no padding to remove: the whole block, leading zeros included, is the
    // recovered data.
    if (mechanism != CKM_RSA_PKCS)
        return 0;
    // 0 stands for not found, which cannot be a real place since the search starts at 2. The
    // search stops at the first byte that is not FF; whether it is the required 00 is checked
    // below.
    unsigned long separator = 0;
    for (unsigned long i = 2; i < r && separator == 0; ++i)
        if (block[i] != 0xFF)
            separator = i;
    // 00 01, at least eight FF bytes, then the 00 that ends them.
    if (r < 11 || block[0] != 0x00 || block[1] != 0x01 || separator < 10 ||
        block[separator] != 0x00)
        throw ckeSignatureInvalid();
    // With r 256 and 20 bytes of data, the separator is at 235 and the data starts at 236. Empty
    // data puts the separator at r - 1 and gives r, so the recovered length is 0.
    return separator + 1;
}

void CVerifier::VerifyRsa(const unsigned char* data, unsigned long dataLen,
                          unsigned char* signature, unsigned long signatureLen)
{
    // Large enough for each modulus that RsaModulus lets through, so the raw operation cannot
    // write past it.
    unsigned char block[MAX_MODULUS_BYTES];
    unsigned long r = 0;
    RSARawEncrypt(signature, signatureLen, block, &r);
    if (!SignatureBlockCarries(m_mechanism, block, r, data, dataLen))
        throw ckeSignatureInvalid();
}

void CVerifier::VerifyMac(const unsigned char* in, unsigned long inLen,
                          const unsigned char* signature, unsigned long signatureLen)
{
    unsigned char mac[64];
    // Room on the way in, actual MAC length on the way out. 64 bytes hold the longest HMAC here,
    // that of SHA-512.
    unsigned long macLen = sizeof mac;
    DESOrAESSign(const_cast<unsigned char*>(in), inLen, mac, &macLen);
    // The length has to match exactly, so a truncated MAC is refused before any byte is compared,
    // and the comparison does not read past the caller's signature.
    if (macLen != signatureLen)
        throw ckeSignatureLenRange();
    if (signature == nullptr || !EqualInConstantTime(mac, signature, macLen))
        throw ckeSignatureInvalid();
}

void CVerifier::RSARawEncrypt(unsigned char* signature, unsigned long signatureLen,
                              unsigned char* out, unsigned long* outLen)
{
    RSARawEncryptWithKey(Token(), m_hKey, signature, signatureLen, out, outLen);
}

void CVerifier::DESOrAESSign(unsigned char* in, unsigned long inLen, unsigned char* mac,
                             unsigned long* macLen)
{
    ::DESOrAESSign(Token(), m_hKey, m_mechanism, in, inLen, mac, macLen);
}

// ---- CVerifyRecover ----

CVerifyRecover::CVerifyRecover(ISession& session) : CCryptoOperator(session) {}

CVerifyRecover::~CVerifyRecover() = default;

void CVerifyRecover::Init(unsigned long hKey, unsigned long keyLength, CK_MECHANISM* mechanism)
{
    InitFrame([&] {
        CCryptoOperator::Init();
        // Refused in FIPS mode like sign-recover. A mechanism parameter is not looked at.
        if (Token().FIPSMode())
            throw ckeMechanismInvalid();
        if (mechanism == nullptr)
            throw ckeMechanismParamInvalid();
        m_hKey = hKey;
        m_keyLength = keyLength;
        m_mechanism = mechanism->mechanism;
    });
}

void CVerifyRecover::VerifyRecover(unsigned char* data, unsigned long* dataLen,
                                   unsigned char* signature, unsigned long signatureLen)
{
    StepFrame([&] {
        RequireSinglePart();
        unsigned char block[MAX_MODULUS_BYTES];
        unsigned long r = 0;
        RSARawEncrypt(signature, signatureLen, block, &r);
        // The padding is checked before anything is handed back, so a bad signature throws and the
        // caller receives no data. For CKM_RSA_PKCS with r 256 and offset 236, the last 20 bytes
        // are returned.
        const unsigned long offset = RecoveredDataOffset(m_mechanism, block, r);
        HandBack(block + offset, r - offset, data, dataLen);
    });
}

void CVerifyRecover::RSARawEncrypt(unsigned char* signature, unsigned long signatureLen,
                                   unsigned char* out, unsigned long* outLen)
{
    RSARawEncryptWithKey(Token(), m_hKey, signature, signatureLen, out, outLen);
}
