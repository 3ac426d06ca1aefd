// The call frame: its answer for every kind of failure, the vendor-code remap, the trace lines,
// the API lock in each mode and the holds given back exactly once.
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <string>

#include "ApiTestUtil.h"
#include "api/CallFrame.h"

namespace {

using ZetApi::CApiLock;
using ZetApi::CCallHolds;
using ZetApi::CCallRule;
using ZetApi::EApiLock;
using ZetApi::EOkLine;
using ZetApi::ERemap;

// Every test drives ZetApi::RunCall directly, under the invented call name C_Test, and passes as
// the call's work a lambda that returns, throws, hands over an answer or works the lock. The
// outcome is read from the returned code, from the trace written since a mark, and from
// g_functionLock->Count(), which is 0 when the lock is free, 1 with one shared holder and -1 when
// held exclusively. Hold tests also count how often the release callback ran. The library must be
// initialised first, because RunCall otherwise answers without running the lambda.
class CallFrame : public apitest::RootFixture {
protected:
    void SetUp() override
    {
        RootFixture::SetUp();
        ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
    }
};

// File-wide because CountRelease ignores its argument and has nowhere else to count. Tests set it
// to 0 before each RunCall, so 1 afterwards means exactly one release in that call.
int g_released = 0;
void CountRelease(void*)
{
    ++g_released;
}

// One way for a call to end. The answer and the trace line are kept apart because a remap changes
// only the answer: a changed PIN is traced as 8000000f while the caller gets CKR_PIN_INCORRECT.
struct FailureCase {
    const char* what;
    std::function<void()> raise;
    ERemap remap;
    EOkLine okLine;
    CK_RV expected;
    // Compared with the very end of the call's own trace, so it must include the newline and any
    // blank before it.
    const char* endLine;
};

TEST_F(CallFrame, EachKindOfFailureGetsItsClauseLineAndCode)
{
    // Neighbouring rows differ in one respect to pin one rule. ckeOK gets the CKR_OK line, whereas
    // a plain ckExcept holding 0 gets "Error = 0", though both answer CKR_OK. The locked DS PIN
    // becomes CKR_PIN_LOCKED under ERemap::All but passes through unchanged under PinAndTicket.
    const FailureCase cases[] = {
        {"success", [] {}, ERemap::All, EOkLine::WithBlank, CKR_OK, "<== C_Test - End\n"},
        {"early success, blank", [] { throw ckeOK(); }, ERemap::All, EOkLine::WithBlank, CKR_OK,
         "<== End (CKR_OK) \n"},
        {"early success", [] { throw ckeOK(); }, ERemap::None, EOkLine::WithoutBlank, CKR_OK,
         "<== End (CKR_OK)\n"},
        {"plain code 0", [] { throw ckExcept(0, "ckExcept"); }, ERemap::All, EOkLine::WithBlank,
         CKR_OK, "<== End (Error = 0)\n"},
        {"heap", [] { throw std::bad_alloc(); }, ERemap::All, EOkLine::WithBlank, CKR_HOST_MEMORY,
         "<== End (std::bad_alloc)\n"},
        {"standard code", [] { throw ckeArgumentsBad(); }, ERemap::All, EOkLine::WithBlank,
         CKR_ARGUMENTS_BAD, "<== End (Error = 7)\n"},
        {"foreign exception", [] { throw 42; }, ERemap::All, EOkLine::WithBlank, CKR_GENERAL_ERROR,
         "<== End (catch(...))\n"},
        {"PIN changed, remapped", [] { throw ckeZetPinHasChanged(); }, ERemap::All,
         EOkLine::WithBlank, CKR_PIN_INCORRECT, "<== End (Error = 8000000f)\n"},
        {"ticket invalid, remapped", [] { throw ckeZetTicketInvalid(); }, ERemap::PinAndTicket,
         EOkLine::WithBlank, CKR_USER_NOT_LOGGED_IN, "<== End (Error = 8000000d)\n"},
        {"DS PIN locked, remapped", [] { throw ckeZetDSPinIsLocked(); }, ERemap::All,
         EOkLine::WithBlank, CKR_PIN_LOCKED, "<== End (Error = 80000015)\n"},
        {"DS PIN locked, not remapped by the two-code calls", [] { throw ckeZetDSPinIsLocked(); },
         ERemap::PinAndTicket, EOkLine::WithBlank, CKR_ZET_DS_PIN_IS_LOCKED,
         "<== End (Error = 80000015)\n"},
        {"no remap", [] { throw ckeZetPinHasChanged(); }, ERemap::None, EOkLine::WithBlank,
         CKR_ZET_PIN_HAS_CHANGED, "<== End (Error = 8000000f)\n"},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.what);
        const CCallRule rule{"C_Test", EApiLock::Shared, c.remap, c.okLine};
        // The trace keeps growing from C_Initialize and the earlier rows, so only text after this
        // mark belongs to the row.
        const size_t mark = Trace().size();
        // No session is opened under this number, so a logout made for it has to fail. The trace
        // prints it in hex, as 1a.
        const CK_SESSION_HANDLE h = 0x1a;
        const CK_RV rv = ZetApi::RunCall(
            rule, h, [&](std::ostream& os) { os << " (hSession = " << std::hex << h << ")"; },
            [&](CCallHolds&, CApiLock&) { c.raise(); });
        EXPECT_EQ(c.expected, rv);
        std::string trace = TraceSince(mark);
        EXPECT_EQ(0u, trace.find("\n==> C_Test - Start (hSession = 1a)")) << trace;
        // A remapped code logs the call's session out: the logout's own lines follow (here it
        // finds no session 0x1a).
        const bool remapped = c.expected == CKR_PIN_INCORRECT ||
                              c.expected == CKR_USER_NOT_LOGGED_IN || c.expected == CKR_PIN_LOCKED;
        // Only the remapped rows expect one of those three codes, so the expected answer also
        // tells whether a logout must follow.
        if (remapped) {
            const std::string logout = "\n==> C_Logout - Start (hSession = 1a)";
            const size_t at = trace.find(logout);
            ASSERT_NE(std::string::npos, at) << trace;
            // The expected line is 21 characters long, newline included. Error b3 is
            // CKR_SESSION_HANDLE_INVALID.
            EXPECT_EQ("<== End (Error = b3)\n", trace.substr(trace.size() - 21)) << trace;
            // The call writes its end line before the logout starts. Cutting here makes that line
            // the last one again, so the check below serves both kinds of row.
            trace.resize(at);
        } else {
            EXPECT_EQ(std::string::npos, trace.find("C_Logout")) << trace;
        }
        // Without this check a short trace would make the subtraction wrap round and substr throw.
        ASSERT_GE(trace.size(), std::string(c.endLine).size()) << trace;
        EXPECT_EQ(c.endLine, trace.substr(trace.size() - std::string(c.endLine).size())) << trace;
        EXPECT_EQ(0, g_functionLock->Count());
    }
}

