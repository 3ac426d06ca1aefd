// Sessions on the base token: the state a new session gets and the refusals, closing sessions
// (the last one logs out), and handle lookups on other threads while sessions close. The lookups
// take no function lock: the lock order alone must keep every thread moving (a fault hangs, and
// the test's timeout fails it).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "BaseTokenFixture.h"
#include "token/ISession.h"

namespace {

using SessionsTest = BaseTokenOnSimulator;

// A token object that counts its deletions.
struct CountedObject : CHandleObject {
    // The counter is held by reference and raised in the destructor, so it must outlive the
    // collection that owns the object.
    explicit CountedObject(int& deleted) : m_deleted(deleted) {}
    ~CountedObject() override { ++m_deleted; }
    int& m_deleted;
};

TEST_F(SessionsTest, ANewSessionsStateFollowsTheLoginAndItsFlags)
{
    struct Case {
        unsigned long login;
        CK_FLAGS flags;
        CK_RV rv;
        CK_STATE state;
    };
    // The two flag sets differ in the read-write bit alone. CKF_SERIAL_SESSION is part of both
    // because PKCS#11 requires it; the last two rows leave it out to provoke the refusal.
    const CK_FLAGS ro = CKF_SERIAL_SESSION, rw = CKF_SERIAL_SESSION | CKF_RW_SESSION;
    // A read-only session is refused while the SO is logged in, but not for a user or for nobody.
    // Login value 2 is neither of the known ones and gives a public session. The missing serial
    // flag is refused whoever is logged in. The state 0 in refused rows is never compared.
    const Case cases[] = {
        {TOKEN_LOGIN_USER, rw, CKR_OK, CKS_RW_USER_FUNCTIONS},
        {TOKEN_LOGIN_USER, ro, CKR_OK, CKS_RO_USER_FUNCTIONS},
        {TOKEN_LOGIN_SO, rw, CKR_OK, CKS_RW_SO_FUNCTIONS},
        {TOKEN_LOGIN_SO, ro, CKR_SESSION_READ_WRITE_SO_EXISTS, 0},
        {TOKEN_LOGIN_NOBODY, rw, CKR_OK, CKS_RW_PUBLIC_SESSION},
        {TOKEN_LOGIN_NOBODY, ro, CKR_OK, CKS_RO_PUBLIC_SESSION},
        {2, rw, CKR_OK, CKS_RW_PUBLIC_SESSION},
        {TOKEN_LOGIN_USER, CKF_RW_SESSION, CKR_SESSION_PARALLEL_NOT_SUPPORTED, 0},
        {TOKEN_LOGIN_NOBODY, 0, CKR_SESSION_PARALLEL_NOT_SUPPORTED, 0},
    };
    for (const Case& c : cases) {
        const std::string what =
            "login " + std::to_string(c.login) + " flags " + std::to_string(c.flags);
        // The login is set directly, without a PIN or a card command. Sessions from earlier rows
        // stay open, which is why the size and the next key are noted before each call instead of
        // being compared with fixed numbers.
        token->SetLoginState(c.login);
        const size_t before = token->SessionCollection().Size();
        const CK_ULONG nextKey = token->SessionCollection().NextKey();
        // The session is built with a null token, so finding the right token in it below shows
        // that AddSession filled it in.
        CTestSession* s = new CTestSession(nullptr);
        const CK_RV rv = CodeOf([&] { token->AddSession(s, c.flags); });
        EXPECT_EQ(rv, c.rv) << what;
        if (rv != CKR_OK) {
            EXPECT_EQ(token->SessionCollection().Size(), before) << what << ": nothing registered";
            EXPECT_EQ(token->SessionCollection().NextKey(), nextKey) << what << ": no handle used";
            // A refused session still belongs to the caller and is freed here. An accepted one
            // belongs to the collection, and deleting it here as well would free it twice.
            delete s;
            continue;
        }
        EXPECT_EQ(token->SessionCollection().Size(), before + 1) << what;
        EXPECT_EQ(s->GetToken(), token.get()) << what;
        const CK_SESSION_INFO& info = *s->GetInfo();
        EXPECT_EQ(info.state, c.state) << what;
        EXPECT_EQ(info.slotID, slot.Id()) << what;
        EXPECT_EQ(info.flags, c.flags) << what;
        EXPECT_EQ(info.ulDeviceError, 0u) << what;
    }
    // Size is the number of registered sessions, Count the holds on the collection. Sessions
    // remain open at this point, yet no hold may remain, neither from an accepted session nor from
    // a refusal.
    EXPECT_EQ(token->SessionCollection().Count(), 0) << "no collection hold is left";
    EXPECT_FALSE(static_cast<CLockable&>(*token).IsLocked()) << "the token lock is free";
}

TEST_F(SessionsTest, NoSessionOpensWithoutARecognisedCard)
{
    struct Case {
        bool present;
        uint32_t state;
        CK_RV rv;
    };
    // The first row has a valid token state but no card, so the missing card is reported even
    // though the state alone would let the session open. With a card present, both a running
    // recognition and the untouched initial state refuse it.
    const Case cases[] = {
        {false, CBaseToken::TOKEN_STATE_VALID, CKR_TOKEN_NOT_PRESENT},
        {true, CBaseToken::TOKEN_STATE_RECOGNISING, CKR_TOKEN_NOT_RECOGNIZED},
        {true, CBaseToken::TOKEN_STATE_NONE, CKR_TOKEN_NOT_RECOGNIZED},
    };
    for (const Case& c : cases) {
        slot.m_present = c.present;
        token->SetTokenState(c.state);
        CTestSession* s = new CTestSession(nullptr);
        EXPECT_EQ(CodeOf([&] { token->AddSession(s, CKF_SERIAL_SESSION); }), c.rv)
            << c.present << " " << c.state;
        EXPECT_EQ(token->SessionCollection().Size(), 0u);
        delete s;
    }
}

TEST_F(SessionsTest, SessionsInARowShareTheCollectionBitsOfTheirHandles)
{
    CTestSession* a = new CTestSession(nullptr);
    CTestSession* b = new CTestSession(nullptr);
    token->AddSession(a, CKF_SERIAL_SESSION);
    token->AddSession(b, CKF_SERIAL_SESSION | CKF_RW_SESSION);
    // A handle has a session part in its low 16 bits and a collection part in bits 16 to 27.
    // Handles such as 0x10001 and 0x10002 would pass: both have 0x10000 above and differ below.
    // The collection part must not be 0.
    EXPECT_NE(a->GetHandle() & 0xFFFF, b->GetHandle() & 0xFFFF);
    EXPECT_EQ(a->GetHandle() & 0xFFF0000, b->GetHandle() & 0xFFF0000);
    EXPECT_NE(a->GetHandle() & 0xFFF0000, 0u);
    // Both are found through the handle space.
    for (CTestSession* s : {a, b}) {
        // The reference takes a hold on the session for the length of the loop body and gives it
        // back at its end.
        CSessionRef ref(s->GetHandle());
        EXPECT_EQ(ref.Get(), s);
    }
}

class CloseSessionTest : public BaseTokenOnSimulator {
protected:
    int deletedObjects = 0;

