// While the signature-PIN dialog of C_Sign is open, the library serves other threads (no API lock
// is held), and a session closed meanwhile ends the signature with CKR_SESSION_HANDLE_INVALID,
// with nothing sent to the card and the next signature asking again. Over the simulated card
// in-process with a dialog library whose dialog stays open until the test answers it.
#include <thread>

#include "DsSignFixture.h"

namespace {

using dssign::Bytes;
using dssign::RandomData;

class DsSignWait : public dssign::DsSignFixture {
protected:
    void SetUp() override
    {
        DsSignFixture::SetUp();
        if (HasFatalFailure())
            return;
        InstallDialogLibrary(ZET_TEST_BLOCKING_DIALOG);
        waitOpen = Control<bool (*)(int)>("BlockingDialogWaitOpen");
        answer = Control<void (*)(int, const unsigned char*, long)>("BlockingDialogAnswer");
        ASSERT_TRUE(waitOpen != nullptr && answer != nullptr);
    }
    void AnswerWithDsPin(int status)
    {
        answer(status, reinterpret_cast<const unsigned char*>(dsPin.data()),
               static_cast<long>(dsPin.size()));
    }
    // C_SignInit, then C_Sign with room for the signature on another thread.
    struct Signing {
        Bytes data = RandomData(77);
        Bytes signature = Bytes(256);
        CK_RV rv = 0xFFFF;
        std::thread thread;
    };
    void StartSigning(CK_SESSION_HANDLE s, Signing& signing)
    {
        CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
        ASSERT_EQ(CKR_OK, C_SignInit(s, &m, key));
        signing.thread = std::thread([s, &signing] {
            CK_ULONG length = signing.signature.size();
            signing.rv = C_Sign(s, signing.data.data(), signing.data.size(),
                                signing.signature.data(), &length);
            signing.signature.resize(signing.rv == CKR_OK ? length : 0);
        });
    }
    // Whether the dialog opened; if not, the signing thread is let go (a dialog opening late is
    // cancelled) and joined.
    bool DialogOpened(Signing& signing)
    {
        if (waitOpen(20000))
            return true;
        AnswerWithDsPin(PB_STATUS_ABORT);
        signing.thread.join();
        return false;
    }
    bool (*waitOpen)(int) = nullptr;
    void (*answer)(int, const unsigned char*, long) = nullptr;
};

TEST_F(DsSignWait, OtherThreadsCallsRunWhileTheSignatureDialogIsOpen)
{
    Signing signing;
    StartSigning(h, signing);
    ASSERT_TRUE(DialogOpened(signing)) << "the signature dialog never opened";
    // Opening a session and logging in take the API lock exclusively: the dialog does not hold it.
    CK_SESSION_HANDLE other = 0;
    EXPECT_EQ(CKR_OK, C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &other));
    Bytes random(300);
    EXPECT_EQ(CKR_OK, C_GenerateRandom(other, random.data(), random.size()));
    CK_TOKEN_INFO info{};
    EXPECT_EQ(CKR_OK, C_GetTokenInfo(slot, &info));
    EXPECT_EQ(CKR_OK, LoginUser(other, UserPin()));
    EXPECT_EQ(CKS_RO_USER_FUNCTIONS, State(other));
    EXPECT_EQ(CKR_OK, C_Logout(other));
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, State(h));
    AnswerWithDsPin(PB_STATUS_OK);
    signing.thread.join();
    ASSERT_EQ(CKR_OK, signing.rv);
    EXPECT_TRUE(Verifies(EVP_sha256(), signing.data, signing.signature));
}

TEST_F(DsSignWait, ASessionClosedWhileTheSignatureDialogIsOpenEndsTheCall)
{
    const CK_SESSION_HANDLE keep = Open();
    const uint8_t tries = DsPinKey()->key.remaining;
    card->setApduLog(true);
    Signing closed;
    StartSigning(h, closed);
    ASSERT_TRUE(DialogOpened(closed)) << "the signature dialog never opened";
    EXPECT_EQ(CKR_OK, C_CloseSession(h));
    AnswerWithDsPin(PB_STATUS_OK);
    closed.thread.join();
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, closed.rv);
    EXPECT_EQ(0u, Seen().verifies);
    EXPECT_EQ(0u, Seen().signs);
    EXPECT_EQ(tries, DsPinKey()->key.remaining);
    EXPECT_FALSE(DsPinVerifiedOnCard());

    // The token shows its dialog again for the next signature, which goes through.
    Signing next;
    StartSigning(keep, next);
    ASSERT_TRUE(DialogOpened(next)) << "the next signature did not ask";
    AnswerWithDsPin(PB_STATUS_OK);
    next.thread.join();
    ASSERT_EQ(CKR_OK, next.rv);
    EXPECT_TRUE(Verifies(EVP_sha256(), next.data, next.signature));
    EXPECT_EQ(1u, Seen().verifies);
    EXPECT_EQ(1u, Seen().signs);
}

} // namespace