// A code handed over with AnswerWith ends the call exactly as the same code thrown as a plain
// ckExcept: the same answer, the same trace, the lock given back, the holds given back once, the
// vendor codes remapped with the logout.
TEST_F(CallFrame, AnAnswerHandedOverEndsTheCallAsTheSameCodeThrown)
{
    const struct {
        CK_RV code;
        ERemap remap;
    } cases[] = {{CKR_OK, ERemap::All},
                 {CKR_ATTRIBUTE_SENSITIVE, ERemap::All},
                 {CKR_BUFFER_TOO_SMALL, ERemap::None},
                 {CKR_ZET_PIN_HAS_CHANGED, ERemap::All},
                 {CKR_ZET_DS_PIN_IS_LOCKED, ERemap::PinAndTicket}};
    // Only its address matters, as something to hold; the callback never looks at it.
    int object = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.code);
        const CCallRule rule{"C_Test", EApiLock::Shared, c.remap, EOkLine::WithBlank};
        // Index 0 keeps the result of the thrown code, index 1 that of the code handed over.
        CK_RV answers[2] = {};
        std::string traces[2];
        for (int handed = 0; handed < 2; ++handed) {
            g_released = 0;
            // 99 is no count this test can produce, so it would show that the lambda never reached
            // the reading.
            long lockAtEnd = 99;
            const size_t mark = Trace().size();
            answers[handed] =
                ZetApi::RunCall(rule, 0x1a, ZetApi::NoArguments, [&](CCallHolds& holds, CApiLock&) {
                    holds.HoldObject(&object, CountRelease);
                    // The hold is taken before the two ways part, so both have one to give back.
                    if (handed == 0)
                        throw ckExcept(c.code, "");
                    // Unlike a throw, this does not leave the lambda: the next line still runs,
                    // under the lock.
                    holds.AnswerWith(c.code);
                    lockAtEnd = g_functionLock->Count();
                });
            traces[handed] = TraceSince(mark);
            EXPECT_EQ(1, g_released);
            EXPECT_EQ(0, g_functionLock->Count());
            if (handed == 1) {
                EXPECT_EQ(1, lockAtEnd); // still held while the call's work ran
            }
        }
        EXPECT_EQ(answers[0], answers[1]);
        EXPECT_EQ(traces[0], traces[1]);
        // Matters most for CKR_OK, where an ignored answer would return the same code but write
        // the normal end line.
        EXPECT_EQ(std::string::npos, traces[1].find("<== C_Test - End")) << traces[1];
    }
}

