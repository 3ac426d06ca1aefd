// Random bytes drawn from the card in chunks of 128, the calls that only refuse, and the checks
// of key generation and of C_UnwrapKey up to the card, over the simulated token card in-process.
#include <atomic>
#include <thread>

#include "CryptoCallsFixture.h"

namespace {

using cryptotest::Bytes;
using cryptotest::CryptoCalls;
using cryptotest::Ossl;
using cryptotest::Random;

// Calls the PKCS#11 functions for random bytes, key generation and unwrapping in-process, and
// checks their return codes and the commands the simulated card receives. The fixture supplies the
// open session h, the card and its APDU log; the argument checks run as tables of calls under
// SCOPED_TRACE, so a failure names its row. Where several arguments of one row are wrong, the
// expected code fixes which check comes first. The log has to be switched on before a request and
// cleared between requests, or the GET CHALLENGE lengths of an earlier one would be counted too.
TEST_F(CryptoCalls, RandomBytesComeFromTheCardInChunksOf128WithoutALogin)
{
    card->setApduLog(true);
    Bytes buffer(300, 0);
    // Each row pairs a request length with the Le values expected on the card. 129 goes out as 128
    // and 1, 300 as 128, 128 and 44, and a length of 0 succeeds without sending anything.
    const struct {
        CK_ULONG length;
        std::vector<int> les;
    } cases[] = {{0, {}}, {1, {1}}, {128, {128}}, {129, {128, 1}}, {300, {128, 128, 44}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        card->clearApduLog();
        // Zeroed again for each row, otherwise bytes left by the previous request would pass the
        // non-zero check below.
        std::fill(buffer.begin(), buffer.end(), 0);
        ASSERT_EQ(CKR_OK, C_GenerateRandom(h, buffer.data(), c.length));
        std::vector<int> les;
        GetChallenges(&les);
        EXPECT_EQ(c.les, les);
        // The window is the last 32 bytes of the request: for 129 it covers offsets 97 to 128, so
        // it spans both chunks. Shorter requests are left out because the window would start
        // before the buffer.
        if (c.length >= 32) { // the card filled the whole request
            EXPECT_NE(Bytes(32, 0),
                      Bytes(buffer.end() - (300 - c.length) - 32, buffer.end() - (300 - c.length)));
        }
    }
    card->clearApduLog();
    // A null buffer is refused even with length 0, while the first table row shows that length 0
    // with a real buffer is accepted.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_GenerateRandom(h, nullptr, 0));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_GenerateRandom(h, nullptr, 16));
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, C_GenerateRandom(h + 0x99, buffer.data(), 16));
    // The log was cleared before the three refused calls, so zero here means that none of them
    // reached the card.
    EXPECT_EQ(0u, GetChallenges());
}

TEST_F(CryptoCalls, TheRefusingCallsAnswerTheirCodeForAnyArgumentsAndNotInitialisedBefore)
{
    // Each entry leaves only the session open, so the same call can be repeated with a valid
    // handle, an unknown one and after C_Finalize. Null pointers go with non-zero lengths on
    // purpose: they must not change the answer.
    const std::vector<std::pair<const char*, std::function<CK_RV(CK_SESSION_HANDLE)>>> calls = {
        {"C_SeedRandom", [](CK_SESSION_HANDLE s) { return C_SeedRandom(s, nullptr, 5); }},
        {"C_DeriveKey",
         [](CK_SESSION_HANDLE s) { return C_DeriveKey(s, nullptr, 1, nullptr, 3, nullptr); }},
        {"C_WrapKey",
         [](CK_SESSION_HANDLE s) { return C_WrapKey(s, nullptr, 1, 2, nullptr, nullptr); }},
        {"C_DigestEncryptUpdate",
         [](CK_SESSION_HANDLE s) {
             return C_DigestEncryptUpdate(s, nullptr, 9, nullptr, nullptr);
         }},
        {"C_DecryptDigestUpdate",
         [](CK_SESSION_HANDLE s) {
             return C_DecryptDigestUpdate(s, nullptr, 9, nullptr, nullptr);
         }},
        {"C_SignEncryptUpdate",
         [](CK_SESSION_HANDLE s) { return C_SignEncryptUpdate(s, nullptr, 9, nullptr, nullptr); }},
        {"C_DecryptVerifyUpdate",
         [](CK_SESSION_HANDLE s) {
             return C_DecryptVerifyUpdate(s, nullptr, 9, nullptr, nullptr);
         }},
        {"C_GetFunctionStatus", [](CK_SESSION_HANDLE s) { return C_GetFunctionStatus(s); }},
        {"C_CancelFunction", [](CK_SESSION_HANDLE s) { return C_CancelFunction(s); }},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.first);
        // The name is wrapped in std::string because comparing two const char* values would
        // compare addresses.
        const CK_RV code = std::string(c.first) == "C_SeedRandom" ? CKR_RANDOM_SEED_NOT_SUPPORTED
                                                                  : CKR_FUNCTION_NOT_SUPPORTED;
        EXPECT_EQ(code, c.second(h));
        EXPECT_EQ(code, c.second(0xDEAD)); // never issued
    }
    // The trace is read while the library is still initialised. The 120 is hexadecimal, the value
    // of CKR_RANDOM_SEED_NOT_SUPPORTED, so that line belongs to C_SeedRandom.
    const std::string trace = Trace();
    EXPECT_NE(std::string::npos, trace.find("\nC_WrapKey - Start"));
    EXPECT_NE(std::string::npos, trace.find("<== End (Error = 120)"));
    EXPECT_EQ(std::string::npos, trace.find("==> C_WrapKey"));
    // From here on h is a stale handle, yet the expected code is about initialisation: that check
    // has to come before the session lookup.
    ASSERT_EQ(CKR_OK, C_Finalize(nullptr));
    for (const auto& c : calls)
        EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, c.second(h)) << c.first;
    Bytes b(4);
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, C_GenerateRandom(h, b.data(), 4));
}

