// A data call refused for its arguments (no data, no length pointer, no signature, a key that
// cannot be digested) ends the operation under way, as every answer but a length answer and
// CKR_BUFFER_TOO_SMALL does: the client's next Init starts afresh instead of meeting
// CKR_OPERATION_ACTIVE. One table per operation kind, over the simulated token card in-process:
// session keys for the ciphers and the digest, a key pair the card generates for signing,
// sign-recover, verification and verify-recover (the card's signing counts one operation per
// token, so a signature left running would also hold every other session's).
#include <functional>
#include <string>
#include <vector>

#include "CryptoCallsFixture.h"

namespace {

using cryptotest::Bytes;
using cryptotest::CryptoCalls;
using cryptotest::Random;

// Proves for each operation kind that a call refused for its arguments closes the running
// operation. SetUp logs in and creates the keys, each test describes its kinds as tables of
// lambdas, and Run takes every refusal through the same sequence of Init, refused call, fresh Init
// and complete operation. The lambdas share the fixture's buffers and len, so Out() has to reset
// len before a call that writes output. They also capture the tests' local mechanisms by
// reference, so Run must be called while those are in scope.
class CryptoRefusals : public CryptoCalls {
protected:
    void SetUp() override
    {
        CryptoCalls::SetUp();
        // The private key below is created with CKA_PRIVATE true, so the session must be logged in
        // before it is generated and used.
        ASSERT_EQ(CKR_OK, LoginUser(h, UserPin()));
        CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_BBOOL yes = CK_TRUE;
        // 1024 bits make every signature 128 bytes long, the size that the signature buffers and
        // the length answer in the second test rely on.
        CK_ULONG bits = 1024;
        CK_BYTE e[] = {0x01, 0x00, 0x01};
        CK_ATTRIBUTE pubT[] = {{CKA_TOKEN, &yes, 1},
                               {CKA_VERIFY, &yes, 1},
                               {CKA_VERIFY_RECOVER, &yes, 1},
                               {CKA_MODULUS_BITS, &bits, sizeof bits},
                               {CKA_PUBLIC_EXPONENT, e, sizeof e}};
        CK_ATTRIBUTE privT[] = {{CKA_TOKEN, &yes, 1},
                                {CKA_PRIVATE, &yes, 1},
                                {CKA_SIGN, &yes, 1},
                                {CKA_SIGN_RECOVER, &yes, 1}};
        ASSERT_EQ(CKR_OK, C_GenerateKeyPair(h, &gen, pubT, 5, privT, 4, &pub, &priv));
        // DES takes an 8-byte key, and ECB then works on single 8-byte blocks, which is the size
        // of data.
        des = SecretKey(CKK_DES, Random(8));
    }

    // One refused call of a kind; prepare runs after the Init (an update before a final).
    struct Refusal {
        const char* what;
        CK_RV expected;
        std::function<CK_RV()> call;
        // Returns void because the steps use ASSERT_EQ, which needs a void function. The empty
        // default lets rows without a preparation leave it out, and Run tests for that before
        // calling.
        std::function<void()> prepare = {};
    };
    struct Kind {
        const char* name;
        std::function<CK_RV()> init;
        // Has to end the operation itself, since the next Init would otherwise be answered with
        // CKR_OPERATION_ACTIVE.
        std::function<CK_RV()> complete; // the whole operation after a fresh Init
        std::vector<Refusal> refusals;
    };

    // Each refusal is called twice, once with an operation running and once with none. The same
    // code is expected both times, so the argument checks must come before the check for a running
    // operation. A failed ASSERT leaves only this function, and the test goes on with its next
    // kind.
    void Run(const Kind& kind)
    {
        SCOPED_TRACE(kind.name);
        for (const Refusal& r : kind.refusals) {
            SCOPED_TRACE(r.what);
            ASSERT_EQ(CKR_OK, kind.init());
            // Brings the operation to the state in which a final call would be legal, so that the
            // refusal is due to the argument alone.
            if (r.prepare)
                r.prepare();
            EXPECT_EQ(r.expected, r.call());
            // This is the actual proof: had the refused call left its operation open, this Init
            // would fail.
            ASSERT_EQ(CKR_OK, kind.init()) << "the refused call ended the operation";
            EXPECT_EQ(CKR_OK, kind.complete()) << "and the fresh one runs";
            // Without an operation the refusal answers the same and starts nothing.
            EXPECT_EQ(r.expected, r.call());
            // Shows that the second refusal left nothing open, and complete then clears the way
            // for the next row.
            ASSERT_EQ(CKR_OK, kind.init());
            EXPECT_EQ(CKR_OK, kind.complete());
        }
    }

