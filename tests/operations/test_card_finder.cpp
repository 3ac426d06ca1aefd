// The object search of a session over the simulated Token card: which token and session objects a
// template finds with and without a user login, in which order, a search that stays intact while a
// second one is refused, and card objects that cannot be read missing from the results without
// hiding the others.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "CardObjectsFixture.h"
#include "objects/CodeOf.h"
#include "operations/Finder.h"
#include "token/FSTokenSharedMemory.h"

namespace {

class CardSearch : public TokenObjectsOnCard {
protected:
    std::unique_ptr<CFinder> finder;

    void SetUp() override
    {
        TokenObjectsOnCard::SetUp();
        StartSession();
        CreatePublicObject(*Stored(DataObject("pub", "p")), 0x0601);
        CreatePrivateObject(*Stored(PrivateDataObject("priv", "s")), 0x0602);
        auto maker = Stored(DataObject("maker", "m"));
        const CK_BBOOL yes = CK_TRUE;
        maker->GetAttribute(CKA_ZET_PROTECTED)->SetValue(&yes, 1);
        CreatePublicObject(*maker, 0x8604);
        CreatePublicObject(*Stored(Certificate("cert", "c")), 0x0401);
        AddSessionObject("session pub", false);
        AddSessionObject("session priv", true);
        finder = std::make_unique<CFinder>(*session);
    }
    void TearDown() override
    {
        finder.reset();
        TokenObjectsOnCard::TearDown();
    }
    // A new token that knows no object yet, with a user session and a finder on it; the session
    // objects of SetUp made again when asked.
    void StartAgain(bool sessionObjects)
    {
        finder.reset();
        session.reset();
        StartSession();
        Login(true);
        if (sessionObjects) {
            AddSessionObject("session pub", false);
            AddSessionObject("session priv", true);
        }
        finder = std::make_unique<CFinder>(*session);
    }
    // A token object as its file holds it: CKA_TOKEN TRUE.
    template <typename T>
    static std::unique_ptr<T> Stored(std::unique_ptr<T> obj)
    {
        const CK_BBOOL yes = CK_TRUE;
        obj->GetAttribute(CKA_TOKEN)->SetValue(&yes, 1);
        return obj;
    }
    void AddSessionObject(const std::string& label, bool isPrivate)
    {
        auto obj = DataObject(label, "v");
        obj->SetIsToken(false);
        const CK_BBOOL token = CK_FALSE, priv = isPrivate ? CK_TRUE : CK_FALSE;
        obj->GetAttribute(CKA_TOKEN)->SetValue(&token, 1);
        obj->GetAttribute(CKA_PRIVATE)->SetValue(&priv, 1);
        obj->SetIsPublic(!isPrivate);
        session->Objects().AddHandleElement(obj.release());
    }
    static std::string LabelOf(CK_ULONG handle)
    {
        CPKCSObject* obj = CPKCSObject::GetObjectForRead(handle, false);
        const CAttribute* a = obj->GetAttribute(CKA_LABEL);
        std::string label(static_cast<const char*>(a->pValue), a->ulValueLen);
        CPKCSObject::ReleaseObject(obj);
        return label;
    }
    // Every handle of one complete search, in the order handed out.
    std::vector<CK_ULONG> Search(std::vector<CK_ATTRIBUTE> templ)
    {
        finder->Init(nullptr, 0, templ.empty() ? nullptr : templ.data(), templ.size(), false);
        std::vector<CK_ULONG> handles;
        for (CK_ULONG h = finder->GetNextObjectHandle(); h != 0; h = finder->GetNextObjectHandle())
            handles.push_back(h);
        finder->Finish();
        return handles;
    }
    std::vector<std::string> Labels(std::vector<CK_ATTRIBUTE> templ)
    {
        std::vector<std::string> labels;
        for (CK_ULONG h : Search(std::move(templ)))
            labels.push_back(LabelOf(h));
        return labels;
    }
};

TEST_F(CardSearch, TheScopeOfATemplateWithAndWithoutALogin)
{
    using L = std::vector<std::string>;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_ULONG certificate = CKO_CERTIFICATE;
    char pub[] = "pub", maker[] = "maker";
    const struct {
        const char* what;
        std::vector<CK_ATTRIBUTE> templ;
        L loggedIn;
        L nobody;
    } cases[] = {
        {"empty template",
         {},
         L{"pub", "priv", "cert", "session pub", "session priv"},
         L{"pub", "cert", "session pub"}},
        {"private", {{CKA_PRIVATE, &yes, 1}}, L{"priv", "session priv"}, L{}},
        {"public",
         {{CKA_PRIVATE, &no, 1}},
         L{"pub", "cert", "session pub"},
         L{"pub", "cert", "session pub"}},
        {"token objects", {{CKA_TOKEN, &yes, 1}}, L{"pub", "priv", "cert"}, L{"pub", "cert"}},
        {"session objects",
         {{CKA_TOKEN, &no, 1}},
         L{"session pub", "session priv"},
         L{"session pub"}},
        {"the maker's area",
         {{CKA_ZET_PROTECTED, &yes, 1}, {CKA_LABEL, maker, 5}},
         L{"maker"},
         L{"maker"}},
        {"signature keys", {{CKA_ALWAYS_AUTHENTICATE, &yes, 1}}, L{}, L{}},
        {"one class", {{CKA_CLASS, &certificate, sizeof certificate}}, L{"cert"}, L{"cert"}},
        {"one label", {{CKA_LABEL, pub, 3}}, L{"pub"}, L{"pub"}},
    };
    for (bool user : {true, false}) {
        Login(user);
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.what << (user ? ", logged in" : ", nobody"));
            const L found = Labels(c.templ);
            // Order: by type (data before certificates), token objects by id, then sessions.
            EXPECT_EQ(found, user ? c.loggedIn : c.nobody);
        }
    }
}

