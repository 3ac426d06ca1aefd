// The base token's card frame, invalidation and signing counter over the simulated Token card:
// every failure of BeginTransaction gives the token lock back and ends the card transaction
// exactly when it may be open; Invalidate forgets everything learned from the card.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BaseTokenFixture.h"
#include "objects/PKCSObjectClasses.h"
#include "token/BaseObjectId.h"
#include "services/FSSharedMemory.h"
#include "token/FSTokenSharedMemory.h"

namespace {

using Calls = std::vector<std::string>;

class BaseTokenTransactions : public BaseTokenOnSimulator {
protected:
    // Whether another thread could take the token lock now (nothing holds it).
    bool LockIsFree() { return !token->IsLocked(); }
};

// ---- BeginTransaction ----

enum class Failure { PinChanged, PinExpired, OtherCard, NotACardError };

// Two failures concern the PIN, one is another card error, and the last is not a ckExcept at all,
// so the clean-up cannot pass by catching the library's own exceptions alone.
void Raise(Failure f)
{
    switch (f) {
    case Failure::PinChanged:
        throw ckeZetPinHasChanged();
    case Failure::PinExpired:
        throw ckePinExpired();
    case Failure::OtherCard:
        throw ckeDeviceError();
    case Failure::NotACardError:
        throw std::runtime_error("not a card error");
    }
}

TEST_F(BaseTokenTransactions, BeginFailuresReleaseTheLockAndEndTheCardTransactionAsSpecified)
{
    struct Case {
        bool verify;
        Failure failure;
        Calls calls; // the token-side calls, the failed begin included
    };
    // After a begin without verification, only the two PIN failures are followed by an end;
    // another failure means that no card transaction was opened. When verification was asked for,
    // the transaction may be open after any failure, so each of the four is followed by End(0),
    // never End(1).
    const Case cases[] = {
        {false, Failure::PinChanged, {"Begin(0,1)", "End(0)"}},
        {false, Failure::PinExpired, {"Begin(0,1)", "End(0)"}},
        {false, Failure::OtherCard, {"Begin(0,1)"}},
        {false, Failure::NotACardError, {"Begin(0,1)"}},
        {true, Failure::PinChanged, {"Begin(1,1)", "End(0)"}},
        {true, Failure::PinExpired, {"Begin(1,1)", "End(0)"}},
        {true, Failure::OtherCard, {"Begin(1,1)", "End(0)"}},
        {true, Failure::NotACardError, {"Begin(1,1)", "End(0)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "verify " << c.verify << " failure " << static_cast<int>(c.failure));
        token->calls.clear();
        // The hook refers to the loop's current row and is replaced in each round; it has to be
        // removed before c goes out of use, which happens after the loop.
        token->onBegin = [&](bool, bool) { Raise(c.failure); };
        bool raised = false;
        try {
            token->BeginTransaction(nullptr, c.verify, true);
        } catch (const ckExcept& e) {
            raised = true;
            const unsigned long expected = c.failure == Failure::PinChanged
                                               ? CKR_ZET_PIN_HAS_CHANGED
                                           : c.failure == Failure::PinExpired ? CKR_PIN_EXPIRED
                                                                              : CKR_DEVICE_ERROR;
            EXPECT_EQ(e.code, expected);
        } catch (const std::runtime_error&) {
            raised = true;
            EXPECT_EQ(c.failure, Failure::NotACardError);
        }
        // Without this check a begin that swallowed the failure would pass the two handlers unseen
        // and return with the lock held.
        EXPECT_TRUE(raised);
        EXPECT_EQ(token->calls, c.calls);
        EXPECT_TRUE(LockIsFree());
    }
    // The token works normally afterwards.
    token->onBegin = nullptr;
    token->calls.clear();
    // A begin that succeeds returns with the token lock held, and the matching EndTransaction
    // gives it back. Each successful begin therefore needs exactly one end.
    token->BeginTransaction(nullptr, false, true);
    EXPECT_FALSE(LockIsFree());
    token->EndTransaction(nullptr, false);
    EXPECT_TRUE(LockIsFree());
    EXPECT_EQ(token->calls, (Calls{"Begin(0,1)", "End(0)"}));
}

TEST_F(BaseTokenTransactions, AFailingEndAfterAFailedBeginStillReportsTheFirstReason)
{
    // All three are raised with verification asked for, because there the table above expects an
    // end after each kind of failure, so the failing end is really reached.
    const unsigned long firsts[] = {CKR_ZET_PIN_HAS_CHANGED, CKR_PIN_EXPIRED, CKR_DEVICE_ERROR};
    for (unsigned long first : firsts) {
        SCOPED_TRACE(first);
        token->calls.clear();
        token->onBegin = [&](bool, bool) {
            if (first == CKR_ZET_PIN_HAS_CHANGED)
                throw ckeZetPinHasChanged();
            if (first == CKR_PIN_EXPIRED)
                throw ckePinExpired();
            throw ckeDeviceError();
        };
        // The end now fails with a code of its own. The caller must still see the code of the
        // begin, since that tells it what to do next, for instance to ask for the PIN again, and
        // the lock must be free as before.
        token->onEnd = [](bool) { throw ckeFunctionFailed(); };
        EXPECT_EQ(CodeOf([&] { token->BeginTransaction(nullptr, true, true); }), first);
        EXPECT_EQ(token->calls, (Calls{"Begin(1,1)", "End(0)"}));
        EXPECT_TRUE(LockIsFree());
    }
}

TEST_F(BaseTokenTransactions, TheFrameHoldsTheLockUntilItsEndAlsoWhenTheEndFails)
{
    token->BeginTransaction(nullptr, true, true);
    EXPECT_FALSE(LockIsFree());
    // Another thread waits for the frame to end.
    std::atomic<bool> entered{false};
    std::thread other([&] {
        token->BeginTransaction(nullptr, false, true);
        entered = true;
        token->EndTransaction(nullptr, false);
    });
    // The pause gives the other thread time to get in if the lock did not stop it. A thread that
    // starts late leaves the flag false too, so a slow machine cannot make this check fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(entered.load());
    // The hook is set while this thread still has the frame, and the other thread reaches its end
    // only after taking the lock. It throws for End(1) alone, so the other thread's End(0) goes
    // through.
    token->onEnd = [](bool invalidate) {
        if (invalidate)
            throw ckeDeviceError();
    };
    EXPECT_EQ(CodeOf([&] { token->EndTransaction(nullptr, true); }), CKR_DEVICE_ERROR);
    // The join returns only if the failed end gave the lock back; otherwise the other thread would
    // wait in its begin for ever.
    other.join();
    EXPECT_TRUE(entered.load());
    EXPECT_TRUE(LockIsFree());
    EXPECT_EQ(token->calls, (Calls{"Begin(1,1)", "End(1)", "Begin(0,1)", "End(0)"}));
}

TEST_F(BaseTokenTransactions, AnObjectThatCannotBeMarkedEndsTheCardTransactionOnce)
{
    // An object without a file on the card cannot be marked as being changed (the card refuses
    // the write of its validity byte): the frame around it fails, ends its card transaction once
    // (with the caller's PIN flag) and keeps no lock.
    CDataPKCSObject object(true, token.get());
    object.SetTokenType(TOKEN_OBJECT_DATA);
    object.SetTokenId(*new BaseObjectId(0x0601, IObjectId::SCOPE_PUBLIC, ""));
    for (bool verify : {false, true}) {
        SCOPED_TRACE(verify);
        token->calls.clear();
        // The begin itself succeeds here and the marking of the object fails after it. The card
        // transaction is known to be open, so the end gets the caller's flag, End(1) with
        // verification, unlike the End(0) that follows a failed begin.
        EXPECT_EQ(CodeOf([&] { token->BeginTransaction(&object, verify, true); }),
                  CKR_DEVICE_ERROR);
        const std::string end = verify ? "End(1)" : "End(0)";
        EXPECT_EQ(token->calls, (Calls{verify ? "Begin(1,1)" : "Begin(0,1)", end}));
        EXPECT_TRUE(LockIsFree());

        // The frame is opened without an object, so it succeeds, and the failure comes from the
        // end's own work on the object. The calls are cleared in between to leave just the end: it
        // must run once, although the marking before it failed.
        token->BeginTransaction(nullptr, verify, true);
        token->calls.clear();
        EXPECT_EQ(CodeOf([&] { token->EndTransaction(&object, verify); }), CKR_DEVICE_ERROR);
        EXPECT_EQ(token->calls, (Calls{end}));
        EXPECT_TRUE(LockIsFree());
    }
}

// ---- Invalidate ----

// A handle object that stands for a token object of the collection.
class CListedObject : public CHandleObject {
public:
    CListedObject() : CHandleObject(0) {}
};

TEST_F(BaseTokenTransactions, InvalidateForgetsEverythingLearnedFromTheCard)
{
    // A logged-in token with what it learned from the card.
    CK_TOKEN_INFO& info = token->TokenInfoForTest();
    // The text fields are filled to their full width without a terminating zero, as PKCS#11
    // defines them, so a field that is blanked only in part would still show a letter.
    std::memset(info.label, 'L', sizeof info.label);
    std::memset(info.manufacturerID, 'M', sizeof info.manufacturerID);
    std::memset(info.model, 'D', sizeof info.model);
    std::memset(info.serialNumber, 'S', sizeof info.serialNumber);
    info.flags = CKF_TOKEN_INITIALIZED | CKF_WRITE_PROTECTED;
    info.ulFreePublicMemory = 1234;
    for (int i = 0; i < CBaseToken::CRED_COUNT; ++i) {
        CBaseToken::CredentialBuffer& c =
            token->CredentialForTest(static_cast<CBaseToken::ECredential>(i));
        std::memset(c.data, 0xA5, sizeof c.data);
        c.length = 20;
    }
    std::memset(token->DiversificationDataForTest(), 0x5A, 8);
    token->SetCardSupported(true);
    EXPECT_EQ(token->GetSerialNumber(false), std::string(16, 'S'));
    // The sessions and objects are handed to the token's collections and freed by the
    // invalidation, so the test keeps no pointers to them.
    for (int i = 0; i < 3; ++i)
        token->AddSession(new CTestSession(token.get()), CKF_SERIAL_SESSION | CKF_RW_SESSION);
    for (int i = 0; i < 2; ++i)
        token->ObjectCollection().AddHandleElement(new CListedObject);
    token->SetLoginState(TOKEN_LOGIN_USER);
    unsigned char ticket[24] = {1, 2, 3};
    slot.m_shared.SetBioTicketLen(20);
    slot.m_shared.SetBioTicket(ticket);
    slot.m_shared.SetUserPinTicketLen(20);
    slot.m_shared.SetUserPinTicket(ticket);
    CFSTokenSharedMemory& block = *token->SharedForTest().GetTokenSharedMemeory();
    // The shared block is marked as read from the card, and the private area gets version 7.
    // Without these marks the checks for invalid data after the call would hold from the start.
    CFSTokenSharedMemory::PublishValid(block.m_eeeeValid);
    CFSTokenSharedMemory::PublishValid(block.m_tokenInfoValid);
    block.m_privateDF.InitFromCard(7);

    token->calls.clear();
    token->Invalidate(0x4711);

    EXPECT_FALSE(token->Valid());
    // The token goes into recognition and not back to its initial state, so a new session is
    // refused until the next card has been recognised.
    EXPECT_TRUE(token->InTokenRecognition());
    EXPECT_EQ(token->LoginUser(), static_cast<unsigned long>(TOKEN_LOGIN_NOBODY));
    const CK_TOKEN_INFO& after = token->CachedTokenInfo();
    // Empty PKCS#11 text fields are filled with blanks, not zeros, and have no terminator, hence
    // the explicit lengths of 32 and 16 characters.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(after.label), 32), std::string(32, ' '));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(after.manufacturerID), 32),
              std::string(32, ' '));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(after.model), 16), std::string(16, ' '));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(after.serialNumber), 16),
              std::string(16, ' '));
    EXPECT_EQ(after.flags, 0u);
    EXPECT_EQ(after.ulFreePublicMemory, 0u);
    EXPECT_FALSE(token->IsWriteProtected());
    // All six credential buffers, the second signature-PIN buffer included.
    const unsigned char zeros[24] = {};
    // The data was filled with 0xA5 and given a length of 20. Setting the length to 0 would not be
    // enough: the first 24 bytes, more than the used part, must be zero as well.
    for (int i = 0; i < CBaseToken::CRED_COUNT; ++i) {
        SCOPED_TRACE(i);
        const CBaseToken::CredentialBuffer& c =
            token->Credential(static_cast<CBaseToken::ECredential>(i));
        EXPECT_EQ(c.length, 0u);
        EXPECT_EQ(std::memcmp(c.data, zeros, sizeof zeros), 0);
    }
    EXPECT_EQ(std::memcmp(token->DiversificationDataForTest(), zeros, 8), 0);
    EXPECT_FALSE(token->CardSupportedByLibrary());
    EXPECT_EQ(token->SessionCollection().Size(), 0u);
    EXPECT_EQ(token->ObjectCollection().Size(), 0u);
    // The event number passed in becomes the slot's version, the value the card check compares
    // with the reader, so later checks measure from this event.
    EXPECT_EQ(slot.Version(), 0x4711u);
    EXPECT_EQ(slot.m_shared.GetBioTicketLen(), 0);
    EXPECT_EQ(slot.m_shared.GetUserPinTicketLen(), 0);
    EXPECT_FALSE(CFSTokenSharedMemory::IsValid(block.m_eeeeValid));
    EXPECT_FALSE(CFSTokenSharedMemory::IsValid(block.m_tokenInfoValid));
    // The area was filled as version 7, so asking for that same version must now be answered with
    // no, and the next reader has to list the card again.
    EXPECT_FALSE(block.m_privateDF[TOKEN_OBJECT_PUBLIC_KEY]->IsCurrent(7));
    // The PIN was cleared inside a frame before the token was taken apart, then the connection
    // closed; nothing is held afterwards.
    EXPECT_EQ(token->calls, (Calls{"Begin(0,1)", "End(0)", "CloseConnection"}));
    EXPECT_TRUE(LockIsFree());
    EXPECT_EQ(token->SessionCollection().Count(), 0);
    EXPECT_EQ(token->ObjectCollection().Count(), 0);
}

