// The operator frame as every family follows it: the order of calls, the failure rule, the
// output convention, and the signing bracket that a refused Init gives back.
#include <atomic>
#include <functional>
#include <thread>

#include "OperatorsFixture.h"
#include "operations/Decryptor.h"
#include "operations/Digester.h"
#include "operations/Encryptor.h"
#include "operations/Signer.h"
#include "operations/Verifier.h"

namespace {

// One operator as the front end drives it: a good Init, an Init with a bad parameter, the
// single-part, update and final calls, and the length of the single-part result.
struct Driver {
    std::string name;
    std::function<void()> init, badInit, update, finish;
    // Both take the buffer and its length, where the length is the room on the way in and the
    // result size on the way out.
    std::function<void(unsigned char*, unsigned long*)> single, final;
    // Bytes of the single-part result over the fixture's data, from which the tests derive exact
    // and too short buffers.
    unsigned long length;
};

class OperatorFrame : public OperatorsOnSimulator {
protected:
    // Sixteen bytes, which is two whole DES blocks, so ECB needs no padding and gives 16 bytes
    // back.
    Bytes data = hexBytes("00112233445566778899AABBCCDDEEFF");
    Bytes desKey = hexBytes("0123456789ABCDEF");
    // All four work on the same session but hold their operations separately, so a test may leave
    // one idle while another is active.
    CEncryptor encryptor{*session};
    CDecryptor decryptor{*session};
    CDigester digester{*session};
    CSigner signer{*session};

