// The token information through a real pcscd, vpcd and the simulator program: the first token
// of the reader reads the file from the card, and a token in a second process answers from the
// shared block without reading the card again.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "ChildGuard.h"
#include "NIMBAToken/NIMBACardAPI.h"
#include "NIMBAToken/NIMBAFID.h"
#include "NIMBAToken/NIMBAToken.h"
#include "objects/HandleCollection.h"
#include "token/doubles/TestDoubles.h"

namespace {

unsigned char kReader[] = "Virtual PCD 00 00";

// Exit status of the second process: 0 when its token answered the label from the block.
int SecondProcess()
{
    CObjectModelGlobals globals;
    CTestSlot slot;
    int status = 3;
    try {
        NimbaToken token(slot, kReader);
        CSuperCollection::ms_pCollections->AddHandleCollection(&token.SessionCollection());
        token.CheckValidity(false, false);
        CK_TOKEN_INFO info;
        token.ReadTokenInfo(info);
        status = !token.Valid() ? 4 : info.label[0] == 'N' ? 0 : info.label[0] == 'X' ? 1 : 2;
        CSuperCollection::ms_pCollections->RemoveHandleCollection(&token.SessionCollection());
    } catch (...) {
        status = 5;
    }
    return status;
}

TEST(NimbaTokenInfoThroughPcscd, ReadOnceAcrossTwoProcesses)
{
    if (!std::getenv("ZET_BENCH_DIR"))
        GTEST_SKIP() << "runs only inside the card bench";
    CObjectModelGlobals globals;
    CTestSlot slot;
    auto token = std::make_unique<NimbaToken>(slot, kReader);
    CSuperCollection::ms_pCollections->AddHandleCollection(&token->SessionCollection());
    token->CheckValidity(false, true);
    ASSERT_TRUE(token->Valid());
    CK_TOKEN_INFO first;
    token->ReadTokenInfo(first);
    ASSERT_EQ(first.label[0], 'N');

    // The card's file changes behind the block's back (not through WriteTokenInfo).
    KOInNIMBAPathFID userPin(NIMBAMFFID(), 0x20);
    unsigned char pin[] = {'1', '2', '3', '4'};
    FidInNIMBAPathFID file(P11FID(), 0xC000);
    const unsigned char changed = 'X';
    ASSERT_NO_THROW({
        token->CardAPI().VerifyPIN(userPin, pin, sizeof pin);
        token->CardAPI().UpdateBinary(file, 0, 1, &changed, false);
    });

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(SecondProcess());
    testkit::ChildGuard childGuard(child);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the second process read the card again";

    // The card holds the change all the same.
    unsigned char byte = 0;
    unsigned short length = 1;
    token->CardAPI().ReadBinary(file, 0, &length, &byte);
    EXPECT_EQ(byte, 'X');
    CSuperCollection::ms_pCollections->RemoveHandleCollection(&token->SessionCollection());
    token.reset();
}

} // namespace
