// CEncryptor: the calls of the operation and its RSA, DES and AES computations.
#include "operations/Encryptor.h"

#include <cstring>

#include "crypto/RSAPublicKey.h"
#include "operations/OperatorKey.h"
#include "services/OSServices.h"
#include "token/IToken.h"

using namespace Operators;
using OSServices::WipedBytes;

// Carries out one session's encryption calls. Init sorts the mechanism parameter into
// diversification data or chaining state and stores the key handle, which each computation looks
// up and checks for CKA_ENCRYPT. Encrypt and EncryptUpdate choose RSA, AES or DES, with DES as the
// fallback; block cipher data passes through m_chaining on the way. Session keys are used on the
// host and token keys on the card. The result is built in a local buffer and leaves through
// HandBack, so asking for the length costs a full encryption but keeps the operation active.
CEncryptor::CEncryptor(ISession& session) : CBlockCipherOperator(session) {}

CEncryptor::~CEncryptor()
{
    // Wiped with explicit_bzero because a plain memset on a dying object may be removed as a dead
    // store.
    explicit_bzero(m_diversification, sizeof m_diversification);
}

void CEncryptor::Init(unsigned long hKey, unsigned long keyLength, CK_MECHANISM* mechanism)
{
    InitFrame([&] {
        CCryptoOperator::Init();
        // Cleared after the base Init on purpose: a refused second Init never gets here, and the
        // running operation keeps its state.
        m_chaining.Reset();
        m_diversificationLen = 0;
        if (mechanism == nullptr)
            throw ckeMechanismParamInvalid();
        const unsigned char* parameter = static_cast<const unsigned char*>(mechanism->pParameter);
        const unsigned long length = mechanism->ulParameterLen;
        if (parameter != nullptr && length != 0) {
            if (mechanism->mechanism == CKM_ZET_DIVERSIFIED_ENC) {
                // The store holds 1,024 bytes; a longer parameter never reaches it.
                if (length > DIVERSIFICATION_SIZE)
                    throw ckeMechanismParamInvalid();
                std::memcpy(m_diversification, parameter, length);
                m_diversificationLen = static_cast<uint32_t>(length);
            } else {
                StartChaining(mechanism->mechanism, parameter, length);
            }
        }
        m_hKey = hKey;
        m_keyLength = keyLength;
        // The diversified mechanism is recorded as CKM_DES_ECB, so later steps treat it as plain
        // DES in ECB. This flag is what still tells the two apart, even when no parameter came
        // with it.
        m_diversified = mechanism->mechanism == CKM_ZET_DIVERSIFIED_ENC;
        m_mechanism = m_diversified ? CKM_DES_ECB : mechanism->mechanism;
    });
}

void CEncryptor::Encrypt(unsigned char* data, unsigned long dataLen, unsigned char* out,
                         unsigned long* outLen)
{
    StepFrame([&] {
        RequireSinglePart();
        if (IsRSA()) {
            RSAEncrypt(data, dataLen, out, outLen);
            return;
        }
        // The operation's chaining state is joined with the data into a new buffer, so the
        // caller's input is left unchanged.
        WipedBytes in = m_chaining.WithData(data, dataLen);
        if (IsAES())
            AESEncrypt(in.data(), in.size(), out, outLen);
        else
            DESEncrypt(in.data(), in.size(), m_diversification, m_diversificationLen, out, outLen);
    });
}

void CEncryptor::EncryptUpdate(unsigned char* part, unsigned long partLen, unsigned char* out,
                               unsigned long* outLen)
{
    StepFrame([&] {
        // Marks the operation multi-part before the data is looked at; from here on Encrypt is
        // refused, even if this call fails with a short buffer.
        Update();
        // The callback receives the input that m_chaining releases, which need not match the
        // caller's part. The false argument is the direction; the decryptor passes true.
        m_chaining.Update(
            BlockLength(), IsCBC(), false, part, partLen, out, outLen,
            [&](unsigned char* in, unsigned long inLen, unsigned char* o, unsigned long* oLen) {
                if (IsRSA())
                    RSAEncrypt(in, inLen, o, oLen);
                else if (IsAES())
                    AESEncrypt(in, inLen, o, oLen);
                else
                    DESEncrypt(in, inLen, m_diversification, m_diversificationLen, o, oLen);
            });
    });
}

void CEncryptor::EncryptFinal(unsigned char* out, unsigned long* outLen)
{
    FinalStep(out, outLen);
}

