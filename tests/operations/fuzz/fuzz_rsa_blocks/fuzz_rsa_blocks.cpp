// Hostile RSA blocks: what a card's private-key operation or a signature's public-key operation
// hands back is checked by the operators before any byte of it is used. Input: one byte choosing
// the mechanism, one byte of data length, the data, then the block (at most 1,024 bytes). Each
// of them sits in a buffer of exactly its length, so that a reader going past it is caught.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "operations/Decryptor.h"
#include "operations/Verifier.h"
#include "services/ckExcept.h"

namespace {

const unsigned long kMechanisms[] = {CKM_RSA_PKCS,       CKM_RSA_X_509,       CKM_MD5_RSA_PKCS,
                                     CKM_SHA1_RSA_PKCS,  CKM_SHA256_RSA_PKCS, CKM_SHA384_RSA_PKCS,
                                     CKM_SHA512_RSA_PKCS};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    if (size < 2)
        return 0;
    const unsigned long mechanism =
        kMechanisms[bytes[0] % (sizeof kMechanisms / sizeof *kMechanisms)];
    const size_t dataLen = bytes[1];
    if (size - 2 < dataLen)
        return 0;
    const std::vector<uint8_t> data(bytes + 2, bytes + 2 + dataLen);
    const size_t blockLen = size - 2 - dataLen;
    if (blockLen == 0 || blockLen > 1024)
        return 0;
    const std::vector<uint8_t> block(bytes + 2 + dataLen, bytes + size);

    try {
        const unsigned long offset = UnpadEncryptionBlock(block.data(), blockLen);
        if (offset > blockLen)
            __builtin_trap();
    } catch (const ckExcept&) {
    }
    try {
        const unsigned long offset = RecoveredDataOffset(mechanism, block.data(), blockLen);
        if (offset > blockLen)
            __builtin_trap();
    } catch (const ckExcept&) {
    }
    try {
        SignatureBlockCarries(mechanism, block.data(), blockLen, data.data(), dataLen);
    } catch (const ckExcept&) {
    }
    return 0;
}
