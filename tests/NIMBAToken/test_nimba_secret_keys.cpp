// Secret keys generated on the simulated card: the value comes from the card's random numbers; a
// session key stays in memory, a token key gets its key object on the card and an object file
// whose value record is blanked, marked complete last.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "NIMBAToken/NIMBAObjectFiles.h"
#include "ObjectFilesFixture.h"
#include "objects/CodeOf.h"

namespace {

// Builds a key template, has the token generate into it, and judges the outcome from two sides:
// the attributes of the key object and the traffic or contents of the simulated card. Count looks
// through the log as it stands, so a test has to switch the log on and clear it just before the
// step it measures.
class SecretKeyGeneration : public NimbaTokenWithObjectFiles {
protected:
    // The template sets neither CKA_KEY_TYPE nor CKA_VALUE; the tests look to
    // GenerateSecretKeyObject for both.
    static std::unique_ptr<CKorvelSecretKeyPKCSObject> Key(bool onToken)
    {
        auto key = std::make_unique<CKorvelSecretKeyPKCSObject>(onToken, nullptr);
        const CK_ULONG cls = CKO_SECRET_KEY;
        key->GetAttribute(CKA_CLASS)->SetValue(&cls, sizeof cls);
        const CK_BBOOL no = CK_FALSE;
        key->GetAttribute(CKA_PRIVATE)->SetValue(&no, 1);
        // The object's own public flag is set apart from CKA_PRIVATE, and the two must agree: the
        // token key test looks for the file with PublicFile.
        key->SetIsPublic(true);
        return key;
    }
    static CK_ULONG KeyType(const IPKCSObject& obj)
    {
        // The start value 0 is CKK_RSA, so an attribute that yields no number cannot pass for one
        // of the DES types.
        CK_ULONG type = 0;
        ReadULongValue(*obj.GetAttribute(CKA_KEY_TYPE), type);
        return type;
    }
    // Commands of the log with this INS.
    size_t Count(unsigned char ins) const
    {
        const auto log = card->apduLog();
        return static_cast<size_t>(std::count_if(log.begin(), log.end(), [&](const auto& e) {
            // INS is the second byte of a command, after CLA, so a command of a single byte is
            // passed over rather than read past its end.
            return e.command.size() > 1 && e.command[1] == ins;
        }));
    }
};

TEST_F(SecretKeyGeneration, ASessionKeyStaysInMemory)
{
    // The lengths count the parity bits: 8 bytes for each DES key, hence 16 for two keys and 24
    // for three.
    const struct {
        CK_ULONG mechanism;
        unsigned long length;
        CK_ULONG keyType;
    } cases[] = {
        {CKM_DES_KEY_GEN, 8, CKK_DES},
        {CKM_DES2_KEY_GEN, 16, CKK_DES2},
        {CKM_DES3_KEY_GEN, 24, CKK_DES3},
    };
    StartToken();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mechanism);
        auto key = Key(false);
        card->setApduLog(true);
        // Clearing here keeps the commands of StartToken and of the previous case out of the
        // count.
        card->clearApduLog();
        token->BeginTransaction(nullptr, false, false);
        // EXPECT and not ASSERT: after a throw the function goes on, so the transaction is still
        // ended.
        EXPECT_NO_THROW(token->GenerateSecretKeyObject(key.get(), c.mechanism));
        token->EndTransaction(nullptr, false);
        EXPECT_EQ(key->GetAttribute(CKA_VALUE)->ulValueLen, c.length);
        EXPECT_EQ(KeyType(*key), c.keyType);
        // D6 is UPDATE BINARY and E0 is CREATE FILE, so a sum of 0 means that neither a write to a
        // binary file nor a file creation was sent.
        EXPECT_EQ(Count(0xD6) + Count(0xE0), 0u) << "nothing written to the card";
        card->setApduLog(false);
    }
}

TEST_F(SecretKeyGeneration, ATokenKeyGetsItsKeyObjectAndABlankedObjectFile)
{
    StartToken();
    const std::string before = card->snapshot();
    auto key = Key(true);
    {
        CardFrame frame(*token);
        VerifyUserPinOnCard();
        // A failed ASSERT leaves the function, but the frame is a local object, so its destructor
        // still runs.
        ASSERT_EQ(CodeOf([&] { token->GenerateSecretKeyObject(key.get(), CKM_DES2_KEY_GEN); }),
                  CKR_OK);
    }
    EXPECT_EQ(KeyType(*key), CKK_DES2);
    const CAttribute* value = key->GetAttribute(CKA_VALUE);
    ASSERT_EQ(value->ulValueLen, 16u);
    ASSERT_NE(key->TokenId(), nullptr);
    // The cast to a reference throws std::bad_cast when the id is of another class, and the null
    // check before it is needed because the pointer is dereferenced.
    const unsigned short number = dynamic_cast<const BaseObjectId&>(*key->TokenId()).GetId();
    // The mask drops the top bit and the low byte: 0x0305 and 0x8305 both give 0x0300, while
    // 0x0405 gives 0x0400 and fails.
    EXPECT_EQ(number & 0x7F00, 0x0300);
    EXPECT_EQ(key->TokenType(), TOKEN_OBJECT_SECRET_KEY);

    const cardsim::Bytes file = PublicFile(number);
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(file[0], 0x00) << "marked complete";
    // Built with an explicit length, because random key bytes may contain a zero that would end a
    // C string early.
    const std::string secret(static_cast<const char*>(value->pValue), value->ulValueLen);
    EXPECT_EQ(std::search(file.begin(), file.end(), secret.begin(), secret.end()), file.end())
        << "the key's value never lies in its object file";
    // RecordOffset points at the record's header, so the header size is added to reach the first
    // value byte. The bounds check that follows must come before the iterators are formed.
    const size_t record = value->RecordOffset() + ObjectFileImage::kRecordHeaderSize;
    ASSERT_LE(record + 16, file.size());
    EXPECT_TRUE(std::all_of(file.begin() + record, file.begin() + record + 16,
                            [](unsigned char b) { return b == 0; }));
    // The card holds the object file and the key object beside it.
    const auto changes = cardsim::CardSim::diff(before, card->snapshot());
    // A lower bound only: other nodes of the card may change along with these two.
    EXPECT_GE(changes.size(), 2u);
}

} // namespace

