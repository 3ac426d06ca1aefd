// CBlockCipherOperator: the mode tests, the chaining start, the final step and the DES and AES
// computations on the host that the encryptor and the decryptor share.
#include "operations/BlockCipherOperator.h"

#include "crypto/Aes.h"
#include "crypto/Des.h"
#include "objects/Attribute.h"

bool CBlockCipherOperator::IsRSA() const
{
    return m_mechanism == CKM_RSA_PKCS || m_mechanism == CKM_RSA_X_509;
}

bool CBlockCipherOperator::IsAES() const
{
    return m_mechanism == CKM_AES_ECB || m_mechanism == CKM_AES_CBC;
}

bool CBlockCipherOperator::IsCBC() const
{
    return m_mechanism == CKM_DES_CBC || m_mechanism == CKM_DES3_CBC || m_mechanism == CKM_AES_CBC;
}

// Any mechanism that is neither RSA nor one of the two AES modes counts as a DES cipher with
// 8-byte blocks.
size_t CBlockCipherOperator::BlockLength() const
{
    if (IsRSA())
        return m_keyLength;
    return IsAES() ? 16 : 8;
}

// The length is decided by the type argument, not by m_mechanism, and is checked before Start
// copies that many bytes into the buffer.
void CBlockCipherOperator::StartChaining(CK_MECHANISM_TYPE type, const unsigned char* parameter,
                                         unsigned long length)
{
    const unsigned long wanted = type == CKM_AES_CBC ? 16 : 8;
    if (length != wanted)
        throw ckeMechanismParamInvalid();
    m_chaining.Start(parameter, wanted);
}

void CBlockCipherOperator::FinalStep(unsigned char* out, unsigned long* outLen)
{
    StepFrame([&] {
        RequireMultiPart();
        if (outLen == nullptr)
            throw ckeArgumentsBad();
        const size_t pending = m_chaining.Count();
        if (IsRSA()) {
            if (pending != 0)
                throw ckeDataLenRange();
        } else {
            *outLen = 0;
            // A null out is a length query: the answer 0 is already stored, and throwing ckeOK
            // leaves before Finish.
            if (out == nullptr)
                throw ckeOK();
            // A CBC operation may hold its chaining block; nothing else may be left over.
            const size_t allowed = IsCBC() ? BlockLength() : 0;
            // For AES CBC, 16 held bytes are just the chaining block and pass, while 20 mean that
            // 4 data bytes never filled a block. Zero passes in every mode.
            if (pending != 0 && pending != allowed)
                throw ckeDataLenRange();
        }
        *outLen = 0;
        Finish();
    });
}

bool CBlockCipherOperator::CheckBlockInput(unsigned long inLen, unsigned long b) const
{
    // b must not be zero. The MAX_TOTAL limit is INT_MAX, which keeps the casts to int in HostDes
    // and HostAes from overflowing.
    if (inLen % b != 0 || inLen > CChainingBuffer::MAX_TOTAL)
        throw ckeDataLenRange();
    const bool cbc = IsCBC();
    // Zero is a multiple of b and passes the test above, but a CBC input starts with its vector
    // and so needs at least one block. An empty ECB input is accepted.
    if (cbc && inLen < b)
        throw ckeDataLenRange();
    return cbc;
}

// The key length picks single, two-key or three-key DES, and the mode picks ECB or CBC. Input
// lengths must have passed CheckBlockInput first.
unsigned long CBlockCipherOperator::HostDes(const CAttribute& value, bool encrypt,
                                            const unsigned char* in, unsigned long inLen,
                                            unsigned char* result) const
{
    const bool cbc = IsCBC();
    const char* k = static_cast<const char*>(value.pValue);
    const char* src = reinterpret_cast<const char*>(in);
    char* dst = reinterpret_cast<char*>(result);
    const int len = static_cast<int>(inLen);
    Des des;
    switch (value.ulValueLen) {
    case 8:
        if (encrypt)
            cbc ? des.DesEncryptCBC(k, src, len, dst) : des.DesEncryptECB(k, src, len, dst);
        else
            cbc ? des.DesDecryptCBC(k, src, len, dst) : des.DesDecryptECB(k, src, len, dst);
        break;
    case 16:
        if (encrypt)
            cbc ? des.DesEncrypt2CBC(k, k + 8, src, len, dst)
                : des.DesEncrypt2ECB(k, k + 8, src, len, dst);
        else
            cbc ? des.DesDecrypt2CBC(k, k + 8, src, len, dst)
                : des.DesDecrypt2ECB(k, k + 8, src, len, dst);
        break;
    // Every length other than 8 and 16 lands here, and the third key starts at k + 16, so the
    // value must hold at least 24 bytes.
    default:
        if (encrypt)
            cbc ? des.DesEncrypt3CBC(k, k + 8, k + 16, src, len, dst)
                : des.DesEncrypt3ECB(k, k + 8, k + 16, src, len, dst);
        else
            cbc ? des.DesDecrypt3CBC(k, k + 8, k + 16, src, len, dst)
                : des.DesDecrypt3ECB(k, k + 8, k + 16, src, len, dst);
        break;
    }
    // The vector yields no output: 24 bytes of CBC input give 16. An input under 8 bytes would
    // make this unsigned subtraction wrap.
    return cbc ? inLen - 8 : inLen;
}

// Unlike HostDes, this passes the key length on to the cipher instead of choosing a variant by it.
unsigned long CBlockCipherOperator::HostAes(const CAttribute& value, bool encrypt,
                                            const unsigned char* in, unsigned long inLen,
                                            unsigned char* result) const
{
    const bool cbc = IsCBC();
    const unsigned char* k = static_cast<const unsigned char*>(value.pValue);
    const int keyLen = static_cast<int>(value.ulValueLen);
    const int len = static_cast<int>(inLen);
    Aes aes;
    if (cbc) {
        encrypt ? aes.AesEncryptCBC(k, keyLen, in, len, result)
                : aes.AesDecryptCBC(k, keyLen, in, len, result);
        // As with DES, the leading vector is not counted: 48 bytes in give 32 out.
        return inLen - 16;
    }
    encrypt ? aes.AesEncryptECB(k, keyLen, in, len, result)
            : aes.AesDecryptECB(k, keyLen, in, len, result);
    return inLen;
}