TEST_F(CryptoCalls, KeyGenerationChecksItsArgumentsAndWhereATokenKeyMayBeStored)
{
    const CK_SESSION_HANDLE ro = Open(CKF_SERIAL_SESSION);
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    // Marked not private, so that no login is needed and the read-only row fails for the session's
    // mode alone.
    CK_ATTRIBUTE tokenKey[] = {{CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &no, 1}};
    CK_ATTRIBUTE makerPrivate[] = {{CKA_ZET_PROTECTED, &yes, 1}};
    // The value is zero, yet its row expects a missing login: a CKA_PRIVATE that is not one byte
    // long must not pass for CK_FALSE.
    CK_ULONG four = 0;
    CK_ATTRIBUTE privateFourBytes[] = {{CKA_PRIVATE, &four, 4}};
    CK_MECHANISM des3Gen{CKM_DES3_KEY_GEN, nullptr, 0};
    CK_OBJECT_HANDLE k = 0;
    // The "bad session first" row also passes a null handle pointer, so it proves that the session
    // is checked before the pointer. C_UnwrapKey has the opposite order, as its own table shows.
    const struct {
        const char* what;
        CK_SESSION_HANDLE session;
        CK_MECHANISM* mech;
        CK_ATTRIBUTE* templ;
        CK_ULONG count;
        CK_OBJECT_HANDLE* out;
        CK_RV expected;
    } cases[] = {
        {"no handle pointer", h, &des3Gen, tokenKey, 2, nullptr, CKR_ARGUMENTS_BAD},
        {"bad session first", 0x4444, &des3Gen, tokenKey, 2, nullptr, CKR_SESSION_HANDLE_INVALID},
        {"null mechanism", h, nullptr, tokenKey, 2, &k, CKR_MECHANISM_PARAM_INVALID},
        {"null template with a count", h, &des3Gen, nullptr, 2, &k, CKR_ARGUMENTS_BAD},
        {"maker-protected and private", h, &des3Gen, makerPrivate, 1, &k,
         CKR_TEMPLATE_INCONSISTENT},
        {"private as 4 bytes needs a login", h, &des3Gen, privateFourBytes, 1, &k,
         CKR_USER_NOT_LOGGED_IN},
        {"token key from a read-only session", ro, &des3Gen, tokenKey, 2, &k,
         CKR_SESSION_READ_ONLY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.expected, C_GenerateKey(c.session, c.mech, c.templ, c.count, c.out));
    }
    CK_ATTRIBUTE pubT[] = {{CKA_TOKEN, &no, 1}, {CKA_PRIVATE, &no, 1}};
    // CKA_TOKEN is left out here and false in pubT, so neither template asks for a token object.
    // The read-only session is still refused, which shows that leaving it out does not make a
    // session key.
    CK_ATTRIBUTE privNoToken[] = {{CKA_PRIVATE, &no, 1}};
    CK_MECHANISM pairGen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    EXPECT_EQ(CKR_SESSION_READ_ONLY,
              C_GenerateKeyPair(ro, &pairGen, pubT, 2, privNoToken, 1, &pub, &priv));
    EXPECT_EQ(CKR_ARGUMENTS_BAD,
              C_GenerateKeyPair(h, &pairGen, pubT, 2, privNoToken, 1, nullptr, &priv));
    EXPECT_EQ(CKR_ARGUMENTS_BAD,
              C_GenerateKeyPair(h, &pairGen, nullptr, 2, privNoToken, 1, &pub, &priv));
    // With these templates an unknown mechanism is answered with an attribute error, whereas a
    // null mechanism pointer has a code of its own.
    CK_MECHANISM bogus{0x4242, nullptr, 0};
    EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID,
              C_GenerateKeyPair(h, &bogus, pubT, 2, privNoToken, 1, &pub, &priv));
    EXPECT_EQ(CKR_MECHANISM_PARAM_INVALID,
              C_GenerateKeyPair(h, nullptr, pubT, 2, privNoToken, 1, &pub, &priv));

    // A session DES3 key from the card's random bytes.
    CK_ATTRIBUTE sessionKey[] = {{CKA_TOKEN, &no, 1}, {CKA_PRIVATE, &no, 1}};
    ASSERT_EQ(CKR_OK, C_GenerateKey(h, &des3Gen, sessionKey, 2, &k));
    CK_KEY_TYPE type = 0;
    // Larger than needed, so that the length written back can be told from the one passed in: 64
    // goes in and 24 comes out, three DES keys of 8 bytes.
    Bytes value(64);
    CK_ATTRIBUTE read[] = {{CKA_KEY_TYPE, &type, sizeof type}, {CKA_VALUE, value.data(), 64}};
    ASSERT_EQ(CKR_OK, C_GetAttributeValue(h, k, read, 2));
    EXPECT_EQ(CKK_DES3, type);
    EXPECT_EQ(24u, read[1].ulValueLen);
    CK_MECHANISM rsaGen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    // The mechanism is valid for a key pair but not for a single secret key.
    EXPECT_EQ(CKR_MECHANISM_INVALID, C_GenerateKey(h, &rsaGen, sessionKey, 2, &k));
}

