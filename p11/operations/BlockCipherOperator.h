#pragma once
// What the encryptor and the decryptor share: the key, its length and the mechanism of the
// operation, the chaining buffer, the mode tests of the mechanism, the chaining start of Init,
// the final step and the block checks and host computations of DES and AES.
#include <cstddef>
#include <cstdint>

#include "operations/ChainingBuffer.h"
#include "operations/CryptoOperator.h"

class CAttribute;

class CBlockCipherOperator : public CCryptoOperator {
public:
    using CCryptoOperator::CCryptoOperator;

protected:
    bool IsRSA() const;
    bool IsAES() const;
    bool IsCBC() const;
    // The modulus length for RSA, else the cipher's block.
    size_t BlockLength() const;

    // Starts the chaining buffer with an Init parameter that is not the mechanism's own: 16 bytes
    // for AES CBC, 8 for every other mechanism (the DES vector, or a block put ahead of the data
    // for ECB and RSA); another length is ckeMechanismParamInvalid.
    void StartChaining(CK_MECHANISM_TYPE type, const unsigned char* parameter,
                       unsigned long length);

    // The final call of a multi-part operation: nothing is produced; RSA may have nothing left
    // over, a block cipher nothing but its CBC chaining block.
    void FinalStep(unsigned char* out, unsigned long* outLen);

    // The length checks of a DES or AES input of whole blocks (b bytes, at least one for CBC):
    // anything else is ckeDataLenRange. Returns whether the mode is CBC.
    bool CheckBlockInput(unsigned long inLen, unsigned long b) const;

    // The host computations with a session key's value; result has room for inLen bytes.
    // Returns the length of the output (one block less for CBC, whose first block is the vector).
    unsigned long HostDes(const CAttribute& value, bool encrypt, const unsigned char* in,
                          unsigned long inLen, unsigned char* result) const;
    unsigned long HostAes(const CAttribute& value, bool encrypt, const unsigned char* in,
                          unsigned long inLen, unsigned char* result) const;

    CK_OBJECT_HANDLE m_hKey = 0;
    unsigned long m_keyLength = 0;
    CK_MECHANISM_TYPE m_mechanism = 0;
    CChainingBuffer m_chaining;
};