    CK_OBJECT_HANDLE pub = 0, priv = 0, des = 0;
    // data is one DES block and part is two, so neither needs padding. out has 256 bytes, twice
    // the longest output here, a 128-byte signature.
    Bytes data = Random(8), out = Bytes(256), part = Random(16);
    CK_ULONG len = 0;
    // Calls overwrite len with the number of bytes they wrote, so without this reset a later call
    // could be told that the buffer is as small as the last result. Passing &len in the same
    // argument list is fine in any evaluation order, as only its address is taken there.
    CK_BYTE_PTR Out()
    {
        len = out.size();
        return out.data();
    }
};

TEST_F(CryptoRefusals, ARefusedCipherOrDigestCallEndsItsOperation)
{
    CK_MECHANISM ecb{CKM_DES_ECB, nullptr, 0};
    // Missing or empty data is answered with a length code, and only the missing length pointer
    // with CKR_ARGUMENTS_BAD. The final call gets two whole blocks first, so no partial block can
    // be the reason for its refusal.
    const Kind encrypt{
        "encryption",
        [&] { return C_EncryptInit(h, &ecb, des); },
        [&] { return C_Encrypt(h, data.data(), 8, Out(), &len); },
        {
            {"C_Encrypt without data", CKR_DATA_LEN_RANGE,
             [&] { return C_Encrypt(h, nullptr, 8, Out(), &len); }},
            {"C_Encrypt of no bytes", CKR_DATA_LEN_RANGE,
             [&] { return C_Encrypt(h, data.data(), 0, Out(), &len); }},
            {"C_Encrypt without a length pointer", CKR_ARGUMENTS_BAD,
             [&] { return C_Encrypt(h, data.data(), 8, Out(), nullptr); }},
            {"C_EncryptUpdate without data", CKR_DATA_LEN_RANGE,
             [&] { return C_EncryptUpdate(h, nullptr, 8, Out(), &len); }},
            {"C_EncryptUpdate without a length pointer", CKR_ARGUMENTS_BAD,
             [&] { return C_EncryptUpdate(h, part.data(), 8, Out(), nullptr); }},
            {"C_EncryptFinal without a length pointer", CKR_ARGUMENTS_BAD,
             [&] { return C_EncryptFinal(h, Out(), nullptr); },
             [&] { ASSERT_EQ(CKR_OK, C_EncryptUpdate(h, part.data(), 16, Out(), &len)); }},
        }};
    Run(encrypt);

    // complete decrypts random bytes: ECB without padding accepts any whole block, so no real
    // ciphertext has to be prepared. The length code is the one for encrypted data, unlike in the
    // encryption table.
    const Kind decrypt{
        "decryption",
        [&] { return C_DecryptInit(h, &ecb, des); },
        [&] { return C_Decrypt(h, data.data(), 8, Out(), &len); },
        {
            {"C_Decrypt without data", CKR_ENCRYPTED_DATA_LEN_RANGE,
             [&] { return C_Decrypt(h, nullptr, 8, Out(), &len); }},
            {"C_Decrypt without a length pointer", CKR_ARGUMENTS_BAD,
             [&] { return C_Decrypt(h, data.data(), 8, Out(), nullptr); }},
            {"C_DecryptUpdate of no bytes", CKR_ENCRYPTED_DATA_LEN_RANGE,
             [&] { return C_DecryptUpdate(h, part.data(), 0, Out(), &len); }},
            {"C_DecryptUpdate without a length pointer", CKR_ARGUMENTS_BAD,
             [&] { return C_DecryptUpdate(h, part.data(), 8, Out(), nullptr); }},
            {"C_DecryptFinal without a length pointer", CKR_ARGUMENTS_BAD,
             [&] { return C_DecryptFinal(h, Out(), nullptr); },
             [&] { ASSERT_EQ(CKR_OK, C_DecryptUpdate(h, part.data(), 16, Out(), &len)); }},
        }};
    Run(decrypt);

    CK_MECHANISM sha256{CKM_SHA256, nullptr, 0};
    // The codes differ between the one-step and the multi-part call: C_Digest without data gives a
    // length error, C_DigestUpdate without a part an argument error. The two C_DigestKey rows
    // separate a handle that names no object from an existing key of the wrong kind.
    const Kind digest{"digest",
                      [&] { return C_DigestInit(h, &sha256); },
                      [&] { return C_Digest(h, data.data(), 8, Out(), &len); },
                      {
                          {"C_Digest without data", CKR_DATA_LEN_RANGE,
                           [&] { return C_Digest(h, nullptr, 8, Out(), &len); }},
                          {"C_Digest without a length pointer", CKR_ARGUMENTS_BAD,
                           [&] { return C_Digest(h, data.data(), 8, Out(), nullptr); }},
                          {"C_DigestUpdate with a length and no part", CKR_ARGUMENTS_BAD,
                           [&] { return C_DigestUpdate(h, nullptr, 3); }},
                          {"C_DigestKey of no key", CKR_KEY_HANDLE_INVALID,
                           [&] { return C_DigestKey(h, 0x7777); }},
                          {"C_DigestKey of an RSA key", CKR_KEY_INDIGESTIBLE,
                           [&] { return C_DigestKey(h, pub); }},
                          {"C_DigestFinal without a length pointer", CKR_ARGUMENTS_BAD,
                           [&] { return C_DigestFinal(h, Out(), nullptr); },
                           [&] { ASSERT_EQ(CKR_OK, C_DigestUpdate(h, part.data(), 16)); }},
                      }};
    Run(digest);
}

TEST_F(CryptoRefusals, ARefusedSignatureOrVerificationCallEndsItsOperation)
{
    // A signature of the card's key for the verifications, and a recoverable one.
    CK_MECHANISM sha256Rsa{CKM_SHA256_RSA_PKCS, nullptr, 0};
    // PKCS#1 v1.5 padding takes at least 11 of the 128 bytes, so the 8 bytes of data fit directly,
    // without a hash.
    CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0};
    Bytes signature(128), recoverable(128);
    CK_ULONG sigLen = signature.size(), recLen = recoverable.size();
    // Both signatures must exist before the verification tables run, as their complete steps need
    // valid input. Each one-step call also closes its operation, so the card is free for the first
    // table.
    ASSERT_EQ(CKR_OK, C_SignInit(h, &sha256Rsa, priv));
    ASSERT_EQ(CKR_OK, C_Sign(h, data.data(), 8, signature.data(), &sigLen));
    ASSERT_EQ(CKR_OK, C_SignRecoverInit(h, &pkcs, priv));
    ASSERT_EQ(CKR_OK, C_SignRecover(h, data.data(), 8, recoverable.data(), &recLen));

