// Start-up and shut-down in a process: the argument checks of C_Initialize, a second
// initialisation, C_Finalize before and after, a re-initialisation, a forked child, C_GetInfo,
// the function list, and calls racing an initialise/finalise cycle.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ChildGuard.h"
#include "ApiTestUtil.h"
#include "api/CallFrame.h"
#include "api/FunctionList.h"
#include "api/SlotVector.h"
#include "StackDump.h"

namespace {

// Tests start and stop the library themselves, so each begins with it uninitialised. Besides
// return codes and trace text they watch the library's own globals: sInitCount is 1 while it runs
// and 0 after a refused start, sVersion moves with C_Finalize even when that call fails, and the
// logger, API lock and slot pointers are null when nothing is set up. Later tests fork, or run
// other threads, to check that this state survives a copied process and concurrent calls.
class Startup : public apitest::RootFixture {};

// CreateMutex has a signature of its own while the other three callbacks share one, so two stubs
// fill all four fields.
CK_RV DummyCreate(CK_VOID_PTR_PTR)
{
    return CKR_OK;
}
CK_RV DummyMutex(CK_VOID_PTR)
{
    return CKR_OK;
}

// Mutex functions must come all together or not at all: two of four is a bad argument. All four
// are accepted with CKF_OS_LOCKING_OK, but without that flag the answer is CKR_CANT_LOCK.
TEST_F(Startup, TheArgumentChecksAnswerInTheirOrderAndAFailureLeavesNothingInitialised)
{
    struct Case {
        const char* what;
        int mutexFunctions; // how many of the four are given
        CK_FLAGS flags;
        bool reserved;
        CK_RV expected;
    } cases[] = {
        {"no functions, no flags", 0, 0, false, CKR_OK},
        {"all four with OS locking", 4, CKF_OS_LOCKING_OK, false, CKR_OK},
        {"none with OS locking", 0, CKF_OS_LOCKING_OK, false, CKR_OK},
        {"reserved pointer", 0, 0, true, CKR_ARGUMENTS_BAD},
        {"reserved before the mutex rule", 2, 0, true, CKR_ARGUMENTS_BAD},
        {"two of four", 2, CKF_OS_LOCKING_OK, false, CKR_ARGUMENTS_BAD},
        {"cannot create threads", 0, CKF_LIBRARY_CANT_CREATE_OS_THREADS, false,
         CKR_NEED_TO_CREATE_THREADS},
        {"all four without OS locking", 4, 0, false, CKR_CANT_LOCK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Zeroed, so functions not set below stay null and count as not given.
        CK_C_INITIALIZE_ARGS args{};
        int reservedByte = 0;
        // The tests build on each other: a count of 2 sets CreateMutex and DestroyMutex and leaves
        // LockMutex and UnlockMutex null.
        if (c.mutexFunctions >= 1)
            args.CreateMutex = DummyCreate;
        if (c.mutexFunctions >= 2)
            args.DestroyMutex = DummyMutex;
        if (c.mutexFunctions >= 3)
            args.LockMutex = DummyMutex;
        if (c.mutexFunctions >= 4)
            args.UnlockMutex = DummyMutex;
        args.flags = c.flags;
        // Any non-null pointer will do; the byte behind it has no meaning.
        args.pReserved = c.reserved ? &reservedByte : nullptr;
        EXPECT_EQ(c.expected, C_Initialize(&args));
        CK_INFO info;
        if (c.expected == CKR_OK) {
            EXPECT_EQ(1, sInitCount.load());
            EXPECT_EQ(CKR_OK, C_GetInfo(&info));
            // Needed before the next row, whose C_Initialize would otherwise be refused as a
            // second one.
            EXPECT_EQ(CKR_OK, C_Finalize(nullptr));
        } else {
            // A refused start needs no C_Finalize: the count is back at 0 and the globals are
            // null, so the next row can start directly.
            EXPECT_EQ(0, sInitCount.load());
            EXPECT_EQ(nullptr, g_logger);
            EXPECT_EQ(nullptr, g_functionLock);
            EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, C_GetInfo(&info));
        }
    }
}

TEST_F(Startup, ASecondInitialiseIsRefusedAndChangesNothing)
{
    ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
    // Read after the first start, so any change seen below comes from the refused one.
    const auto version = sVersion.load();
    EXPECT_EQ(CKR_CRYPTOKI_ALREADY_INITIALIZED, C_Initialize(nullptr));
    EXPECT_EQ(version, sVersion.load());
    EXPECT_EQ(1, sInitCount.load());
    EXPECT_NE(std::string::npos, Trace().find("\n==> C_Initialize - Start\n<== C_Initialize - "
                                              "CKR_CRYPTOKI_ALREADY_INITIALIZED (1)\n"))
        << Trace();
}

TEST_F(Startup, FinaliseBeforeAndTwiceAnswersNotInitialisedAndAlwaysMovesTheGeneration)
{
    auto version = sVersion.load();
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, C_Finalize(nullptr));
    // The generation moves by one although the call failed and there was nothing to take down.
    EXPECT_EQ(version + 1, sVersion.load());

    ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
    int reserved = 0;
    EXPECT_EQ(CKR_OK, C_Finalize(&reserved)); // the argument is not examined
    // Read again because the start and stop in between may have moved it; only the step made by
    // the failing call is compared.
    version = sVersion.load();
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, C_Finalize(nullptr));
    EXPECT_EQ(version + 1, sVersion.load());
    EXPECT_EQ(nullptr, g_logger);
    EXPECT_EQ(nullptr, CSlotVector::ms_pSlots);
}

