// Logins beside other calls of the same process on the simulated token card in-process: a failed
// C_Login gives its session back before it lets g_functionLock go, so a thread that opens and
// closes sessions on the same slot meanwhile can never hold the API lock while it waits for that
// session (which would leave every thread of the process waiting). A watchdog prints every
// thread's stack when the threads do not finish.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "HangWatchdog.h"
#include "LoginTestUtil.h"

namespace {

using apitest::LoginFixture;

class LoginBesideSessions : public LoginFixture {};

TEST_F(LoginBesideSessions, AFailedLoginLeavesNoThreadWaiting)
{
    const CK_SESSION_HANDLE h = Open();
    ASSERT_NE(0u, h);
    const struct {
        const char* what;
        CK_USER_TYPE user;
    } cases[] = {
        {"user logins", CKU_USER},
        {"SO logins", CKU_SO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string right = c.user == CKU_SO ? SoPin() : UserPin();
        std::atomic<bool> loginsDone{false};
        std::atomic<int> loginFailures{0}, sessionFailures{0}, rounds{0};
        std::atomic<CK_RV> firstSessionFailure{CKR_OK};
        testwatch::CHangWatchdog watchdog(std::chrono::seconds(120), c.what);
        std::thread logins([&] {
            // The right PIN after each wrong one gives the card's tries back.
            for (int i = 0; i < 150; ++i) {
                std::string wrong = "000000";
                std::string pin = right;
                if (C_Login(h, c.user, P(wrong), wrong.size()) != CKR_PIN_INCORRECT)
                    ++loginFailures;
                if (C_Login(h, c.user, P(pin), pin.size()) != CKR_OK)
                    ++loginFailures;
                if (C_Logout(h) != CKR_OK)
                    ++loginFailures;
                ++rounds;
            }
            loginsDone = true;
        });
        std::thread sessions([&] {
            // At most a few sessions a login round: the process's session handles are not
            // used up (that limit is not this test's subject).
            int opened = 0;
            while (!loginsDone.load()) {
                if (opened >= 4 * (rounds.load() + 1)) {
                    std::this_thread::yield();
                    continue;
                }
                ++opened;
                CK_SESSION_HANDLE other = 0;
                CK_RV rv = C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                         nullptr, &other);
                if (rv == CKR_OK)
                    rv = C_CloseSession(other);
                if (rv != CKR_OK && sessionFailures++ == 0)
                    firstSessionFailure = rv;
            }
        });
        logins.join();
        sessions.join();
        watchdog.Done();
        EXPECT_EQ(150, rounds.load());
        EXPECT_EQ(0, loginFailures.load());
        EXPECT_EQ(0, sessionFailures.load()) << std::hex << firstSessionFailure.load();
    }
}

} // namespace
