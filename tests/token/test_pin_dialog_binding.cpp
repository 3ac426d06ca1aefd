// The PIN dialog binding against a stand-in dialog library installed in the test's own root: a
// dialog that cannot be called is a failed step, never an accepted one, and the answers map to
// the token's outcomes.
#include "token/PinDialogBinding.h"
#include "token/PinDialogRecords.h"

#include "objects/CodeOf.h"
#include "pindialog_standin/PinDialogStandIn.h"
#include "services/OSServices.h"
#include "services/ServicesTestUtil.h"
#include "services/ckExcept.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

// Counts every attempt to load, successful or not. It is global because the library object is
// given a plain function, which has no object of its own to count in.
int g_loads = 0;
// Passes straight on to the real loader, so the tests search for the library as the token does and
// only add the count.
void* CountingLoader()
{
    ++g_loads;
    return OSServices::LoadPinDialogLib();
}

// Each test starts with no dialog library in its root and calls Install when it wants one. The
// loader looks for the file when a binding call needs it, so a test can also install it halfway
// through.
class PinDialogBindingTest : public svctest::RootFixture {
protected:
    void SetUp() override
    {
        // The base fixture goes first, so that the library directory asked for next belongs to
        // this test's root.
        RootFixture::SetUp();
        m_libDir = ZetPaths::LibDir();
        svctest::MakeDirs(m_libDir);
        // chmod sets the mode exactly, whatever the umask of the process running the tests.
        chmod(m_libDir.c_str(), 0755);
        // The counter outlives each fixture, and one test expects exactly one load.
        g_loads = 0;
    }

    // Installs one of the built stand-ins as the dialog library of this root.
    void Install(const char* built)
    {
        const std::string target = m_libDir + "/libZetPinDialog.so";
        // Removing the name first makes the copy a new file. Writing into the old one would change
        // the code of a library that is still mapped. There may be nothing to remove, so the
        // result is ignored.
        unlink(target.c_str());
        std::ifstream in(built, std::ios::binary);
        // A failed assertion here leaves only Install; the test itself goes on.
        ASSERT_TRUE(in.good()) << built;
        // The temporary stream is closed at the end of this statement, so the copy is complete
        // before anything can load it.
        std::ofstream(target, std::ios::binary) << in.rdbuf();
        chmod(target.c_str(), 0755);
    }

    // A stand-in control function of the loaded library.
    template <class Fn>
    Fn Control(const char* name)
    {
        // The handle is that of the library object the binding uses, so a script set through it
        // reaches the same loaded copy. The result is null without a handle or without the symbol.
        // Script checks for that, while Calls and StatusOnEntry call the result directly and need
        // the library loaded.
        void* handle = m_library.Handle();
        return handle != nullptr ? reinterpret_cast<Fn>(dlsym(handle, name)) : nullptr;
    }

    void Script(int status, int result, const std::string& pin = "")
    {
        ZetStandInScript s{};
        s.status = status;
        s.result = result;
        std::memcpy(s.pin, pin.data(), pin.size());
        s.pinLength = static_cast<long>(pin.size());
        auto set = Control<ZetStandInSetScriptFn>("ZetStandInSetScript");
        ASSERT_NE(nullptr, set);
        set(&s);
    }
    int Calls(const char* entry) { return Control<ZetStandInCallsFn>("ZetStandInCalls")(entry); }
    int StatusOnEntry() { return Control<ZetStandInStatusOnEntryFn>("ZetStandInStatusOnEntry")(); }

    std::string m_libDir;
    // Declared before the binding, which is built from it; members are built in the order of their
    // declaration.
    CPinDialogLibrary m_library{&CountingLoader};
    CPinDialogBinding m_binding{m_library};
};

