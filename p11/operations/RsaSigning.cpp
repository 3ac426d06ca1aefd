// RSASignWithKey: block preparation on the host and the private-key operation on the card.
#include "operations/RsaSigning.h"

#include <climits>
#include <cstring>

#include "operations/CryptoOperator.h"
#include "operations/HashData.h"
#include "operations/OperatorKey.h"
#include "services/WipedBytes.h"
#include "token/IToken.h"

using namespace Operators;
using OSServices::WipedBytes;

// Computes an RSA signature: the host checks the data length, hashes the data for the digest
// mechanisms and lays out what the card receives, and the card computes with the private key.
// RSASignWithKey holds the key object for the whole call and ends in one of two card calls,
// RSASign for input the card pads itself or RSAEncyrptDecrypt for input it takes as it is. The
// signature is copied out only after the card has answered and the token verification has ended.
bool IsDigestRsaMechanism(unsigned long mechanism)
{
    CDigestInfo info;
    return DigestInfoOf(mechanism, info);
}

bool IsRsaSignMechanism(unsigned long mechanism)
{
    return mechanism == CKM_RSA_PKCS || mechanism == CKM_RSA_X_509 ||
           IsDigestRsaMechanism(mechanism);
}

namespace {

// 00 01, FF bytes, 00, then len bytes of tail at the end of the k-byte block.
void TypeOneBlock(unsigned char* block, unsigned long k, unsigned long tailLen)
{
    // The caller ensures tailLen + 11 <= k; otherwise fewer than eight FF bytes remain or the
    // unsigned fill length wraps. With k 256 and a tail of 51, the fill is 202 bytes (2 to 203),
    // the 00 stands at 204, and the tail that the caller copies in begins at 205.
    block[0] = 0x00;
    block[1] = 0x01;
    std::memset(block + 2, 0xFF, k - tailLen - 3);
    block[k - tailLen - 1] = 0x00;
}

} // namespace

void RSASignWithKey(IToken& token, CK_OBJECT_HANDLE hKey, unsigned long mechanism,
                    const unsigned char* data, unsigned long dataLen, unsigned char* signature,
                    unsigned long* signatureLen, unsigned char* rsaParameter,
                    unsigned int rsaParameterLen)
{
    token.CheckForTokenAccessibility();
    COperationKey key(hKey);
    IBaseCardAPI& api = CardAPIOf(token);
    CCardKeyFile file(api, *key);
    const CAttribute& modulus = RsaModulus(*key);
    const unsigned long k = modulus.ulValueLen;
    // Checked before the hashing and the signature PIN, because the copy at the end writes k bytes
    // without looking at the room again.
    CheckOutputRoom(k, signature, signatureLen);

    const bool dsKey = IsDSKeyObject(*key);
    const bool cardPads = dsKey || api.CardSupportsPKCS1Padding(false, *file);
    const bool fips = token.FIPSMode();
    WipedBytes block(k, 0);
    unsigned long prepared = 0; // what the card's padded signature receives
    unsigned char mode = 0;
    unsigned long n = k; // what the card's raw operation receives
    if (dataLen > INT_MAX)
        throw ckeDataLenRange();

    CDigestInfo info = {};
    if (mechanism == CKM_RSA_X_509) {
        if (dataLen > k)
            throw ckeDataLenRange();
        // Right-aligned behind zeros: with k 256, 20 bytes of data start at 236. The number must
        // stay below the modulus, as RSA is defined only there.
        std::memcpy(block.data() + (k - dataLen), data, dataLen);
        if (!BelowModulus(block.data(), static_cast<const unsigned char*>(modulus.pValue), k))
            throw ckeDataInvalid();
    } else if (mechanism == CKM_RSA_PKCS) {
        // k < 11 is tested first so that k - 11 cannot wrap. A 256-byte modulus takes at most 245
        // bytes.
        if (k < 11 || dataLen > k - 11)
            throw ckeDataLenRange();
        if (cardPads) {
            std::memcpy(block.data(), data, dataLen);
            prepared = dataLen;
        } else {
            TypeOneBlock(block.data(), k, dataLen);
            std::memcpy(block.data() + (k - dataLen), data, dataLen);
        }
    } else if (DigestInfoOf(mechanism, info)) {
        unsigned char digest[64];
        HashData(info.digestMechanism, data, dataLen, digest);
        // In FIPS mode, when the card does not pad, SHA-1 and MD5 digests go to the raw call
        // alone, with mode 1 or 2 and n 20 or 16 in place of mode 0 and the full k bytes.
        const bool bareDigest =
            !cardPads && fips && (mechanism == CKM_SHA1_RSA_PKCS || mechanism == CKM_MD5_RSA_PKCS);
        if (cardPads || bareDigest) {
            std::memcpy(block.data(), digest, info.digestLength);
            prepared = info.digestLength;
            if (bareDigest) {
                mode = mechanism == CKM_SHA1_RSA_PKCS ? 1 : 2;
                n = info.digestLength;
            }
        } else {
            const unsigned long tail = info.prefixLength + info.digestLength;
            if (k < tail + 11)
                throw ckeKeySizeRange();
            TypeOneBlock(block.data(), k, tail);
            std::memcpy(block.data() + (k - tail), info.prefix, info.prefixLength);
            std::memcpy(block.data() + (k - info.digestLength), digest, info.digestLength);
        }
        explicit_bzero(digest, sizeof digest);
    } else {
        throw ckeMechanismInvalid();
    }

    WipedBytes result(k, 0);
    unsigned long length = k;
    {
        // The inner scope ends the verification right after the card call, before the answer is
        // looked at.
        CTokenVerification verified(token, *key);
        if (dsKey) {
            // A failed verification leaves secure messaging open: the clearing follows it too.
            try {
                token.VerifySignaturePin();
                api.RSASign(*file, mechanism, k, block.data(), prepared, result.data(), &length,
                            rsaParameter, rsaParameterLen);
            } catch (...) {
                try {
                    token.ClearSignaturePin();
                } catch (...) {
                }
                // The card's own error passes on; a failure to clear the PIN is swallowed so that
                // it cannot replace it.
                throw;
            }
            // After a successful signature a failure to clear the PIN does pass on, and the caller
            // then gets no signature.
            token.ClearSignaturePin();
        } else if (cardPads && mechanism != CKM_RSA_X_509) {
            api.RSASign(*file, mechanism, k, block.data(), prepared, result.data(), &length,
                        rsaParameter, rsaParameterLen);
        } else {
            api.RSAEncyrptDecrypt(*file, false, mode, block.data(), n, result.data(), &length,
                                  rsaParameter, rsaParameterLen);
        }
    }
    if (length > k)
        throw ckeDeviceError();
    // With k 256 and an answer of 254 bytes, the bytes move up by 2 and two zeros go in front; the
    // ranges overlap, hence memmove.
    if (length < k) {
        // The signature is a number below the modulus: a shorter answer lacks leading zeros.
        std::memmove(result.data() + (k - length), result.data(), length);
        std::memset(result.data(), 0, k - length);
    }
    std::memcpy(signature, result.data(), k);
    *signatureLen = k;
}