TEST_F(CryptoCalls, UnwrapChecksComeInTheirOrderAndNeverTouchTheCallersMechanism)
{
    const Bytes desKey = Random(24);
    const CK_OBJECT_HANDLE des3 = SecretKey(CKK_DES3, desKey);
    // Holds the same key bytes as des3, so the row that uses it differs in the decrypt permission
    // alone.
    const CK_OBJECT_HANDLE noDecrypt = SecretKey(CKK_DES3, desKey, false);
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY, secret = CKO_SECRET_KEY;
    CK_KEY_TYPE rsa = CKK_RSA;
    // These hold the right values in the wrong width, so where CK_ULONG has 8 bytes only the
    // attribute length can be the cause of the refusal.
    uint32_t shortType = CKK_RSA, shortClass = CKO_PRIVATE_KEY;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    // Turns a braced list into a vector inside the table. The copies are shallow: their pValue
    // pointers still refer to the locals above, which must outlive the table.
    auto T = [&](std::vector<CK_ATTRIBUTE> t) { return t; };
    // The rows pick entries by index (0 class, 1 key type, 2 token, 3 private), so a change of
    // order here changes what they test.
    const std::vector<CK_ATTRIBUTE> good = {{CKA_CLASS, &cls, sizeof cls},
                                            {CKA_KEY_TYPE, &rsa, sizeof rsa},
                                            {CKA_TOKEN, &yes, 1},
                                            {CKA_PRIVATE, &no, 1}};
    Bytes iv = Random(8);
    // Plaintext that is not a SEQUENCE, wrapped by OpenSSL.
    const Bytes notDer = Ossl(EVP_des_ede3_cbc(), desKey, iv, Bytes(16, 0x04), true);
    // A writable copy, as C_UnwrapKey takes a non-const pointer. Its 16 bytes are two whole DES
    // blocks, so the ECB decryption in the loop accepts them as well.
    Bytes wrapped = notDer;
    CK_MECHANISM cbc{CKM_DES3_CBC, iv.data(), iv.size()};
    CK_MECHANISM ctr{CKM_AES_CTR, nullptr, 0};
    CK_OBJECT_HANDLE k = 0;
    // The first row has both a bad session and no handle pointer, and the pointer decides. The
    // last row has nothing wrong in its arguments and fails only on the decrypted content.
    const struct {
        const char* what;
        CK_SESSION_HANDLE session;
        CK_MECHANISM* mech;
        CK_OBJECT_HANDLE key;
        std::vector<CK_ATTRIBUTE> templ;
        CK_OBJECT_HANDLE* out;
        CK_RV expected;
    } cases[] = {
        {"no handle pointer even on a bad session", 0x4444, &cbc, des3, good, nullptr,
         CKR_ARGUMENTS_BAD},
        {"unknown key", h, &cbc, 0x7777, good, &k, CKR_OBJECT_HANDLE_INVALID},
        {"key without decrypt", h, &cbc, noDecrypt, good, &k, CKR_KEY_FUNCTION_NOT_PERMITTED},
        {"null mechanism", h, nullptr, des3, good, &k, CKR_MECHANISM_PARAM_INVALID},
        {"mechanism outside the list", h, &ctr, des3, good, &k, CKR_MECHANISM_INVALID},
        {"CKA_LOCAL TRUE", h, &cbc, des3,
         T({good[0], good[1], good[2], good[3], {CKA_LOCAL, &yes, 1}}), &k,
         CKR_TEMPLATE_INCONSISTENT},
        {"no class", h, &cbc, des3, T({good[1], good[2], good[3]}), &k, CKR_TEMPLATE_INCOMPLETE},
        {"class in 4 bytes", h, &cbc, des3,
         T({{CKA_CLASS, &shortClass, 4}, good[1], good[2], good[3]}), &k,
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"a secret key", h, &cbc, des3,
         T({{CKA_CLASS, &secret, sizeof secret}, good[1], good[2], good[3]}), &k,
         CKR_FUNCTION_NOT_SUPPORTED},
        {"key type in 4 bytes", h, &cbc, des3,
         T({good[0], {CKA_KEY_TYPE, &shortType, 4}, good[2], good[3]}), &k,
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"no key type", h, &cbc, des3, T({good[0], good[2], good[3]}), &k, CKR_TEMPLATE_INCOMPLETE},
        {"a session key", h, &cbc, des3, T({good[0], good[1], good[3]}), &k,
         CKR_FUNCTION_NOT_SUPPORTED},
        {"plaintext that is no SEQUENCE", h, &cbc, des3, good, &k, CKR_DEVICE_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The row is const and the call wants a writable template, so each call gets its own copy.
        std::vector<CK_ATTRIBUTE> t = c.templ;
        EXPECT_EQ(c.expected, C_UnwrapKey(c.session, c.mech, c.key, wrapped.data(), wrapped.size(),
                                          t.data(), t.size(), c.out));
        // The decryption is free after every failure.
        CK_MECHANISM ecb{CKM_DES3_ECB, nullptr, 0};
        ASSERT_EQ(CKR_OK, C_DecryptInit(h, &ecb, des3));
        Bytes out(16);
        CK_ULONG len = 16;
        // Completing this decryption closes the operation opened by the probe; left open, it would
        // disturb the next row.
        ASSERT_EQ(CKR_OK, C_Decrypt(h, wrapped.data(), 16, out.data(), &len));
    }
    std::vector<CK_ATTRIBUTE> t = good;
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_UnwrapKey(h, &cbc, des3, nullptr, 16, t.data(), 4, &k));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_UnwrapKey(h, &cbc, des3, wrapped.data(), 16, nullptr, 4, &k));
    // The padding variant is mapped in a copy: the caller's structure keeps its type.
    CK_MECHANISM pad{CKM_DES3_CBC_PAD, iv.data(), iv.size()};
    // The plaintext ends in four bytes of 0x04, which is also valid PKCS#7 padding, so the failure
    // does not come from the padding.
    EXPECT_EQ(CKR_DEVICE_ERROR,
              C_UnwrapKey(h, &pad, des3, wrapped.data(), wrapped.size(), t.data(), 4, &k));
    EXPECT_EQ(CKM_DES3_CBC_PAD, pad.mechanism);
    EXPECT_EQ(iv.data(), pad.pParameter);
    // Unwrapping needs a user session for a private key.
    CK_ATTRIBUTE privateKey[] = {good[0], good[1], good[2]};
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN,
              C_UnwrapKey(h, &cbc, des3, wrapped.data(), wrapped.size(), privateKey, 3, &k));
}

