// The object search through a real pcscd, vpcd and the simulator program (inside the card bench):
// the scope of a template with and without a user login over the Token card, and an object that
// another process laid on the card found by this process's next search.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ChildGuard.h"
#include "NIMBAToken/NIMBACardAPI.h"
#include "NIMBAToken/NIMBAFID.h"
#include "NIMBAToken/NIMBAToken.h"
#include "objects/CodeOf.h"
#include "objects/PKCSObjectClasses.h"
#include "operations/Finder.h"
#include "token/BaseObjectVersionData.h"
#include "token/doubles/TestDoubles.h"

namespace {

// Lays data objects on a card and checks which labels a finder returns for a template. Lay writes
// a file and raises the card counter in one transaction, and Search drains a finder into a list of
// labels that is compared in order. The test lays two objects itself and a third from a forked
// process that builds its own globals, slot and token. In both processes the token's session
// collection is registered in the static super collection before the token is used and removed
// before the token goes.
unsigned char kReader[] = "Virtual PCD 00 00";

// The token whose user verification is the card's user PIN "1234", with its login state set as
// a login leaves it.
class BenchToken : public NimbaToken {
public:
    using NimbaToken::NimbaToken;
    // Changes only the host's idea of who is logged in; no PIN goes to the card here.
    void SetLoginState(unsigned long state) { m_loginUser = state; }
    void VerifyToken() override { VerifyUserPin(); }
    void VerifyUserPin()
    {
        KOInNIMBAPathFID userPin(NIMBAMFFID(), 0x20);
        // An array of characters rather than a string literal, so sizeof is 4 and no terminating
        // zero is sent as a fifth PIN byte.
        unsigned char pin[] = {'1', '2', '3', '4'};
        CardAPI().VerifyPIN(userPin, pin, sizeof pin);
    }
};

std::unique_ptr<CPKCSObject> DataObject(const std::string& label, bool isPrivate)
{
    auto obj = std::make_unique<CDataPKCSObject>(true, nullptr);
    const CK_ULONG cls = CKO_DATA;
    obj->GetAttribute(CKA_CLASS)->SetValue(&cls, sizeof cls);
    const CK_BBOOL yes = CK_TRUE, priv = isPrivate ? CK_TRUE : CK_FALSE;
    obj->GetAttribute(CKA_TOKEN)->SetValue(&yes, 1);
    obj->GetAttribute(CKA_PRIVATE)->SetValue(&priv, 1);
    obj->GetAttribute(CKA_LABEL)->SetValue(label.data(), label.size());
    obj->GetAttribute(CKA_VALUE)->SetValue("v", 1);
    // Must agree with CKA_PRIVATE above, and the isPrivate given to Lay must match both, since
    // that one picks the directory of the file.
    obj->SetIsPublic(!isPrivate);
    obj->SetTokenType(TOKEN_OBJECT_DATA);
    obj->SetVersionData(new BaseObjectVersionData(1, 0, true));
    return obj;
}

// Lays an object file on the card as a writer of this system does: the user PIN verified, the
// file written, the card counter raised.
void Lay(BenchToken& token, const IPKCSObject& obj, bool isPrivate, unsigned short fileId)
{
    token.BeginTransaction(nullptr, false, false);
    try {
        token.VerifyUserPin();
        if (isPrivate) {
            FidInNIMBAPathFID file(PrivateFID(), fileId);
            token.CreateWEFObject(file, &obj, true, false);
        } else {
            FidInNIMBAPathFID file(PublicFID(), fileId);
            token.CreateWEFObject(file, &obj, true, false);
        }
        // The counter goes up after the file is written, so a reader that sees the new count also
        // finds the new object.
        unsigned long counter = 0;
        token.ReadCacheCounter(counter, false);
        token.IncrementCacheCounter(counter);
        token.WriteCacheCounter(counter);
    } catch (...) {
        // A failure must release the card as well, or the transaction would stay open; the rethrow
        // lets the caller see the error.
        token.EndTransaction(nullptr, false);
        throw;
    }
    token.EndTransaction(nullptr, false);
}

std::vector<std::string> Search(CFinder& finder, std::vector<CK_ATTRIBUTE> templ)
{
    finder.Init(nullptr, 0, templ.empty() ? nullptr : templ.data(), templ.size(), false);
    std::vector<std::string> labels;
    for (CK_ULONG h = finder.GetNextObjectHandle(); h != 0; h = finder.GetNextObjectHandle()) {
        CPKCSObject* obj = CPKCSObject::GetObjectForRead(h, false);
        const CAttribute* a = obj->GetAttribute(CKA_LABEL);
        // The label has no terminating zero, so its length is passed, and it is copied before the
        // object is released.
        labels.emplace_back(static_cast<const char*>(a->pValue), a->ulValueLen);
        CPKCSObject::ReleaseObject(obj);
    }
    // Ends the search so that the same finder can be initialised again for the next template.
    finder.Finish();
    return labels;
}

// Runs f in a second process with a token of its own; its exit status.
int InSecondProcess(const std::function<void(BenchToken&)>& f)
{
    const pid_t child = fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        // Exit statuses: 0 when f ran, 3 when the token was not valid, 5 when something threw. The
        // caller gets -1 if the fork failed or the child died of a signal.
        int status = 3;
        {
            // The inner block destroys the token, slot and globals before _exit, which runs no
            // destructors.
            CObjectModelGlobals globals;
            CTestSlot slot;
            try {
                BenchToken token(slot, kReader);
                CSuperCollection::ms_pCollections->AddHandleCollection(&token.SessionCollection());
                token.CheckValidity(false, false);
                if (token.Valid()) {
                    f(token);
                    status = 0;
                }
                CSuperCollection::ms_pCollections->RemoveHandleCollection(
                    &token.SessionCollection());
            } catch (...) {
                status = 5;
            }
        }
        // Not exit or return: the child must neither go on running the parent's tests nor flush
        // output buffers copied from it.
        _exit(status);
    }
    testkit::ChildGuard childGuard(child);
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

TEST(SearchThroughPcscd, TheScopeWithAndWithoutALoginAndAnotherProcessesObject)
{
    if (!std::getenv("ZET_BENCH_DIR"))
        GTEST_SKIP() << "runs only inside the card bench";
    CObjectModelGlobals globals;
    CTestSlot slot;
    auto token = std::make_unique<BenchToken>(slot, kReader);
    CSuperCollection::ms_pCollections->AddHandleCollection(&token->SessionCollection());
    token->CheckValidity(false, true);
    ASSERT_TRUE(token->Valid());
    ASSERT_NO_THROW(Lay(*token, *DataObject("bench pub", false), false, 0x0651));
    ASSERT_NO_THROW(Lay(*token, *DataObject("bench priv", true), true, 0x0652));
    {
        CTestSession session(token.get());
        CFinder finder(session);
        // The templates below keep a pointer to this variable, so it must outlive every search
        // that uses them.
        CK_BBOOL yes = CK_TRUE;
        using L = std::vector<std::string>;
        const struct {
            const char* what;
            std::vector<CK_ATTRIBUTE> templ;
            L loggedIn;
            L nobody;
        } cases[] = {
            {"empty template", {}, L{"bench pub", "bench priv"}, L{"bench pub"}},
            {"private", {{CKA_PRIVATE, &yes, 1}}, L{"bench priv"}, L{}},
            {"token objects", {{CKA_TOKEN, &yes, 1}}, L{"bench pub", "bench priv"}, L{"bench pub"}},
        };
        // The login case runs last and its state stays set, which is why the final search also
        // expects "bench priv".
        for (bool user : {false, true}) {
            token->SetLoginState(user ? TOKEN_LOGIN_USER : TOKEN_LOGIN_NOBODY);
            session.SetState(user ? CKS_RW_USER_FUNCTIONS : CKS_RW_PUBLIC_SESSION);
            for (const auto& c : cases) {
                SCOPED_TRACE(testing::Message() << c.what << (user ? ", logged in" : ", nobody"));
                EXPECT_EQ(Search(finder, c.templ), user ? c.loggedIn : c.nobody);
            }
        }

        ASSERT_EQ(InSecondProcess([](BenchToken& other) {
                      Lay(other, *DataObject("other process", false), false, 0x0653);
                  }),
                  0);
        // Public objects come before private ones, so "other process", though laid last, stands
        // ahead of "bench priv".
        EXPECT_EQ(Search(finder, {}), (L{"bench pub", "other process", "bench priv"}));
    }
    // The session and finder are already gone with the block above; the collection belongs to the
    // token, so it is removed before the reset.
    CSuperCollection::ms_pCollections->RemoveHandleCollection(&token->SessionCollection());
    token.reset();
}

} // namespace