TEST_F(Startup, AFinalisedLibraryStartsAfreshAndTheLastFinaliseWritesNoEndLine)
{
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
        CK_INFO info;
        EXPECT_EQ(CKR_OK, C_GetInfo(&info));
        ASSERT_EQ(CKR_OK, C_Finalize(nullptr));
    }
    const std::string trace = Trace();
    // No newline and no end line follow, since the logger is gone by the time C_Finalize returns.
    const std::string tail = "\n==> C_Finalize - Start";
    ASSERT_GE(trace.size(), tail.size());
    EXPECT_EQ(tail, trace.substr(trace.size() - tail.size()));
    EXPECT_NE(std::string::npos, trace.find("\n C_Initialize - before Build\n C_Initialize - "
                                            "after Build<== C_Initialize - End\n"))
        << trace;
}

TEST_F(Startup, GetInfoGivesTheLibrarysTextsBlankPaddedAndItsVersions)
{
    ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
    CK_INFO info;
    // Filled with a pattern so that a byte C_GetInfo leaves unwritten shows up as a mismatch,
    // where zeroes could pass for an answer.
    std::memset(&info, 0xAA, sizeof info);
    ASSERT_EQ(CKR_OK, C_GetInfo(&info));
    EXPECT_EQ(2, info.cryptokiVersion.major);
    EXPECT_EQ(20, info.cryptokiVersion.minor);
    EXPECT_EQ(std::string("Korvel Smartcard Solutions      "),
              std::string(reinterpret_cast<char*>(info.manufacturerID), 32));
    EXPECT_EQ(0u, info.flags);
    // The text fields are 32 bytes wide, padded with blanks and without a closing null, so the
    // length is given explicitly. Here 12 characters are followed by 20 blanks.
    EXPECT_EQ(std::string("ZET Cryptoki                    "),
              std::string(reinterpret_cast<char*>(info.libraryDescription), 32));
    EXPECT_EQ(3, info.libraryVersion.major);
    EXPECT_EQ(1, info.libraryVersion.minor);
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_GetInfo(nullptr));
    EXPECT_NE(std::string::npos, Trace().find("\n==> C_GetInfo - Start<== C_GetInfo - End\n"))
        << Trace();
}

TEST_F(Startup, TheFunctionListHoldsTheLibrarysOwnFunctionsBeforeAndAfterInitialisation)
{
    CK_FUNCTION_LIST_PTR list = nullptr;
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_GetFunctionList(nullptr));
    ASSERT_EQ(CKR_OK, C_GetFunctionList(&list));
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(2, list->version.major);
    EXPECT_EQ(20, list->version.minor);
// ZET_P11_FUNCTIONS applies this to each function name it lists. Comparing addresses finds an
// entry that is empty or swapped with another, and the name in the message tells which.
#define ZET_CHECK_ENTRY(name)                                                                      \
    EXPECT_EQ(reinterpret_cast<void*>(&name), reinterpret_cast<void*>(list->name)) << #name;
    ZET_P11_FUNCTIONS(ZET_CHECK_ENTRY)
#undef ZET_CHECK_ENTRY
    // A call the library refuses: the frame's not-initialised answer first, then the call's own.
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, list->C_SeedRandom(1, nullptr, 0));
    // From here the calls go through the list, as an application would make them.
    ASSERT_EQ(CKR_OK, list->C_Initialize(nullptr));
    EXPECT_EQ(CKR_RANDOM_SEED_NOT_SUPPORTED, list->C_SeedRandom(1, nullptr, 0));
    CK_FUNCTION_LIST_PTR again = nullptr;
    ASSERT_EQ(CKR_OK, C_GetFunctionList(&again));
    // The pointer fetched before initialisation stays the valid one, so a caller may keep it.
    EXPECT_EQ(list, again);
    EXPECT_NE(std::string::npos,
              Trace().find("\n==> C_GetFunctionList - Start<== C_GetFunctionList - End\n"));
}