    // Results go to Out() and not to signature, which has to stay intact for the verification
    // table.
    const Kind sign{"signature on the card",
                    [&] { return C_SignInit(h, &sha256Rsa, priv); },
                    [&] { return C_Sign(h, data.data(), 8, Out(), &len); },
                    {
                        {"C_Sign without data", CKR_DATA_LEN_RANGE,
                         [&] { return C_Sign(h, nullptr, 8, Out(), &len); }},
                        {"C_Sign without a length pointer", CKR_ARGUMENTS_BAD,
                         [&] { return C_Sign(h, data.data(), 8, Out(), nullptr); }},
                        {"C_SignUpdate of no bytes", CKR_DATA_LEN_RANGE,
                         [&] { return C_SignUpdate(h, part.data(), 0); }},
                        {"C_SignFinal without a length pointer", CKR_ARGUMENTS_BAD,
                         [&] { return C_SignFinal(h, Out(), nullptr); },
                         [&] { ASSERT_EQ(CKR_OK, C_SignUpdate(h, part.data(), 16)); }},
                    }};
    Run(sign);

    // Sign-recover has no multi-part form in PKCS#11, so there are no update or final rows.
    const Kind signRecover{"sign-recover on the card",
                           [&] { return C_SignRecoverInit(h, &pkcs, priv); },
                           [&] { return C_SignRecover(h, data.data(), 8, Out(), &len); },
                           {
                               {"C_SignRecover without data", CKR_DATA_LEN_RANGE,
                                [&] { return C_SignRecover(h, nullptr, 8, Out(), &len); }},
                               {"C_SignRecover without a length pointer", CKR_ARGUMENTS_BAD,
                                [&] { return C_SignRecover(h, data.data(), 8, Out(), nullptr); }},
                           }};
    Run(signRecover);