// Threads drawing random bytes at once: each request's GET CHALLENGE commands reach the card
// together (one token transaction per request), never mixed with another request's.
TEST_F(CryptoCalls, ConcurrentRandomRequestsEachSendTheirChunksTogether)
{
    card->setApduLog(true);
    card->clearApduLog();
    constexpr int kThreads = 8, kRounds = 5;
    // Workers only count their failures; the main thread checks the total after the joins.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&] {
            CK_SESSION_HANDLE own = 0;
            if (C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &own) != CKR_OK) {
                ++failures;
                return;
            }
            Bytes buffer(300);
            for (int r = 0; r < kRounds; ++r)
                if (C_GenerateRandom(own, buffer.data(), buffer.size()) != CKR_OK)
                    ++failures;
            C_CloseSession(own);
        });
    // The workers hold references to locals of this test, and the log is complete only once all of
    // them have finished.
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(0, failures.load());
    std::vector<int> les;
    GetChallenges(&les);
    // 3 chunks for each of 8 * 5 requests make 120. This must be an ASSERT, because the loop below
    // reads three entries at a time and would run past the end of a shorter list.
    ASSERT_EQ(static_cast<size_t>(3 * kThreads * kRounds), les.size());
    for (size_t i = 0; i < les.size(); i += 3) {
        SCOPED_TRACE(i);
        // A 44 in third place means that its request has already sent both of its 128s, so the
        // three belong together. Mixed requests would show up as a triple such as 128, 128, 128.
        EXPECT_EQ((std::vector<int>{128, 128, 44}),
                  std::vector<int>(les.begin() + i, les.begin() + i + 3));
    }
}

} // namespace
