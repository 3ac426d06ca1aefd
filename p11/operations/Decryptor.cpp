// CDecryptor: the calls of the operation and its RSA, DES and AES computations.
#include "operations/Decryptor.h"

#include <cstring>

#include "operations/OperatorKey.h"
#include "token/IToken.h"

using namespace Operators;
using OSServices::WipedBytes;

// Carries out one session's decryption calls. Init stores the key handle, mechanism and parameter;
// StepFrame refuses the later steps without it. Decrypt sends RSA input straight to RSADecrypt and
// passes block cipher input through m_chaining first, while DecryptUpdate gives m_chaining a
// callback that picks the same computations. Each computation looks up the key again, requires
// CKA_DECRYPT, fills a buffer of its own and calls HandBack last, so a length answer or a short
// output buffer leaves the operation active and the call can be repeated.
CDecryptor::CDecryptor(ISession& session) : CBlockCipherOperator(session) {}

CDecryptor::~CDecryptor()
{
    // A plain memset just before the object dies could be dropped as a dead store; explicit_bzero
    // is kept.
    explicit_bzero(m_rsaParameter, sizeof m_rsaParameter);
}

void CDecryptor::Init(unsigned long hKey, unsigned long keyLength, CK_MECHANISM* mechanism,
                      bool unwrap)
{
    InitFrame([&] {
        CCryptoOperator::Init();
        // State is cleared only once the base Init has accepted the call. A refused second Init
        // throws before this point, so the running operation keeps its chaining state and
        // parameter.
        m_chaining.Reset();
        m_rsaParameterLen = 0;
        m_unwrap = unwrap;
        // The operation is already active here, so InitFrame ends it again before the exception
        // reaches the caller.
        if (mechanism == nullptr)
            throw ckeMechanismParamInvalid();
        const unsigned char* parameter = static_cast<const unsigned char*>(mechanism->pParameter);
        const unsigned long length = mechanism->ulParameterLen;
        const CK_MECHANISM_TYPE type = mechanism->mechanism;
        if (parameter != nullptr && length != 0) {
            if (type == CKM_RSA_PKCS || type == CKM_RSA_X_509) {
                // The store holds 16 bytes: a parameter of 16 is copied whole, one of 17 is
                // refused. Bytes left from an earlier operation are not cleared, so
                // m_rsaParameterLen alone says how many count.
                if (length > sizeof m_rsaParameter)
                    throw ckeMechanismParamInvalid();
                std::memcpy(m_rsaParameter, parameter, length);
                m_rsaParameterLen = static_cast<uint32_t>(length);
            } else {
                StartChaining(type, parameter, length);
            }
        }
        // The handle is only recorded. Looking up the key and checking its usage is left to the
        // computation of each step.
        m_hKey = hKey;
        m_keyLength = keyLength;
        m_mechanism = type;
    });
}

void CDecryptor::Decrypt(unsigned char* data, unsigned long dataLen, unsigned char* out,
                         unsigned long* outLen)
{
    StepFrame([&] {
        RequireSinglePart();
        if (IsRSA()) {
            RSADecrypt(data, dataLen, out, outLen, m_rsaParameter, m_rsaParameterLen);
            return;
        }
        WipedBytes in = m_chaining.WithData(data, dataLen);
        if (IsAES())
            AESDecrypt(in.data(), in.size(), out, outLen);
        else
            DESDecrypt(in.data(), in.size(), out, outLen);
    });
}

void CDecryptor::DecryptUpdate(unsigned char* part, unsigned long partLen, unsigned char* out,
                               unsigned long* outLen)
{
    StepFrame([&] {
        // Set before any data is handled, so a later Decrypt fails in RequireSinglePart even if
        // this call ended in a length answer.
        Update();
        m_chaining.Update(
            BlockLength(), IsCBC(), true, part, partLen, out, outLen,
            [&](unsigned char* in, unsigned long inLen, unsigned char* o, unsigned long* oLen) {
                if (IsRSA())
                    RSADecrypt(in, inLen, o, oLen, m_rsaParameter, m_rsaParameterLen);
                else if (IsAES())
                    AESDecrypt(in, inLen, o, oLen);
                else
                    DESDecrypt(in, inLen, o, oLen);
            });
    });
}

void CDecryptor::DecryptFinal(unsigned char* out, unsigned long* outLen)
{
    FinalStep(out, outLen);
}

unsigned long UnpadEncryptionBlock(const unsigned char* block, unsigned long k)
{
    // Every byte is looked at and every fault gives the same answer.
    bool good = k >= 11 && block[0] == 0x00 && block[1] == 0x02;
    // Zero can stand for "none found" because the search starts at index 2. The first zero byte
    // wins; later ones belong to the message.
    unsigned long separator = 0;
    for (unsigned long i = 2; i < k; ++i) {
        if (block[i] == 0x00 && separator == 0)
            separator = i;
    }
    // Indexes 2 to 9 are the eight required padding bytes, so the separator can stand at 10 at the
    // earliest. With k = 128, a separator at 20 puts the message at 21 with 107 bytes; one at 127
    // returns 128, an empty message.
    good = good && separator >= 10;
    if (!good)
        throw ckeEncryptedDataInvalid();
    return separator + 1;
}