// Every process on the reader invalidates its token for one card event; a late one keeps the
// listing that another process read from the card since the first reset.
TEST_F(BaseTokenTransactions, ALateInvalidationForTheSameEventKeepsWhatWasListedSince)
{
    CFSTokenSharedMemory& block = *token->SharedForTest().GetTokenSharedMemeory();
    CAdminSharedMemory& keys = *block.m_privateDF[TOKEN_OBJECT_PRIVATE_KEY];
    // A listing is kept if both the event and the init version equal those of the last
    // invalidation. Event 0x13 with init version 0 clears it, the same event with 4 clears it
    // again because the token was initialised anew, and the repeat with 4 keeps it.
    const struct {
        const char* what;
        unsigned long event;
        unsigned char initVersion;
        bool kept;
    } steps[] = {
        {"the first invalidation for event 0x12", 0x12, 0, false},
        {"a late one for the same event", 0x12, 0, true},
        {"the next event", 0x13, 0, false},
        {"a token initialised by another process", 0x13, 4, false},
        {"a late one for that", 0x13, 4, true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        // Each round plants a file identifier and marks the area as version 9, playing the other
        // process that listed the card after the previous invalidation.
        keys.m_ids[2].m_fid = 0x0202;
        block.m_privateDF.InitFromCard(9);
        slot.SetInitTokenVersion(step.initVersion);
        token->Invalidate(step.event);
        EXPECT_EQ(step.kept, keys.IsCurrent(9));
        // A dropped listing must lose its contents as well as its version: the planted 0x0202 is
        // either still there or overwritten with 0.
        EXPECT_EQ(step.kept ? 0x0202 : 0, keys.m_ids[2].m_fid);
        // The slot takes over the event number even when the listing is kept, since that part
        // belongs to this process and not to the shared block.
        EXPECT_EQ(slot.Version(), step.event);
        EXPECT_TRUE(LockIsFree());
    }
}

TEST_F(BaseTokenTransactions, InvalidateOfATokenWithoutACardStillForgetsIt)
{
    slot.m_present = false;
    token->SetLoginState(TOKEN_LOGIN_SO);
    // With a card in the slot this login would need a reset on the card, so it is the case where
    // an attempt to reach the missing card would show among the calls.
    token->SetSoPinIsChalResp(true);
    token->Invalidate(2);
    EXPECT_TRUE(token->InTokenRecognition());
    EXPECT_EQ(token->LoginUser(), static_cast<unsigned long>(TOKEN_LOGIN_NOBODY));
    // No card: ClearPIN leaves the card alone.
    EXPECT_EQ(token->calls, (Calls{"CloseConnection"}));
    EXPECT_TRUE(LockIsFree());
}

TEST_F(BaseTokenTransactions, ClearPINInvalidatesOnlyAChallengeResponseSOOnTheCard)
{
    struct Case {
        bool chalResp;
        unsigned long user;
        size_t resets; // card commands that reset a verification
    };
    // The reset needs both conditions at once. The first row is the full case; the second takes
    // away the challenge-response key and the last two take away the SO.
    const Case cases[] = {{true, TOKEN_LOGIN_SO, 1},
                          {false, TOKEN_LOGIN_SO, 0},
                          {true, TOKEN_LOGIN_USER, 0},
                          {true, TOKEN_LOGIN_NOBODY, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.chalResp << " " << c.user);
        token->SetSoPinIsChalResp(c.chalResp);
        token->calls.clear();
        talker.clearWire();
        // The user is passed in and not read from the token, because a close or an invalidation
        // has already set the login to nobody by the time the PIN is cleared.
        token->ClearPIN(c.user);
        EXPECT_EQ(token->calls, (Calls{"Begin(0,1)", "End(0)"}));
        // The frame is opened in all four rows, but command bytes may go to the card just in the
        // row that expects a reset.
        EXPECT_EQ(talker.wire().empty(), c.resets == 0);
        EXPECT_TRUE(LockIsFree());
    }
    // A token being recognised: nothing at all.
    token->SetTokenState(CBaseToken::TOKEN_STATE_RECOGNISING);
    token->calls.clear();
    token->ClearPIN(TOKEN_LOGIN_SO);
    EXPECT_TRUE(token->calls.empty());
}

TEST_F(BaseTokenTransactions, InvalidateWhileOtherThreadsLookSessionsUpEnds)
{
    // The threads work with handle values, not session pointers, since the invalidation frees the
    // sessions while the lookups are running.
    std::vector<CK_SESSION_HANDLE> handles;
    for (int i = 0; i < 8; ++i) {
        CTestSession* s = new CTestSession(token.get());
        token->AddSession(s, CKF_SERIAL_SESSION);
        handles.push_back(s->GetHandle());
    }
    std::atomic<bool> stop{false};
    std::atomic<long> lookups{0};
    auto looker = [&] {
        while (!stop) {
            for (CK_SESSION_HANDLE h : handles) {
                try {
                    // A successful lookup takes a hold that must be given back by ReleaseObject.
                    // When the lookup throws there is no hold, so the handler has nothing to
                    // release.
                    CHandleObject* found =
                        CSuperCollection::ms_pCollections->GetObjectByHandleWithRef(h);
                    CSuperCollection::ms_pCollections->ReleaseObject(found);
                } catch (const ckeObjectHandleInvalid&) {
                    // closed by the invalidation
                }
                ++lookups;
            }
        }
    };
    std::thread a(looker), b(looker);
    // The invalidation waits until lookups are really going on; started at once, it could be over
    // before either thread had run.
    while (lookups < 100)
        std::this_thread::yield();
    // Neither thread is told to stop before this returns, so it has to finish against a steady
    // stream of new holds on the collections it empties.
    token->Invalidate(9);
    stop = true;
    a.join();
    b.join();
    EXPECT_EQ(token->SessionCollection().Size(), 0u);
    EXPECT_TRUE(LockIsFree());
}

// ---- the signing counter ----

TEST_F(BaseTokenTransactions, OneSigningOperationAtATime)
{
    EXPECT_EQ(CodeOf([&] { token->SignFinish(); }), CKR_OPERATION_NOT_INITIALIZED);
    token->SignInit();
    // The refused second start must not raise the counter: one finish is enough to bring it back
    // to 0, and the finish after that is refused again.
    EXPECT_EQ(CodeOf([&] { token->SignInit(); }), CKR_OPERATION_ACTIVE);
    token->SignFinish(); // the counter stayed at 1
    EXPECT_EQ(CodeOf([&] { token->SignFinish(); }), CKR_OPERATION_NOT_INITIALIZED);
    token->SignInit();
    token->SignFinish();
}

// ---- the verification around one key operation ----

TEST_F(BaseTokenTransactions, NobodyLoggedInNeedsNoVerification)
{
    // With nobody logged in there is no credential to present, so both calls return without a
    // frame and without a command, and callers need not ask about the login first.
    talker.clearWire();
    token->VerifyTheToken();
    token->UnverifyTheToken();
    EXPECT_TRUE(talker.wire().empty());
    EXPECT_TRUE(token->calls.empty());
}

// The test token with the login's re-verification members in reach.
class CVerifyingToken : public CTestBaseToken {
public:
    using CTestBaseToken::CTestBaseToken;
    // The login time is in seconds as time() gives it, while the validity is in minutes.
    void LimitLogin(time_t loginTime, uint32_t minutes)
    {
        m_timeLimitedLogin = 1;
        m_loginTime = loginTime;
        m_loginValidity = minutes;
    }
    void SetUserPinExpiredFlag(bool expired) { m_userPinExpired = expired ? 1 : 0; }
    void SetVerified(bool verified) { m_tokenVerified = verified ? 1 : 0; }
    bool Verified() const { return m_tokenVerified != 0; }
};

class BaseTokenVerification : public BaseTokenTransactions {
protected:
    // The base fixture's token would be a plain CTestBaseToken, so its SetUp is passed over and
    // the one below it is called. The steps for the token are done here instead: the valid state
    // and the registration that lets session handles be found.
    void SetUp() override
    {
        CardApiOnSimulator::SetUp();
        verifying = new CVerifyingToken(slot, api, profile);
        // The fixture's token pointer owns the object and frees it; the other pointer is a typed
        // view of the same object and must not be deleted.
        token.reset(verifying);
        token->SetTokenState(CBaseToken::TOKEN_STATE_VALID);
        CSuperCollection::ms_pCollections->AddHandleCollection(&token->SessionCollection());
    }
    CVerifyingToken* verifying = nullptr;
};

TEST_F(BaseTokenVerification, AnElapsedLoginPeriodRefusesTheKeyOperation)
{
    token->SetLoginState(TOKEN_LOGIN_USER);
    // The login is put 3600 seconds, that is 60 minutes, into the past with a validity of 30
    // minutes, so the period ended half an hour ago.
    verifying->LimitLogin(time(nullptr) - 3600, 30);
    EXPECT_EQ(CodeOf([&] { token->VerifyTheToken(); }), CKR_ZET_PIN_HAS_CHANGED);
    EXPECT_FALSE(verifying->Verified());
    // An SO login has no such period.
    token->SetLoginState(TOKEN_LOGIN_SO);
    // What the SO's verification returns here is left open; it must just not be the code for an
    // elapsed login, although the time limit is still set on the token.
    EXPECT_NE(CodeOf([&] { token->VerifyTheToken(); }), CKR_ZET_PIN_HAS_CHANGED);
}

TEST_F(BaseTokenVerification, UnverifyResetsTheCardOnceAndSwallowsItsFailure)
{
    // The SO's reset reports the card's refusal (the user's ignores it in the card API).
    token->SetLoginState(TOKEN_LOGIN_SO);
    verifying->SetVerified(true);
    // One refusal is queued, so the first attempt fails and the second reaches a card that answers
    // normally.
    card.injectStatus(-1, 1, 0x6F00);
    talker.clearWire();
    token->UnverifyTheToken(); // the card refused: the flag stays, nothing is raised
    // The flag has to stay after a refusal, because it is what makes the next call try the reset
    // again.
    EXPECT_TRUE(verifying->Verified());
    token->UnverifyTheToken();
    EXPECT_FALSE(verifying->Verified());
    // The count covers both attempts so far. The third call finds the flag cleared and must leave
    // it unchanged, so a reset that succeeded is not repeated.
    const size_t sent = talker.wire().size();
    EXPECT_GT(sent, 0u);
    token->UnverifyTheToken(); // nothing verified any more
    EXPECT_EQ(talker.wire().size(), sent);
}

} // namespace
