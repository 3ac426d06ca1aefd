// Secret keys generated on the simulated card: the value comes from the card's random numbers; a
// session key stays in memory, a token key gets its key object on the card and an object file
// whose value record is blanked, marked complete last.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "ObjectFilesFixture.h"
#include "objects/CodeOf.h"

namespace {

class SecretKeyGeneration : public NimbaTokenWithObjectFiles {
protected:
    static std::unique_ptr<CKorvelSecretKeyPKCSObject> Key(bool onToken)
    {
        auto key = std::make_unique<CKorvelSecretKeyPKCSObject>(onToken, nullptr);
        const CK_ULONG cls = CKO_SECRET_KEY;
        key->GetAttribute(CKA_CLASS)->SetValue(&cls, sizeof cls);
        const CK_BBOOL no = CK_FALSE;
        key->GetAttribute(CKA_PRIVATE)->SetValue(&no, 1);
        key->SetIsPublic(true);
        return key;
    }
    static CK_ULONG KeyType(const IPKCSObject& obj)
    {
        CK_ULONG type = 0;
        ReadULongValue(*obj.GetAttribute(CKA_KEY_TYPE), type);
        return type;
    }
    // Commands of the log with this INS.
    size_t Count(unsigned char ins) const
    {
        const auto log = card->apduLog();
        return static_cast<size_t>(std::count_if(log.begin(), log.end(), [&](const auto& e) {
            return e.command.size() > 1 && e.command[1] == ins;
        }));
    }
};

TEST_F(SecretKeyGeneration, ASessionKeyStaysInMemory)
{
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
        card->clearApduLog();
        token->BeginTransaction(nullptr, false, false);
        EXPECT_NO_THROW(token->GenerateSecretKeyObject(key.get(), c.mechanism));
        token->EndTransaction(nullptr, false);
        EXPECT_EQ(key->GetAttribute(CKA_VALUE)->ulValueLen, c.length);
        EXPECT_EQ(KeyType(*key), c.keyType);
        EXPECT_EQ(Count(0xD6) + Count(0xE0), 0u) << "nothing written to the card";
        card->setApduLog(false);
    }
}

TEST_F(SecretKeyGeneration, ATokenKeyGetsItsKeyObjectAndABlankedObjectFile)
{
    StartToken();
    const std::string before = card->snapshot();
    auto key = Key(true);
    token->BeginTransaction(nullptr, false, false);
    VerifyUserPinOnCard();
    const CK_RV rv = CodeOf([&] { token->GenerateSecretKeyObject(key.get(), CKM_DES2_KEY_GEN); });
    token->EndTransaction(nullptr, false);
    ASSERT_EQ(rv, CKR_OK);
    EXPECT_EQ(KeyType(*key), CKK_DES2);
    const CAttribute* value = key->GetAttribute(CKA_VALUE);
    ASSERT_EQ(value->ulValueLen, 16u);
    ASSERT_NE(key->TokenId(), nullptr);
    const unsigned short number = dynamic_cast<const BaseObjectId&>(*key->TokenId()).GetId();
    EXPECT_EQ(number & 0x7F00, 0x0300);
    EXPECT_EQ(key->TokenType(), TOKEN_OBJECT_SECRET_KEY);

    const cardsim::Bytes file = PublicFile(number);
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(file[0], 0x00) << "marked complete";
    const std::string secret(static_cast<const char*>(value->pValue), value->ulValueLen);
    EXPECT_EQ(std::search(file.begin(), file.end(), secret.begin(), secret.end()), file.end())
        << "the key's value never lies in its object file";
    const size_t record = value->RecordOffset() + ObjectFileImage::kRecordHeaderSize;
    ASSERT_LE(record + 16, file.size());
    EXPECT_TRUE(std::all_of(file.begin() + record, file.begin() + record + 16,
                            [](unsigned char b) { return b == 0; }));
    // The card holds the object file and the key object beside it.
    const auto changes = cardsim::CardSim::diff(before, card->snapshot());
    EXPECT_GE(changes.size(), 2u);
}

} // namespace
