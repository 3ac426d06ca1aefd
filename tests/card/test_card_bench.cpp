// The reader API against a real pcscd with the vpcd driver and simulated cards (run inside the
// card simulator's bench: private namespaces, readers "Virtual PCD 00 00" (T=1 card) and
// "Virtual PCD 00 01" (T=0 card)).
#include "HexText.h"
#include "card/TalkResult.h"
#include "card/ZETTalk.h"

#include <winscard.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

using Bytes = std::vector<uint8_t>;

namespace {

const char* kReader0 = "Virtual PCD 00 00";
const char* kReader1 = "Virtual PCD 00 01";

struct Talker {
    void* h = nullptr;
    explicit Talker(const char* reader) { EXPECT_EQ(ZETTalkCreateTalker(reader, &h), 0); }
    ~Talker() { EXPECT_EQ(ZETTalkDestroyTalker(h), 0); }
    // The reply, or empty with rv set to the result code.
    Bytes transmit(const Bytes& command, int32_t* rv = nullptr)
    {
        Bytes reply(1024);
        uint64_t n = reply.size();
        const int32_t r =
            ZETTalkTransmit(h, command.data(), uint32_t(command.size()), reply.data(), &n);
        if (rv)
            *rv = r;
        reply.resize(r == 0 ? n : 0);
        return reply;
    }
    // Waits up to ms for a card event; returns the result code, present in *present.
    int32_t wait(uint32_t ms, int32_t* present)
    {
        uint64_t count = 0;
        return ZETTalkWaitForCardEvent(h, present, ms, &count);
    }
};

uint16_t sw(const Bytes& r)
{
    return r.size() < 2 ? 0 : uint16_t(r[r.size() - 2] << 8 | r.back());
}

pid_t envPid(const char* name)
{
    const char* v = std::getenv(name);
    return v ? static_cast<pid_t>(std::atoi(v)) : 0;
}

class Bench : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!std::getenv("ZET_BENCH_DIR"))
            GTEST_SKIP() << "runs only inside the card bench";
    }
};

} // namespace

TEST_F(Bench, ListsBothReadersWithTheLengthRules)
{
    uint32_t size = 0;
    ASSERT_EQ(ZETTalkListReaders(nullptr, &size), 0);
    std::string list(size, 'x');
    uint32_t n = size;
    ASSERT_EQ(ZETTalkListReaders(&list[0], &n), 0);
    EXPECT_EQ(n + 1, size); // the list's final NUL is counted only by the query
    EXPECT_EQ(list.substr(0, n), std::string(kReader0) + '\0' + kReader1 + '\0');
    n = 1;
    EXPECT_EQ(ZETTalkListReaders(&list[0], &n), kTalkListReadersBufferTooShort);
    EXPECT_EQ(n, size);
}

TEST_F(Bench, ConnectTransactTransmitDisconnect)
{
    struct Case {
        const char* reader;
        const char* atr;
    };
    const Case cases[] = {{kReader0, "3B D5 18 FF 81 91 FE 1F C3 80 73 C8 21 13 09"},
                          {kReader1, nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reader);
        Talker t(c.reader);
        uint8_t atr[40];
        uint32_t n = sizeof atr;
        ASSERT_EQ(ZETTalkGetATR(t.h, atr, &n), 0);
        if (c.atr) {
            EXPECT_EQ(Bytes(atr, atr + n), hexBytes(c.atr));
        }
        ASSERT_EQ(ZETTalkOpenReader(t.h, 3, 1), 0);
        ASSERT_EQ(ZETTalkSetMaxTransmitLength(t.h, 600, 600), 0);
        uint64_t card = 0;
        EXPECT_EQ(ZETTalkGetPCSCCardHandle(t.h, &card), 0);
        EXPECT_NE(card, 0u);
        ASSERT_EQ(ZETTalkBeginTransaction(t.h), 0);
        uint32_t state = 0;
        EXPECT_EQ(ZETTalkGetCardStatus(t.h, &state), 0);
        EXPECT_TRUE(state & SCARD_PRESENT);
        // Case 4 (under T=0 its Le is not sent and the answer comes with GET RESPONSE).
        EXPECT_EQ(sw(t.transmit(hexBytes("00 A4 04 00 0C A0 00 00 01 64 4E 49 4D 42 41 00 01 00"))),
                  0x9000);
        const Bytes caps = t.transmit(hexBytes("80 CB 01 14 00"));
        EXPECT_EQ(sw(caps), 0x9000);
        EXPECT_GT(caps.size(), 2u);
        // A long answer joined from several GET RESPONSE pieces.
        const Bytes pub = t.transmit(hexBytes("80 48 00 80 00"));
        EXPECT_EQ(sw(pub), 0x9000);
        EXPECT_GT(pub.size(), 256u);
        EXPECT_EQ(ZETTalkEndTransaction(t.h), 0);
        EXPECT_EQ(ZETTalkCloseReader(t.h), 0);
        EXPECT_EQ(ZETTalkBeginTransaction(t.h), kTalkReaderNotOpen);
    }
}

