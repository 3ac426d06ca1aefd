// The logins and the PIN change of the NIMBA token through the process's PIN dialog library, the
// stand-in installed in a root folder of this test's own: the records the dialogs are handed,
// byte for byte, and what each answer does on the simulated card. The process keeps the dialog
// library once loaded, so these cases live in a program of their own.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "HexText.h"
#include "NimbaTokenFixture.h"
#include "objects/CodeOf.h"
#include "pindialog_standin/PinDialogStandIn.h"
#include "services/ServicesTestUtil.h"
#include "services/ZetPaths.h"
#include "token/FSTokenSharedMemory.h"
#include "token/PinDialogBinding.h"
#include "token/PinDialogRecords.h"

namespace {

using cardsim::Bytes;

// The stand-in dialog library of this process, installed once.
struct StandIn {
    ZetStandInSetScriptFn setScript = nullptr;
    ZetStandInCallsFn calls = nullptr;
    ZetStandInResetFn reset = nullptr;
    ZetStandInLastVerifyRecordFn lastVerify = nullptr;
    ZetStandInLastInitRecordFn lastInit = nullptr;

    static StandIn& Get()
    {
        static StandIn s = Install();
        return s;
    }

private:
    static StandIn Install()
    {
        const std::string base = std::string(ZET_PATH_ROOT) + "/cases";
        svctest::MakeDirs(base);
        std::string root = base + "/login-XXXXXX";
        StandIn s;
        if (mkdtemp(&root[0]) == nullptr)
            return s;
        chmod(root.c_str(), 0755);
        ZetPaths::SetRootForTests(root);
        const std::string lib = ZetPaths::LibDir();
        svctest::MakeDirs(lib);
        chmod(lib.c_str(), 0755);
        const std::string target = lib + "/libZetPinDialog.so";
        {
            std::ifstream in(ZET_TEST_PINDIALOG_FULL, std::ios::binary);
            std::ofstream(target, std::ios::binary) << in.rdbuf();
        }
        chmod(target.c_str(), 0755);
        void* handle = CPinDialogLibrary::Process().Handle();
        if (handle == nullptr)
            return s;
        s.setScript = reinterpret_cast<ZetStandInSetScriptFn>(dlsym(handle, "ZetStandInSetScript"));
        s.calls = reinterpret_cast<ZetStandInCallsFn>(dlsym(handle, "ZetStandInCalls"));
        s.reset = reinterpret_cast<ZetStandInResetFn>(dlsym(handle, "ZetStandInReset"));
        s.lastVerify = reinterpret_cast<ZetStandInLastVerifyRecordFn>(
            dlsym(handle, "ZetStandInLastVerifyRecord"));
        s.lastInit =
            reinterpret_cast<ZetStandInLastInitRecordFn>(dlsym(handle, "ZetStandInLastInitRecord"));
        return s;
    }
};

ZetStandInScript Script(int status, const char* pin, const char* oldPin = "")
{
    ZetStandInScript s{};
    s.status = status;
    s.result = 1;
    s.pinLength = static_cast<long>(std::strlen(pin));
    std::memcpy(s.pin, pin, std::strlen(pin));
    s.oldPinLength = static_cast<long>(std::strlen(oldPin));
    std::memcpy(s.oldPin, oldPin, std::strlen(oldPin));
    return s;
}

std::string Bytes64(const void* p, size_t n)
{
    return hexString(static_cast<const uint8_t*>(p), n, kDigestHex);
}

class LoginDialogs : public NimbaTokenOnSimulator {
protected:
    StandIn& dialogs = StandIn::Get();

