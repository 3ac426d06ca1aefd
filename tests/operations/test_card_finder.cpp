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

// A card that refuses one READ BINARY (6F 00) of an object file, or one VERIFY of the user PIN
// that opens a reading transaction, and then answers again: the read is made once more, so the
// search lists every object and a lookup by handle finds its object; refused twice in a row, the
// search and the lookup fail with CKR_DEVICE_ERROR. Never CKR_OK with an object missing, never
// CKR_OBJECT_HANDLE_INVALID for an object that is there. Each such command of a search made by a
// new token (every object read from its file), and of the lookups of a token whose objects are
// all stale.
TEST_F(CardSearch, ARefusedReadIsReadOnceMoreAndARefusalAgainIsTheCallsFailure)
{
    const std::vector<std::string> all{"pub", "priv", "cert", "session pub", "session priv"};
    const std::set<uint16_t> objectFiles{0x0601, 0x0602, 0x0401};
    // Per command of the instruction in a logged run: the file the last selection before it
    // named.
    auto targets = [&](int ins) {
        std::vector<uint16_t> files;
        uint16_t selected = 0;
        for (const cardsim::ApduLogEntry& e : card->apduLog()) {
            if (e.command.size() >= 7 && e.command[1] == 0xA4)
                selected = static_cast<uint16_t>(e.command[e.command.size() - 2] << 8 |
                                                 e.command[e.command.size() - 1]);
            if (e.command.size() >= 2 && e.command[1] == ins)
                files.push_back(selected);
        }
        return files;
    };
    std::vector<CK_ULONG> handles;
    auto start = [&](bool search) {
        StartAgain(true);
        if (!search) {
            handles = Search({});
            ASSERT_EQ(handles.size(), all.size());
            RaiseCounter();
        }
    };
    auto run = [&](bool search, std::vector<std::string>& found) {
        found.clear();
        return CodeOf([&] {
            if (search) {
                found = Labels({});
                return;
            }
            for (CK_ULONG h : handles) {
                CPKCSObject* obj = CPKCSObject::GetObjectForRead(h, true);
                CPKCSObject::ReleaseObject(obj);
            }
        });
    };
    for (const int ins : {0xB0, 0x20}) {
        for (const bool search : {true, false}) {
            // The reference run: which command reads which file.
            ASSERT_NO_FATAL_FAILURE(start(search));
            card->setApduLog(true);
            card->clearApduLog();
            std::vector<std::string> found;
            ASSERT_EQ(CKR_OK, run(search, found));
            card->setApduLog(false);
            const std::vector<uint16_t> files = targets(ins);
            int refusedOnce = 0, refusedTwice = 0;
            for (size_t n = 1; n <= files.size(); ++n) {
                // Every VERIFY opens a transaction of the call; a READ BINARY counts when it
                // reads an object's file.
                const bool objectStep = ins == 0x20 || objectFiles.count(files[n - 1]) != 0;
                for (const int refusals : {1, 2}) {
                    SCOPED_TRACE(testing::Message()
                                 << (search ? "search" : "lookups") << ", INS " << std::hex << ins
                                 << " " << std::dec << n << " (file " << std::hex << files[n - 1]
                                 << ") refused " << refusals << " times");
                    ASSERT_NO_FATAL_FAILURE(start(search));
                    for (int i = 0; i < refusals; ++i)
                        card->injectStatus(ins, static_cast<int>(n), 0x6F00);
                    card->setApduLog(true);
                    card->clearApduLog();
                    const CK_RV rv = run(search, found);
                    card->setApduLog(false);
                    const std::vector<uint16_t> now = targets(ins);
                    card->model().faults.clear();
                    if (rv == CKR_OK && search) {
                        EXPECT_EQ(found, all);
                    }
                    if (rv != CKR_OK) {
                        EXPECT_EQ(rv, CKR_DEVICE_ERROR) << std::hex << rv;
                    }
                    if (objectStep && refusals == 1) {
                        ++refusedOnce;
                        EXPECT_EQ(rv, CKR_OK) << "one refusal is made once more";
                    } else if (objectStep && now.size() > n && now[n] == files[n - 1]) {
                        ++refusedTwice;
                        EXPECT_EQ(rv, CKR_DEVICE_ERROR) << "the same command refused twice";
                    }
                    EXPECT_EQ(reader.openTransactions, 0);
                }
            }
            EXPECT_GE(refusedOnce, ins == 0xB0 ? 3 : 1);
            EXPECT_GE(refusedTwice, 1);
        }
    }
}

} // namespace