    // The token's collection owns the session from AddSession on. The returned pointer is good
    // until the session is closed, so tests that close it keep the handle instead.
    CTestSession* Open()
    {
        CTestSession* s = new CTestSession(nullptr);
        token->AddSession(s, CKF_SERIAL_SESSION | CKF_RW_SESSION);
        return s;
    }
    void AddObjects(int n)
    {
        for (int i = 0; i < n; ++i)
            token->ObjectCollection().AddHandleElement(new CountedObject(deletedObjects));
    }
    // As C_CloseSession does: the lookup's hold goes to the close.
    CK_RV Close(CK_SESSION_HANDLE h)
    {
        return CodeOf([&] {
            // An unknown handle makes the lookup throw, so CloseSession is not reached and the
            // caller of Close sees the code of the lookup, not of the close.
            ISession* s = ISession::GetSession(h);
            token->CloseSession(s, h);
        });
    }
};

TEST_F(CloseSessionTest, ClosingTheLastSessionWhileLoggedInLogsOutAndDropsTheObjects)
{
    const CK_SESSION_HANDLE h = Open()->GetHandle();
    AddObjects(3);
    token->SetLoginState(TOKEN_LOGIN_USER);
    // The reference is taken before the close and read after it: the buffer is part of the token
    // and stays, only its contents go. The data is filled with 0x31 so that the zero found later
    // must come from the wipe.
    CBaseToken::CredentialBuffer& pin = token->CredentialForTest(CBaseToken::CRED_USER_PIN);
    memset(pin.data, 0x31, sizeof pin.data);
    pin.length = 4;

    EXPECT_EQ(Close(h), CKR_OK);
    EXPECT_EQ(token->LoginUser(), static_cast<unsigned long>(TOKEN_LOGIN_NOBODY));
    EXPECT_EQ(token->SessionCollection().Size(), 0u);
    EXPECT_EQ(token->ObjectCollection().Size(), 0u);
    EXPECT_EQ(deletedObjects, 3);
    EXPECT_EQ(pin.length, 0u);
    EXPECT_EQ(pin.data[0], 0) << "the PIN is wiped with the login";
    EXPECT_EQ(token->SessionCollection().Count(), 0);
    EXPECT_EQ(token->ObjectCollection().Count(), 0);
    EXPECT_FALSE(static_cast<CLockable&>(*token).IsLocked());
    EXPECT_EQ(token->openTransactions, 0) << "no card transaction is left open";
    // The recorded calls show the flags: Begin(0,1) is a begin without verification, and End(0) an
    // end that does not take the verification back.
    EXPECT_EQ(token->calls, (std::vector<std::string>{"Begin(0,1)", "End(0)"}))
        << "the PIN is cleared in one read frame after the locks are given back";
}

TEST_F(CloseSessionTest, ClosingOneOfSeveralSessionsKeepsTheLoginAndTheObjects)
{
    const CK_SESSION_HANDLE first = Open()->GetHandle();
    CTestSession* second = Open();
    AddObjects(2);
    token->SetLoginState(TOKEN_LOGIN_USER);

    EXPECT_EQ(Close(first), CKR_OK);
    EXPECT_EQ(token->LoginUser(), static_cast<unsigned long>(TOKEN_LOGIN_USER));
    ASSERT_EQ(token->SessionCollection().Size(), 1u);
    // The collection maps handles to sessions, so the second member of its one remaining entry has
    // to be the session that was not closed.
    EXPECT_EQ(token->SessionCollection().begin()->second, second);
    EXPECT_EQ(deletedObjects, 0);
    // The closed handle must fail already at the lookup in the handle space, although the token
    // and another of its sessions live on.
    EXPECT_EQ(CodeOf([&] { ISession::GetSession(first); }), CKR_SESSION_HANDLE_INVALID);
    EXPECT_TRUE(token->calls.empty()) << "only the last close clears the PIN";
}

TEST_F(CloseSessionTest, ClosingTheOnlySessionWithNobodyLoggedInRemovesJustIt)
{
    const CK_SESSION_HANDLE h = Open()->GetHandle();
    AddObjects(1);
    EXPECT_EQ(Close(h), CKR_OK);
    EXPECT_EQ(token->SessionCollection().Size(), 0u);
    // This is the difference from a close with a login: the last session goes, but the objects are
    // dropped only as part of logging out.
    EXPECT_EQ(deletedObjects, 0) << "without a login the token objects stay";
    EXPECT_EQ(token->LoginUser(), static_cast<unsigned long>(TOKEN_LOGIN_NOBODY));
    EXPECT_EQ(token->calls, (std::vector<std::string>{"Begin(0,1)", "End(0)"}))
        << "ClearPIN(3) runs after the last close also without a login";
}

TEST_F(CloseSessionTest, AHandleNotInTheTokensCollectionIsAClosedSession)
{
    CTestSession* only = Open();
    token->SetLoginState(TOKEN_LOGIN_USER);
    AddObjects(1);
    // Another token's session: its handle is valid in the handle space but not this token's.
    CTestBaseToken other(slot, api, profile);
    other.SetTokenState(CBaseToken::TOKEN_STATE_VALID);
    // The second token's collection has to be registered in the handle space first, as a lookup
    // there would not find the foreign session otherwise and the test would end before reaching
    // CloseSession.
    CSuperCollection::ms_pCollections->AddHandleCollection(&other.SessionCollection());
    CTestSession* foreign = new CTestSession(nullptr);
    other.AddSession(foreign, CKF_SERIAL_SESSION);

    const CK_SESSION_HANDLE h = foreign->GetHandle();
    EXPECT_EQ(CodeOf([&] {
                  ISession* s = ISession::GetSession(h);
                  // The session is real and held by the lookup, but it belongs to the other token.
                  // The close must refuse it, leave both collections as they were and still give
                  // the hold back.
                  token->CloseSession(s, h);
              }),
              CKR_SESSION_CLOSED);
    EXPECT_EQ(token->LoginUser(), static_cast<unsigned long>(TOKEN_LOGIN_USER))
        << "a wrong handle logs nobody out";
    EXPECT_EQ(token->SessionCollection().Size(), 1u);
    EXPECT_EQ(token->SessionCollection().begin()->second, only);
    EXPECT_EQ(deletedObjects, 0);
    EXPECT_EQ(other.SessionCollection().Size(), 1u);
    EXPECT_EQ(other.SessionCollection().Count(), 0) << "the lookup's hold went back";
    // A handle already closed.
    const CK_SESSION_HANDLE gone = only->GetHandle() + 1;
    // This token has one session, so the next number is not in its collection. A null session with
    // such a handle is reported as closed and not dereferenced.
    EXPECT_EQ(CodeOf([&] { token->CloseSession(nullptr, gone); }), CKR_SESSION_CLOSED);
    // The registration must go before the local token does, or the handle space would keep a
    // pointer to a destroyed collection.
    CSuperCollection::ms_pCollections->RemoveHandleCollection(&other.SessionCollection());
}

TEST_F(CloseSessionTest, ClosingAllSessionsLogsOutAlsoWithoutSessions)
{
    // The second round has no session left to close and must still log out, drop the objects and
    // clear the PIN.
    for (int sessions : {3, 0}) {
        for (int i = 0; i < sessions; ++i)
            Open();
        AddObjects(2);
        deletedObjects = 0;
        token->calls.clear();
        token->SetLoginState(TOKEN_LOGIN_SO);
        // The return value is the login that was in force before the call; afterwards the token
        // itself answers nobody.
        EXPECT_EQ(token->CloseAllSessions(), static_cast<unsigned long>(TOKEN_LOGIN_SO));
        EXPECT_EQ(token->LoginUser(), static_cast<unsigned long>(TOKEN_LOGIN_NOBODY));
        EXPECT_EQ(token->SessionCollection().Size(), 0u) << sessions;
        EXPECT_EQ(deletedObjects, 2) << sessions;
        EXPECT_EQ(token->calls, (std::vector<std::string>{"Begin(0,1)", "End(0)"})) << sessions;
        EXPECT_FALSE(static_cast<CLockable&>(*token).IsLocked());
    }
}

// The SO logged in with a challenge-response key: the last close resets the SO's verified state
// on the card (CLEAR SECURITY STATUS of key 0x10). A card that refuses it does not leave the
// close looking successful: closing the last session and closing all sessions both report the
// card's refusal, after the sessions and the login are gone. A card that went away in the middle
// is no failure of the close.
TEST_F(CloseSessionTest, ARefusedSOResetIsReportedByBothClosesAfterTheSessionsAreGone)
{
    token->SetSoPinIsChalResp(true);
    const Bytes soReset = {0x80, 0x28, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x10};
    struct Case {
        const char* what;
        bool all;     // C_CloseAllSessions' part, else the last session's close
        bool refused; // the card answers 6F 00 to the reset
        bool pulled;  // the card goes as the transaction begins
        CK_RV expected;
    };
    // The card's 6F 00 becomes CKR_DEVICE_ERROR on both ways of closing. A card pulled during the
    // transaction gives CKR_OK, since its verified state went with it.
    const Case cases[] = {
        {"last close, the card resets", false, false, false, CKR_OK},
        {"last close, the card refuses", false, true, false, CKR_DEVICE_ERROR},
        {"close of all, the card resets", true, false, false, CKR_OK},
        {"close of all, the card refuses", true, true, false, CKR_DEVICE_ERROR},
        {"last close, the card pulled", false, false, true, CKR_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The pulled row leaves the slot empty and a hook behind, so both are put right at the
        // start of each round and the rows do not depend on their order.
        slot.m_present = true;
        token->onBegin = nullptr;
        const CK_SESSION_HANDLE h = Open()->GetHandle();
        ASSERT_NO_THROW(VerifySO());
        // The card must really hold the SO as verified here, or a cleared state after the close
        // would say nothing about the reset. The token's own login is separate and is set on the
        // next line.
        ASSERT_TRUE(card.model().isVerified(card.model().mf(), 0x10));
        token->SetLoginState(TOKEN_LOGIN_SO);
        if (c.refused)
            card.injectStatus(0x28, 1, 0x6F00);
        // The card goes inside the begin, after the close has decided to talk to it. With the slot
        // empty from the start, ClearPIN would leave the card alone and no reset would be sent.
        if (c.pulled)
            token->onBegin = [&](bool, bool) {
                slot.m_present = false;
                card.injectDrop(-1, 1);
            };
        talker.clearWire();
        const CK_RV rv = c.all ? CodeOf([&] { token->CloseAllSessions(); }) : Close(h);
        EXPECT_EQ(c.expected, rv);
        EXPECT_EQ(token->SessionCollection().Size(), 0u) << "the session is closed either way";
        EXPECT_EQ(CodeOf([&] { ISession::GetSession(h); }), CKR_SESSION_HANDLE_INVALID);
        EXPECT_EQ(token->LoginUser(), static_cast<unsigned long>(TOKEN_LOGIN_NOBODY));
        EXPECT_EQ(token->openTransactions, 0) << "the card transaction is ended";
        EXPECT_FALSE(static_cast<CLockable&>(*token).IsLocked());
        EXPECT_EQ(Sent(0x28), std::vector<Bytes>{soReset}) << "the reset was asked once";
        if (!c.pulled) {
            // A refused reset leaves key 0x10 verified on the card and an accepted one clears it,
            // so the verified state has to equal the refused flag. The pulled card is left out.
            EXPECT_EQ(c.refused, card.model().isVerified(card.model().mf(), 0x10))
                << "what the card keeps of the SO";
        }
        // A refused row leaves the SO verified on the simulated card. The reset clears this, and
        // the applet is selected again because the next round starts with commands to it.
        card.reset();
        ASSERT_NO_THROW(api.SelectApplet());
    }
}

// Lookups of a resident session and of the session being closed run against a thread that opens
// and closes sessions, the last close of each round while logged in (which drops all handles).
TEST_F(CloseSessionTest, HandleLookupsAgainstClosesOnOtherThreadsAllEnd)
{
    CTestSession* resident = Open();
    const CK_SESSION_HANDLE hResident = resident->GetHandle();
    std::atomic<CK_SESSION_HANDLE> closing{0};
    std::atomic<bool> done{false};
    std::atomic<int> found{0};

    auto looker = [&] {
        int mine = 0;
        // The 50 rounds are a minimum, so each thread makes lookups even if the closer finishes
        // before it gets going.
        while (!done.load() || mine < 50) {
            {
                CSessionRef ref(hResident);
                if (ref.Get() != resident)
                    ADD_FAILURE() << "the lookup found another session";
            }
            // The handle is read once into a local, because the closer may publish the next one
            // between the lookup and the comparison. Zero means that no session has been opened
            // yet.
            const CK_SESSION_HANDLE h = closing.load();
            if (h != 0) {
                try {
                    CSessionRef ref(h);
                    // Two outcomes are right: the session is still there and answers with its own
                    // handle, or the lookup throws because the close came first.
                    if (ref->GetHandle() != h)
                        ADD_FAILURE() << "a closing session answered for another handle";
                    ++found;
                } catch (const ckeSessionHandleInvalid&) {
                    // closed meanwhile
                }
            }
            ++mine;
        }
    };
    std::thread a(looker), b(looker);
    std::thread closer([&] {
        for (int i = 0; i < 300; ++i) {
            CTestSession* s = Open();
            // The handle is published before the close starts, so that the lookups of the other
            // threads fall into the middle of it. The resident session stays open throughout, so
            // none of these 300 closes is the last one.
            closing = s->GetHandle();
            if (Close(s->GetHandle()) != CKR_OK)
                ADD_FAILURE() << "close " << i;
        }
        done = true;
    });
    // The closer is joined first because it sets the flag that lets the two looking threads end.
    closer.join();
    a.join();
    b.join();
    EXPECT_EQ(token->SessionCollection().Size(), 1u) << "every closed session is gone";
    EXPECT_EQ(token->SessionCollection().Count(), 0) << "no hold is left";
    EXPECT_FALSE(static_cast<CLockable&>(*token).IsLocked());

    // The resident's own close, the last one while logged in, drops everything; lookups of it
    // then fail.
    token->SetLoginState(TOKEN_LOGIN_USER);
    AddObjects(2);
    std::atomic<bool> stop{false};
    // This thread ends either when its lookup fails or when the flag is set after the close, so
    // the join below cannot wait on a thread that keeps looping.
    std::thread late([&] {
        while (!stop.load()) {
            try {
                CSessionRef ref(hResident);
            } catch (const ckeSessionHandleInvalid&) {
                return;
            }
        }
    });
    EXPECT_EQ(Close(hResident), CKR_OK);
    stop = true;
    late.join();
    EXPECT_EQ(token->SessionCollection().Size(), 0u);
    // Both objects go with the resident's close, the only one in this test made while logged in;
    // the 300 closes before them had no objects to drop.
    EXPECT_EQ(deletedObjects, 2);
    EXPECT_EQ(token->LoginUser(), static_cast<unsigned long>(TOKEN_LOGIN_NOBODY));
}

} // namespace