namespace {

// A private key's object file carries no key material: its modulus (and its public exponent when
// the file has none) comes from the key object on the card.
class PrivateKeyLoading : public NimbaTokenWithObjectFiles {};

TEST_F(PrivateKeyLoading, TheModulusComesFromTheKeyObject)
{
    StartToken();
    CardFrame frame(*token);
    VerifyUserPinOnCard();
    unsigned char exponent[] = {0x01, 0x00, 0x01};
    NimbaIEFAccessCondition privateAC{1, 1, 0, 0};
    NimbaIEFAccessCondition publicAC{0, 1, 0, 0};
    for (const bool exponentInFile : {false, true}) {
        SCOPED_TRACE(exponentInFile ? "exponent in the file" : "exponent from the card");
        // Each pass has its own file id, so the second pass does not meet the key and the file
        // that the first one left on the card.
        const unsigned short fileId = exponentInFile ? 0x0242 : 0x0241;
        const unsigned char keyNumber = static_cast<unsigned char>(NimbaKeyObjectOfKeyFile(fileId));
        // Both halves share the number derived from the file id; the public one has the top bit
        // set as well, so 0x05 would pair with 0x85.
        KOInNIMBAPathFID priv(PrivateFID(), keyNumber), pub(PublicFID(), keyNumber | 0x80);
        token->CardAPI().GenerateRSAKeyPair(pub, priv, 128, exponent, sizeof exponent, nullptr, 0,
                                            &privateAC, &publicAC);
        unsigned char modulus[256];
        // Goes in as the room in the buffer, 256, and comes back as the length of the modulus, 128
        // bytes for this 1024-bit key.
        unsigned long modulusLen = sizeof modulus;
        token->CardAPI().GetRSAModulus(priv, modulus, &modulusLen);
        ASSERT_EQ(modulusLen, 128u);

        CRSAPrivateKeyPKCSObject written(true, nullptr);
        const CK_ULONG cls = CKO_PRIVATE_KEY, type = CKK_RSA;
        written.GetAttribute(CKA_CLASS)->SetValue(&cls, sizeof cls);
        written.GetAttribute(CKA_KEY_TYPE)->SetValue(&type, sizeof type);
        written.GetAttribute(CKA_LABEL)->SetValue("key", 3);
        const CK_BBOOL yes = CK_TRUE;
        written.GetAttribute(CKA_PRIVATE)->SetValue(&yes, 1);
        CAttribute* e = written.GetAttribute(CKA_PUBLIC_EXPONENT);
        e->SetValue(exponent, sizeof exponent);
        // Only the second pass writes the exponent to the file. In the first, the exponent checked
        // below can come only from the key object on the card.
        e->SetStoreInFile(exponentInFile);
        written.GetAttribute(CKA_MODULUS)->SetStoreInFile(false);
        written.SetTokenType(TOKEN_OBJECT_PRIVATE_KEY);
        written.SetVersionData(new BaseObjectVersionData(7, 0, true));
        FidInNIMBAPathFID file(PrivateFID(), fileId);
        token->CreateWEFObject(file, &written, true, true);

        // A fresh object, so nothing set on the written one can reach the comparisons below.
        CRSAPrivateKeyPKCSObject obj(true, token.get());
        BaseObjectId id(fileId, IObjectId::SCOPE_PRIVATE, "");
        ASSERT_NO_THROW(token->InitializeObject(&obj, TOKEN_OBJECT_PRIVATE_KEY, id, nullptr, true));
        const CAttribute* m = obj.GetAttribute(CKA_MODULUS);
        ASSERT_EQ(m->ulValueLen, modulusLen);
        EXPECT_EQ(std::memcmp(m->pValue, modulus, modulusLen), 0);
        const CAttribute* pe = obj.GetAttribute(CKA_PUBLIC_EXPONENT);
        ASSERT_EQ(pe->ulValueLen, sizeof exponent);
        EXPECT_EQ(std::memcmp(pe->pValue, exponent, sizeof exponent), 0);
        EXPECT_EQ(pe->StoreInFile(), exponentInFile) << "kept in the file as it was";
    }
}

} // namespace