void CDecryptor::RSADecrypt(unsigned char* in, unsigned long inLen, unsigned char* out,
                            unsigned long* outLen, unsigned char* rsaParameter,
                            unsigned int rsaParameterLen)
{
    IToken& token = Token();
    token.CheckForTokenAccessibility();
    COperationKey key(m_hKey);
    RequireUsage(*key, CKA_DECRYPT);
    const CAttribute& modulus = RsaModulus(*key);
    const unsigned long k = modulus.ulValueLen;
    // RSA input is exactly one block as long as the modulus: for a 2048-bit key, 256 bytes and
    // nothing shorter.
    if (inLen != k)
        throw ckeEncryptedDataLenRange();
    if (m_mechanism == CKM_RSA_X_509 &&
        !BelowModulus(in, static_cast<const unsigned char*>(modulus.pValue), k))
        throw ckeEncryptedDataInvalid();
    WipedBytes result(k);
    unsigned long length = k;
    // The private key is always the card's: a key without a card identity has none.
    IBaseCardAPI& api = CardAPIOf(token);
    bool cardUnpads = false;
    {
        // The inner block ends the verification and then the key file, in reverse order of
        // declaration, before the result is examined on the host.
        CCardKeyFile file(api, *key);
        CTokenVerification verified(token, *key);
        WithSecureMessaging(api, m_unwrap, [&] {
            // The answer is kept for after the card call, because it decides whether the result is
            // a bare message or a whole block.
            cardUnpads = api.CardSupportsPKCS1Padding(true, *file);
            if (cardUnpads)
                api.RSAEncyrptDecryptWithPadding(*file, false, m_mechanism, in, k, result.data(),
                                                 &length);
            else
                api.RSAEncyrptDecrypt(*file, false, 0, in, k, result.data(), &length, rsaParameter,
                                      rsaParameterLen);
        });
    }
    // A length above k would make k - length wrap around below and let HandBack read past the
    // buffer.
    if (length > k)
        throw ckeDeviceError();
    // Both conditions are needed: a CKM_RSA_X_509 result stays a full block even when it came
    // through the padding call.
    if (m_mechanism == CKM_RSA_PKCS && cardUnpads) {
        HandBack(result.data(), length, out, outLen);
        return;
    }
    if (length < k) {
        // A raw result is a number below the modulus: a card that leaves out its leading zero
        // bytes gives the same block.
        std::memmove(result.data() + (k - length), result.data(), length);
        // With k = 128 and 127 bytes from the card, the block moves up by one and byte 0 becomes
        // 00 again, which the unpadding check expects in front of 02.
        std::memset(result.data(), 0, k - length);
    }
    if (m_mechanism == CKM_RSA_PKCS) {
        const unsigned long offset = UnpadEncryptionBlock(result.data(), k);
        HandBack(result.data() + offset, k - offset, out, outLen);
    } else {
        HandBack(result.data(), k, out, outLen);
    }
}

void CDecryptor::DESDecrypt(unsigned char* in, unsigned long inLen, unsigned char* out,
                            unsigned long* outLen)
{
    IToken& token = Token();
    token.CheckForTokenAccessibility();
    COperationKey key(m_hKey);
    RequireUsage(*key, CKA_DECRYPT);
    const bool cbc = CheckBlockInput(inLen, 8);
    WipedBytes result(inLen);
    // Goes in as the room in the result buffer and comes back as the number of bytes produced.
    unsigned long length = inLen;
    if (!key->IsToken()) {
        length = HostDes(DesKeyValue(*key), false, in, inLen, result.data());
    } else {
        IBaseCardAPI& api = CardAPIOf(token);
        CCardKeyFile file(api, *key);
        CTokenVerification verified(token, *key);
        WithSecureMessaging(api, m_unwrap, [&] {
            api.DESOperation(*file, 1, cbc ? 1 : 0, in, inLen, result.data(), &length);
        });
        // HandBack copies length bytes out of a buffer of inLen, so a larger count from the card
        // must stop here.
        if (length > inLen)
            throw ckeDeviceError();
    }
    HandBack(result.data(), length, out, outLen);
}

void CDecryptor::AESDecrypt(unsigned char* in, unsigned long inLen, unsigned char* out,
                            unsigned long* outLen)
{
    IToken& token = Token();
    token.CheckForTokenAccessibility();
    COperationKey key(m_hKey);
    RequireUsage(*key, CKA_DECRYPT);
    const bool cbc = CheckBlockInput(inLen, 16);
    WipedBytes result(inLen);
    unsigned long length = inLen;
    // A session key's value is at hand and is used on the host; a token key is reached through its
    // card file, after verification.
    if (!key->IsToken()) {
        length = HostAes(AesKeyValue(*key), false, in, inLen, result.data());
    } else {
        IBaseCardAPI& api = CardAPIOf(token);
        CCardKeyFile file(api, *key);
        CTokenVerification verified(token, *key);
        WithSecureMessaging(api, m_unwrap, [&] {
            api.AESOperation(*file, 1, cbc ? 1 : 0, in, inLen, result.data(), &length);
        });
        if (length > inLen)
            throw ckeDeviceError();
    }
    HandBack(result.data(), length, out, outLen);
}