TEST_F(CallFrame, TheApiLockIsHeldInTheCallsModeAndGivenBackOnEveryPath)
{
    // The count expected while the call's work runs: one shared holder adds 1, an exclusive holder
    // shows as -1.
    const struct {
        EApiLock mode;
        long countInside;
    } modes[] = {{EApiLock::None, 0}, {EApiLock::Shared, 1}, {EApiLock::Exclusive, -1}};
    for (const auto& m : modes) {
        for (bool fail : {false, true}) {
            SCOPED_TRACE(testing::Message()
                         << "mode " << static_cast<int>(m.mode) << " fail " << fail);
            long seen = 99;
            const CCallRule rule{"C_Test", m.mode, ERemap::All, EOkLine::WithBlank};
            const CK_RV rv =
                ZetApi::RunCall(rule, 1, ZetApi::NoArguments, [&](CCallHolds&, CApiLock&) {
                    seen = g_functionLock->Count();
                    if (fail)
                        throw ckeDeviceError();
                });
            EXPECT_EQ(fail ? CKR_DEVICE_ERROR : CKR_OK, rv);
            EXPECT_EQ(m.countInside, seen);
            EXPECT_EQ(0, g_functionLock->Count());
        }
    }
}

// With TakenByCall the frame enters the lambda without the lock, and the lambda takes and releases
// it through the CApiLock it is given.
TEST_F(CallFrame, ACallThatTakesTheLockItselfChecksFirstAndCanLetItGoAroundADialog)
{
    const CCallRule rule{"C_Test", EApiLock::TakenByCall, ERemap::All, EOkLine::WithBlank};
    std::string steps;
    const CK_RV rv =
        ZetApi::RunCall(rule, 1, ZetApi::NoArguments, [&](CCallHolds&, CApiLock& lock) {
            steps += std::to_string(g_functionLock->Count());
            lock.Take(EApiLock::Exclusive);
            steps += std::to_string(g_functionLock->Count());
            lock.Release(); // the dialog
            steps += std::to_string(g_functionLock->Count());
            // Taken again and then left by a throw, so the final count of 0 shows that the frame
            // gives back a lock the call took itself.
            lock.Take(EApiLock::Exclusive);
            throw ckeFunctionCancelled();
        });
    EXPECT_EQ(CKR_FUNCTION_CANCELED, rv);
    // The three counts run together: 0 on entry, -1 once taken, 0 after the release.
    EXPECT_EQ("0-10", steps);
    EXPECT_EQ(0, g_functionLock->Count());
}

TEST_F(CallFrame, TheObjectHoldIsGivenBackOnceWhateverTheCallDid)
{
    int object = 0;
    // Way 0 returns normally, 1 ends early with success, 2 runs out of memory, and 3 throws a code
    // that is remapped and so brings in a logout.
    for (int how = 0; how < 4; ++how) {
        SCOPED_TRACE(how);
        g_released = 0;
        const CCallRule rule{"C_Test", EApiLock::Shared, ERemap::All, EOkLine::WithBlank};
        ZetApi::RunCall(rule, 1, ZetApi::NoArguments, [&](CCallHolds& holds, CApiLock&) {
            holds.HoldObject(&object, CountRelease);
            if (how == 1)
                throw ckeOK();
            if (how == 2)
                throw std::bad_alloc();
            if (how == 3)
                throw ckeZetPinHasChanged();
        });
        EXPECT_EQ(1, g_released);
    }
}

TEST_F(CallFrame, NotInitialisedAnswersAtOnceWithoutRunningTheCall)
{
    // Undoes the initialisation made in SetUp.
    ASSERT_EQ(CKR_OK, C_Finalize(nullptr));
    bool ran = false;
    const CCallRule rule{"C_Test", EApiLock::Exclusive, ERemap::All, EOkLine::WithBlank};
    EXPECT_EQ(
        CKR_CRYPTOKI_NOT_INITIALIZED,
        ZetApi::RunCall(rule, 1, ZetApi::NoArguments, [&](CCallHolds&, CApiLock&) { ran = true; }));
    EXPECT_FALSE(ran);
}

} // namespace