TEST_F(Bench, CardEventsAreInsertionAndRemovalAndNothingElse)
{
    const pid_t sim = envPid("ZET_BENCH_SIM0_PID");
    ASSERT_GT(sim, 0);
    Talker w(kReader0);
    int32_t present = -1;
    ASSERT_EQ(w.wait(0, &present), 0); // the first wait reports the state at once
    ASSERT_EQ(present, 1);
    EXPECT_EQ(w.wait(0, &present), kTalkWaitForCardEventTimeout);
    EXPECT_EQ(present, 1);
    // Another PC/SC connection opening and closing, with an exchange and a transaction, is no
    // card event (... and after it closed); neither is the card being powered down after the
    // last handle went.
    {
        SCARDCONTEXT ctx = 0;
        ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx),
                  SCARD_S_SUCCESS);
        SCARDHANDLE card = 0;
        DWORD proto = 0;
        ASSERT_EQ(SCardConnect(ctx, kReader0, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card, &proto),
                  SCARD_S_SUCCESS);
        SCardBeginTransaction(card);
        const Bytes c = hexBytes("80 CB 01 14 00");
        BYTE r[300];
        DWORD rl = sizeof r;
        EXPECT_EQ(SCardTransmit(card, SCARD_PCI_T1, c.data(), DWORD(c.size()), nullptr, r, &rl),
                  SCARD_S_SUCCESS);
        SCardEndTransaction(card, SCARD_LEAVE_CARD);
        // Waits while the other connection holds the card (the reader is in use) ...
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(w.wait(400, &present), kTalkWaitForCardEventTimeout);
            EXPECT_EQ(present, 1);
        }
        EXPECT_EQ(SCardDisconnect(card, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
        SCardReleaseContext(ctx);
    }
    {
        Talker other(kReader0);
        ASSERT_EQ(ZETTalkOpenReader(other.h, 3, 1), 0);
        EXPECT_EQ(ZETTalkCloseReader(other.h), 0);
    }
    const auto quietUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
    while (std::chrono::steady_clock::now() < quietUntil) {
        ASSERT_EQ(w.wait(500, &present), kTalkWaitForCardEventTimeout);
        EXPECT_EQ(present, 1);
    }
    // Removal, then insertion (after the removal was seen, so it cannot be missed).
    ASSERT_EQ(kill(sim, SIGUSR1), 0);
    EXPECT_EQ(w.wait(3000, &present), 0);
    EXPECT_EQ(present, 0);
    ASSERT_EQ(kill(sim, SIGUSR2), 0);
    EXPECT_EQ(w.wait(3000, &present), 0);
    EXPECT_EQ(present, 1);
    EXPECT_EQ(w.wait(1000, &present), kTalkWaitForCardEventTimeout);
}

TEST_F(Bench, CardPulledMidCommand)
{
    // The card program drops its connection on the first command with INS CA.
    Talker t(kReader0);
    ASSERT_EQ(ZETTalkOpenReader(t.h, 3, 1), 0);
    EXPECT_EQ(sw(t.transmit(hexBytes("80 CB 01 14 00"))), 0x9000);
    int32_t rv = 0;
    EXPECT_TRUE(t.transmit(hexBytes("80 CA 00 00 00"), &rv).empty());
    EXPECT_EQ(rv, kTalkTransmitFailed);
    t.transmit(hexBytes("80 CB 01 14 00"), &rv);
    EXPECT_EQ(rv, kTalkTransmitFailed);
    // A pulled card counts as closed.
    EXPECT_EQ(ZETTalkCloseReader(t.h), 0);
}

TEST_F(Bench, StoppingThePcscService)
{
    const pid_t pcscd = envPid("ZET_BENCH_PCSCD_PID");
    ASSERT_GT(pcscd, 0);
    Talker w(kReader0);
    Talker c(kReader0);
    int32_t present = -1;
    ASSERT_EQ(w.wait(0, &present), 0);
    ASSERT_EQ(ZETTalkOpenReader(c.h, 3, 1), 0);
    // Stop the bench's pcscd (started for this test by the bench) and wait until it is gone.
    ASSERT_EQ(kill(pcscd, SIGTERM), 0);
    for (int i = 0; i < 100 && kill(pcscd, 0) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    waitpid(pcscd, nullptr, WNOHANG);
    EXPECT_EQ(w.wait(1000, &present), kTalkScardServiceIsDown);
    EXPECT_EQ(w.wait(0, &present), kTalkReaderDisconnected);
    // The marked talker refuses what checks the mark; those functions do not list the class.
    EXPECT_EQ(ZETTalkOpenReader(w.h, 3, 1), kTalkFailure);
    EXPECT_EQ(ZETTalkBeginTransaction(w.h), kTalkFailure);
    EXPECT_EQ(ZETTalkCloseReader(w.h), kTalkFailure);
    // Without the service no context can be made.
    uint32_t listed = 0;
    EXPECT_EQ(ZETTalkListReaders(nullptr, &listed), kTalkEstablishContextFailed);
    uint8_t atr[40];
    uint32_t n = sizeof atr;
    EXPECT_NE(ZETTalkGetATR(w.h, atr, &n), 0);
    int32_t rv = 0;
    c.transmit(hexBytes("80 CB 01 14 00"), &rv);
    EXPECT_EQ(rv, kTalkTransmitFailed);
}
