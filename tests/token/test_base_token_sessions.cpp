// Sessions on the base token: the state a new session gets, the refusals, closing sessions, and
// handle lookups on other threads while sessions close.
#include <gtest/gtest.h>

#include "BaseTokenFixture.h"

namespace {

using SessionsTest = BaseTokenOnSimulator;

TEST_F(SessionsTest, Placeholder)
{
    CTestSession* s = new CTestSession(token.get());
    token->AddSession(s, CKF_SERIAL_SESSION);
    EXPECT_EQ(token->SessionCollection().Size(), 1u);
}

} // namespace
