// A card pulled and put back while a process is stopped inside a key generation (it holds the
// card's PC/SC transaction), then the process goes on and ends: afterwards the card serves every
// process again, a new one through the library and a plain PC/SC client that never loads it.
// The bench: pcscd, the token card in "Virtual PCD 00 00" with its commands and power messages
// traced into $ZET_BENCH_DIR/sim0.log (--trace) and its answer to a key generation held back
// (--delay 47:MS), which is how the test sees where the stopped process is and what pcscd did
// to the card meanwhile.
#include <gtest/gtest.h>

#include <PCSC/winscard.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include "CardBenchTest.h"
#include "ChildGuard.h"
#include "StackDump.h"
#include "services/zetPkcs11.h"

namespace {

constexpr char kCardReader[] = "Virtual PCD 00 00";
constexpr char kUserPin[] = "1234";

std::string SimLog()
{
    std::ifstream in(std::string(std::getenv("ZET_BENCH_DIR")) + "/sim0.log");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The card's log from its last insertion on.
std::string SinceInsertion()
{
    const std::string log = SimLog();
    const size_t at = log.rfind("card inserted");
    return at == std::string::npos ? std::string() : log.substr(at);
}

// Polls until done() holds, at most seconds.
bool Within(double seconds, const std::function<bool()>& done)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The card reader's state as pcscd reports it: a card present or not.
bool CardPresent()
{
    SCARDCONTEXT ctx = 0;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx) != SCARD_S_SUCCESS)
        return false;
    SCARD_READERSTATE state{};
    state.szReader = kCardReader;
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    const bool present = SCardGetStatusChange(ctx, 0, &state, 1) == SCARD_S_SUCCESS &&
                         (state.dwEventState & SCARD_STATE_PRESENT) != 0;
    SCardReleaseContext(ctx);
    return present;
}

// A plain PC/SC client: SELECT of the master file, answered 90 00.
bool PlainClientIsAnswered()
{
    SCARDCONTEXT ctx = 0;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx) != SCARD_S_SUCCESS)
        return false;
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    bool answered = false;
    if (SCardConnect(ctx, kCardReader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                     &card, &protocol) == SCARD_S_SUCCESS) {
        const unsigned char select[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00};
        unsigned char answer[258];
        DWORD length = sizeof answer;
        answered =
            SCardTransmit(card, protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1, select,
                          sizeof select, nullptr, answer, &length) == SCARD_S_SUCCESS &&
            length == 2 && answer[0] == 0x90 && answer[1] == 0x00;
        SCardDisconnect(card, SCARD_LEAVE_CARD);
    }
    SCardReleaseContext(ctx);
    return answered;
}

CK_UTF8CHAR_PTR Utf8(const char* text)
{
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(text));
}

// The card's slot of a fresh library, or false.
bool CardSlot(CK_SLOT_ID& slot)
{
    CK_SLOT_ID ids[2];
    CK_ULONG count = 2;
    if (C_GetSlotList(CK_FALSE, ids, &count) != CKR_OK || count < 1)
        return false;
    slot = ids[0];
    return true;
}

// The stopped process: a 2048-bit pair generated on the card after the user's login. What it
// answers once the card was swapped under it is not the point; it only has to end.
[[noreturn]] void GenerateAndEnd()
{
    alarm(240);
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE h = 0;
    if (C_Initialize(nullptr) == CKR_OK && CardSlot(slot) &&
        C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h) == CKR_OK &&
        C_Login(h, CKU_USER, Utf8(kUserPin), 4) == CKR_OK) {
        CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_BBOOL yes = CK_TRUE;
        CK_ULONG bits = 2048;
        CK_BYTE e[] = {0x01, 0x00, 0x01};
        CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &yes, 1},
                              {CKA_VERIFY, &yes, 1},
                              {CKA_MODULUS_BITS, &bits, sizeof bits},
                              {CKA_PUBLIC_EXPONENT, e, sizeof e}};
        CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1}, {CKA_SIGN, &yes, 1}};
        CK_OBJECT_HANDLE pubKey = 0, privKey = 0;
        C_GenerateKeyPair(h, &gen, pub, 4, priv, 3, &pubKey, &privKey);
    }
    C_Finalize(nullptr);
    _exit(0);
}

// A new process: its library finds the token and reads its information.
int NewProcessFindsTheToken()
{
    alarm(90);
    int rc = 1;
    CK_SLOT_ID slot = 0;
    CK_TOKEN_INFO info{};
    if (C_Initialize(nullptr) == CKR_OK && CardSlot(slot)) {
        const CK_RV rv = C_GetTokenInfo(slot, &info);
        std::printf("new process: C_GetTokenInfo 0x%lx\n", static_cast<unsigned long>(rv));
        rc = rv == CKR_OK ? 0 : 2;
    }
    std::fflush(stdout);
    C_Finalize(nullptr);
    return rc;
}