    // Makes a new session key on each call and binds the operators to it. The lambdas copy the
    // shared pointers to the mechanisms, which keeps those alive after this function returns;
    // plain locals would be gone by the time Init reads them.
    std::vector<Driver> Drivers()
    {
        const CK_OBJECT_HANDLE key = SessionSecretKey(desKey, CKK_DES);
        auto mech = [](CK_MECHANISM_TYPE t, Bytes p = {}) {
            return std::make_shared<Mechanism>(t, std::move(p));
        };
        // DES works in blocks of 8 bytes, so a CBC parameter of 7 bytes cannot be an
        // initialisation vector.
        auto ecb = mech(CKM_DES_ECB), badCbc = mech(CKM_DES_CBC, Bytes(7, 1));
        auto sha = mech(CKM_SHA256), mac = mech(CKM_DES_MAC), badMac = mech(CKM_DES_MAC, {1, 2});
        unsigned char* d = data.data();
        const unsigned long n = data.size();
        // The lengths are 16 for the two ciphers over 16 bytes, 32 for SHA-256 and 8 for the DES
        // MAC.
        return {
            {"Encryptor", [=] { encryptor.Init(key, 8, &*ecb); },
             [=] { encryptor.Init(key, 8, &*badCbc); },
             [=] {
                 // The output of an update is thrown away, as the tests need the call only to move
                 // the operation on.
                 unsigned char out[32];
                 unsigned long len = sizeof out;
                 encryptor.EncryptUpdate(d, 8, out, &len);
             },
             [=] { encryptor.Finish(); },
             [=](unsigned char* o, unsigned long* l) { encryptor.Encrypt(d, n, o, l); },
             [=](unsigned char* o, unsigned long* l) { encryptor.EncryptFinal(o, l); }, 16},
            {"Decryptor", [=] { decryptor.Init(key, 8, &*ecb, false); },
             [=] { decryptor.Init(key, 8, &*badCbc, false); },
             [=] {
                 unsigned char out[32];
                 unsigned long len = sizeof out;
                 decryptor.DecryptUpdate(d, 8, out, &len);
             },
             [=] { decryptor.Finish(); },
             [=](unsigned char* o, unsigned long* l) { decryptor.Decrypt(d, n, o, l); },
             [=](unsigned char* o, unsigned long* l) { decryptor.DecryptFinal(o, l); }, 16},
            // The digester's Init takes no parameter; its bad Init is a missing mechanism.
            {"Digester", [=] { digester.Init(&*sha); }, [=] { digester.Init(nullptr); },
             [=] { digester.DigestUpdate(d, n); }, [=] { digester.Finish(); },
             [=](unsigned char* o, unsigned long* l) { digester.Digest(d, n, o, l); },
             [=](unsigned char* o, unsigned long* l) { digester.DigestFinal(o, l); }, 32},
            {"Signer", [=] { signer.Init(key, 8, false, &*mac); },
             [=] { signer.Init(key, 8, false, &*badMac); }, [=] { signer.SignUpdate(d, n); },
             [=] { signer.Finish(); },
             [=](unsigned char* o, unsigned long* l) { signer.Sign(d, n, o, l); },
             [=](unsigned char* o, unsigned long* l) { signer.SignFinal(o, l); }, 8},
        };
    }
};

TEST_F(OperatorFrame, SecondInitIsRefusedAndTheFirstOperationGoesOn)
{
    for (const Driver& op : Drivers()) {
        SCOPED_TRACE(op.name);
        op.init();
        // The refusal must not disturb the running operation, which the single-part call below
        // proves by still giving its full result.
        EXPECT_EQ(CodeOf(op.init), CKR_OPERATION_ACTIVE);
        unsigned char out[64];
        unsigned long len = sizeof out;
        EXPECT_EQ(CodeOf([&] { op.single(out, &len); }), CKR_OK);
        EXPECT_EQ(len, op.length);
        // A single-part call leaves the operation active and Finish ends it, so only the second
        // Finish finds nothing to end.
        EXPECT_EQ(CodeOf(op.finish), CKR_OK);
        EXPECT_EQ(CodeOf(op.finish), CKR_OPERATION_NOT_INITIALIZED);
    }
}

// The failing calls are each followed by one that must report an idle operator, which is how the
// test sees that the fault ended the operation and did not just return an error.
TEST_F(OperatorFrame, OrderFaultsAndBadParametersEndTheOperation)
{
    for (const Driver& op : Drivers()) {
        SCOPED_TRACE(op.name);
        unsigned char out[64];
        unsigned long len = sizeof out;
        // Nothing runs on an idle operator, and nothing changes.
        EXPECT_EQ(CodeOf(op.update), CKR_OPERATION_NOT_INITIALIZED);
        EXPECT_EQ(CodeOf([&] { op.single(out, &len); }), CKR_OPERATION_NOT_INITIALIZED);
        EXPECT_EQ(CodeOf(op.finish), CKR_OPERATION_NOT_INITIALIZED);

        EXPECT_EQ(CodeOf(op.badInit), CKR_MECHANISM_PARAM_INVALID);
        EXPECT_EQ(CodeOf(op.update), CKR_OPERATION_NOT_INITIALIZED);

        op.init();
        op.update();
        // Once an update has run, the single-part call is out of order: it fails and takes the
        // operation with it.
        EXPECT_EQ(CodeOf([&] { op.single(out, &len); }), CKR_FUNCTION_FAILED);
        EXPECT_EQ(CodeOf(op.update), CKR_OPERATION_NOT_INITIALIZED);

        op.init();
        // A final call needs an update before it. The first attempt fails for the order, the
        // second because that failure already ended the operation.
        EXPECT_EQ(CodeOf([&] { op.final(out, &len); }), CKR_FUNCTION_FAILED);
        EXPECT_EQ(CodeOf([&] { op.final(out, &len); }), CKR_OPERATION_NOT_INITIALIZED);
        // And the operator starts again afterwards.
        EXPECT_EQ(CodeOf(op.init), CKR_OK);
        EXPECT_EQ(CodeOf(op.finish), CKR_OK);
    }
}

TEST_F(OperatorFrame, LengthAnswersKeepTheOperationActive)
{
    for (const Driver& op : Drivers()) {
        SCOPED_TRACE(op.name);
        op.init();
        unsigned long len = 0;
        EXPECT_EQ(CodeOf([&] { op.single(nullptr, &len); }), CKR_OK);
        EXPECT_EQ(len, op.length);
        // One byte more than the result needs, so the last call can show that the length is cut to
        // the true size. For the encryptor that is 17 bytes of room and 16 returned.
        Bytes out(op.length + 1, 0xEE);
        // One byte short, the closest case that must be refused. The length then comes back as the
        // size needed, and the operation stays active for the retry.
        len = op.length - 1;
        EXPECT_EQ(CodeOf([&] { op.single(out.data(), &len); }), CKR_BUFFER_TOO_SMALL);
        EXPECT_EQ(len, op.length);
        EXPECT_EQ(out[op.length - 1], 0xEE); // nothing written
        len = out.size();
        EXPECT_EQ(CodeOf([&] { op.single(out.data(), &len); }), CKR_OK);
        EXPECT_EQ(len, op.length);
        op.finish();
    }
}

// The single-part result does not depend on how many length queries came before it.
TEST_F(OperatorFrame, ALengthQueryAddsNothingToTheResult)
{
    for (const Driver& op : Drivers()) {
        SCOPED_TRACE(op.name);
        // The first result comes from a run without queries, the second from a run with a null
        // buffer and then a short one. A query that already fed the data into a digest or a MAC
        // would make them differ.
        Bytes first(op.length), second(op.length);
        unsigned long len = op.length;
        op.init();
        op.single(first.data(), &len);
        op.finish();
        op.init();
        unsigned long query = 0;
        EXPECT_EQ(CodeOf([&] { op.single(nullptr, &query); }), CKR_OK);
        query = op.length - 1;
        EXPECT_EQ(CodeOf([&] { op.single(second.data(), &query); }), CKR_BUFFER_TOO_SMALL);
        len = op.length;
        op.single(second.data(), &len);
        op.finish();
        EXPECT_EQ(first, second);
    }
}

// One signing operation per token: a refused Init leaves this signer idle and the other
// session's operation and bracket as they were.
TEST_F(OperatorFrame, ARefusedSigningBracketStepsTheSignerBack)
{
    // Both signers use this key, so the refusals below come from the shared token and not from the
    // key.
    const CK_OBJECT_HANDLE key = SessionSecretKey(desKey, CKK_DES);
    CTestSession other(token.get());
    CSigner second(other);
    Mechanism mac(CKM_DES_MAC);
    signer.Init(key, 8, false, &mac);

    EXPECT_EQ(CodeOf([&] { second.Init(key, 8, false, &mac); }), CKR_OPERATION_ACTIVE);
    EXPECT_FALSE(second.IsActive());
    unsigned char out[8];
    unsigned long len = sizeof out;
    EXPECT_EQ(CodeOf([&] { second.Sign(data.data(), data.size(), out, &len); }),
              CKR_OPERATION_NOT_INITIALIZED);
    // Finishing the idle signer does not close the bracket the first one holds.
    EXPECT_EQ(CodeOf([&] { second.Finish(); }), CKR_OPERATION_NOT_INITIALIZED);
    // Still refused, which shows that the failed Finish of the second signer left the first one's
    // bracket in place.
    EXPECT_EQ(CodeOf([&] { second.Init(key, 8, false, &mac); }), CKR_OPERATION_ACTIVE);

    EXPECT_EQ(CodeOf([&] { signer.Sign(data.data(), data.size(), out, &len); }), CKR_OK);
    signer.Finish();
    EXPECT_EQ(CodeOf([&] { second.Init(key, 8, false, &mac); }), CKR_OK);
    // A failed Init after the bracket opened gives the bracket back too.
    second.Finish();
    // A DES MAC takes no parameter of 3 bytes. The error shows that the bracket was free, and the
    // other signer's Init below succeeds only if it was given back.
    Mechanism bad(CKM_DES_MAC, {1, 2, 3});
    EXPECT_EQ(CodeOf([&] { second.Init(key, 8, false, &bad); }), CKR_MECHANISM_PARAM_INVALID);
    EXPECT_EQ(CodeOf([&] { signer.Init(key, 8, false, &mac); }), CKR_OK);
    signer.Finish();
}

// Lengths that cannot fit the gathering and chaining buffers (or wrap them around) are refused
// before a byte of the part is read: the part pointer here names one byte only.
TEST_F(OperatorFrame, LengthsBeyondTheBuffersAreRefusedUnread)
{
    const CK_OBJECT_HANDLE key = SessionSecretKey(desKey, CKK_DES);
    unsigned char one = 0x5A;
    unsigned char out[16];
    CVerifier verifier(*session);
    Mechanism ecb(CKM_DES_ECB), sha(CKM_SHA_1), mac(CKM_DES_MAC);
    // The largest 32-bit signed value, the first one beyond it, and the largest unsigned long.
    // With one byte already gathered the last wraps around: the sum is 0, which a check made after
    // the addition would accept.
    for (unsigned long huge : {0x7FFFFFFFul, 0x80000000ul, ~0ul}) {
        SCOPED_TRACE(huge);
        signer.Init(key, 8, false, &mac);
        // Puts one byte into the buffer first, so that the length check has to count what is
        // already waiting.
        signer.SignUpdate(&one, 1);
        EXPECT_EQ(CodeOf([&] { signer.SignUpdate(&one, huge); }), CKR_DATA_LEN_RANGE);
        EXPECT_FALSE(signer.IsActive());

        verifier.Init(key, 8, &mac);
        verifier.VerifyUpdate(&one, 1);
        EXPECT_EQ(CodeOf([&] { verifier.VerifyUpdate(&one, huge); }), CKR_DATA_LEN_RANGE);
        EXPECT_FALSE(verifier.IsActive());

        digester.Init(&sha);
        digester.DigestUpdate(&one, 1);
        EXPECT_EQ(CodeOf([&] { digester.DigestUpdate(&one, huge); }), CKR_DATA_LEN_RANGE);
        EXPECT_FALSE(digester.IsActive());

        unsigned long len = sizeof out;
        encryptor.Init(key, 8, &ecb);
        encryptor.EncryptUpdate(&one, 1, out, &len);
        // The update before wrote its result size into len, so the room has to be stated again.
        len = sizeof out;
        EXPECT_EQ(CodeOf([&] { encryptor.EncryptUpdate(&one, huge, out, &len); }),
                  CKR_DATA_LEN_RANGE);
        EXPECT_FALSE(encryptor.IsActive());
        // A single-part call with a parameter block ahead of the data.
        Mechanism lead(CKM_DES_ECB, Bytes(8, 1));
        decryptor.Init(key, 8, &lead, false);
        len = sizeof out;
        EXPECT_EQ(CodeOf([&] { decryptor.Decrypt(&one, huge, out, &len); }), CKR_DATA_LEN_RANGE);
        EXPECT_FALSE(decryptor.IsActive());
    }
}

// Threads that start the same operator at once: exactly one operation starts, and after it ends
// the operator is idle again.
TEST_F(OperatorFrame, ConcurrentInitsStartOneOperation)
{
    Mechanism sha(CKM_SHA256);
    for (int round = 0; round < 20; ++round) {
        // Each thread adds to exactly one counter, chosen by its code, and the checks run after
        // the join. With 8 threads that makes 1 started and 7 refused.
        std::atomic<int> started{0}, refused{0}, other{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([&] {
                const CK_RV rv = CodeOf([&] { digester.Init(&sha); });
                (rv == CKR_OK ? started : rv == CKR_OPERATION_ACTIVE ? refused : other)++;
            });
        for (std::thread& t : threads)
            t.join();
        ASSERT_EQ(started.load(), 1);
        EXPECT_EQ(refused.load(), 7);
        EXPECT_EQ(other.load(), 0);
        // Frees the operator for the next round. Without it all 8 threads would be refused.
        digester.Finish();
        EXPECT_FALSE(digester.IsActive());
    }
}

// Init succeeds without a token, and the first call that needs the card reports the lack and ends
// the operation.
TEST_F(OperatorFrame, ASessionWithoutAToken)
{
    CTestSession orphan(nullptr);
    CDigester d(orphan);
    CEncryptor e(orphan);
    Mechanism sha(CKM_SHA_1), ecb(CKM_DES_ECB);
    d.Init(&sha);
    EXPECT_EQ(CodeOf([&] { d.DigestUpdate(data.data(), data.size()); }), CKR_TOKEN_NOT_PRESENT);
    EXPECT_FALSE(d.IsActive());
    e.Init(SessionSecretKey(desKey, CKK_DES), 8, &ecb);
    unsigned char out[16];
    unsigned long len = sizeof out;
    EXPECT_EQ(CodeOf([&] { e.Encrypt(data.data(), data.size(), out, &len); }),
              CKR_TOKEN_NOT_PRESENT);
    EXPECT_FALSE(e.IsActive());
}

TEST_F(OperatorFrame, ATokenThatIsGoneEndsTheOperation)
{
    const CK_OBJECT_HANDLE key = SessionSecretKey(desKey, CKK_DES);
    Mechanism ecb(CKM_DES_ECB);
    unsigned char out[16];
    unsigned long len = sizeof out;
    encryptor.Init(key, 8, &ecb);
    // The token goes away between Init and the data call, so its presence has to be checked when
    // the work is done and not only at the start.
    slot.m_present = false;
    EXPECT_EQ(CodeOf([&] { encryptor.Encrypt(data.data(), data.size(), out, &len); }),
              CKR_TOKEN_NOT_PRESENT);
    EXPECT_FALSE(encryptor.IsActive());
    slot.m_present = true;
    token->SetTokenStateForTest(CBaseToken::TOKEN_STATE_RECOGNISING);
    encryptor.Init(key, 8, &ecb);
    EXPECT_EQ(CodeOf([&] { encryptor.Encrypt(data.data(), data.size(), out, &len); }),
              CKR_TOKEN_NOT_RECOGNIZED);
    EXPECT_FALSE(encryptor.IsActive());
    // A handle that names no object.
    token->SetTokenStateForTest(CBaseToken::TOKEN_STATE_VALID);
    // Init accepts the unknown handle, as the key is looked up only when Encrypt needs it. The
    // token is made valid first, or its state would be reported instead.
    encryptor.Init(key + 1, 8, &ecb);
    EXPECT_EQ(CodeOf([&] { encryptor.Encrypt(data.data(), data.size(), out, &len); }),
              CKR_OBJECT_HANDLE_INVALID);
    EXPECT_FALSE(encryptor.IsActive());
}

} // namespace
