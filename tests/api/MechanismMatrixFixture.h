/*
 * Drives a PKCS#11 library through its function list for tests that derive from the fixture. SetUp
 * opens a single logged-in session, and the key and operation helpers work through its handle, so
 * an operation must end before another of its kind starts. Helpers that make token objects record
 * the handles, and TearDown destroys those while the session is still logged in, then finalises
 * the library. Most calls inside the helpers are checked with EXPECT, so a helper runs on after a
 * failure; the verify helpers instead hand their final code to the test.
 */
#pragma once
// libZETP11 loaded with dlopen and C_GetFunctionList, as applications load it, on the card bench
// (pcscd, the virtual reader, the simulated token card in "Virtual PCD 00 00", user PIN 1234):
// a read-write user session, keys made with C_CreateObject as session or token objects, RSA
// pairs generated on the card, and helpers that run one operation in one or in randomly split
// parts. OpenSSL is the oracle (OsslOracle.h).
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "OsslOracle.h"
#include "services/zetPkcs11.h"

namespace matrixtest {

using cryptotest::Bytes;

inline CK_FUNCTION_LIST_PTR LoadedLibrary()
{
    // Loaded once for the program and never unloaded: the library's threads and atexit work
    // stay valid to the end.
    static CK_FUNCTION_LIST_PTR list = [] {
        // A failed load is kept as well: the static holds null from then on, and each later SetUp
        // stops at its null check.
        CK_FUNCTION_LIST_PTR l = nullptr;
        // RTLD_NOW makes an unresolved symbol fail here, not at some later call. RTLD_LOCAL keeps
        // the library's symbols out of global lookup, so the tests reach it through the function
        // list.
        void* lib = dlopen(ZET_TEST_LIBZETP11, RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr)
            return l;
        auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"));
        if (get == nullptr || get(&l) != CKR_OK)
            l = nullptr;
        return l;
    }();
    return list;
}

// One case of an operation split at random places (a seed per case, so a failure repeats).
inline std::vector<size_t> RandomSplits(size_t length, unsigned seed, size_t longest = 40)
{
    // The standard fixes mt19937's output for a given seed, and the plain modulo below keeps the
    // sizes equal across standard libraries, which a distribution class would not promise.
    std::mt19937 rng(seed);
    std::vector<size_t> parts;
    for (size_t at = 0; at < length;) {
        // Each part is 1 to longest bytes, cut to what remains, so longest must not be 0. With
        // length 50 and remainders 29 and 24 the parts are 30 and min(20, 25) = 20. A length of 0
        // gives no parts, and the callers then make no update call.
        const size_t n = std::min<size_t>(length - at, 1 + rng() % longest);
        parts.push_back(n);
        at += n;
    }
    return parts;
}

class MatrixBench : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The skip leaves SetUp before initialised is set, so TearDown makes no library call.
        if (std::getenv("ZET_BENCH_DIR") == nullptr)
            GTEST_SKIP() << "runs only inside the card bench";
        cryptotest::LoadOsslProviders();
        F = LoadedLibrary();
        ASSERT_NE(nullptr, F);
        ASSERT_EQ(CKR_OK, F->C_Initialize(nullptr));
        // Set as soon as C_Initialize succeeds: gtest runs TearDown even when a later assertion
        // ends SetUp, and the library must then be finalised for the next case.
        initialised = true;
        // Room for two, so that an unexpected second token shows as a count of 2 in the check
        // below and not as a buffer that is too small.
        CK_SLOT_ID ids[2];
        CK_ULONG count = 2;
        ASSERT_EQ(CKR_OK, F->C_GetSlotList(CK_TRUE, ids, &count));
        ASSERT_EQ(1u, count);
        slot = ids[0];
        ASSERT_EQ(CKR_OK, F->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                           nullptr, &h));
        CK_UTF8CHAR pin[] = {'1', '2', '3', '4'};
        // The login comes before any key is made, because the secret and private keys are created
        // with CKA_PRIVATE true.
        ASSERT_EQ(CKR_OK, F->C_Login(h, CKU_USER, pin, sizeof pin));
    }
    void TearDown() override
    {
        if (!initialised)
            return;
        // This must precede C_Finalize, which ends the session and the login. A test that destroys
        // a recorded object itself would make this check fail.
        for (CK_OBJECT_HANDLE o : tokenObjects)
            EXPECT_EQ(CKR_OK, F->C_DestroyObject(h, o));
        // Session objects vanish with the session here, which is why the helpers record token
        // objects only.
        EXPECT_EQ(CKR_OK, F->C_Finalize(nullptr));
    }

    // A secret key of a known value, with every usage.
    CK_OBJECT_HANDLE SecretKey(CK_KEY_TYPE type, const Bytes& value, bool onToken)
    {
        CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
        CK_BBOOL yes = CK_TRUE, token = onToken ? CK_TRUE : CK_FALSE;
        // CK_ATTRIBUTE takes a non-const pointer, so the const value is copied. The template
        // points at locals, which live until the call returns.
        Bytes v = value;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},   {CKA_KEY_TYPE, &type, sizeof type},
                            {CKA_TOKEN, &token, 1},          {CKA_PRIVATE, &yes, 1},
                            {CKA_VALUE, v.data(), v.size()}, {CKA_ENCRYPT, &yes, 1},
                            {CKA_DECRYPT, &yes, 1},          {CKA_SIGN, &yes, 1},
                            {CKA_VERIFY, &yes, 1},           {CKA_UNWRAP, &yes, 1}};
        CK_OBJECT_HANDLE k = 0;
        EXPECT_EQ(CKR_OK, F->C_CreateObject(h, t, sizeof t / sizeof t[0], &k));
        // k stays 0, the invalid handle, when creation fails; there is then nothing to destroy.
        if (onToken && k != 0)
            tokenObjects.push_back(k);
        return k;
    }

    // An RSA public key object of an OpenSSL key.
    CK_OBJECT_HANDLE PublicKey(EVP_PKEY* pkey, bool onToken)
    {
        Bytes n = cryptotest::BigNumber(pkey, OSSL_PKEY_PARAM_RSA_N);
        Bytes e = cryptotest::BigNumber(pkey, OSSL_PKEY_PARAM_RSA_E);
        CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
        CK_KEY_TYPE type = CKK_RSA;
        CK_BBOOL no = CK_FALSE, yes = CK_TRUE, token = onToken ? CK_TRUE : CK_FALSE;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_KEY_TYPE, &type, sizeof type},
                            {CKA_TOKEN, &token, 1},
                            {CKA_PRIVATE, &no, 1},
                            {CKA_MODULUS, n.data(), n.size()},
                            {CKA_PUBLIC_EXPONENT, e.data(), e.size()},
                            {CKA_VERIFY, &yes, 1},
                            {CKA_VERIFY_RECOVER, &yes, 1},
                            {CKA_ENCRYPT, &yes, 1}};
        CK_OBJECT_HANDLE k = 0;
        EXPECT_EQ(CKR_OK, F->C_CreateObject(h, t, sizeof t / sizeof t[0], &k));
        if (onToken && k != 0)
            tokenObjects.push_back(k);
        return k;
    }

    // A handle left at 0 means that no such key was made.
    struct Pair {
        CK_OBJECT_HANDLE pub = 0, priv = 0;
    };

    // An RSA pair generated on the card: a token private key, the public key a token or a
    // session object; extra private-template entries go where `at` says (SIZE_MAX: the end).
    Pair GeneratePair(CK_ULONG bits, bool tokenPublic, std::vector<CK_ATTRIBUTE> extra = {},
                      size_t at = SIZE_MAX, CK_RV expected = CKR_OK)
    {
        CK_BBOOL yes = CK_TRUE, pubToken = tokenPublic ? CK_TRUE : CK_FALSE, no = CK_FALSE;
        // Big-endian 65537: 0x01 00 01 is 65536 + 1.
        CK_BYTE exponent[] = {0x01, 0x00, 0x01};
        CK_ATTRIBUTE pubT[] = {{CKA_TOKEN, &pubToken, 1},
                               {CKA_PRIVATE, &no, 1},
                               {CKA_MODULUS_BITS, &bits, sizeof bits},
                               {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
                               {CKA_VERIFY, &yes, 1},
                               {CKA_VERIFY_RECOVER, &yes, 1},
                               {CKA_ENCRYPT, &yes, 1}};
        std::vector<CK_ATTRIBUTE> privT = {{CKA_TOKEN, &yes, 1},
                                           {CKA_PRIVATE, &yes, 1},
                                           {CKA_SIGN, &yes, 1},
                                           {CKA_SIGN_RECOVER, &yes, 1},
                                           {CKA_DECRYPT, &yes, 1}};
        // The position is clamped to the template's size: 0 puts the extras first, 2 puts them
        // between CKA_PRIVATE and CKA_SIGN, SIZE_MAX at the end. Values the extras point at must
        // outlive this call.
        privT.insert(privT.begin() + std::min(at, privT.size()), extra.begin(), extra.end());
        CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        Pair p;
        EXPECT_EQ(expected, F->C_GenerateKeyPair(h, &gen, pubT, sizeof pubT / sizeof pubT[0],
                                                 privT.data(), privT.size(), &p.pub, &p.priv));
        // Handles are recorded whatever code came back, so a pair made where a refusal was
        // expected is still destroyed.
        if (p.priv != 0)
            tokenObjects.push_back(p.priv);
        if (tokenPublic && p.pub != 0)
            tokenObjects.push_back(p.pub);
        return p;
    }

    Bytes Attribute(CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type)
    {
        // The null pointer asks for the length alone; the second call fills a buffer of that size.
        CK_ATTRIBUTE a{type, nullptr, 0};
        // An attribute that can't be read gives an empty result, the same as one of zero length.
        if (F->C_GetAttributeValue(h, o, &a, 1) != CKR_OK ||
            a.ulValueLen == CK_UNAVAILABLE_INFORMATION)
            return {};
        Bytes v(a.ulValueLen);
        a.pValue = v.data();
        EXPECT_EQ(CKR_OK, F->C_GetAttributeValue(h, o, &a, 1));
        v.resize(a.ulValueLen);
        return v;
    }

    // The public key read back from the card, as an OpenSSL key.
    EVP_PKEY* ReadBack(CK_OBJECT_HANDLE pub)
    {
        // A failed read arrives here as an empty number, since Attribute reports failure that way.
        return cryptotest::RsaPublicKey(Attribute(pub, CKA_MODULUS),
                                        Attribute(pub, CKA_PUBLIC_EXPONENT));
    }

    // Single-part C_Sign (length query first); empty on failure.
    Bytes Sign(CK_MECHANISM mech, CK_OBJECT_HANDLE key, const Bytes& data)
    {
        Bytes in = data;
        EXPECT_EQ(CKR_OK, F->C_SignInit(h, &mech, key));
        CK_ULONG len = 0;
        // A length query leaves the operation active, so the next C_Sign needs no new C_SignInit.
        EXPECT_EQ(CKR_OK, F->C_Sign(h, in.data(), in.size(), nullptr, &len));
        Bytes out(len);
        EXPECT_EQ(CKR_OK, F->C_Sign(h, in.data(), in.size(), out.data(), &len));
        // The queried length may exceed the final one, so the buffer is cut to what was written.
        out.resize(len);
        return out;
    }

    // Empty data goes from C_SignInit straight to C_SignFinal.
    Bytes SignInParts(CK_MECHANISM mech, CK_OBJECT_HANDLE key, const Bytes& data, unsigned seed)
    {
        Bytes in = data;
        EXPECT_EQ(CKR_OK, F->C_SignInit(h, &mech, key));
        size_t at = 0;
        for (size_t n : RandomSplits(in.size(), seed)) {
            EXPECT_EQ(CKR_OK, F->C_SignUpdate(h, in.data() + at, n));
            at += n;
        }
        CK_ULONG len = 0;
        EXPECT_EQ(CKR_OK, F->C_SignFinal(h, nullptr, &len));
        Bytes out(len);
        EXPECT_EQ(CKR_OK, F->C_SignFinal(h, out.data(), &len));
        out.resize(len);
        return out;
    }

    // The code is returned unchecked so that a test can expect either acceptance or a particular
    // refusal.
    CK_RV Verify(CK_MECHANISM mech, CK_OBJECT_HANDLE key, const Bytes& data, const Bytes& sig)
    {
        Bytes in = data, s = sig;
        EXPECT_EQ(CKR_OK, F->C_VerifyInit(h, &mech, key));
        return F->C_Verify(h, in.data(), in.size(), s.data(), s.size());
    }

    // A bad signature can show only in the returned code: it is handed over at C_VerifyFinal, and
    // the updates must succeed regardless.
    CK_RV VerifyInParts(CK_MECHANISM mech, CK_OBJECT_HANDLE key, const Bytes& data,
                        const Bytes& sig, unsigned seed)
    {
        Bytes in = data, s = sig;
        EXPECT_EQ(CKR_OK, F->C_VerifyInit(h, &mech, key));
        size_t at = 0;
        for (size_t n : RandomSplits(in.size(), seed)) {
            EXPECT_EQ(CKR_OK, F->C_VerifyUpdate(h, in.data() + at, n));
            at += n;
        }
        return F->C_VerifyFinal(h, s.data(), s.size());
    }

    // A verification that refused a signature has ended.
    void ExpectVerifyEnded(const Bytes& sig)
    {
        // Call it right after the refusal, with no init between. The 16 zero bytes are filler, as
        // the missing operation must be reported whatever the data.
        Bytes s = sig, d(16);
        EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED,
                  F->C_Verify(h, d.data(), d.size(), s.data(), s.size()));
    }

    Bytes Crypt(bool encrypt, CK_MECHANISM mech, CK_OBJECT_HANDLE key, const Bytes& data)
    {
        Bytes in = data;
        EXPECT_EQ(CKR_OK,
                  encrypt ? F->C_EncryptInit(h, &mech, key) : F->C_DecryptInit(h, &mech, key));
        CK_ULONG len = 0;
        EXPECT_EQ(CKR_OK, encrypt ? F->C_Encrypt(h, in.data(), in.size(), nullptr, &len)
                                  : F->C_Decrypt(h, in.data(), in.size(), nullptr, &len));
        Bytes out(len);
        const CK_RV rv = encrypt ? F->C_Encrypt(h, in.data(), in.size(), out.data(), &len)
                                 : F->C_Decrypt(h, in.data(), in.size(), out.data(), &len);
        EXPECT_EQ(CKR_OK, rv);
        // A failed call gives an empty result, so the zero-filled buffer can't pass for output.
        out.resize(rv == CKR_OK ? len : 0);
        return out;
    }

    Bytes CryptInParts(bool encrypt, CK_MECHANISM mech, CK_OBJECT_HANDLE key, const Bytes& data,
                       unsigned seed)
    {
        Bytes in = data, out;
        EXPECT_EQ(CKR_OK,
                  encrypt ? F->C_EncryptInit(h, &mech, key) : F->C_DecryptInit(h, &mech, key));
        size_t at = 0;
        for (size_t n : RandomSplits(in.size(), seed)) {
            // An update can return more than it was given, because earlier bytes may be held back:
            // with 15 bytes of a 16-byte block waiting, n = 1 can release 16, and the room here is
            // 33.
            Bytes chunk(n + 32);
            CK_ULONG len = chunk.size();
            EXPECT_EQ(CKR_OK, encrypt
                                  ? F->C_EncryptUpdate(h, in.data() + at, n, chunk.data(), &len)
                                  : F->C_DecryptUpdate(h, in.data() + at, n, chunk.data(), &len));
            // len may be 0 while a block fills. The clamp keeps the copy inside chunk if a failed
            // call reports a larger length.
            out.insert(out.end(), chunk.begin(), chunk.begin() + std::min<CK_ULONG>(len, n + 32));
            at += n;
        }
        // No length query is made: 32 bytes hold a final block of 16 with room to spare.
        Bytes last(32);
        CK_ULONG len = last.size();
        EXPECT_EQ(CKR_OK, encrypt ? F->C_EncryptFinal(h, last.data(), &len)
                                  : F->C_DecryptFinal(h, last.data(), &len));
        out.insert(out.end(), last.begin(), last.begin() + std::min<CK_ULONG>(len, 32));
        return out;
    }

    std::vector<CK_MECHANISM_TYPE> Mechanisms()
    {
        CK_ULONG count = 0;
        // With a null list the call reports the number of entries, which sizes the list for the
        // second call.
        EXPECT_EQ(CKR_OK, F->C_GetMechanismList(slot, nullptr, &count));
        std::vector<CK_MECHANISM_TYPE> list(count);
        EXPECT_EQ(CKR_OK, F->C_GetMechanismList(slot, list.data(), &count));
        list.resize(count);
        return list;
    }

    CK_FUNCTION_LIST_PTR F = nullptr;
    bool initialised = false;
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE h = 0;
    std::vector<CK_OBJECT_HANDLE> tokenObjects; // destroyed at the end of the case
};

} // namespace matrixtest