    // complete must succeed, so it uses exactly the data and mechanism that signature was made
    // with. The final row passes a valid pointer with length 0, which counts as a missing
    // signature.
    const Kind verify{"verification",
                      [&] { return C_VerifyInit(h, &sha256Rsa, pub); },
                      [&] { return C_Verify(h, data.data(), 8, signature.data(), sigLen); },
                      {
                          {"C_Verify without data", CKR_DATA_LEN_RANGE,
                           [&] { return C_Verify(h, nullptr, 8, signature.data(), sigLen); }},
                          {"C_Verify without a signature", CKR_ARGUMENTS_BAD,
                           [&] { return C_Verify(h, data.data(), 8, nullptr, sigLen); }},
                          {"C_VerifyUpdate without data", CKR_DATA_LEN_RANGE,
                           [&] { return C_VerifyUpdate(h, nullptr, 5); }},
                          {"C_VerifyFinal of an empty signature", CKR_ARGUMENTS_BAD,
                           [&] { return C_VerifyFinal(h, signature.data(), 0); },
                           [&] { ASSERT_EQ(CKR_OK, C_VerifyUpdate(h, part.data(), 16)); }},
                      }};
    Run(verify);

    // Here an empty signature gives a length code, while C_VerifyFinal answers the same mistake
    // with CKR_ARGUMENTS_BAD.
    const Kind verifyRecover{
        "verify-recover",
        [&] { return C_VerifyRecoverInit(h, &pkcs, pub); },
        [&] { return C_VerifyRecover(h, recoverable.data(), recLen, Out(), &len); },
        {
            {"C_VerifyRecover of an empty signature", CKR_SIGNATURE_LEN_RANGE,
             [&] { return C_VerifyRecover(h, recoverable.data(), 0, Out(), &len); }},
            {"C_VerifyRecover without a length pointer", CKR_ARGUMENTS_BAD,
             [&] { return C_VerifyRecover(h, recoverable.data(), recLen, Out(), nullptr); }},
        }};
    Run(verifyRecover);

    // A length answer and a short buffer keep the operation, as before.
    ASSERT_EQ(CKR_OK, C_SignInit(h, &sha256Rsa, priv));
    // A null output pointer asks for the length only: need goes from 0 to 128, the size of the
    // modulus.
    CK_ULONG need = 0;
    EXPECT_EQ(CKR_OK, C_Sign(h, data.data(), 8, nullptr, &need));
    EXPECT_EQ(128u, need);
    // Set by hand and passed with out.data(), because Out() would announce all 256 bytes and the
    // call would succeed.
    need = 10;
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, C_Sign(h, data.data(), 8, out.data(), &need));
    // The refused Init proves that the signature is still running after both answers. The C_Sign
    // that follows then finishes it, so the test leaves no signature open on the card.
    EXPECT_EQ(CKR_OPERATION_ACTIVE, C_SignInit(h, &sha256Rsa, priv));
    EXPECT_EQ(CKR_OK, C_Sign(h, data.data(), 8, Out(), &len));
}

} // namespace
