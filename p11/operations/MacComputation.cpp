// DESOrAESSign: the MACs and HMACs of the signer and the verifier.
#include "operations/MacComputation.h"

#include <climits>
#include <cstring>

#include "crypto/Aes.h"
#include "crypto/Des.h"
#include "operations/CryptoOperator.h"
#include "operations/HashData.h"
#include "operations/OperatorKey.h"
#include "services/WipedBytes.h"
#include "token/IToken.h"

using namespace Operators;
using OSServices::WipedBytes;

namespace {

// Computes block-cipher MACs and HMACs, on the host when the key is a session object and on the
// card when it is a token object. DESOrAESSign finds the key, settles the result length, checks
// input and output room, and only then computes. HMACs run through ComputeHmac, which takes
// digest, result length and block size from the row table. Results are built in a local buffer and
// copied to the caller after the computation has succeeded.
struct CHmacRow {
    unsigned long mechanism;
    unsigned long digest;
    unsigned long length;
    unsigned long block;
};

// The block column is the digest's own input block, 128 bytes for SHA-384 and SHA-512. No length
// may exceed 64, the fixed size of inner in ComputeHmac and of result in DESOrAESSign.
const CHmacRow kHmacs[] = {
    {CKM_MD5_HMAC, CKM_MD5, 16, 64},        {CKM_SHA_1_HMAC, CKM_SHA_1, 20, 64},
    {CKM_SHA256_HMAC, CKM_SHA256, 32, 64},  {CKM_SHA384_HMAC, CKM_SHA384, 48, 128},
    {CKM_SHA512_HMAC, CKM_SHA512, 64, 128},
};

const CHmacRow* HmacRowOf(unsigned long mechanism)
{
    for (const CHmacRow& row : kHmacs)
        if (row.mechanism == mechanism)
            return &row;
    return nullptr;
}

} // namespace

bool IsHmacMechanism(unsigned long mechanism)
{
    return HmacRowOf(mechanism) != nullptr;
}

unsigned long MacLength(unsigned long mechanism)
{
    if (const CHmacRow* row = HmacRowOf(mechanism))
        return row->length;
    if (mechanism == CKM_AES_MAC_GENERAL)
        return 16;
    // CKM_AES_MAC ends here as well as the DES MACs: it returns only the first half of a 16-byte
    // AES block. An unknown mechanism also gets 8, so this is no test of validity.
    return 8;
}

void ComputeHmac(unsigned long hmacMechanism, const unsigned char* key, unsigned long keyLen,
                 const unsigned char* data, unsigned long dataLen, unsigned char* mac)
{
    const CHmacRow* row = HmacRowOf(hmacMechanism);
    if (row == nullptr)
        throw ckeMechanismInvalid();
    // The key, digested first when longer than the block, zero-padded to the block.
    WipedBytes padded(row->block, 0);
    // With CKM_SHA256_HMAC a 100-byte key exceeds the 64-byte block and becomes a 32-byte digest
    // followed by 32 zeros; with CKM_SHA512_HMAC it fits in 128 and is copied with 28 zeros after
    // it.
    if (keyLen > row->block)
        HashData(row->digest, key, keyLen, padded.data());
    else if (keyLen != 0)
        std::memcpy(padded.data(), key, keyLen);
    WipedBytes pad(row->block);
    unsigned char inner[64];
    for (unsigned long i = 0; i < row->block; ++i)
        pad[i] = padded[i] ^ 0x36;
    const CHashSpan innerSpans[] = {{pad.data(), pad.size()}, {data, dataLen}};
    HashSpans(row->digest, innerSpans, 2, inner);
    // The outer pad is derived from padded again, since pad still holds the inner one. The outer
    // digest then covers the pad and just the row->length bytes of inner that were filled.
    for (unsigned long i = 0; i < row->block; ++i)
        pad[i] = padded[i] ^ 0x5C;
    const CHashSpan outerSpans[] = {{pad.data(), pad.size()}, {inner, row->length}};
    HashSpans(row->digest, outerSpans, 2, mac);
    explicit_bzero(inner, sizeof inner);
}

void DESOrAESSign(IToken& token, CK_OBJECT_HANDLE hKey, unsigned long mechanism,
                  const unsigned char* in, unsigned long inLen, unsigned char* mac,
                  unsigned long* macLen)
{
    token.CheckForTokenAccessibility();
    COperationKey key(hKey);
    const bool hmac = IsHmacMechanism(mechanism);
    const bool aes = mechanism == CKM_AES_MAC || mechanism == CKM_AES_MAC_GENERAL;
    const unsigned long length = MacLength(mechanism);
    // Stays null only for a token key, and that null is what later sends the computation to the
    // card.
    const CAttribute* value = nullptr;
    if (!key->IsToken()) {
        if (!hmac)
            value = aes ? &AesKeyValue(*key) : &DesKeyValue(*key);
        else if ((value = ValueOf(*key, CKA_VALUE)) == nullptr)
            throw ckeKeyTypeInconsistent();
    } else if (hmac) {
        // An HMAC with a card key needs a keyed digest of the card, which the card interface
        // does not offer (and no token's mechanism information claims for the HMACs): refused
        // before any card command.
        throw ckeFunctionNotSupported();
    }
    if (!hmac) {
        const unsigned long block = aes ? 16 : 8;
        // Nothing is padded here, so block MACs need whole blocks: 24 bytes pass for DES but not
        // for AES. The INT_MAX limit keeps the int casts below exact. HMACs skip this check and
        // accept empty input.
        if (inLen == 0 || inLen % block != 0 || inLen > INT_MAX)
            throw ckeDataLenRange();
    }
    CheckOutputRoom(length, mac, macLen);
    // Separate from mac because a block MAC can be longer than the room just checked: for
    // CKM_AES_MAC that is 8 bytes, while the card is offered 16.
    unsigned char result[64] = {};
    if (value != nullptr) {
        const unsigned char* k = static_cast<const unsigned char*>(value->pValue);
        if (hmac) {
            ComputeHmac(mechanism, k, value->ulValueLen, in, inLen, result);
        } else if (aes) {
            Aes engine;
            engine.AesMAC(k, static_cast<int>(value->ulValueLen), in, static_cast<int>(inLen),
                          result);
        } else {
            const char* k1 = reinterpret_cast<const char*>(k);
            const char* src = reinterpret_cast<const char*>(in);
            char* dst = reinterpret_cast<char*>(result);
            const int len = static_cast<int>(inLen);
            Des des;
            // A 16-byte key is two-key triple DES, with its first 8 bytes used again as the third
            // key. Any other length is read as 24 bytes.
            if (value->ulValueLen == 8)
                des.DesMAC(k1, src, len, dst);
            else if (value->ulValueLen == 16)
                des.DesMAC3DES(k1, k1 + 8, k1, src, len, dst);
            else
                des.DesMAC3DES(k1, k1 + 8, k1 + 16, src, len, dst);
        }
    } else {
        IBaseCardAPI& api = CardAPIOf(token);
        CCardKeyFile file(api, *key);
        CTokenVerification verified(token, *key);
        unsigned char* data = const_cast<unsigned char*>(in);
        unsigned long written = aes ? 16 : 8;
        if (aes)
            api.AESOperation(*file, 2, 1, data, inLen, result, &written);
        else
            api.DESOperation(*file, 2, 1, data, inLen, result, &written);
        // A shorter answer would leave initial zeros of result standing as part of the MAC.
        if (written < (aes ? 16u : 8u))
            throw ckeDeviceError();
    }
    std::memcpy(mac, result, length);
    *macLen = length;
    explicit_bzero(result, sizeof result);
}