TEST(PinDialogRecords, AreZeroWhenBuiltAndCarryTheirTemplateBuffers)
{
    CVerifyDialogRecord verify;
    const zetVerifyData& v = verify.Data();
    // The accepted status is the zero value, so a fresh record already reads as accepted. That is
    // why the Run methods must preset a failure before they call the dialog.
    EXPECT_EQ(PB_STATUS_OK, v.status);
    // Every byte after the template pointer is zero.
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&v);
    // Skipping the size of one pointer relies on the template pointer being the first member, the
    // one that is not null in a fresh record.
    std::vector<unsigned char> tail(bytes + sizeof(void*), bytes + sizeof v);
    EXPECT_EQ(std::vector<unsigned char>(sizeof v - sizeof(void*), 0), tail);
    ASSERT_NE(nullptr, v.public_template);
    // The set drops duplicates, so its size equals MAX_FINGERS only if no two fingers share a
    // buffer.
    std::set<unsigned char*> distinct;
    for (int i = 0; i < MAX_FINGERS; ++i) {
        ASSERT_NE(nullptr, v.public_template[i]);
        distinct.insert(v.public_template[i]);
        v.public_template[i][PUBLIC_TEMPL_SIZE - 1] = 1; // each buffer has its full size
    }
    EXPECT_EQ(static_cast<size_t>(MAX_FINGERS), distinct.size());

    CInitPINDialogRecord init;
    // This record has no pointer to skip, so all of it must be zero.
    const unsigned char* ib = reinterpret_cast<const unsigned char*>(&init.Data());
    EXPECT_EQ(std::vector<unsigned char>(sizeof(zetInitPINData), 0),
              std::vector<unsigned char>(ib, ib + sizeof(zetInitPINData)));
}

TEST_F(PinDialogBindingTest, WithoutTheLibraryEveryWrapperAnswersZeroAndLeavesTheRecord)
{
    CVerifyDialogRecord verify;
    CInitPINDialogRecord init;
    // The values set here differ from those of a fresh record, so a wrapper that cleared or preset
    // the record would show in the comparison.
    verify.Data().status = 77;
    verify.Data().pinType = 1;
    std::memcpy(verify.Data().pin_data, "old", 3);
    init.Data().status = 78;
    // The copy includes the template pointer itself, so the comparison also shows that the buffers
    // were not replaced.
    const zetVerifyData verifyBefore = verify.Data();
    const zetInitPINData initBefore = init.Data();

    EXPECT_EQ(0, m_binding.LoadPinDialogLib());
    EXPECT_EQ(0, m_binding.zetLogin(verify.Data()));
    EXPECT_EQ(0, m_binding.zetLoginCleanup(verify.Data()));
    EXPECT_EQ(0, m_binding.zetCardVerify(verify.Data()));
    EXPECT_EQ(0, m_binding.zetInitPIN(init.Data()));
    EXPECT_EQ(0, m_binding.zetInitCleanup(init.Data()));
    EXPECT_EQ(0, m_binding.zetSetPIN(init.Data()));
    EXPECT_EQ(0, m_binding.zetCardInit(init.Data()));
    EXPECT_EQ(0, m_binding.zetVerifyError());
    EXPECT_EQ(0, m_binding.zetVerifyFailedError());
    EXPECT_EQ(0, m_binding.zetSetPinError());
    EXPECT_EQ(0, std::memcmp(&verifyBefore, &verify.Data(), sizeof verifyBefore));
    EXPECT_EQ(0, std::memcmp(&initBefore, &init.Data(), sizeof initBefore));

    // The dialog steps fail before anything else happens; the preset status is not an accepted
    // one, so a caller that only looked at the record would not go on either.
    EXPECT_EQ(CKR_FUNCTION_FAILED, CodeOf([&] { m_binding.RunLogin(verify.Data(), true); }));
    // The 77 set above is gone: unlike the plain wrappers, a Run method writes its preset even
    // when no dialog can be called.
    EXPECT_EQ(PB_STATUS_FAIL, verify.Data().status);
    EXPECT_EQ(CKR_FUNCTION_FAILED, CodeOf([&] { m_binding.RunSetPIN(init.Data(), true); }));
    EXPECT_EQ(CKR_FUNCTION_FAILED, CodeOf([&] { m_binding.RunInitPIN(init.Data()); }));
    EXPECT_EQ(PB_STATUS_FAIL, init.Data().status);

    // Every call tried to load again; once the library is there, the next call finds it.
    const int loadsWithout = g_loads;
    // Eleven direct calls and three Run calls make at least 14 attempts. A lower bound is enough,
    // since what matters is that a failed load is not remembered.
    EXPECT_GE(loadsWithout, 14);
    Install(ZET_TEST_PINDIALOG_FULL);
    EXPECT_EQ(1, m_binding.LoadPinDialogLib());
    EXPECT_EQ(1, m_binding.zetLogin(verify.Data()));
    // Two calls after the installation add one load: the first finds the library and the second
    // uses it again. A success is remembered although a failure is not.
    EXPECT_EQ(loadsWithout + 1, g_loads);
}

