// While the login dialog of C_Login is open, the library serves other threads (the API lock is
// let go), and a session closed meanwhile ends the login with CKR_SESSION_HANDLE_INVALID after
// the dialog library was told to drop the dialog's login (zetLoginCleanup), with no PIN tried.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <thread>

#include "LoginTestUtil.h"
#include "token/PinDialogBinding.h"

namespace {

// The test plays the user: C_Login runs in a second thread and sits in the dialog until the test
// calls answer. The three pointers come from the handle the library itself holds, so the test
// steers the very copy of the dialog library that the login calls.
class LoginDialogWait : public apitest::LoginFixture {
protected:
    void SetUp() override
    {
        LoginFixture::SetUp();
        const std::string dir = ZetPaths::LibDir();
        svctest::MakeDirs(dir);
        chmod(dir.c_str(), 0755);
        const std::string target = dir + "/libZetPinDialog.so";
        std::ifstream in(ZET_TEST_BLOCKING_DIALOG, std::ios::binary);
        ASSERT_TRUE(in.good());
        std::ofstream(target, std::ios::binary) << in.rdbuf();
        chmod(target.c_str(), 0755);
        // Asked for only once the file is in place, because this call needs a library to find. A
        // failed assertion here or below also keeps the test body from calling a null pointer.
        void* handle = CPinDialogLibrary::Process().Handle();
        ASSERT_NE(nullptr, handle);
        waitOpen = reinterpret_cast<bool (*)(int)>(dlsym(handle, "BlockingDialogWaitOpen"));
        answer = reinterpret_cast<void (*)(int, const unsigned char*, long)>(
            dlsym(handle, "BlockingDialogAnswer"));
        cleanups = reinterpret_cast<int (*)()>(dlsym(handle, "BlockingDialogCleanups"));
        ASSERT_TRUE(waitOpen != nullptr && answer != nullptr && cleanups != nullptr);
    }
    void TearDown() override
    {
        ExpectNoPinInTrace();
        LoginFixture::TearDown();
    }
    void AnswerWithUserPin(int status)
    {
        const std::string pin = UserPin();
        answer(status, reinterpret_cast<const unsigned char*>(pin.data()),
               static_cast<long>(pin.size()));
    }
    bool (*waitOpen)(int) = nullptr;
    void (*answer)(int, const unsigned char*, long) = nullptr;
    int (*cleanups)() = nullptr;
};

TEST_F(LoginDialogWait, OtherThreadsUseTheLibraryWhileTheDialogIsOpen)
{
    const CK_SESSION_HANDLE h = Open();
    // Neither code expected in these tests, so a login that stored no result cannot pass. It is
    // read only after join, which makes the thread's write visible.
    CK_RV login = 0xFFFF;
    std::thread user([&] { login = C_Login(h, CKU_USER, nullptr, 0); });
    ASSERT_TRUE(waitOpen(20000)) << "the login dialog never opened";
    // Opening a session needs g_functionLock exclusively: the dialog does not hold it.
    CK_SESSION_HANDLE other = 0;
    // Without CKF_RW_SESSION the session is read-only, hence the RO states expected of it below.
    EXPECT_EQ(CKR_OK, C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &other));
    CK_TOKEN_INFO info{};
    EXPECT_EQ(CKR_OK, C_GetTokenInfo(slot, &info));
    EXPECT_EQ(CKS_RO_PUBLIC_SESSION, State(other));
    // Must come before join, as the login thread returns only once its dialog is answered.
    AnswerWithUserPin(PB_STATUS_OK);
    user.join();
    EXPECT_EQ(CKR_OK, login);
    EXPECT_EQ(CKS_RW_USER_FUNCTIONS, State(h));
    // A login counts for the token, so the session opened during the dialog changes from public to
    // user state too.
    EXPECT_EQ(CKS_RO_USER_FUNCTIONS, State(other));
}

TEST_F(LoginDialogWait, ASessionClosedWhileTheDialogIsOpenEndsTheLoginAfterTheCleanUp)
{
    const CK_SESSION_HANDLE h = Open();
    // Outlives h, so the token's login state can still be read at the end.
    const CK_SESSION_HANDLE keep = Open();
    const uint8_t tries = UserTries();
    const int before = cleanups();
    CK_RV login = 0xFFFF;
    std::thread user([&] { login = C_Login(h, CKU_USER, nullptr, 0); });
    ASSERT_TRUE(waitOpen(20000)) << "the login dialog never opened";
    EXPECT_EQ(CKR_OK, C_CloseSession(h));
    // The right PIN with a good status leaves the closed session as the only reason for the login
    // to fail.
    AnswerWithUserPin(PB_STATUS_OK);
    user.join();
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, login);
    EXPECT_EQ(before + 1, cleanups());
    EXPECT_EQ(tries, UserTries());
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, State(keep));
}

} // namespace