void CEncryptor::RSAEncrypt(unsigned char* in, unsigned long inLen, unsigned char* out,
                            unsigned long* outLen)
{
    IToken& token = Token();
    token.CheckForTokenAccessibility();
    COperationKey key(m_hKey);
    RequireUsage(*key, CKA_ENCRYPT);
    const CAttribute& modulus = RsaModulus(*key);
    const unsigned long k = modulus.ulValueLen;
    const unsigned char* n = static_cast<const unsigned char*>(modulus.pValue);
    // Also guards the subtraction k - inLen used for the offsets below, which would wrap around
    // for longer input.
    if (inLen > k)
        throw ckeDataLenRange();
    WipedBytes block(k);
    if (m_mechanism == CKM_RSA_X_509) {
        // The data is right-aligned as a big-endian number: with k = 128, 100 bytes start at
        // offset 28.
        std::memcpy(block.data() + (k - inLen), in, inLen);
        // RSA works on numbers below the modulus; a larger block could not be recovered by
        // decryption. It can only happen at full length or close to it, so the length check alone
        // is not enough.
        if (!BelowModulus(block.data(), n, k))
            throw ckeDataInvalid();
    } else {
        // The frame takes 11 bytes: three fixed ones and at least eight of padding. Testing k < 11
        // first keeps k - 11 from wrapping around.
        if (k < 11 || inLen > k - 11)
            throw ckeDataLenRange();
        // 00 02, padding bytes that are never zero, 00, the data.
        block[0] = 0x00;
        block[1] = 0x02;
        // With k = 128 and 20 bytes of data, 105 padding bytes fill indexes 2 to 106, the zero
        // stands at 107 and the data starts at 108. The largest input, 117 bytes, leaves exactly
        // eight.
        unsigned int padding = static_cast<unsigned int>(k - inLen - 3);
        OSServices::GenerateRandom(block.data() + 2, &padding);
        block[k - inLen - 1] = 0x00;
        if (inLen != 0)
            std::memcpy(block.data() + (k - inLen), in, inLen);
    }
    WipedBytes result(k);
    // Encryption needs only the modulus and public exponent, so a session key is handled without
    // the card.
    if (!key->IsToken()) {
        const CAttribute& exponent = RsaPublicExponent(*key);
        RSAPublicKey rsa(static_cast<const unsigned char*>(exponent.pValue),
                         static_cast<unsigned int>(exponent.ulValueLen), n,
                         static_cast<unsigned int>(k));
        rsa.Encrypt(block.data(), static_cast<unsigned int>(k), result.data());
    } else {
        IBaseCardAPI& api = CardAPIOf(token);
        CCardKeyFile file(api, *key);
        CTokenVerification verified(token, *key);
        unsigned long length = k;
        // The block is already complete, so the card is asked for the bare RSA operation under
        // both mechanisms and gets no parameter.
        api.RSAEncyrptDecrypt(*file, true, 0, block.data(), k, result.data(), &length, nullptr, 0);
    }
    // The result is always the modulus length, whatever the card reported.
    HandBack(result.data(), k, out, outLen);
}

void CEncryptor::DESEncrypt(unsigned char* in, unsigned long inLen, unsigned char* divData,
                            unsigned long divLen, unsigned char* out, unsigned long* outLen)
{
    IToken& token = Token();
    token.CheckForTokenAccessibility();
    COperationKey key(m_hKey);
    RequireUsage(*key, CKA_ENCRYPT);
    const bool cbc = CheckBlockInput(inLen, 8);
    WipedBytes result(inLen);
    unsigned long length = inLen;
    if (!key->IsToken()) {
        length = HostDes(DesKeyValue(*key), true, in, inLen, result.data());
    } else {
        IBaseCardAPI& api = CardAPIOf(token);
        CCardKeyFile file(api, *key);
        CTokenVerification verified(token, *key);
        // Plain DES needs both conditions: a diversified mechanism without data still takes the
        // diversified call. That call has no mode argument, in line with the ECB mechanism set by
        // Init.
        if (divLen == 0 && !m_diversified)
            api.DESOperation(*file, 0, cbc ? 1 : 0, in, inLen, result.data(), &length);
        else
            api.DESWithDiversifiedKey(*file, in, inLen, divData, divLen, result.data(), &length);
        // A count above inLen would make HandBack read beyond the result buffer.
        if (length > inLen)
            throw ckeDeviceError();
    }
    HandBack(result.data(), length, out, outLen);
}

void CEncryptor::AESEncrypt(unsigned char* in, unsigned long inLen, unsigned char* out,
                            unsigned long* outLen)
{
    IToken& token = Token();
    token.CheckForTokenAccessibility();
    COperationKey key(m_hKey);
    RequireUsage(*key, CKA_ENCRYPT);
    // AES works in 16-byte blocks, against 8 for DES. The returned mode is passed to the card as 1
    // for CBC and 0 for ECB.
    const bool cbc = CheckBlockInput(inLen, 16);
    WipedBytes result(inLen);
    unsigned long length = inLen;
    if (!key->IsToken()) {
        length = HostAes(AesKeyValue(*key), true, in, inLen, result.data());
    } else {
        IBaseCardAPI& api = CardAPIOf(token);
        CCardKeyFile file(api, *key);
        CTokenVerification verified(token, *key);
        // The first number is the direction: 0 encrypts here, while the decryptor passes 1.
        api.AESOperation(*file, 0, cbc ? 1 : 0, in, inLen, result.data(), &length);
        if (length > inLen)
            throw ckeDeviceError();
    }
    HandBack(result.data(), length, out, outLen);
}
