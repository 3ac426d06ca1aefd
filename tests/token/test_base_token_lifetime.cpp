// The base token's construction and lifetime: the initial state, the map of well-known card
// files with their path and creation forms, what the token owns and frees, the secrets it wipes
// on destruction, and the small shared helpers (SafeDelete, the DS-support cache, the directory
// areas of the shared block, the admin file of a kind, the card check).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <type_traits>

#include "BaseTokenFixture.h"
#include "NIMBAToken/NIMBAFID.h"
#include "token/BaseObjectId.h"
#include "token/FSTokenSharedMemory.h"

namespace {

using LifetimeTest = BaseTokenOnSimulator;

// The test builds a token of its own instead of using the fixture's, so no state that a fixture or
// an earlier call put into that one can show up in these values.
TEST_F(LifetimeTest, ConstructionSetsTheInitialState)
{
    CTestBaseToken fresh(slot, api, profile);
    EXPECT_EQ(fresh.LoginUser(), static_cast<unsigned long>(TOKEN_LOGIN_NOBODY));
    EXPECT_EQ(fresh.TokenState(), CBaseToken::TOKEN_STATE_NONE);
    EXPECT_FALSE(fresh.Valid());
    EXPECT_FALSE(fresh.InTokenRecognition());
    EXPECT_FALSE(fresh.CardSupportedByLibrary());
    EXPECT_FALSE(fresh.FIPSMode());
    EXPECT_FALSE(fresh.SignaturePINDialogWasAlreadyOpened());
    EXPECT_TRUE(fresh.PinsAreProtectedBySM());
    EXPECT_FALSE(fresh.PinIsLockedSpecificCard());
    EXPECT_EQ(fresh.CardTypeForInitPINData(), 0);
    EXPECT_FALSE(fresh.CardOSSupportX931RsaKeyGeneration());
    EXPECT_FALSE(fresh.IsLoginRequiredInGetObjectIds(TOKEN_OBJECT_DATA, 1));
    EXPECT_EQ(fresh.GetCardAPI(), &api);
    for (int c = 0; c < CBaseToken::CRED_COUNT; ++c)
        EXPECT_EQ(fresh.Credential(static_cast<CBaseToken::ECredential>(c)).length, 0u) << c;
    EXPECT_EQ(fresh.SessionCollection().Size(), 0u);
    EXPECT_EQ(fresh.ObjectCollection().Size(), 0u);
    // The map has its full set of entries from the start, also for files the token never creates:
    // those have an entry whose creation form is null, not a missing entry.
    EXPECT_EQ(fresh.FileMapSize(), static_cast<size_t>(CBaseToken::FID_COUNT));
}

TEST_F(LifetimeTest, ConstructionTouchesNoCard)
{
    // Commands sent while the fixture was set up are dropped first. The inner scope then ends
    // before the count is taken, so the destructor has to be as silent towards the card as the
    // constructor.
    talker.clearWire();
    {
        CTestBaseToken fresh(slot, api, profile);
    }
    EXPECT_EQ(talker.wire().size(), 0u);
}

// Restores an environment setting at the end of the scope.
class EnvSetting {
public:
    // The name is kept as a pointer and used again in the destructor, so it must outlive the
    // object; the callers pass string literals. A null value means the setting is to be absent,
    // which differs from an empty one.
    EnvSetting(const char* name, const char* value) : m_name(name)
    {
        const char* old = std::getenv(name);
        // The old value is copied before the environment is changed, because a later setenv or
        // unsetenv may invalidate what getenv returned. The flag tells a setting that was absent
        // from one that was set to an empty string.
        m_had = old != nullptr;
        if (m_had)
            m_old = old;
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~EnvSetting()
    {
        // A setting that was absent before is removed again; restoring it as an empty string would
        // leave later tests with a variable that getenv finds.
        if (m_had)
            setenv(m_name, m_old.c_str(), 1);
        else
            unsetenv(m_name);
    }

private:
    const char* m_name;
    bool m_had;
    std::string m_old;
};

TEST_F(LifetimeTest, TheDigitalSignatureSettingsComeFromTheEnvironment)
{
    {
        // Both settings are declared before the token, so they are in place when it is built and,
        // as locals end in reverse order, are restored after it is gone.
        EnvSetting policy("DS_CREATION_POLICY", "2");
        EnvSetting prefix("DS_NAME_PREFIX", "DS-");
        CTestBaseToken fresh(slot, api, profile);
        EXPECT_EQ(fresh.DsCreationPolicyForTest(), 2u);
        EXPECT_EQ(fresh.DsNamePrefixForTest(), "DS-");
    }
    {
        // The null values remove the settings even if the shell that runs the tests has them, so
        // the defaults are checked on any machine: policy 0 and an empty prefix.
        EnvSetting policy("DS_CREATION_POLICY", nullptr);
        EnvSetting prefix("DS_NAME_PREFIX", nullptr);
        CTestBaseToken fresh(slot, api, profile);
        EXPECT_EQ(fresh.DsCreationPolicyForTest(), 0u);
        EXPECT_EQ(fresh.DsNamePrefixForTest(), "");
    }
}

TEST_F(LifetimeTest, ADigitalSignatureKeyIsMarkedByThePrefixOfItsId)
{
    struct Case {
        const char* policy;
        const char* prefix;
        std::string id;
        bool match;
    };
    // A match needs policy 2, a prefix and an id that begins with it. With prefix "DS-" the id
    // "DS-" itself matches, "DS" is one byte short, and "xDS-key" has the prefix at offset 1
    // instead of 0. Without a prefix setting nothing matches, although an empty prefix would begin
    // any id.
    const Case cases[] = {
        {"2", "DS-", "DS-key", true},      {"2", "DS-", "DS-", true},
        {"2", "DS-", "DS", false},         {"2", "DS-", "xDS-key", false},
        {"1", "DS-", "DS-key", false},     {"2", nullptr, "DS-key", false},
        {nullptr, "DS-", "DS-key", false},
    };
    for (const Case& c : cases) {
        EnvSetting policy("DS_CREATION_POLICY", c.policy);
        EnvSetting prefix("DS_NAME_PREFIX", c.prefix);
        CTestBaseToken fresh(slot, api, profile);
        // CK_ATTRIBUTE takes a non-const pointer, so the id is copied into a string the test may
        // hand out. The length leaves out the terminating zero: "DS-key" is passed as 6 bytes.
        std::string value = c.id;
        CK_ATTRIBUTE id{CKA_ID, &value[0], value.size()};
        // The label carries the same bytes as the id. A null id with this label must still be
        // refused, which shows that a label cannot stand in for the id.
        CK_ATTRIBUTE label{CKA_LABEL, &value[0], value.size()};
        EXPECT_EQ(fresh.DsPrefixMatch(&id, &label), c.match) << c.id;
        EXPECT_FALSE(fresh.DsPrefixMatch(nullptr, &label));
    }
}

// The identifiers the card token builds from the table, against the card's layout.
TEST_F(LifetimeTest, TheWellKnownFilesLieWhereTheCardLayoutPutsThem)
{
    using E = CBaseToken;
    struct Case {
        CBaseToken::EFileIdObjects id;
        std::shared_ptr<IFID> path;
        std::shared_ptr<IFID> creation; // null: the token never creates it
    };
    // The three helpers build the expected identifiers: a file below a directory, the same with
    // the name used at creation, and a key object, whose number is one byte where a file has a
    // two-byte identifier.
    auto in = [](const PathOfShortFID& p, unsigned short fid) {
        return std::make_shared<FidInNIMBAPathFID>(p, fid);
    };
    auto named = [](const PathOfShortFID& p, unsigned short fid, const char* name) {
        return std::make_shared<FidAndNameInNIMBAPathFID>(p, fid, name);
    };
    auto key = [](const PathOfShortFID& p, unsigned char number) {
        return std::make_shared<KOInNIMBAPathFID>(p, number);
    };
    const NIMBAMFFID mf;
    const P11FID p11;
    // A file can appear twice with different rules: 0xEEED below the P11 directory has a creation
    // form, while the old entry for 0xEEED directly below the master file has a path but null for
    // creation. The same holds for 0xEEEE and 0xEEEF. The diversification data has a creation form
    // whose name is null.
    const Case cases[] = {
        {E::FID_PUBLIC_DF, std::make_shared<PublicFID>(), named(p11, 0x3001, "PUBLIC")},
        {E::FID_PRIVATE_DF, std::make_shared<PrivateFID>(), named(p11, 0x3002, "PRIVATE")},
        {E::FID_PKCS11_DF, std::make_shared<P11FID>(), named(mf, 0x3000, "ZETPKCS")},
        {E::FID_MINIDRIVER_DF, std::make_shared<MDFID>(), nullptr},
        {E::FID_SSCD_DF, std::make_shared<SSCDFID>(), nullptr},
        {E::FID_VERIFICATION_TYPE, in(mf, 0x1000), named(mf, 0x1000, "Verification")},
        {E::FID_TOKEN_INFO, in(p11, 0xC000), named(p11, 0xC000, "TokenInfo")},
        {E::FID_USER_PIN_HISTORY, in(p11, 0xB000), named(p11, 0xB000, "UserHist")},
        {E::FID_DIVERSIFICATION_DATA, in(p11, 0xCCC0), named(p11, 0xCCC0, nullptr)},
        {E::FID_DATABASE_EEED, in(p11, 0xEEED), named(p11, 0xEEED, "EEED")},
        {E::FID_OLD_DATABASE_EEED, in(mf, 0xEEED), nullptr},
        {E::FID_DATABASE_EEEE, in(p11, 0xEEEE), named(p11, 0xEEEE, "EEEE")},
        {E::FID_OLD_DATABASE_EEEE, in(mf, 0xEEEE), nullptr},
        {E::FID_DATABASE_EEEF, in(p11, 0xEEEF), named(p11, 0xEEEF, "EEEF")},
        {E::FID_OLD_DATABASE_EEEF, in(mf, 0xEEEF), nullptr},
        {E::FID_DS_EXISTENCE_MAP, in(SSCDFID(), 0x4000), nullptr},
        {E::FID_CARDCF, in(MDFID(), 0x4001), named(MDFID(), 0x4001, "cardcf")},
        {E::FID_CACHE_BACKUP, in(mf, 0x1001), named(mf, 0x1001, "CACHE")},
        {E::FID_USER_PIN, key(mf, 0x20), nullptr},
        {E::FID_SO_PIN, key(mf, 0x10), nullptr},
        {E::FID_DS_PIN, key(SSCDFID(), 0x40), nullptr},
        {E::FID_DS_PUK, key(SSCDFID(), 0x41), nullptr},
        {E::FID_DS_ACTIVATION_KEY, key(p11, 0x50), nullptr},
        {E::FID_DS_DEACTIVATION_KEY, key(p11, 0x51), nullptr},
        {E::FID_COMPOSITE_USER_KEY, key(mf, 0x23), nullptr},
        {E::FID_TRANSPORT2_KEY, key(mf, 0x02), nullptr},
        {E::FID_KEY_30, key(mf, 0x30), nullptr},
        {E::FID_KEY_35, key(mf, 0x35), nullptr},
        {E::FID_KEY_32, key(mf, 0x32), nullptr},
        {E::FID_KEY_24, key(mf, 0x24), nullptr},
        {E::FID_KEY_25, key(mf, 0x25), nullptr},
    };
    // The row count is tied to the enumeration at compile time, so a new entry in EFileIdObjects
    // stops the build until a row with its expected path and creation form is added here.
    static_assert(std::extent<decltype(cases)>::value == CBaseToken::FID_COUNT, "every entry");
    for (const Case& c : cases) {
        IFID* path = token->GetFileIdObject(c.id, false);
        IFID* creation = token->GetFileIdObject(c.id, true);
        // This has to be an assertion that ends the test, since the next line dereferences the
        // pointer. The comparison there is by value: the token's identifier and the expected one
        // are separate objects.
        ASSERT_NE(path, nullptr) << c.id;
        EXPECT_TRUE(*path == *c.path) << c.id;
        if (c.creation == nullptr) {
            EXPECT_EQ(creation, nullptr) << c.id;
        } else {
            ASSERT_NE(creation, nullptr) << c.id;
            EXPECT_TRUE(*creation == *c.creation) << c.id;
        }
    }
    // The token's own files are where the simulated Token card has them.
    Bytes verification(1);
    // The length is passed by address: it goes in as the one byte the buffer has room for and is
    // checked after the read, so a shorter answer from the card would show.
    unsigned short length = 1;
    api.ReadBinary(*token->GetFileIdObject(CBaseToken::FID_VERIFICATION_TYPE, false), 0, &length,
                   verification.data());
    EXPECT_EQ(length, 1u);
    // The pointers are compared, not the values: the getter has to hand out the map's own object,
    // so replacing the entry changes both answers together.
    EXPECT_EQ(token->GetDSExistenceMapFile(),
              token->GetFileIdObject(CBaseToken::FID_DS_EXISTENCE_MAP, false));
}

// An identifier that counts how many of its kind are alive.
class CountedFID : public ShortFID {
public:
    // The counter belongs to the test and is held by reference, so it must be declared before the
    // token that will delete these objects.
    explicit CountedFID(int& alive) : ShortFID(0x1234), m_alive(alive) { ++m_alive; }
    ~CountedFID() override { --m_alive; }

private:
    int& m_alive;
};

TEST_F(LifetimeTest, DestructionDeletesBothFormsOfEveryEntry)
{
    int alive = 0;
    {
        CTestBaseToken fresh(slot, api, profile);
        // The token takes over both pointers and deletes them in its destructor; the test must not
        // free them. Two objects for the token info and one for the SSCD directory make the count
        // of 3.
        fresh.ReplaceFileIdObject(CBaseToken::FID_TOKEN_INFO, new CountedFID(alive),
                                  new CountedFID(alive));
        fresh.ReplaceFileIdObject(CBaseToken::FID_SSCD_DF, new CountedFID(alive), nullptr);
        EXPECT_EQ(alive, 3);
        EXPECT_EQ(fresh.GetFileIdObject(CBaseToken::FID_SSCD_DF, true), nullptr);
    }
    EXPECT_EQ(alive, 0) << "path and creation forms deleted, a missing creation form skipped";

    // A map without an entry answers null for both forms.
    CTestBaseToken fresh(slot, api, profile);
    fresh.ReplaceFileIdObject(CBaseToken::FID_KEY_25, nullptr, nullptr);
    EXPECT_EQ(fresh.GetFileIdObject(CBaseToken::FID_KEY_25, false), nullptr);
    // The value 31 equals FID_COUNT, as the table of 31 rows and its static_assert show. A lookup
    // beyond the entries has to answer null for both forms, like an entry whose forms are null.
    EXPECT_EQ(fresh.GetFileIdObject(static_cast<CBaseToken::EFileIdObjects>(31), false), nullptr);
    EXPECT_EQ(fresh.GetFileIdObject(static_cast<CBaseToken::EFileIdObjects>(31), true), nullptr);
}

bool AllZero(const unsigned char* p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (p[i] != 0)
            return false;
    return true;
}

// The token is built in storage of the test's own, so that its bytes can be looked at after the
// destructor ran.
TEST_F(LifetimeTest, DestructionWipesEveryCredentialTheTicketKeyAndTheDiversificationData)
{
    // The array has the size and alignment of the token because placement new adds neither. It
    // outlives the destructor call, which a heap block freed by delete would not.
    alignas(CTestBaseToken) unsigned char storage[sizeof(CTestBaseToken)];
    CTestBaseToken* t = new (storage) CTestBaseToken(slot, api, profile);
    const unsigned char* credentials[CBaseToken::CRED_COUNT];
    for (int c = 0; c < CBaseToken::CRED_COUNT; ++c) {
        CBaseToken::CredentialBuffer& b =
            t->CredentialForTest(static_cast<CBaseToken::ECredential>(c));
        // The whole buffer is filled and a length of 24 is set, so there is something to wipe;
        // after the destructor the first 24 bytes are looked at. The address is noted now because
        // no member may be called on a destroyed token.
        std::memset(b.data, 0xA5, sizeof b.data);
        b.length = 24;
        credentials[c] = b.data;
    }
    const unsigned char* ticketKey = t->TicketKey();
    // The key must be non-zero while the token lives, or finding zeros after the destructor would
    // prove nothing.
    EXPECT_FALSE(AllZero(ticketKey, CBaseToken::kTicketKeyLength));
    unsigned char* diversification = t->DiversificationDataForTest();
    std::memset(diversification, 0x5A, 8);

    // The destructor is called by hand because the token came from placement new. There must be no
    // delete, as the storage is a local array, and t must not be used as a token from here on.
    t->~CTestBaseToken();
    for (int c = 0; c < CBaseToken::CRED_COUNT; ++c)
        EXPECT_TRUE(AllZero(credentials[c], 24)) << "credential buffer " << c;
    EXPECT_TRUE(AllZero(ticketKey, CBaseToken::kTicketKeyLength)) << "the ticket key";
    EXPECT_TRUE(AllZero(diversification, 8)) << "the diversification data";
}

TEST_F(LifetimeTest, TheTicketKeyIsNoConstantOfTheLibrary)
{
    CTestBaseToken other(slot, api, profile);
    // A key built into the code would be the same in both tokens and memcmp would return 0, so a
    // difference shows that the key is drawn for each token.
    EXPECT_NE(std::memcmp(token->TicketKey(), other.TicketKey(), CBaseToken::kTicketKeyLength), 0)
        << "two tokens drew the same key";
}

// A card API whose deletions meet a write-protected token.
class WriteProtectedCardAPI : public NimbaCardAPI {
public:
    using NimbaCardAPI::NimbaCardAPI;
    void DeleteFile(IFID&) override { throw ckeTokenWriteProtected(); }
};

TEST_F(LifetimeTest, SafeDeleteSwallowsAllButAReportedWriteProtection)
{
    // An existing file goes; a missing one is no failure, whatever the flag.
    ASSERT_NE(card.model().mf().child(0x3000)->child(0xEEEF), nullptr);
    // Both paths point below the P11 directory; the first file exists on the simulated card, as
    // the assertion above makes sure, and the second does not.
    FidInNIMBAPathFID eeef(P11FID(), 0xEEEF);
    FidInNIMBAPathFID missing(P11FID(), 0x0BAD);
    VerifySO();
    EXPECT_EQ(CodeOf([&] { token->SafeDelete(&eeef, true); }), CKR_OK);
    EXPECT_EQ(card.model().mf().child(0x3000)->child(0xEEEF), nullptr);
    EXPECT_EQ(CodeOf([&] { token->SafeDelete(&missing, true); }), CKR_OK);
    EXPECT_EQ(CodeOf([&] { token->SafeDelete(&missing, false); }), CKR_OK);
    // A null identifier is accepted and does nothing, so callers may pass a map entry's missing
    // creation form without testing it first.
    EXPECT_EQ(CodeOf([&] { token->SafeDelete(nullptr, true); }), CKR_OK);

    // This API always throws from DeleteFile, whatever file is named, so even the missing file now
    // meets write protection. The flag alone decides the result: true lets
    // CKR_TOKEN_WRITE_PROTECTED out, false swallows it.
    WriteProtectedCardAPI protectedApi(static_cast<NIMBALib::IApduTalker*>(&talker));
    CTestBaseToken onProtected(slot, protectedApi, profile);
    EXPECT_EQ(CodeOf([&] { onProtected.SafeDelete(&missing, true); }), CKR_TOKEN_WRITE_PROTECTED);
    EXPECT_EQ(CodeOf([&] { onProtected.SafeDelete(&missing, false); }), CKR_OK);
}

TEST_F(LifetimeTest, TheDigitalSignatureAnswerIsAskedOnceThenCached)
{
    talker.clearWire();
    // The test does not fix whether the answer is yes or no. It requires that the first call talks
    // to the card and that the second gives the same answer with no command on the wire.
    const bool first = token->IsDSSupported();
    EXPECT_GT(talker.wire().size(), 0u) << "the first answer comes from the settings database";
    talker.clearWire();
    EXPECT_EQ(token->IsDSSupported(), first);
    EXPECT_EQ(talker.wire().size(), 0u);
}

TEST_F(LifetimeTest, ADirectoryAreaIsChosenByTheIdsScope)
{
    CFSTokenSharedMemory& block = *token->SharedForTest().GetTokenSharedMemeory();
    struct Case {
        IObjectId::ObjectScope_t scope;
        CSharedMemoryForDF* area;
    };
    // The KORVEL scope has no area of its own and shares the public one. Two object types are
    // tried for each scope, because the area is chosen by the scope and the admin block inside it
    // by the type.
    const Case cases[] = {
        {IObjectId::SCOPE_PUBLIC, &block.m_publicDF},
        {IObjectId::SCOPE_KORVEL, &block.m_publicDF},
        {IObjectId::SCOPE_PRIVATE, &block.m_privateDF},
    };
    for (const Case& c : cases)
        for (TokenObjectType_t type : {TOKEN_OBJECT_PUBLIC_KEY, TOKEN_OBJECT_DATA}) {
            BaseObjectId id(0x0101, c.scope, "");
            EXPECT_EQ(token->GetSharedMemoryAdmin(type, id), (*c.area)[type])
                << c.scope << " " << type;
        }
}

TEST_F(LifetimeTest, AnAdminFileIsPickedByKindAndEveryOtherKindGetsTheSecretKeyOne)
{
    // Distinct addresses stand for the six admin files; none is used through them.
    unsigned char places[CBaseToken::ADMIN_COUNT];
    for (int i = 0; i < CBaseToken::ADMIN_COUNT; ++i)
        token->SetAdminFileForTest(i, reinterpret_cast<CAdminFile*>(&places[i]));
    // The values 0 and 0x700 are no kind from the rows above them and still get the secret key
    // file: the lookup falls back to it and does not answer null.
    const std::pair<TokenObjectType_t, int> cases[] = {
        {TOKEN_OBJECT_PRIVATE_KEY, CBaseToken::ADMIN_PRIVATE_KEYS},
        {TOKEN_OBJECT_PUBLIC_KEY, CBaseToken::ADMIN_PUBLIC_KEYS},
        {TOKEN_OBJECT_X509_CERTIFICATE, CBaseToken::ADMIN_X509_CERTIFICATES},
        {TOKEN_OBJECT_ATTRIBUTE_CERTIFICATE, CBaseToken::ADMIN_ATTRIBUTE_CERTIFICATES},
        {TOKEN_OBJECT_DATA, CBaseToken::ADMIN_DATA_OBJECTS},
        {TOKEN_OBJECT_SECRET_KEY, CBaseToken::ADMIN_SECRET_KEYS},
        {static_cast<TokenObjectType_t>(0), CBaseToken::ADMIN_SECRET_KEYS},
        {static_cast<TokenObjectType_t>(0x700), CBaseToken::ADMIN_SECRET_KEYS},
    };
    for (const auto& c : cases)
        EXPECT_EQ(token->GetAdmin(c.first), reinterpret_cast<CAdminFile*>(&places[c.second]))
            << c.first;
    // The addresses point into a local array that ends with this test, while the fixture's token
    // lives longer. They are taken out so that the token never uses or frees them.
    for (int i = 0; i < CBaseToken::ADMIN_COUNT; ++i)
        token->SetAdminFileForTest(i, nullptr);
}

TEST_F(LifetimeTest, TheCardCheckComparesTheReadersEventCountWithTheSlots)
{
    // The slot's version is 5. The reader value 0x01000005 has 5 in its low 24 bits and passes,
    // 0x01000006 has 6 and means the card was removed or exchanged, and 0x00000005 passes though
    // its top byte differs.
    slot.SetVersion(0x05);
    slot.m_shared.m_pcscInfo = 0x01000005;
    EXPECT_EQ(CodeOf([&] { token->CheckCardUnchanged(); }), CKR_OK);
    slot.m_shared.m_pcscInfo = 0x01000006;
    EXPECT_EQ(CodeOf([&] { token->CheckCardUnchanged(); }), CKR_DEVICE_REMOVED);
    slot.m_shared.m_pcscInfo = 0x00000005; // only the low 24 bits count
    EXPECT_EQ(CodeOf([&] { token->CheckCardUnchanged(); }), CKR_OK);
}

} // namespace