    void SetUp() override
    {
        NimbaTokenOnSimulator::SetUp();
        ASSERT_NE(dialogs.setScript, nullptr);
        ASSERT_NE(dialogs.lastVerify, nullptr);
        dialogs.reset();
        Key(0x10)->key.prop[0] |= 0x80; // the SO PIN with tickets, as the library makes it
        card->model().mf().child(0x3000)->child(0xEEEF)->data =
            hexBytes("02 C4 01 00 02 C7 08 32 30 32 30 30 31 30 31");
        CK_SLOT_INFO& info = slot.SlotInfo();
        std::memset(info.slotDescription, ' ', sizeof info.slotDescription);
        std::memcpy(info.slotDescription, "Sim Reader 0", 12);
        MakeToken();
        token->CheckValidity(false, false);
        ASSERT_TRUE(token->Valid());
        token->TokenBlock()->Reset();
    }
    cardsim::Node* Key(uint16_t number) { return card->model().mf().child(number); }
    // The fields every dialog record of the token carries.
    void Common(zetVerifyData& e)
    {
        e.hCard = token->GetPCSCCardHandle();
        e.hContext = token->GetPCSCCardContext();
        e.label_size = 32;
        std::memcpy(e.label_data, "NIMBA test token                ", 32);
        std::memcpy(e.reader_name, slot.SlotInfo().slotDescription, 64);
        e.slotID = slot.Id();
    }
};

TEST_F(LoginDialogs, SOLoginThroughThePinDialog)
{
    ZetStandInScript script = Script(PB_STATUS_OK, "87654321");
    dialogs.setScript(&script);
    ASSERT_EQ(CodeOf([&] { token->LoginAsSO(CKU_SO, nullptr, 0); }), CKR_OK);
    EXPECT_EQ(token->LoginUser(), TOKEN_LOGIN_SO);
    EXPECT_TRUE(card->model().verifiedSet().empty());

    zetVerifyData got;
    dialogs.lastVerify(&got);
    CVerifyDialogRecord expected;
    zetVerifyData& e = expected.Data();
    Common(e);
    e.public_template = got.public_template;
    e.pinType = 1;
    e.isSO = true;
    e.status = PB_STATUS_FAIL; // preset: a dialog that does not answer is no acceptance
    // The card's diversification data (the profile has none: zeros) and its length.
    e.reserved2 = 8;
    EXPECT_EQ(Bytes64(&got, sizeof got), Bytes64(&e, sizeof e));
}

// The second SO login takes a change request of its dialog: the login first, then the change
// dialog with the PIN of the login.
TEST_F(LoginDialogs, SecondSOLoginWithAChangeRequest)
{
    ZetStandInScript script = Script(PB_STATUS_OK_CHANGE, "87654321");
    dialogs.setScript(&script);
    EXPECT_EQ(CodeOf([&] { token->LoginAsSO(CKU_SO, nullptr, 0); }), CKR_FUNCTION_FAILED)
        << "the first SO login takes no change request";
    ASSERT_EQ(CodeOf([&] { token->LoginAsSO2(CKU_SO, nullptr, 0); }), CKR_OK);
    EXPECT_EQ(token->LoginUser(), TOKEN_LOGIN_SO);
    EXPECT_EQ(dialogs.calls("zetSetPIN"), 1);
    // The stand-in answers the change dialog with the same status 3, which a change dialog does
    // not accept: the change fails, is reported, and the login stands.
    EXPECT_EQ(dialogs.calls("zetSetPinError"), 1);
    EXPECT_EQ(Key(0x10)->key.value, (Bytes{'8', '7', '6', '5', '4', '3', '2', '1'}));
    zetInitPINData got;
    dialogs.lastInit(&got);
    EXPECT_TRUE(got.isSO);
    EXPECT_EQ(got.old_pin_data_size, 8);
    EXPECT_TRUE(card->model().verifiedSet().empty());
}

TEST_F(LoginDialogs, RefusedSODialogAnswersTouchNoTry)
{
    struct Case {
        int status;
        const char* pin;
        CK_RV rv;
        int triesSpent;
    } const cases[] = {
        {PB_STATUS_ABORT, "87654321", CKR_FUNCTION_CANCELED, 0},
        {PB_STATUS_REMOVED, "87654321", CKR_DEVICE_REMOVED, 0},
        {PB_STATUS_OK_CHANGE, "87654321", CKR_FUNCTION_FAILED, 0},
        {-1, "87654321", CKR_FUNCTION_FAILED, 0}, // the preset status left
        {PB_STATUS_OK, "", CKR_FUNCTION_FAILED, 0},
        {PB_STATUS_OK, "00000000", CKR_PIN_INCORRECT, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.status << " '" << c.pin << "'");
        ZetStandInScript script = Script(c.status, c.pin);
        dialogs.setScript(&script);
        const uint8_t before = Key(0x10)->key.remaining;
        EXPECT_EQ(CodeOf([&] { token->LoginAsSO(CKU_SO, nullptr, 0); }), c.rv);
        EXPECT_EQ(Key(0x10)->key.remaining, before - c.triesSpent);
        EXPECT_EQ(token->LoginUser(), TOKEN_LOGIN_NOBODY);
        EXPECT_TRUE(card->model().verifiedSet().empty());
    }
}

// With a challenge-response SO key the dialog gets the card's challenge with the transaction
// still open; a wrong answer costs one try of the key.
TEST_F(LoginDialogs, SOChallengeThroughTheDialog)
{
    cardsim::KeyObject& so = Key(0x10)->key;
    so.kind = cardsim::KeyKind::Des;
    so.value = hexBytes("0123456789ABCDEF FEDCBA9876543210");
    so.prop[2] = 0x10;
    ZetStandInScript script = Script(PB_STATUS_OK, "");
    script.responseLength = 8;
    dialogs.setScript(&script);
    const uint8_t before = so.remaining;
    EXPECT_EQ(CodeOf([&] { token->LoginAsSO(CKU_SO, nullptr, 0); }), CKR_PIN_INCORRECT);
    EXPECT_EQ(so.remaining, before - 1);
    zetVerifyData got;
    dialogs.lastVerify(&got);
    EXPECT_EQ(got.pinType, 2);
    EXPECT_EQ(got.chal_data_size, 8);
    EXPECT_NE(Bytes64(got.chal_data, 8), std::string(16, '0'));
    EXPECT_EQ(token->LoginUser(), TOKEN_LOGIN_NOBODY);
}

// The fingerprint check of the PIN initialisation: the dialog gets the finger's public template;
// a refused dialog ends the check with its own code after the dialog's clean-up.
TEST_F(LoginDialogs, FingerprintCheckThroughTheDialog)
{
    AddBioKeyObject(*card, {3}, 3);
    struct Case {
        int status;
        CK_RV rv;
        int verifyErrors;
    } const cases[] = {{PB_STATUS_ABORT, CKR_FUNCTION_CANCELED, 0},
                       {PB_STATUS_REMOVED, CKR_DEVICE_REMOVED, 1},
                       {PB_STATUS_BAD_PIN, CKR_FUNCTION_FAILED, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        dialogs.reset();
        ZetStandInScript script = Script(c.status, "");
        dialogs.setScript(&script);
        EXPECT_EQ(CodeOf([&] { token->VerifyBiometricPIN(nullptr, 0, nullptr, 0, 2); }), c.rv);
        EXPECT_EQ(dialogs.calls("zetLogin"), 1);
        EXPECT_EQ(dialogs.calls("zetLoginCleanup"), 1);
        EXPECT_EQ(dialogs.calls("zetVerifyError"), c.verifyErrors);
        zetVerifyData got;
        dialogs.lastVerify(&got);
        EXPECT_EQ(got.pinType, 3);
        EXPECT_EQ(got.selectedFinger, 2);
        EXPECT_TRUE(got.fingers[2]);
        EXPECT_EQ(got.public_template_size[2], 40);
    }
}

// C_SetPIN without its PINs: the change-PIN dialog's record, byte for byte, and its answer on
// the card.
TEST_F(LoginDialogs, PinChangeThroughTheDialog)
{
    ZetStandInScript script = Script(PB_STATUS_OK, "5791", "1234");
    dialogs.setScript(&script);
    ASSERT_EQ(CodeOf([&] { token->SetPIN(nullptr, 0, nullptr, 0); }), CKR_OK);
    EXPECT_EQ(Key(0x20)->key.value, (Bytes{'5', '7', '9', '1'}));

    zetInitPINData got;
    dialogs.lastInit(&got);
    CInitPINDialogRecord expected;
    zetInitPINData& e = expected.Data();
    e.cardType = 1;
    e.pinType = 1;
    e.change = true;
    e.status = PB_STATUS_FAIL;
    e.hContext = token->GetPCSCCardContext();
    e.label_size = 32;
    std::memcpy(e.label_data, "NIMBA test token                ", 32);
    std::memcpy(e.reader_name, slot.SlotInfo().slotDescription, 64);
    e.modLen = 128;
    std::memcpy(e.mod, got.mod, 128); // the host key's own test checks its modulus
    e.expLen = 4;
    std::memcpy(e.exp, "\x00\x01\x00\x01", 4);
    e.slotID = slot.Id();
    EXPECT_EQ(Bytes64(&got, sizeof got), Bytes64(&e, sizeof e));

    // A cancelled dialog changes nothing.
    script = Script(PB_STATUS_ABORT, "2468", "5791");
    dialogs.setScript(&script);
    EXPECT_EQ(CodeOf([&] { token->SetPIN(nullptr, 0, nullptr, 0); }), CKR_FUNCTION_CANCELED);
    EXPECT_EQ(Key(0x20)->key.value, (Bytes{'5', '7', '9', '1'}));
}

// The user asks in the login dialog to change the PIN: the login stands whatever the change does.
TEST_F(LoginDialogs, ChangeRequestedInTheLoginDialog)
{
    struct Case {
        int setPinStatus;
        Bytes pinAfter;
        int errors;
    } const cases[] = {{PB_STATUS_OK, {'8', '6', '4', '2'}, 0},
                       {PB_STATUS_ABORT, {'1', '2', '3', '4'}, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setPinStatus);
        dialogs.reset();
        ZetStandInScript script = Script(c.setPinStatus, "8642", "1234");
        dialogs.setScript(&script);
        CVerifyDialogRecord record;
        zetVerifyData& r = record.Data();
        r.pinType = 1;
        std::memcpy(r.pin_data, "1234", 4);
        r.pin_data_size = 4;
        r.status = PB_STATUS_OK_CHANGE;
        EXPECT_EQ(CodeOf([&] { token->LoginAsUser(CKU_USER, nullptr, 0, r); }), CKR_OK);
        EXPECT_EQ(token->LoginUser(), TOKEN_LOGIN_USER);
        EXPECT_EQ(dialogs.calls("zetSetPIN"), 1);
        EXPECT_EQ(dialogs.calls("zetSetPinError"), c.errors);
        EXPECT_EQ(Key(0x20)->key.value, c.pinAfter);
        zetInitPINData got;
        dialogs.lastInit(&got);
        EXPECT_EQ(got.old_pin_data_size, 4) << "the dialog gets the PIN of the login";
        token->Logout(nullptr);
        Key(0x20)->key.value = Bytes{'1', '2', '3', '4'};
    }
}

} // namespace