// A search brings card objects into memory once; the next search finds the same objects.
TEST_F(CardSearch, ObjectsMadeByASearchStayForTheNext)
{
    Login(true);
    const std::vector<CK_ULONG> first = Search({});
    ASSERT_EQ(first.size(), 5u);
    EXPECT_EQ(token->ObjectCollection().Size(), 3u);
    EXPECT_EQ(Search({}), first);
    EXPECT_EQ(token->ObjectCollection().Size(), 3u);
}

TEST_F(CardSearch, ASecondInitIsRefusedAndTheFirstSearchGoesOn)
{
    Login(false);
    finder->Init(nullptr, 0, nullptr, 0, false);
    const CK_ULONG first = finder->GetNextObjectHandle();
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE priv{CKA_PRIVATE, &yes, 1};
    EXPECT_EQ(CodeOf([&] { finder->Init(nullptr, 0, &priv, 1, false); }), CKR_OPERATION_ACTIVE);
    EXPECT_TRUE(finder->Active());
    std::vector<std::string> rest;
    for (CK_ULONG h = finder->GetNextObjectHandle(); h != 0; h = finder->GetNextObjectHandle())
        rest.push_back(LabelOf(h));
    EXPECT_EQ(LabelOf(first), "pub");
    EXPECT_EQ(rest, (std::vector<std::string>{"cert", "session pub"}));
    EXPECT_EQ(finder->GetNextObjectHandle(), 0u) << "and 0 again";
    finder->Finish();
    EXPECT_EQ(CodeOf([&] { finder->GetNextObjectHandle(); }), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(CodeOf([&] { finder->Finish(); }), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(Labels({priv}), std::vector<std::string>{}) << "a new search opens";
}

// A card object that cannot be read is missing from the results; the others are all there.
TEST_F(CardSearch, ABrokenCardObjectHidesNoOther)
{
    Login(false);
    const struct {
        const char* what;
        cardsim::Bytes file;
    } cases[] = {
        {"a record running past the bytes read",
         {0x00, 0x00, 0x06, 0x05, 0x00, 0x20, 0x01, 0x00, 0x03, 0x00, 0x00, 0x40, 'x', 'y'}},
        {"a record of a type data objects lack",
         {0x00, 0x00, 0x06, 0x05, 0x00, 0x0D, 0x01, 0x01, 0x20, 0x00, 0x00, 0x01, 'x'}},
        {"a file that names another", {0x00, 0x00, 0x06, 0x01, 0x00, 0x0B, 0, 0, 0, 0, 0}},
        {"an empty file", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PutPublicFile(0x0605, c.file);
        RaiseCounter();
        EXPECT_EQ(Labels({}), (std::vector<std::string>{"pub", "cert", "session pub"}));
        PublicDF()->children.erase(std::remove_if(PublicDF()->children.begin(),
                                                  PublicDF()->children.end(),
                                                  [](const auto& n) { return n->fid == 0x0605; }),
                                   PublicDF()->children.end());
        RaiseCounter();
    }
}

// Every card command of a search runs inside the token's card transaction: the key kind of a
// listed private key is asked only when its object is built, not again for an object in memory.
TEST_F(CardSearch, NoCardCommandOutsideATransactionAndKeysBuiltWithTheirKind)
{
    Login(true);
    UserRsaKey(0x0203, 128);
    UserRsaKey(0x0204, 128);
    CK_ULONG cls = CKO_PRIVATE_KEY;
    const std::vector<CK_ATTRIBUTE> keys{{CKA_CLASS, &cls, sizeof cls}};
    ASSERT_EQ(Search(keys).size(), 2u);
    for (const bool inMemory : {true, false}) {
        SCOPED_TRACE(inMemory ? "keys in memory" : "keys built by the search");
        if (!inMemory) {
            // A new token knows no object yet: the search builds both keys.
            StartAgain(false);
        }
        reader.commandsOutsideTransactions = 0;
        const std::vector<CK_ULONG> found = Search(keys);
        EXPECT_EQ(reader.commandsOutsideTransactions, 0);
        ASSERT_EQ(found.size(), 2u);
        for (CK_ULONG h : found) {
            CPKCSObject* obj = CPKCSObject::GetObjectForRead(h, false);
            EXPECT_NE(dynamic_cast<CRSAPrivateKeyPKCSObject*>(obj), nullptr);
            CPKCSObject::ReleaseObject(obj);
        }
        EXPECT_EQ(reader.openTransactions, 0);
    }
}

// Between the listing and the reads of a search, while this process has let the card go, another
// process's listener resets the shared block (as every listener does after a card event): the
// search reads the listing again rather than declaring the objects gone.
TEST_F(CardSearch, ASharedListingResetUnderTheSearchHidesNoObject)
{
    Login(true);
    const std::vector<std::string> all{"pub", "priv", "cert", "session pub", "session priv"};
    ASSERT_EQ(Labels({}), all);
    for (const bool inMemory : {true, false}) {
        SCOPED_TRACE(inMemory ? "objects in memory" : "objects built by the search");
        if (!inMemory)
            StartAgain(true);
        CFSTokenSharedMemory& block = *token->TokenBlock();
        int resets = 0;
        reader.afterEnd = [&] {
            block.Reset();
            ++resets;
        };
        EXPECT_EQ(Labels({}), all);
        EXPECT_EQ(Labels({}), all) << "and again";
        reader.afterEnd = nullptr;
        EXPECT_GT(resets, 4);
    }
}

// The card, or the token's view of it, goes between the listing and the reads of a search: the
// search answers the loss, or the whole list where it needed no card (objects in memory), never
// a shorter list.
TEST_F(CardSearch, ASearchThatLosesTheCardAnswersTheLossNotAShortList)
{
    const std::vector<std::string> all{"pub", "priv", "cert", "session pub", "session priv"};
    const uint32_t before = slot.m_shared.m_pcscInfo;
    const struct {
        const char* what;
        std::function<void()> loss;
    } cases[] = {
        {"the card pulled",
         [&] {
             reader.card = nullptr;
             slot.m_present = false;
         }},
        {"the card gone mute", [&] { reader.card = nullptr; }},
        {"the reader counted another card event", [&] { slot.m_shared.m_pcscInfo = before + 1; }},
    };
    for (const bool inMemory : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.what << (inMemory ? ", objects in memory" : ""));
            // The last case's session ends with the card as that case left it.
            finder.reset();
            session.reset();
            reader.card = card.get();
            slot.m_present = true;
            slot.m_shared.m_pcscInfo = before;
            StartAgain(true);
            if (inMemory) {
                ASSERT_EQ(Labels({}), all);
            }
            bool armed = true;
            reader.afterEnd = [&] {
                if (armed)
                    c.loss();
                armed = false;
            };
            std::vector<std::string> found;
            const CK_RV rv = CodeOf([&] { found = Labels({}); });
            reader.afterEnd = nullptr;
            if (rv == CKR_OK) {
                EXPECT_TRUE(inMemory) << "objects read from a card that is gone";
                EXPECT_EQ(found, all);
            } else {
                EXPECT_TRUE(rv == CKR_DEVICE_REMOVED || rv == CKR_DEVICE_ERROR ||
                            rv == CKR_TOKEN_NOT_PRESENT)
                    << std::hex << rv;
            }
            EXPECT_FALSE(finder->Active());
            EXPECT_EQ(reader.openTransactions, 0);
        }
    }
    reader.card = card.get();
    slot.m_present = true;
    slot.m_shared.m_pcscInfo = before;
}

TEST_F(CardSearch, TheContainerMapIsFoundByItsFileName)
{
    Login(false);
    char name[] = "cmapfile";
    const std::vector<CK_ULONG> found = Search({{CKA_ZET_FILE_NAME, name, 8}});
    ASSERT_EQ(found.size(), 1u);
    CPKCSObject* obj = CPKCSObject::GetObjectForRead(found[0], false);
    EXPECT_EQ(dynamic_cast<const BaseObjectId&>(*obj->TokenId()).GetId(), 0x867F);
    CPKCSObject::ReleaseObject(obj);
    char other[] = "nosuchfile";
    EXPECT_TRUE(Search({{CKA_ZET_FILE_NAME, other, 10}}).empty());
}

} // namespace