TEST_F(PinDialogBindingTest, AMissingEntryPointIsAFailedDialogStep)
{
    Install(ZET_TEST_PINDIALOG_NOSETPIN);
    ASSERT_EQ(1, m_binding.LoadPinDialogLib());
    // The script would accept with a PIN, so the failures below can come only from the missing
    // entry point and not from the dialog's answer.
    Script(PB_STATUS_OK, 1, "4321");

    CInitPINDialogRecord change;
    // Abort is neither the zero of a fresh record nor the preset failure, so it shows which of the
    // two calls below touches the status.
    change.Data().status = PB_STATUS_ABORT;
    EXPECT_EQ(0, m_binding.zetSetPIN(change.Data()));
    EXPECT_EQ(PB_STATUS_ABORT, change.Data().status); // as the caller set it
    EXPECT_EQ(0, change.Data().pin_data_size);

    EXPECT_EQ(CKR_FUNCTION_FAILED, CodeOf([&] { m_binding.RunSetPIN(change.Data(), true); }));
    EXPECT_EQ(PB_STATUS_FAIL, change.Data().status);
    EXPECT_EQ(0, change.Data().pin_data_size);

    // The entry points the library has still answer.
    CInitPINDialogRecord init;
    EXPECT_EQ(CodeOf([&] { m_binding.RunInitPIN(init.Data()); }), 0u);
    // The four characters of 4321 arrive through the entry point that exists, which shows that the
    // script was in force all along.
    EXPECT_EQ(4, init.Data().pin_data_size);
    EXPECT_EQ(1, Calls("zetInitPIN"));
    EXPECT_EQ(0, Calls("zetSetPIN"));

    // Neither entry point exists in this system's dialog library.
    CVerifyDialogRecord verify;
    EXPECT_EQ(0, m_binding.zetCardVerify(verify.Data()));
    EXPECT_EQ(0, m_binding.zetCardInit(init.Data()));
}

