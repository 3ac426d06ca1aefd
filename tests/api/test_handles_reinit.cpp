// Handles across a re-initialisation, over the simulated token card in-process: a session and a
// session object taken, then C_Finalize and C_Initialize, several times over. A part of a process
// that still keeps a handle from before another part's C_Finalize must not reach the sessions
// and objects made after it.
#include <gtest/gtest.h>

#include <vector>

#include "LoginTestUtil.h"

namespace {

class HandlesAcrossStarts : public apitest::LoginFixture {
protected:
    CK_OBJECT_HANDLE CreateSessionData(CK_SESSION_HANDLE h)
    {
        CK_OBJECT_CLASS cls = CKO_DATA;
        CK_BBOOL no = CK_FALSE;
        CK_BYTE value[] = {1, 2, 3};
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_TOKEN, &no, sizeof no},
                            {CKA_VALUE, value, sizeof value}};
        CK_OBJECT_HANDLE o = 0;
        EXPECT_EQ(CKR_OK, C_CreateObject(h, t, 3, &o));
        return o;
    }
    CK_RV ClassOf(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o)
    {
        CK_OBJECT_CLASS cls = 0;
        CK_ATTRIBUTE a{CKA_CLASS, &cls, sizeof cls};
        return C_GetAttributeValue(h, o, &a, 1);
    }
};

TEST_F(HandlesAcrossStarts, HandlesOfAnEarlierInitialisationNameNothingLater)
{
    std::vector<CK_SESSION_HANDLE> oldSessions;
    std::vector<CK_OBJECT_HANDLE> oldObjects;
    for (int start = 0; start < 4; ++start) {
        SCOPED_TRACE(start);
        const CK_SESSION_HANDLE h = Open();
        ASSERT_EQ(CKR_OK, LoginUser(h, UserPin())); // the token makes objects for its user only
        const CK_OBJECT_HANDLE o = CreateSessionData(h);
        ASSERT_EQ(CKR_OK, ClassOf(h, o));
        for (CK_SESSION_HANDLE old : oldSessions) {
            EXPECT_NE(old, h);
            CK_SESSION_INFO info{};
            EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, C_GetSessionInfo(old, &info));
            EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, ClassOf(old, o));
        }
        for (CK_OBJECT_HANDLE old : oldObjects) {
            EXPECT_NE(old, o);
            EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, ClassOf(h, old));
        }
        oldSessions.push_back(h);
        oldObjects.push_back(o);
        ASSERT_EQ(CKR_OK, C_Finalize(nullptr));
        ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
        CK_ULONG count = 1;
        ASSERT_EQ(CKR_OK, C_GetSlotList(CK_TRUE, &slot, &count));
        ASSERT_EQ(1u, count);
    }
    // Within one initialisation the rule holds as before: a closed session's handle names
    // nothing, and the next session gets another.
    const CK_SESSION_HANDLE first = Open();
    ASSERT_EQ(CKR_OK, C_CloseSession(first));
    const CK_SESSION_HANDLE second = Open();
    EXPECT_NE(first, second);
    CK_SESSION_INFO info{};
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, C_GetSessionInfo(first, &info));
}

} // namespace
