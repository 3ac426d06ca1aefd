// Lookups by handle and session closes on several threads at once: the handle space's lock order.
// A close holds the token's session collection exclusively while the session's destructor
// unregisters the session's own collection, so a lookup must never wait for a collection's hold
// while it keeps the registry's mutex; and a hold taken by a lookup must come back even when its
// collection left the registry meanwhile, since the collection's owner waits for it. These tests
// hang (and the test's timeout fails them) when either goes wrong.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "objects/CodeOf.h"
#include "token/doubles/TestDoubles.h"

namespace {

class LockOrderTest : public ::testing::Test {
protected:
    CObjectModelGlobals globals;
    CTestSlot slot;
    CSuperCollection& Registry() { return *CSuperCollection::ms_pCollections; }
};

// How the closing thread removes a session from its token.
struct CloseWay {
    const char* what;
    std::function<void(CTestToken&, ISession*)> close;
};

TEST_F(LockOrderTest, SessionLookupsAndClosesOnOtherThreadsAllFinish)
{
    const CloseWay ways[] = {
        {"CloseSession",
         [](CTestToken& token, ISession* s) { token.CloseSession(s, s->GetHandle()); }},
        {"DeleteAndClearCond",
         [](CTestToken& token, ISession* s) {
             const CK_ULONG h = s->GetHandle();
             DeleteAndClearCond(token.SessionCollection(),
                                [h](CHandleObject* e) { return e->GetHandle() == h; });
         }},
    };
    const int closes = 400;
    for (const CloseWay& way : ways) {
        CTestToken token(slot);
        Registry().AddHandleCollection(&token.SessionCollection());
        CTestSession* resident = new CTestSession(&token);
        token.AddSession(resident, CKF_SERIAL_SESSION);
        const CK_SESSION_HANDLE hResident = resident->GetHandle();

        std::atomic<bool> closed{false};
        std::atomic<int> lookups{0};
        // Two lookers: while one holds the session collection, the closer waits for it with the
        // collection's base lock taken, and the other looker waits behind the closer.
        auto looker = [&] {
            int mine = 0;
            while (!closed.load() || mine < 50) {
                ISession* s = ISession::GetSession(hResident);
                if (s != resident)
                    ADD_FAILURE() << way.what << ": the lookup found another session";
                ISession::ReleaseSession(s);
                ++mine;
            }
            lookups += mine;
        };
        std::thread first(looker), second(looker);
        std::thread closer([&] {
            for (int i = 0; i < closes; ++i) {
                CTestSession* s = new CTestSession(&token);
                token.AddSession(s, CKF_SERIAL_SESSION);
                way.close(token, s);
            }
            closed = true;
        });
        closer.join();
        first.join();
        second.join();

        EXPECT_GE(lookups.load(), 100) << way.what;
        EXPECT_EQ(token.SessionCollection().Size(), 1u)
            << way.what << ": every closed session is gone, the resident stays";
        EXPECT_EQ(token.SessionCollection().Count(), 0) << way.what << ": no hold is left";
        EXPECT_EQ(Registry().RegisteredCount(), 3u)
            << way.what << ": the token's two collections and the resident session's";
        Registry().RemoveHandleCollection(&token.SessionCollection());
    }
}

// The rule itself: a thread that holds a collection exclusively can still use the registry while
// a lookup of a handle of that collection waits for the hold.
TEST_F(LockOrderTest, AWaitingLookupLeavesTheRegistryFree)
{
    CHandleCollection coll;
    Registry().AddHandleCollection(&coll);
    const CK_ULONG h = coll.AddHandleElement(new CHandleObject);

    coll.GetExclusive();
    std::promise<void> started;
    std::future<CHandleObject*> lookup = std::async(std::launch::async, [&] {
        started.set_value();
        return Registry().GetObjectByHandleWithRef(h);
    });
    started.get_future().wait();
    // Give the lookup time to reach the collection's lock; the test holds either way.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    CHandleCollection other;
    Registry().AddHandleCollection(&other); // waits for the registry: hangs if the lookup keeps it
    Registry().RemoveHandleCollection(&other);
    coll.Release();

    CHandleObject* found = lookup.get();
    EXPECT_EQ(found->GetHandle(), h);
    Registry().ReleaseObject(found);
    EXPECT_EQ(coll.Count(), 0);
    Registry().RemoveHandleCollection(&coll);
}

// A lookup that was still on its way to a collection when the collection was unregistered finds
// nothing and leaves no hold behind, and the collection's owner can destroy it afterwards.
TEST_F(LockOrderTest, LookupOfACollectionUnregisteredMeanwhileIsRefused)
{
    auto coll = std::make_unique<CHandleCollection>();
    Registry().AddHandleCollection(coll.get());
    const CK_ULONG h = coll->AddHandleElement(new CHandleObject);

    coll->GetExclusive();
    std::promise<void> started;
    std::future<CK_RV> lookup = std::async(std::launch::async, [&] {
        started.set_value();
        return CodeOf([&] { Registry().GetObjectByHandleWithRef(h); });
    });
    started.get_future().wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Registry().RemoveHandleCollection(coll.get());
    coll->Release();
    const CK_RV rv = lookup.get();
    // The lookup either came too late for the registry or found the collection gone after the
    // wait; both refuse the handle.
    EXPECT_EQ(rv, CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(coll->Count(), 0) << "the refused lookup gave its hold back";
    coll.reset();
}

// A session whose close tells when its collection has left the handle space: its destructor
// unregisters the collection, signals, and the collection's destructor runs after it.
class NotifyingSession : public CTestSession {
public:
    NotifyingSession(IToken* token, std::promise<void>& unregistered)
        : CTestSession(token), m_unregistered(unregistered)
    {}
    ~NotifyingSession() override
    {
        CSuperCollection::ms_pCollections->RemoveHandleCollection(&m_objects);
        m_unregistered.set_value();
    }

private:
    std::promise<void>& m_unregistered;
};

// A collection whose owner goes away on another thread while a lookup still holds one of its
// elements: the owner unregisters it and then waits in its destructor for the hold, and the
// holder, released only after the unregistration, gives its hold back all the same. Before, the
// release looked the collection up by handle, found nothing, raised, and left the owner waiting
// for ever.
struct GoneCollection {
    const char* what;
    bool ofSessions; // its handles are session handles
    // Makes the collection in token and returns the handle of one of its elements and the
    // owner's close, which signals unregistered between the unregistration and the destruction.
    std::function<CK_ULONG(std::unique_ptr<CTestToken>& token, std::promise<void>& unregistered,
                           std::function<void()>& close)>
        make;
};

struct HoldWay {
    const char* what;
    bool sessionsOnly;
    // Takes the hold on handle and returns what gives it back, with the code of the release.
    std::function<std::function<CK_RV()>(CK_ULONG)> hold;
};

TEST_F(LockOrderTest, AHoldOutlivingItsCollectionsRegistrationIsGivenBack)
{
    const GoneCollection colls[] = {
        {"a session's objects, the session closed", false,
         [&](std::unique_ptr<CTestToken>& token, std::promise<void>& unregistered,
             std::function<void()>& close) {
             NotifyingSession* session = new NotifyingSession(token.get(), unregistered);
             token->AddSession(session, CKF_SERIAL_SESSION);
             const CK_ULONG hSession = session->GetHandle();
             close = [&token, hSession] { token->CloseSession(nullptr, hSession); };
             return session->Objects().AddHandleElement(new CHandleObject);
         }},
        {"a token's sessions, the token dropped by its slot", true,
         [&](std::unique_ptr<CTestToken>& token, std::promise<void>& unregistered,
             std::function<void()>& close) {
             CTestSession* session = new CTestSession(token.get());
             token->AddSession(session, CKF_SERIAL_SESSION);
             close = [&] {
                 Registry().RemoveHandleCollection(&token->SessionCollection());
                 unregistered.set_value();
                 token.reset();
             };
             return session->GetHandle();
         }},
    };
    const HoldWay ways[] = {
        {"GetObjectByHandleWithRef", false,
         [&](CK_ULONG h) -> std::function<CK_RV()> {
             CHandleObject* e = Registry().GetObjectByHandleWithRef(h);
             return [this, e] { return CodeOf([&] { Registry().ReleaseObject(e); }); };
         }},
        {"CHandleRef", false,
         [&](CK_ULONG h) -> std::function<CK_RV()> {
             auto ref = std::make_shared<CHandleRef>(Registry(), h);
             return [ref]() mutable {
                 ref.reset();
                 return CKR_OK;
             };
         }},
        {"GetSession", true,
         [](CK_ULONG h) -> std::function<CK_RV()> {
             ISession* s = ISession::GetSession(h);
             return [s] { return CodeOf([&] { ISession::ReleaseSession(s); }); };
         }},
        {"CSessionRef", true,
         [](CK_ULONG h) -> std::function<CK_RV()> {
             auto ref = std::make_shared<CSessionRef>(h);
             return [ref]() mutable {
                 ref.reset();
                 return CKR_OK;
             };
         }},
    };
    for (const GoneCollection& coll : colls) {
        for (const HoldWay& way : ways) {
            if (way.sessionsOnly && !coll.ofSessions)
                continue;
            SCOPED_TRACE(std::string(coll.what) + ", held by " + way.what);
            auto token = std::make_unique<CTestToken>(slot);
            Registry().AddHandleCollection(&token->SessionCollection());
            std::promise<void> held, unregistered;
            std::function<void()> close;
            const CK_ULONG h = coll.make(token, unregistered, close);

            std::future<CK_RV> holder = std::async(std::launch::async, [&] {
                std::function<CK_RV()> release = way.hold(h);
                held.set_value();
                unregistered.get_future().wait();
                return release();
            });
            std::future<void> owner = std::async(std::launch::async, [&] {
                held.get_future().wait();
                close(); // waits in the collection's destructor for the hold
            });
            EXPECT_EQ(holder.get(), CKR_OK) << "the release of a hold succeeds";
            owner.get();

            EXPECT_EQ(CodeOf([&] { Registry().GetObjectByHandleWithRef(h); }),
                      CKR_OBJECT_HANDLE_INVALID);
            EXPECT_EQ(CodeOf([&] { ISession::GetSession(h); }), CKR_SESSION_HANDLE_INVALID);
            if (token) {
                EXPECT_EQ(token->SessionCollection().Count(), 0);
                Registry().RemoveHandleCollection(&token->SessionCollection());
                token.reset();
            }
            EXPECT_EQ(Registry().RegisteredCount(), 0u) << "nothing is left registered";
        }
    }
}

// The scoped session lookup refuses what GetSession refuses, with its code, and holds nothing
// then; an object handle's collection gets its hold back too.
TEST_F(LockOrderTest, ASessionRefRefusesWhatGetSessionRefuses)
{
    CTestToken token(slot);
    Registry().AddHandleCollection(&token.SessionCollection());
    CTestSession* session = new CTestSession(&token);
    token.AddSession(session, CKF_SERIAL_SESSION);
    const CK_SESSION_HANDLE h = session->GetHandle();
    const CK_ULONG objectHandle = token.ObjectCollection().AddHandleElement(new CHandleObject);

    {
        CSessionRef ref(h);
        EXPECT_EQ(ref.Get(), session);
        EXPECT_EQ(ref->GetHandle(), h);
        EXPECT_EQ(token.SessionCollection().Count(), 1);
    }
    EXPECT_EQ(token.SessionCollection().Count(), 0);

    const CK_SESSION_HANDLE refused[] = {0, h + 1, objectHandle};
    for (CK_SESSION_HANDLE r : refused) {
        EXPECT_EQ(CodeOf([&] { CSessionRef{r}; }), CKR_SESSION_HANDLE_INVALID) << std::hex << r;
        EXPECT_EQ(CodeOf([&] { ISession::GetSession(r); }), CKR_SESSION_HANDLE_INVALID)
            << std::hex << r;
    }
    EXPECT_EQ(token.ObjectCollection().Count(), 0) << "the object handle's hold is given back";
    EXPECT_EQ(token.SessionCollection().Count(), 0);
    Registry().RemoveHandleCollection(&token.SessionCollection());
}

} // namespace