TEST_F(PinDialogBindingTest, DialogAnswersMapToOutcomes)
{
    Install(ZET_TEST_PINDIALOG_FULL);
    ASSERT_EQ(1, m_binding.LoadPinDialogLib());
    constexpr unsigned long kAccepted = 0;
    constexpr unsigned long kChange = 1; // accepted with a change request
    // The status is what the dialog writes into the record and the result is what its entry point
    // returns; the outcome depends on both and on whether the caller accepts a change.
    struct Case {
        int status;
        int result;
        bool acceptChange;
        unsigned long expected; // kAccepted, kChange or the CK_RV raised
    };
    // A result of 0 turns an accepted status into a failure, but abort and removal keep their own
    // codes with either result. A change request passes only with result 1 and a caller that
    // accepts it; with acceptChange false the same answer raises CKR_FUNCTION_FAILED. An unknown
    // status such as 99 fails too.
    const std::vector<Case> cases = {
        {PB_STATUS_OK, 1, false, kAccepted},
        {PB_STATUS_OK, 1, true, kAccepted},
        {PB_STATUS_OK, 0, true, CKR_FUNCTION_FAILED}, // the entry point said no
        {PB_STATUS_OK_CHANGE, 1, true, kChange},
        {PB_STATUS_OK_CHANGE, 1, false, CKR_FUNCTION_FAILED},
        {PB_STATUS_OK_CHANGE, 0, true, CKR_FUNCTION_FAILED},
        {PB_STATUS_ABORT, 1, true, CKR_FUNCTION_CANCELED},
        {PB_STATUS_ABORT, 0, true, CKR_FUNCTION_CANCELED},
        {PB_STATUS_FAIL, 1, true, CKR_FUNCTION_FAILED},
        {PB_STATUS_REMOVED, 1, true, CKR_DEVICE_REMOVED},
        {PB_STATUS_REMOVED, 0, false, CKR_DEVICE_REMOVED},
        {PB_STATUS_BLOCK, 1, true, CKR_FUNCTION_FAILED},
        {PB_STATUS_BAD_PIN, 1, true, CKR_FUNCTION_FAILED},
        {99, 1, true, CKR_FUNCTION_FAILED},
        {-1, 1, true, CKR_FUNCTION_FAILED}, // the dialog left the preset status
    };
    // Folds a returned answer and a raised code into one number, so that one table column can hold
    // either. An exception of another type is not caught and fails the test.
    auto outcome = [](auto&& run) -> unsigned long {
        try {
            return run() == CPinDialogBinding::EAnswer::Accepted ? kAccepted : kChange;
        } catch (const ckExcept& e) {
            return e.code;
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "status " << c.status << " result " << c.result
                                        << " change " << c.acceptChange);
        // The script lives in the loaded library and lasts from row to row, so each row sets it
        // again.
        Script(c.status, c.result, "1234");
        CVerifyDialogRecord verify;
        EXPECT_EQ(c.expected,
                  outcome([&] { return m_binding.RunLogin(verify.Data(), c.acceptChange); }));
        EXPECT_EQ(PB_STATUS_FAIL, StatusOnEntry());
        CInitPINDialogRecord change;
        EXPECT_EQ(c.expected,
                  outcome([&] { return m_binding.RunSetPIN(change.Data(), c.acceptChange); }));
        EXPECT_EQ(PB_STATUS_FAIL, StatusOnEntry());
        // RunInitPIN has no parameter for accepting a change, so only the rows where a change is
        // refused describe it.
        if (!c.acceptChange) {
            CInitPINDialogRecord init;
            EXPECT_EQ(c.expected, outcome([&] { return m_binding.RunInitPIN(init.Data()); }));
        }
    }
    // A dialog that could not be called fails whatever status the record holds.
    for (int status : {PB_STATUS_OK, PB_STATUS_OK_CHANGE, PB_STATUS_ABORT, PB_STATUS_REMOVED})
        EXPECT_EQ(CKR_FUNCTION_FAILED, CodeOf([&] {
                      // Judge is called directly here, with no library involved. That the call was
                      // impossible outweighs the status: abort gives CKR_FUNCTION_FAILED here and
                      // not CKR_FUNCTION_CANCELED.
                      CPinDialogBinding::Judge(CPinDialogBinding::ECall::Unavailable, status, true);
                  }));

    // An accepted login carries the typed PIN back.
    Script(PB_STATUS_OK, 1, "246813");
    CVerifyDialogRecord login;
    login.Data().pinType = 1;
    ASSERT_EQ(CPinDialogBinding::EAnswer::Accepted, m_binding.RunLogin(login.Data(), false));
    // The PIN is checked by its size and bytes, without relying on a terminator.
    EXPECT_EQ(6, login.Data().pin_data_size);
    EXPECT_EQ(0, std::memcmp(login.Data().pin_data, "246813", 6));
}

TEST_F(PinDialogBindingTest, TheLibraryIsLoadedOnceAndSharedAndTheErrorTextIsTheGeneralOne)
{
    Install(ZET_TEST_PINDIALOG_FULL);
    // A second binding on the same library object, to show that the loaded state belongs to the
    // library and not to the binding.
    CPinDialogBinding other(m_library);
    EXPECT_EQ(1, m_binding.LoadPinDialogLib());
    EXPECT_EQ(1, other.LoadPinDialogLib());
    CVerifyDialogRecord verify;
    EXPECT_EQ(1, other.zetLogin(verify.Data()));
    EXPECT_EQ(1, m_binding.zetLoginCleanup(verify.Data()));
    // Four calls through two bindings needed one load.
    EXPECT_EQ(1, g_loads);
    EXPECT_EQ(&CPinDialogLibrary::Process(), &CPinDialogLibrary::Process());

    // Each call reached the dialog library.
    EXPECT_EQ(1, Calls("zetLogin"));
    // The login went through one binding and the cleanup through the other, yet both are counted
    // in the same loaded copy.
    EXPECT_EQ(1, Calls("zetLoginCleanup"));

    EXPECT_EQ(0, m_binding.zetSetPinError());
    EXPECT_EQ(1, Calls("zetSetPinError"));
    const int number = Control<ZetStandInLastErrorNumberFn>("ZetStandInLastErrorNumber")();
    EXPECT_NE(CPinDialogBinding::kPinSynchronisationErrorNumber, number);
    EXPECT_EQ(CPinDialogBinding::kGeneralPinErrorNumber, number);
    EXPECT_EQ(0, m_binding.zetVerifyError());
    EXPECT_EQ(1, Calls("zetVerifyError"));
}

} // namespace