class CardSwapBench : public apitest::CardBenchTest {};

TEST_F(CardSwapBench, ACardSwappedUnderAStoppedKeyGenerationServesEveryProcessAfterwards)
{
    const char* simPid = std::getenv("ZET_BENCH_SIM0_PID");
    ASSERT_NE(nullptr, simPid);
    const pid_t sim = static_cast<pid_t>(std::atol(simPid));
    const size_t before = SimLog().size();
    std::fflush(stdout); // what the children print, not the test's lines again
    const pid_t generator = fork();
    if (generator == 0)
        GenerateAndEnd();
    ASSERT_GT(generator, 0);
    testkit::ChildGuard generatorGuard(generator);
    // Stopped while the card computes the pair (its answer held back: --delay 47:MS), inside the
    // key generation with the card's transaction held.
    ASSERT_TRUE(Within(180, [&] {
        return SimLog().find("the answer to INS 47 waits", before) != std::string::npos;
    })) << "no key generation reached the card (the bench needs --sim-args \"--delay 47:MS\")";
    ASSERT_EQ(0, kill(generator, SIGSTOP));
    int status = 0;
    ASSERT_EQ(generator, waitpid(generator, &status, WUNTRACED));
    ASSERT_TRUE(WIFSTOPPED(status));

    // Pulled and put back; pcscd powers the new card up for its ATR, and down again when idle.
    ASSERT_EQ(0, kill(sim, SIGUSR1));
    ASSERT_TRUE(Within(60, [] { return !CardPresent(); })) << "pcscd did not see the card go";
    ASSERT_EQ(0, kill(sim, SIGUSR2));
    ASSERT_TRUE(Within(60, [] { return CardPresent(); })) << "pcscd did not see the card back";
    // Right after pcscd's power-down is when it let a reconnected handle's command through to the
    // card without a power-up; a pcscd that never powers an idle card down goes on after the bound.
    const bool poweredDown =
        Within(30, [] { return SinceInsertion().find("CTRL 00") != std::string::npos; });
    std::printf("pcscd %s the new card down before the process went on\n",
                poweredDown ? "powered" : "did not power");

    ASSERT_EQ(0, kill(generator, SIGCONT));
    ASSERT_TRUE(stackdump::WaitOrKillWithStacks(generator, 180.0, &status,
                                                "the stopped process did not end within 180 s"));
    generatorGuard.Reaped();

    // A command that met the card powered off (pcscd/vpcd's fault, see the card's log) went
    // unanswered, and the card went and came back at once: so soon that pcscd may see the removal
    // and the insertion late, or not at all, and a process that comes meanwhile finds no card.
    // Then the card is pulled and put back once more, until pcscd has seen it go and has powered
    // it up on its new connection; nothing of the library's is touched by that. From then on (and
    // at once when no command was lost) a new process finds the token and a plain client's
    // command is answered, each at its first try (no power cycle of pcscd's may come between to
    // mend it).
    ASSERT_TRUE(Within(60, [&] {
        const std::string log = SimLog().substr(before);
        const size_t lost = log.rfind("came while the card was powered off");
        return lost == std::string::npos || log.find("card inserted", lost) != std::string::npos;
    })) << "the card did not come back after a command it left unanswered";
    if (SimLog().find("came while the card was powered off", before) != std::string::npos) {
        std::printf("pcscd/vpcd sent a command to the card it had powered down, with no power-up "
                    "before it (sim0.log): the card is pulled and put back until pcscd sees it "
                    "anew\n");
        ASSERT_EQ(0, kill(sim, SIGUSR1));
        ASSERT_TRUE(Within(60, [] { return !CardPresent(); })) << "pcscd did not see the card go";
        ASSERT_EQ(0, kill(sim, SIGUSR2));
        ASSERT_TRUE(Within(60, [] {
            return SinceInsertion().find("CTRL") != std::string::npos && CardPresent();
        })) << "pcscd did not power the card up on its new connection";
    }
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0)
        _exit(NewProcessFindsTheToken());
    testkit::ChildGuard childGuard(child);
    ASSERT_TRUE(stackdump::WaitOrKillWithStacks(child, 100.0, &status));
    childGuard.Reaped();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the new process finds no token";
    EXPECT_TRUE(PlainClientIsAnswered()) << "a plain PC/SC client gets no answer";
}

} // namespace
