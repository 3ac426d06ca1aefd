// The object directory of two processes on one card through pcscd, vpcd and the simulator
// program (inside the card bench): the second process rebuilds its list without a card command
// (counted in the card's trace), a removal is seen by the other process, no index passes 127.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "ChildGuard.h"
#include "AdminFileDoubles.h"
#include "card/ZETTalk.h"

namespace {

// Commands the simulated card has traced so far (its --trace lines in the bench's log).
size_t CardTraceLines()
{
    std::ifstream log(std::string(std::getenv("ZET_BENCH_DIR")) + "/sim0.log");
    size_t n = 0;
    for (std::string line; std::getline(log, line);)
        if (line.compare(0, 5, "APDU ") == 0)
            ++n;
    return n;
}

// One process's connection to the card in the bench's first reader.
struct Connection {
    void* talker = nullptr;
    std::unique_ptr<NimbaCardAPI> api;

    bool Open()
    {
        if (ZETTalkCreateTalker("Virtual PCD 00 00", &talker) != 0 ||
            ZETTalkOpenReader(talker, 2, 1) != 0)
            return false;
        api.reset(new NimbaCardAPI(talker));
        return CodeOf([&] { api->SelectApplet(); }) == 0;
    }
    ~Connection()
    {
        api.reset();
        if (talker)
            ZETTalkDestroyTalker(talker);
    }
};

class ObjectDirectoryThroughPcscd : public ::testing::Test {
protected:
    std::string name = "zet-directory-bench-" + std::to_string(getpid());
    cardsim::CardProfile profile = TokenProfile();
    FidInNIMBAPathFID cardcf{MDFID(), 0x4001};
    FidInNIMBAPathFID cacheFile{NIMBAMFFID(), 0x1001};
    FidAndNameInNIMBAPathFID cacheCreation{NIMBAMFFID(), 0x1001, "CACHE"};

    void SetUp() override
    {
        if (!std::getenv("ZET_BENCH_DIR"))
            GTEST_SKIP() << "runs only inside the card bench";
    }
};

TEST_F(ObjectDirectoryThroughPcscd, TheSecondProcessRebuildsItsListWithoutACardCommand)
{
    CFSSharedMemory shared(&name[0]);
    ASSERT_TRUE(shared.IsShared());
    Connection first;
    ASSERT_TRUE(first.Open());
    TestCardToken firstToken(*first.api, profile);
    ProcessToken one(*first.api, firstToken, *shared.GetTokenSharedMemeory(), cardcf, cacheFile,
                     cacheCreation);
    const size_t start = CardTraceLines();
    one.data.ReadFileContentsNoLocks(IObjectId::SCOPE_PUBLIC);
    ASSERT_EQ(one.data.listings, 1);
    ASSERT_GT(CardTraceLines(), start) << "the card's trace counts the first listing";
    unsigned long c = 0;
    IObjectId* made =
        one.data.BeginCreateNoLocks(IObjectId::SCOPE_PUBLIC, nullptr, nullptr, false, 0, c, false);
    ASSERT_NE(made, nullptr);
    ASSERT_EQ(Number(made), 0x0640);

    const pid_t pid = fork();
    if (pid == 0) {
        int result = 100;
        try {
            // A process of its own: its own connection, its own attachment of the block.
            Connection second;
            CFSSharedMemory own(&name[0]);
            if (!second.Open() || !own.IsShared()) {
                _exit(101);
            }
            TestCardToken secondToken(*second.api, profile);
            ProcessToken two(*second.api, secondToken, *own.GetTokenSharedMemeory(), cardcf,
                             cacheFile, cacheCreation);
            const size_t before = CardTraceLines();
            two.data.ReadFileContentsNoLocks(IObjectId::SCOPE_PUBLIC);
            const std::vector<unsigned short> ids =
                Numbers(two.data.GetIdListNoLocks(IObjectId::SCOPE_PUBLIC, false));
            if (CardTraceLines() != before || two.data.listings != 0)
                result = 1;
            else if (ids != std::vector<unsigned short>{0x0640})
                result = 2;
            else {
                BaseObjectId id(0x0640, IObjectId::SCOPE_PUBLIC, "");
                unsigned long raised = 0;
                two.data.BeginRemoveNoLocks(IObjectId::SCOPE_PUBLIC, nullptr, id, raised);
                result = raised == 0x00020002UL ? 0 : 3;
            }
        } catch (...) {
            result = 102;
        }
        _exit(result);
    }
    testkit::ChildGuard pidGuard(pid);
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    const size_t before = CardTraceLines();
    one.data.ReadFileContentsNoLocks(IObjectId::SCOPE_PUBLIC);
    EXPECT_EQ(CardTraceLines(), before) << "the removal reaches this process through the block";
    EXPECT_EQ(one.data.listings, 1);
    EXPECT_FALSE((*one.data.GetFileContents(IObjectId::SCOPE_PUBLIC))[64]);
    const auto& listing = shared.GetTokenSharedMemeory()->m_publicDF[TOKEN_OBJECT_DATA]->m_ids;
    for (unsigned int i = 128; i < 256; ++i)
        EXPECT_EQ(listing[i].m_fid, 0) << i;
    // The card itself carries the counter the second process raised.
    unsigned long onCard = 0;
    one.counter.ReadCacheCounter(onCard, true);
    EXPECT_EQ(onCard, 0x00020002u);
}

} // namespace
