// Logins of two processes on one card through a real pcscd, vpcd and the simulator program: a
// login, a wrong PIN with the card's counter and a PIN change in one process, after which the
// other process's next transaction burns no user-PIN try.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "ChildGuard.h"
#include "HexText.h"
#include "NIMBAToken/NIMBAAccessCondition.h"
#include "NIMBAToken/NIMBACardAPI.h"
#include "NIMBAToken/NIMBAFID.h"
#include "NIMBAToken/NIMBAToken.h"
#include "objects/CodeOf.h"
#include "objects/HandleCollection.h"
#include "token/BaseTokenFrame.h"
#include "token/PinDialogRecords.h"
#include "token/doubles/TestDoubles.h"

namespace {

unsigned char kReader[] = "Virtual PCD 00 00";

// One byte through a pipe (the processes' steps in order).
void Send(int fd, unsigned char b)
{
    ASSERT_EQ(write(fd, &b, 1), 1);
}
int Receive(int fd)
{
    unsigned char b = 0;
    return read(fd, &b, 1) == 1 ? b : -1;
}

CK_RV Login(NimbaToken& token, const char* pin)
{
    CVerifyDialogRecord record;
    std::vector<unsigned char> p(pin, pin + std::strlen(pin));
    return CodeOf([&] { token.LoginAsUser(CKU_USER, p.data(), p.size(), record.Data()); });
}

CK_RV Transaction(NimbaToken& token)
{
    return CodeOf([&] {
        CTokenFrame frame(token, CTokenFrame::WRITE);
        frame.End();
    });
}

// The user PIN's tries left, read in an unverified frame.
int UserTries(NimbaToken& token)
{
    unsigned char counts[2] = {0, 0};
    CTokenFrame frame(token, CTokenFrame::READ);
    token.CardAPI().GetUserPINRemainingAttempts(counts, 2);
    frame.End();
    return counts[0];
}

// The second process: logs in, waits, then runs one transaction and reports its code's low byte
// (0x0F for CKR_ZET_PIN_HAS_CHANGED, 0 for CKR_OK, 0xA0 for CKR_PIN_INCORRECT).
int SecondProcess(int in, int out)
{
    CObjectModelGlobals globals;
    CTestSlot slot;
    int status = 0xFE;
    try {
        NimbaToken token(slot, kReader);
        CSuperCollection::ms_pCollections->AddHandleCollection(&token.SessionCollection());
        token.CheckValidity(false, false);
        if (token.Valid() && Login(token, "1234") == CKR_OK) {
            Send(out, 1);
            if (Receive(in) == 2)
                status = static_cast<int>(Transaction(token) & 0xFF);
        }
        CSuperCollection::ms_pCollections->RemoveHandleCollection(&token.SessionCollection());
    } catch (...) {
        status = 0xFD;
    }
    Send(out, static_cast<unsigned char>(status));
    return 0;
}

TEST(LoginThroughPcscd, TwoProcessesOnOneCard)
{
    if (!std::getenv("ZET_BENCH_DIR"))
        GTEST_SKIP() << "runs only inside the card bench";
    int toChild[2], toParent[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(toParent), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(SecondProcess(toChild[0], toParent[1]));
    testkit::ChildGuard childGuard(child);
    ASSERT_EQ(Receive(toParent[0]), 1) << "the second process did not log in";

    CObjectModelGlobals globals;
    CTestSlot slot;
    auto token = std::make_unique<NimbaToken>(slot, kReader);
    CSuperCollection::ms_pCollections->AddHandleCollection(&token->SessionCollection());
    token->CheckValidity(false, true);
    ASSERT_TRUE(token->Valid());
    {
        // The settings file of the PIN dates made with room for the start date (the simulated
        // token's holds only the must-change item, and a card file does not grow).
        NimbaCardAPI& api = token->CardAPI();
        CTokenFrame frame(*token, CTokenFrame::READ);
        KOInNIMBAPathFID so(NIMBAMFFID(), 0x10);
        unsigned char soPin[] = {'8', '7', '6', '5', '4', '3', '2', '1'};
        api.VerifyPIN(so, soPin, sizeof soPin);
        FidInNIMBAPathFID eeef(P11FID(), 0xEEEF);
        api.DeleteFile(eeef);
        FidAndNameInNIMBAPathFID created(P11FID(), 0xEEEF, nullptr);
        NimbaEFAccessCondition ac(5, 1, 0);
        const std::vector<uint8_t> items = hexBytes("02 C4 01 00 02 C7 08 32 30 32 30 30 31 30 31");
        api.CreateBinary(created, static_cast<unsigned short>(items.size()), ac);
        api.UpdateBinary(eeef, 0, static_cast<unsigned short>(items.size()), items.data(), false);
        api.InvalidatePIN(0);
        frame.End();
    }

    const int full = UserTries(*token);
    EXPECT_EQ(Login(*token, "9999"), CKR_PIN_INCORRECT);
    EXPECT_EQ(UserTries(*token), full - 1) << "the card counts the wrong PIN";
    ASSERT_EQ(Login(*token, "1234"), CKR_OK);
    EXPECT_EQ(UserTries(*token), full);
    EXPECT_EQ(Transaction(*token), CKR_OK);
    unsigned char oldPin[] = {'1', '2', '3', '4'}, newPin[] = {'5', '7', '9', '1'};
    ASSERT_EQ(CodeOf([&] { token->SetPIN(oldPin, 4, newPin, 4); }), CKR_OK);

    Send(toChild[1], 2);
    EXPECT_EQ(Receive(toParent[0]), static_cast<int>(CKR_ZET_PIN_HAS_CHANGED & 0xFF))
        << "the second process's transaction after the change";
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(UserTries(*token), full) << "the second process burnt a try of the new PIN";
    EXPECT_EQ(Transaction(*token), CKR_OK) << "this process goes on with the new PIN";
    CSuperCollection::ms_pCollections->RemoveHandleCollection(&token->SessionCollection());
    token.reset();
}

} // namespace