// A failed expectation in the child would not reach the parent's test result, so the child reports
// through its exit code, one bit for each check: 5 would mean that checks 1 and 4 failed.
TEST_F(Startup, AForkedChildInitialisesItsOwnLibraryOnce)
{
    ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
    const pid_t child = fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
        int code = 0;
        if (C_Initialize(nullptr) != CKR_OK)
            code |= 1;
        // The first call in the child replaced the inherited state with its own, so from then on
        // the ordinary rule against a second start applies.
        if (C_Initialize(nullptr) != CKR_CRYPTOKI_ALREADY_INITIALIZED)
            code |= 2;
        CK_INFO info;
        if (C_GetInfo(&info) != CKR_OK)
            code |= 4;
        // The trace line shows that the child noticed the inherited state belonged to another
        // process and finalised it before starting.
        if (Trace().find("\n C_Initialize - different PID - finalizing") == std::string::npos)
            code |= 8;
        if (C_Finalize(nullptr) != CKR_OK)
            code |= 16;
        // Ends the child without running exit handlers or going on with the parent's remaining
        // tests.
        _exit(code);
    }
    testkit::ChildGuard childGuard(child);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    CK_INFO info;
    EXPECT_EQ(CKR_OK, C_GetInfo(&info)); // the parent's library is untouched
}

// Only the forking thread exists in the child. The thread holding the API lock is not there to
// release it, so a lock copied as held would stay held for good.
TEST_F(Startup, AChildForkedWhileAnotherThreadIsInsideACallIsNotBlockedByItsLocks)
{
    ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
    std::atomic<bool> inside{false};
    std::atomic<bool> leave{false};
    std::thread caller([&] {
        const ZetApi::CCallRule rule{"C_Test", ZetApi::EApiLock::Exclusive, ZetApi::ERemap::All,
                                     ZetApi::EOkLine::WithBlank};
        ZetApi::RunCall(rule, 1, ZetApi::NoArguments, [&](ZetApi::CCallHolds&, ZetApi::CApiLock&) {
            // Set from within the call's work, when the exclusive lock is already held.
            inside = true;
            while (!leave.load())
                usleep(1000);
        });
    });
    // Forking before this point could miss the moment the test is about.
    while (!inside.load())
        usleep(1000);
    const pid_t child = fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
        int code = 0;
        if (C_Initialize(nullptr) != CKR_OK)
            code |= 1;
        // Exclusive mode needs the lock entirely free, so this call would also notice a holder
        // left over from the parent.
        const ZetApi::CCallRule rule{"C_Test", ZetApi::EApiLock::Exclusive, ZetApi::ERemap::All,
                                     ZetApi::EOkLine::WithBlank};
        if (ZetApi::RunCall(rule, 1, ZetApi::NoArguments,
                            [](ZetApi::CCallHolds&, ZetApi::CApiLock&) {}) != CKR_OK)
            code |= 2;
        if (C_Finalize(nullptr) != CKR_OK)
            code |= 4;
        _exit(code);
    }
    testkit::ChildGuard childGuard(child);
    int status = 0;
    // A lock inherited as held would hang the child: its stacks are printed and it is killed.
    const bool ended = stackdump::WaitOrKillWithStacks(child, 60.0, &status);
    // The caller holds the lock until the child has ended. It is joined before the assertions
    // because leaving the test with a thread still joinable would terminate the process.
    leave = true;
    caller.join();
    ASSERT_TRUE(ended && WIFEXITED(status)) << "the child hung or died: " << status;
    EXPECT_EQ(0, WEXITSTATUS(status));
}

// A call may fall before, during or after a start or stop, so two answers are right for each: its
// normal one or CKR_CRYPTOKI_NOT_INITIALIZED. Anything else is counted.
TEST_F(Startup, CallsRacingInitialiseAndFinaliseSeeOnlyTheFramesAnswers)
{
    std::atomic<bool> stop{false};
    std::atomic<int> unexpected{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 8; ++i) {
        callers.emplace_back([&] {
            while (!stop.load()) {
                CK_INFO info;
                const CK_RV rv = C_GetInfo(&info);
                const CK_RV other = C_SeedRandom(1, nullptr, 0);
                // The two results are judged separately, since a C_Finalize between the calls can
                // make the first CKR_OK and the second not initialised.
                if ((rv != CKR_OK && rv != CKR_CRYPTOKI_NOT_INITIALIZED) ||
                    (other != CKR_RANDOM_SEED_NOT_SUPPORTED &&
                     other != CKR_CRYPTOKI_NOT_INITIALIZED))
                    ++unexpected;
                CK_FUNCTION_LIST_PTR list;
                // Fetching the list does not depend on initialisation, so success is the only
                // right answer.
                if (C_GetFunctionList(&list) != CKR_OK)
                    ++unexpected;
            }
        });
    }
    // This thread alone starts and stops the library, so both calls must succeed in every round,
    // however many callers are inside at the time.
    for (int round = 0; round < 40; ++round) {
        EXPECT_EQ(CKR_OK, C_Initialize(nullptr));
        EXPECT_EQ(CKR_OK, C_Finalize(nullptr));
    }
    // Must come before the joins, as the callers loop until they see it.
    stop = true;
    for (std::thread& t : callers)
        t.join();
    EXPECT_EQ(0, unexpected.load());
}

} // namespace
