// The login dialog of the login calls, over the simulated token card in-process and the
// stand-in dialog library: nothing is shown (CKR_FUNCTION_FAILED) while no dialog library is
// installed, and the next request of the same process finds one once it is there; the dialog's
// status decides the login (cancelled, card removed, PIN pad answers, no dialog); calls and user
// types that show no dialog; the dialog library's clean-up after a failed dialog login.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <string>

#include "LoginTestUtil.h"
#include "api/LoginDialog.h"
#include "objects/CodeOf.h"
#include "token/PinDialogBinding.h"
#include "token/PinDialogRecords.h"
#include "token/pindialog_standin/PinDialogStandIn.h"

namespace {

class LoginDialogs : public apitest::LoginFixture {
protected:
    void TearDown() override
    {
        ExpectNoPinInTrace();
        LoginFixture::TearDown();
    }
    // The stand-in as this root's dialog library; its script and counts start afresh.
    void InstallDialogs()
    {
        const std::string dir = ZetPaths::LibDir();
        svctest::MakeDirs(dir);
        chmod(dir.c_str(), 0755);
        const std::string target = dir + "/libZetPinDialog.so";
        std::ifstream in(ZET_TEST_PINDIALOG_FULL, std::ios::binary);
        ASSERT_TRUE(in.good());
        std::ofstream(target, std::ios::binary) << in.rdbuf();
        chmod(target.c_str(), 0755);
    }
    template <class Fn>
    Fn Control(const char* name)
    {
        void* handle = CPinDialogLibrary::Process().Handle();
        return handle != nullptr ? reinterpret_cast<Fn>(dlsym(handle, name)) : nullptr;
    }
    void ResetDialogs() { Control<ZetStandInResetFn>("ZetStandInReset")(); }
    void Answer(int status, const std::string& pin)
    {
        ZetStandInScript s{};
        s.status = status;
        s.result = 1;
        std::memcpy(s.pin, pin.data(), pin.size());
        s.pinLength = static_cast<long>(pin.size());
        Control<ZetStandInSetScriptFn>("ZetStandInSetScript")(&s);
    }
    int Calls(const char* entry) { return Control<ZetStandInCallsFn>("ZetStandInCalls")(entry); }
    int StatusOnEntry() { return Control<ZetStandInStatusOnEntryFn>("ZetStandInStatusOnEntry")(); }
};

// First in this file: in a run of the whole program in one process, the dialog library must
// not have been loaded before.
TEST_F(LoginDialogs, NoDialogLibraryShowsNothingAndTheNextRequestFindsOneInstalledMeanwhile)
{
    const CK_SESSION_HANDLE h = Open();
    std::string four = "NULL";
    std::string five("NULL\0", 5);
    const uint8_t tries = UserTries();
    EXPECT_EQ(CKR_FUNCTION_FAILED, C_Login(h, CKU_USER, nullptr, 0));
    EXPECT_EQ(CKR_FUNCTION_FAILED, C_Login(h, CKU_USER, P(four), 4));
    EXPECT_EQ(CKR_FUNCTION_FAILED, C_Login(h, CKU_USER, P(five), 5));
    EXPECT_EQ(CKR_FUNCTION_FAILED, C_Login2(h, CKU_USER, nullptr, 0));
    EXPECT_EQ(tries, UserTries());
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, State(h));
    EXPECT_EQ(nullptr, hPinDialogLib);

    InstallDialogs();
    ASSERT_NE(nullptr, CPinDialogLibrary::Process().Handle());
    ResetDialogs();
    Answer(PB_STATUS_OK, UserPin());
    EXPECT_EQ(CKR_OK, C_Login(h, CKU_USER, P(four), 4));
    EXPECT_EQ(1, Calls("zetLogin"));
    EXPECT_EQ(PB_STATUS_FAIL, StatusOnEntry()); // preset, so a silent dialog reads as failed
    EXPECT_EQ(CKS_RW_USER_FUNCTIONS, State(h));
    EXPECT_EQ(CPinDialogLibrary::Process().Handle(), hPinDialogLib);
}

