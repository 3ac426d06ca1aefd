// The operators with token keys on the road of the system: the key object's file laid on the
// simulated card (strict access conditions) as the engine writes it, the token object loaded from
// it, looked up by handle with its card re-check, and the card's key used only while the user's
// PIN is verified around the operation.
#include <openssl/evp.h>

#include <random>

#include "CardObjectsFixture.h"
#include "OperatorTestHelpers.h"
#include "HexText.h"
#include "card/OpenSslRsa.h"
#include "objects/CodeOf.h"
#include "operations/Decryptor.h"
#include "operations/Signer.h"

namespace {

class LoadedCardKeys : public TokenObjectsOnCard {
protected:
    std::mt19937 rng{2106};
    Bytes n, e = {0x01, 0x00, 0x01};

    // The user's key of object number, its modulus kept in n.
    CK_ULONG UserRsaKey(unsigned short number, unsigned long modulusBytes)
    {
        return TokenObjectsOnCard::UserRsaKey(number, modulusBytes, &n);
    }
};

TEST_F(LoadedCardKeys, AKeyLoadedFromItsObjectFileSignsAndDecryptsForTheUser)
{
    StartSession();
    Login(true);
    const CK_ULONG key = UserRsaKey(0x0203, 256);
    CSigner signer(*session);
    CDecryptor decryptor(*session);

    Bytes data(77);
    for (auto& b : data)
        b = static_cast<uint8_t>(rng());
    Mechanism sha(CKM_SHA256_RSA_PKCS);
    signer.Init(key, 256, false, &sha);
    Bytes sig(256);
    unsigned long len = sig.size();
    ASSERT_EQ(CodeOf([&] { signer.Sign(data.data(), data.size(), sig.data(), &len); }), CKR_OK);
    signer.Finish();
    EXPECT_TRUE(VerifiesSha256Pkcs1(n, e, OpenSslDigest(EVP_sha256(), data), sig));

    const Bytes block = Cat(hexBytes("0002"), Cat(Bytes(176, 0x5A), Cat(Bytes(1, 0), data)));
    Bytes sealed = RsaPublic(n, e, block), out(256);
    Mechanism pkcs(CKM_RSA_PKCS);
    decryptor.Init(key, 256, &pkcs, false);
    len = out.size();
    ASSERT_EQ(CodeOf([&] { decryptor.Decrypt(sealed.data(), 256, out.data(), &len); }), CKR_OK);
    decryptor.Finish();
    EXPECT_EQ(Bytes(out.begin(), out.begin() + len), data);
    // The user's PIN was verified for each card operation and cleared after it.
    EXPECT_FALSE(card->model().isVerified(card->model().mf(), 0x20));
    EXPECT_EQ(reader.openTransactions, 0);

    // Without a login nothing verifies the PIN: the card refuses its key (security status not
    // satisfied), and the operation ends.
    Login(false);
    card->setApduLog(true);
    card->clearApduLog();
    signer.Init(key, 256, false, &sha);
    len = sig.size();
    EXPECT_EQ(CodeOf([&] { signer.Sign(data.data(), data.size(), sig.data(), &len); }),
              CKR_DEVICE_ERROR);
    bool refused = false;
    for (const cardsim::ApduLogEntry& entry : card->apduLog())
        refused = refused || (entry.command.size() > 1 && entry.command[1] == 0x2A &&
                              entry.response == hexBytes("6982"));
    EXPECT_TRUE(refused);
    EXPECT_FALSE(signer.IsActive());
    EXPECT_EQ(reader.openTransactions, 0);
}

} // namespace
