// pcscd stopped and started again under a logged-in process: libZETP11 loaded with dlopen on the
// bench (the simulated token card in "Virtual PCD 00 00", user PIN 1234). The sessions of the
// old service answer CKR_SESSION_HANDLE_INVALID, the old slot id is gone, and a new session on
// the slot of the next C_GetSlotList logs in and finds the private object made before.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "LoadedModule.h"

namespace {

using reliability::LoadedModule;
using reliability::Text;

// Polls a condition every 100 ms, at most 30 s (a stuck library fails here, not in CTest's
// timeout).
template <class F>
bool Eventually(F condition)
{
    for (int i = 0; i < 300; ++i) {
        if (condition())
            return true;
        usleep(100000);
    }
    return false;
}

class PcscdRestart : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::getenv("ZET_BENCH_RESTART_PCSCD") == nullptr)
            GTEST_SKIP() << "runs only inside the card bench";
        ASSERT_TRUE(p11.ok());
        ASSERT_EQ(CKR_OK, p11.initialize());
    }
    void TearDown() override { p11->C_Finalize(nullptr); }

    static void RestartPcscd()
    {
        ASSERT_EQ(0, std::system(std::getenv("ZET_BENCH_RESTART_PCSCD")));
    }

    std::vector<std::string> PrivateDataLabels(CK_SESSION_HANDLE h)
    {
        CK_OBJECT_CLASS cls = CKO_DATA;
        CK_BBOOL yes = CK_TRUE;
        std::vector<CK_OBJECT_HANDLE> found;
        std::vector<std::string> labels;
        const CK_RV rv = p11.find(h,
                                  {reliability::Attr(CKA_CLASS, &cls, sizeof cls),
                                   reliability::Attr(CKA_PRIVATE, &yes, sizeof yes)},
                                  found);
        if (rv != CKR_OK)
            return {"<find " + std::to_string(rv) + ">"};
        for (CK_OBJECT_HANDLE o : found) {
            std::string label;
            p11.read(h, o, CKA_LABEL, label);
            labels.push_back(label);
        }
        return labels;
    }

    LoadedModule p11{ZET_TEST_LIBZETP11};
};

TEST_F(PcscdRestart, OldSessionsEndAndTheNewSlotLogsInAndFindsThePrivateObjects)
{
    CK_SLOT_ID slot = 0;
    ASSERT_EQ(CKR_OK, p11.findSlot(slot));
    CK_SESSION_HANDLE loggedIn = 0, other = 0;
    ASSERT_EQ(CKR_OK, p11.openLoggedIn(slot, loggedIn));
    ASSERT_EQ(CKR_OK, p11->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &other));

    // A private token object of this run.
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    const std::string label = "restart secret", value = "kept across pcscd";
    std::vector<CK_ATTRIBUTE> templ{reliability::Attr(CKA_CLASS, &cls, sizeof cls),
                                    reliability::Attr(CKA_TOKEN, &yes, sizeof yes),
                                    reliability::Attr(CKA_PRIVATE, &yes, sizeof yes),
                                    Text(CKA_LABEL, label), Text(CKA_VALUE, value)};
    CK_OBJECT_HANDLE made = 0;
    ASSERT_EQ(CKR_OK, p11->C_CreateObject(loggedIn, templ.data(), templ.size(), &made));
    ASSERT_EQ(std::vector<std::string>{label}, PrivateDataLabels(loggedIn));
    CK_SESSION_INFO info{};
    ASSERT_EQ(CKR_OK, p11->C_GetSessionInfo(other, &info));
    EXPECT_EQ(static_cast<CK_ULONG>(CKS_RO_USER_FUNCTIONS), info.state);

    // A search is open while the service goes; a login of another thread runs across it.
    ASSERT_EQ(CKR_OK, p11->C_FindObjectsInit(other, nullptr, 0));
    CK_RV racingLogin = CKR_OK;
    std::thread login([&] {
        std::string pin(reliability::kUserPin);
        CK_SESSION_HANDLE h = 0;
        racingLogin = p11->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h);
        for (int i = 0; i < 40 && racingLogin == CKR_OK; ++i) {
            racingLogin = p11->C_Logout(h);
            if (racingLogin == CKR_OK)
                racingLogin = p11->C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(&pin[0]),
                                           pin.size());
        }
    });
    RestartPcscd();
    login.join();
    // The racing logins end with a code of a closed session, a missing card or the lost service;
    // a PIN verification whose exchange the stop cut answers CKR_FUNCTION_FAILED.
    EXPECT_TRUE(racingLogin == CKR_SESSION_HANDLE_INVALID || racingLogin == CKR_SESSION_CLOSED ||
                racingLogin == CKR_DEVICE_REMOVED || racingLogin == CKR_TOKEN_NOT_PRESENT ||
                racingLogin == CKR_DEVICE_ERROR || racingLogin == CKR_FUNCTION_FAILED ||
                racingLogin == CKR_OK)
        << "racing login: " << racingLogin;

    // The old sessions are gone, the open search with them, and so is the old slot. A call that
    // meets the lost card ends the sessions at once; the slot goes when the reader's listener
    // hears the service is gone (or at the next slot list), a moment later on a busy machine.
    EXPECT_TRUE(Eventually([&] {
        return p11->C_GetSessionInfo(loggedIn, &info) == CKR_SESSION_HANDLE_INVALID &&
               p11->C_GetSessionInfo(other, &info) == CKR_SESSION_HANDLE_INVALID;
    }));
    CK_OBJECT_HANDLE found[4];
    CK_ULONG n = 0;
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, p11->C_FindObjects(other, found, 4, &n));
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, p11->C_Logout(loggedIn));
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, p11->C_CloseSession(loggedIn));
    CK_SLOT_INFO slotInfo{};
    EXPECT_TRUE(
        Eventually([&] { return p11->C_GetSlotInfo(slot, &slotInfo) == CKR_SLOT_ID_INVALID; }));

    // The next slot list has the reader again, under a new id; its token logs in and finds the
    // private object, whole.
    CK_SLOT_ID again = 0;
    ASSERT_TRUE(Eventually([&] { return p11.findSlot(again) == CKR_OK; }));
    EXPECT_NE(slot, again);
    ASSERT_EQ(CKR_OK, p11->C_GetSlotInfo(again, &slotInfo));
    EXPECT_EQ("Virtual PCD 00 00", std::string(reinterpret_cast<char*>(slotInfo.slotDescription),
                                               sizeof slotInfo.slotDescription)
                                       .substr(0, 17));
    CK_SESSION_HANDLE fresh = 0;
    ASSERT_EQ(CKR_OK, p11->C_OpenSession(again, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                         nullptr, &fresh));
    EXPECT_EQ(std::vector<std::string>{}, PrivateDataLabels(fresh));
    std::string pin(reliability::kUserPin);
    ASSERT_EQ(CKR_OK, p11->C_Login(fresh, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(&pin[0]),
                                   pin.size()));
    EXPECT_EQ(std::vector<std::string>{label}, PrivateDataLabels(fresh));
    std::vector<CK_OBJECT_HANDLE> objects;
    ASSERT_EQ(CKR_OK, p11.find(fresh, {Text(CKA_LABEL, label)}, objects));
    ASSERT_EQ(1u, objects.size());
    std::string read;
    EXPECT_EQ(CKR_OK, p11.read(fresh, objects[0], CKA_VALUE, read));
    EXPECT_EQ(value, read);
    EXPECT_EQ(CKR_OK, p11->C_DestroyObject(fresh, objects[0]));
    EXPECT_EQ(CKR_OK, p11->C_CloseSession(fresh));
}

} // namespace