TEST_F(LoginDialogs, TheDialogsStatusDecidesTheLogin)
{
    InstallDialogs();
    ResetDialogs();
    const std::string wrong = "000000";
    const struct {
        const char* what;
        int status; // -1: the dialog leaves the preset status
        std::string pin;
        CK_RV expected;
        bool tryUsed;
    } cases[] = {
        {"typed PIN", PB_STATUS_OK, UserPin(), CKR_OK, false},
        {"wrong typed PIN", PB_STATUS_OK, wrong, CKR_PIN_INCORRECT, true},
        {"closed", PB_STATUS_ABORT, UserPin(), CKR_FUNCTION_CANCELED, false},
        {"card removed", PB_STATUS_REMOVED, UserPin(), CKR_DEVICE_REMOVED, false},
        {"nothing answered", -1, UserPin(), CKR_FUNCTION_FAILED, false},
        {"blocked", PB_STATUS_BLOCK, UserPin(), CKR_FUNCTION_FAILED, false},
        {"bad PIN", PB_STATUS_BAD_PIN, UserPin(), CKR_FUNCTION_FAILED, false},
    };
    const CK_SESSION_HANDLE h = Open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Answer(c.status, c.pin);
        const int before = Calls("zetLogin");
        const uint8_t tries = UserTries();
        EXPECT_EQ(c.expected, C_Login(h, CKU_USER, nullptr, 0));
        EXPECT_EQ(before + 1, Calls("zetLogin"));
        EXPECT_EQ(c.tryUsed ? tries - 1 : tries, UserTries());
        EXPECT_EQ(c.expected == CKR_OK ? CKS_RW_USER_FUNCTIONS : CKS_RW_PUBLIC_SESSION, State(h));
        if (c.expected == CKR_OK) {
            ASSERT_EQ(CKR_OK, C_Logout(h));
        }
    }
    Key(0x20)->key.remaining = Key(0x20)->key.maxTries;

    // The second scheme's dialog: a cancelled one leaves the login of the first alone.
    Answer(PB_STATUS_OK, UserPin());
    ASSERT_EQ(CKR_OK, C_Login2(h, CKU_USER, nullptr, 0));
    Answer(PB_STATUS_ABORT, UserPin());
    EXPECT_EQ(CKR_FUNCTION_CANCELED, C_Login2(h, CKU_USER, nullptr, 0));
    EXPECT_EQ(CKS_RW_USER_FUNCTIONS, State(h));
    ASSERT_EQ(CKR_OK, C_Logout(h));

    // C_Login3 never shows one, and a PIN given or the SO's login needs none of the front end.
    const int before = Calls("zetLogin");
    EXPECT_EQ(CKR_FUNCTION_FAILED, C_Login3(h, CKU_USER, nullptr, 0));
    ASSERT_EQ(CKR_OK, LoginUser(h, UserPin()));
    ASSERT_EQ(CKR_OK, C_Logout(h));
    EXPECT_EQ(before, Calls("zetLogin"));
}

TEST_F(LoginDialogs, AFailedDialogLoginLetsTheDialogLibraryCleanUp)
{
    InstallDialogs();
    ResetDialogs();
    const CK_SESSION_HANDLE h = Open();
    Answer(PB_STATUS_OK, "000000");
    EXPECT_EQ(CKR_PIN_INCORRECT, C_Login(h, CKU_USER, nullptr, 0));
    EXPECT_LE(1, Calls("zetLoginCleanup"));
    const int afterWrongPin = Calls("zetLoginCleanup");

    // The clean-up of the front end: only a user login without PIN has one.
    CVerifyDialogRecord record;
    unsigned char pin[] = {'1'};
    LoginCleanup(CKU_USER, pin, 1, record.Data());
    LoginCleanup(CKU_SO, nullptr, 0, record.Data());
    LoginCleanup(CKU_CONTEXT_SPECIFIC, nullptr, 0, record.Data());
    EXPECT_EQ(afterWrongPin, Calls("zetLoginCleanup"));
    LoginCleanup(CKU_USER, nullptr, 0, record.Data());
    EXPECT_EQ(afterWrongPin + 1, Calls("zetLoginCleanup"));
}

