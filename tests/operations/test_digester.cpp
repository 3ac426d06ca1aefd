// Digests of data and of keys: equal to OpenSSL's in one part and in any split, the length
// answers that add nothing, keys of the session and of the card, and the chunks dropped when the
// operation ends.
#include "OperatorsFixture.h"
#include "operations/Digester.h"

namespace {

struct DigestCase {
    CK_MECHANISM_TYPE mechanism;
    const EVP_MD* (*md)();
};
const DigestCase kDigests[] = {
    {CKM_MD5, EVP_md5},       {CKM_SHA_1, EVP_sha1},    {CKM_SHA256, EVP_sha256},
    {CKM_SHA384, EVP_sha384}, {CKM_SHA512, EVP_sha512},
};

class Digesting : public OperatorsOnSimulator {
protected:
    CDigester digester{*session};

    Bytes Single(CK_MECHANISM_TYPE type, Bytes data)
    {
        Mechanism m(type);
        digester.Init(&m);
        Bytes out(64);
        unsigned long len = out.size();
        digester.Digest(data.data(), data.size(), out.data(), &len);
        digester.Finish();
        out.resize(len);
        return out;
    }
};

TEST_F(Digesting, EveryMechanismEqualsOpenSslInOnePartAndInAnySplit)
{
    std::mt19937 rng(17);
    for (const DigestCase& c : kDigests) {
        SCOPED_TRACE(c.mechanism);
        for (size_t size : {1u, 55u, 64u, 129u, 1000u}) {
            Bytes data = RandomBytes(rng, size);
            const Bytes expected = OpenSslDigest(c.md(), data);
            EXPECT_EQ(Single(c.mechanism, data), expected);

            Mechanism m(c.mechanism);
            digester.Init(&m);
            for (size_t at = 0; at < data.size();) {
                const size_t part = std::min<size_t>(1 + rng() % 70, data.size() - at);
                digester.DigestUpdate(data.data() + at, part);
                at += part;
            }
            Bytes out(64);
            unsigned long len = out.size();
            digester.DigestFinal(out.data(), &len);
            out.resize(len);
            EXPECT_EQ(out, expected);
            EXPECT_FALSE(digester.IsActive());
        }
    }
}

TEST_F(Digesting, LengthAnswersAddNoChunk)
{
    Bytes data = hexBytes("616263");
    Mechanism m(CKM_SHA256);
    digester.Init(&m);
    unsigned char out[64];
    unsigned long len = 31;
    EXPECT_EQ(CodeOf([&] { digester.Digest(data.data(), data.size(), out, &len); }),
              CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 32u);
    EXPECT_EQ(digester.ChunkCount(), 0u);
    len = 32;
    digester.Digest(data.data(), data.size(), out, &len);
    EXPECT_EQ(Bytes(out, out + 32), OpenSslDigest(EVP_sha256(), data));
    digester.Finish();

    // A final call answers the length and keeps the chunks for the repeated call.
    digester.Init(&m);
    digester.DigestUpdate(data.data(), data.size());
    len = 0;
    EXPECT_EQ(CodeOf([&] { digester.DigestFinal(nullptr, &len); }), CKR_OK);
    EXPECT_EQ(len, 32u);
    EXPECT_TRUE(digester.IsActive());
    EXPECT_EQ(digester.ChunkCount(), 1u);
    len = sizeof out;
    digester.DigestFinal(out, &len);
    EXPECT_EQ(Bytes(out, out + len), OpenSslDigest(EVP_sha256(), data));
    // The data of a finished digest is not kept.
    EXPECT_EQ(digester.ChunkCount(), 0u);
}

TEST_F(Digesting, SessionKeysAreDigestedWithTheData)
{
    const Bytes aes = hexBytes("000102030405060708090A0B0C0D0E0F");
    const Bytes des = hexBytes("0123456789ABCDEF FEDCBA9876543210 1122334455667788");
    auto keyObject = [&](CK_OBJECT_HANDLE h) {
        return static_cast<CPKCSObject*>(session->Objects().GetElementWithRefNoLock(h));
    };
    CPKCSObject* aesKey = keyObject(SessionSecretKey(aes, CKK_AES));
    CPKCSObject* desKey = keyObject(SessionSecretKey(des, CKK_DES3));
    Mechanism m(CKM_SHA_1);
    digester.Init(&m);
    digester.DigestKey(aesKey);
    unsigned char out[20];
    unsigned long len = sizeof out;
    digester.DigestFinal(out, &len);
    EXPECT_EQ(Bytes(out, out + len), OpenSslDigest(EVP_sha1(), aes));

    Bytes head = hexBytes("AABB"), tail = hexBytes("CCDDEE");
    digester.Init(&m);
    digester.DigestUpdate(head.data(), head.size());
    digester.DigestKey(desKey);
    digester.DigestUpdate(tail.data(), tail.size());
    len = sizeof out;
    digester.DigestFinal(out, &len);
    EXPECT_EQ(Bytes(out, out + len), OpenSslDigest(EVP_sha1(), Cat(Cat(head, des), tail)));

    // A key counts as an update: the single-part call after it fails.
    digester.Init(&m);
    digester.DigestKey(aesKey);
    len = sizeof out;
    EXPECT_EQ(CodeOf([&] { digester.Digest(head.data(), head.size(), out, &len); }),
              CKR_FUNCTION_FAILED);
    // A session key without a value.
    auto* bare = new CKorvelSecretKeyPKCSObject(false, nullptr);
    session->Objects().AddHandleElement(bare);
    digester.Init(&m);
    EXPECT_EQ(CodeOf([&] { digester.DigestKey(bare); }), CKR_KEY_TYPE_INCONSISTENT);
    EXPECT_FALSE(digester.IsActive());
}

// The card offers no digest: a digest that covers a token key is refused, SHA-2 already by the
// token's mechanism information, and the operation ends.
TEST_F(Digesting, ATokenKeyCannotBeDigested)
{
    const CK_OBJECT_HANDLE handle =
        CardSecretKey(0x0301, hexBytes("000102030405060708090A0B0C0D0E0F"), CKK_AES);
    CPKCSObject* key =
        static_cast<CPKCSObject*>(token->ObjectCollection().GetElementWithRefNoLock(handle));
    Bytes data = hexBytes("0102");
    for (CK_MECHANISM_TYPE type : {CKM_SHA_1, CKM_MD5, CKM_SHA256, CKM_SHA512}) {
        SCOPED_TRACE(type);
        Mechanism m(type);
        digester.Init(&m);
        digester.DigestUpdate(data.data(), data.size());
        digester.DigestKey(key);
        unsigned char out[64];
        unsigned long len = sizeof out;
        EXPECT_EQ(CodeOf([&] { digester.DigestFinal(out, &len); }), CKR_FUNCTION_NOT_SUPPORTED);
        EXPECT_FALSE(digester.IsActive());
        EXPECT_EQ(reader.openTransactions, 0);
    }
    // A token object without a card identity never reaches the card API.
    auto* stray = new CKorvelSecretKeyPKCSObject(true, token.get());
    token->ObjectCollection().AddHandleElement(stray);
    Mechanism m(CKM_SHA_1);
    digester.Init(&m);
    EXPECT_EQ(CodeOf([&] { digester.DigestKey(stray); }), CKR_KEY_HANDLE_INVALID);
    EXPECT_FALSE(digester.IsActive());
}

TEST_F(Digesting, AnEmptyFinalAndASecondInit)
{
    Mechanism m(CKM_MD5);
    digester.Init(&m);
    unsigned char out[16];
    unsigned long len = sizeof out;
    EXPECT_EQ(CodeOf([&] { digester.DigestFinal(out, &len); }), CKR_FUNCTION_FAILED);
    EXPECT_FALSE(digester.IsActive());

    Bytes data = hexBytes("0102030405");
    digester.Init(&m);
    digester.DigestUpdate(data.data(), data.size());
    EXPECT_EQ(CodeOf([&] { digester.Init(&m); }), CKR_OPERATION_ACTIVE);
    EXPECT_EQ(digester.ChunkCount(), 1u);
    len = sizeof out;
    digester.DigestFinal(out, &len);
    EXPECT_EQ(Bytes(out, out + len), OpenSslDigest(EVP_md5(), data));
    // An unknown mechanism is taken as MD5, as the front end never passes one.
    Mechanism other(0x12345);
    digester.Init(&other);
    len = sizeof out;
    digester.Digest(data.data(), data.size(), out, &len);
    EXPECT_EQ(Bytes(out, out + len), OpenSslDigest(EVP_md5(), data));
    digester.Finish();
}

} // namespace
