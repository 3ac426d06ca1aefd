// libZETP11 without its dialog library, and the same process once the library is installed. The
// program links no Qt: while no dialog library is at libZETP11's load path a login without a PIN
// fails, nothing is shown and no Qt library is mapped; once the library is there, the next such
// login of the same process opens the dialog (the library makes its own application on the
// offscreen platform). Having seen the dialog global set, a helper thread cancels the dialog with
// the library's exported zetCancelDialog, as a host would.
//   The tests run in the order written.
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "BenchP11.h"

namespace {

using namespace benchp11;

class Fallback : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(nullptr, P11().f);
        slot = TokenSlot();
        h = OpenRw(slot);
    }
    void TearDown() override { P11().f->C_CloseSession(h); }
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE h = 0;
};

TEST_F(Fallback, WithoutTheDialogLibraryTheLoginFailsAndNoQtIsMapped)
{
    ASSERT_FALSE(DialogLibraryInstalled());
    const int tries = UserTries(slot);
    for (CK_USER_TYPE type : {CKU_USER, CKU_SO}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(CKR_FUNCTION_FAILED, P11().f->C_Login(h, type, nullptr, 0));
        EXPECT_EQ(CKS_RW_PUBLIC_SESSION, State(h));
    }
    EXPECT_EQ(tries, UserTries(slot)) << "nothing reached the card";
    EXPECT_EQ(nullptr, LoadedDialogLibrary());
    EXPECT_FALSE(QtMapped()) << "a Qt library is mapped";
}

TEST_F(Fallback, TheNextLoginOfTheProcessShowsTheInstalledDialog)
{
    ASSERT_FALSE(QtMapped());
    InstallDialogLibrary();
    std::atomic<bool> done{false};
    std::atomic<bool> shown{false};
    std::thread helper([&] {
        while (!done.load()) {
            if (void* lib = LoadedDialogLibrary()) {
                auto global = static_cast<void**>(dlsym(lib, "m_VerifyPinSig"));
                auto cancel =
                    reinterpret_cast<void (*)(unsigned int)>(dlsym(lib, "zetCancelDialog"));
                if (global != nullptr && cancel != nullptr &&
                    __atomic_load_n(global, __ATOMIC_ACQUIRE) != nullptr) {
                    shown.store(true);
                    cancel(static_cast<unsigned int>(slot));
                    return;
                }
            }
            usleep(5000);
        }
    });
    const CK_RV rv = P11().f->C_Login(h, CKU_USER, nullptr, 0);
    done.store(true);
    helper.join();
    EXPECT_TRUE(shown.load()) << "the login dialog was open";
    EXPECT_EQ(CKR_FUNCTION_CANCELED, rv);
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, State(h));
    EXPECT_NE(nullptr, LoadedDialogLibrary());
    EXPECT_TRUE(QtMapped()) << "the dialog library brought Qt";
}

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    StartTrace();
    const int rc = RUN_ALL_TESTS();
    if (P11().f != nullptr)
        P11().f->C_Finalize(nullptr);
    return rc;
}