TEST_F(LoginDialogs, TheAnswerOfTheDialogBecomesTheLoginsCode)
{
    InstallDialogs();
    ResetDialogs();
    // -1: the stand-in leaves the preset PB_STATUS_FAIL, so the PIN pad's status word decides.
    const struct {
        int status;
        int pinPadMode;
        int pinPadStatus;
        CK_RV expected;
    } cases[] = {
        {PB_STATUS_OK, 0, 0, CKR_OK},
        {PB_STATUS_OK_CHANGE, 0, 0, CKR_OK},
        {PB_STATUS_ABORT, 1, 0x63C0, CKR_FUNCTION_CANCELED},
        {PB_STATUS_REMOVED, 0, 0, CKR_DEVICE_REMOVED},
        {-1, 1, 0x63C0, CKR_PIN_LOCKED},
        {-1, 1, 0x6300, CKR_PIN_INCORRECT},
        {-1, 1, 0x63C1, CKR_PIN_INCORRECT},
        {-1, 1, 0x63C5, CKR_PIN_INCORRECT},
        {-1, 1, 0x63CF, CKR_PIN_INCORRECT},
        {-1, 1, 0x63D0, CKR_FUNCTION_FAILED},
        {-1, 1, 0x9000, CKR_FUNCTION_FAILED},
        {-1, 0, 0x63C0, CKR_FUNCTION_FAILED}, // not a PIN pad: its word means nothing
        {PB_STATUS_FAIL, 1, 0x6300, CKR_PIN_INCORRECT},
        {PB_STATUS_BLOCK, 1, 0x63C0, CKR_PIN_LOCKED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.status << " " << c.pinPadMode << " " << std::hex << c.pinPadStatus);
        Answer(c.status, "");
        for (auto dialog : {&LoginDialog, &LoginDialog2}) {
            CVerifyDialogRecord record;
            record.Data().pinPadMode = c.pinPadMode;
            record.Data().pinPadStatus = c.pinPadStatus;
            EXPECT_EQ(c.expected, CodeOf([&] { dialog(CKU_USER, nullptr, 0, record.Data()); }));
        }
    }

    // Logins that need no dialog of the front end return before the dialog is asked.
    Answer(PB_STATUS_ABORT, "");
    const int before = Calls("zetLogin");
    unsigned char pin[] = {'1'};
    const struct {
        void (*dialog)(unsigned long, unsigned char*, unsigned long, zetVerifyData&);
        unsigned long userType;
        unsigned char* pin;
        bool signaturePinHeld;
    } silent[] = {
        {&LoginDialog, CKU_USER, pin, false},
        {&LoginDialog, CKU_SO, nullptr, false},
        {&LoginDialog, 3, nullptr, false},
        {&LoginDialog, CKU_CONTEXT_SPECIFIC, nullptr, true},
        {&LoginDialog2, CKU_CONTEXT_SPECIFIC, nullptr, false},
        {&LoginDialog2, CKU_SO, nullptr, false},
    };
    for (const auto& s : silent) {
        CVerifyDialogRecord record;
        record.Data().dsVerificationPolicy = s.signaturePinHeld ? 2 : 0;
        record.Data().hidePIN = s.signaturePinHeld;
        EXPECT_EQ(CKR_OK, CodeOf([&] { s.dialog(s.userType, s.pin, 1, record.Data()); }));
    }
    EXPECT_EQ(before, Calls("zetLogin"));
    // A context-specific login asks when the token does not hold the signature PIN.
    CVerifyDialogRecord record;
    record.Data().dsVerificationPolicy = 2;
    EXPECT_EQ(CKR_FUNCTION_CANCELED,
              CodeOf([&] { LoginDialog(CKU_CONTEXT_SPECIFIC, nullptr, 0, record.Data()); }));
    EXPECT_EQ(before + 1, Calls("zetLogin"));
}

} // namespace
