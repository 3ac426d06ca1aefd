// Searches of one process beside another process on the same reader, on the bench (the
// simulated token card in "Virtual PCD 00 00", user PIN 1234): a peer forked before either
// initialises the library logs in and searches all objects again and again while this process
// resets the directories of the per-token shared block under it (what every listener does after
// a card event, on a loaded machine seconds after the others have listed the card again), and
// then while the card is pulled and put back. Every search the peer makes answers the whole list
// or the code of a loss (the card, the token or the session gone), never a shorter list with
// CKR_OK. And a login the peer loses because this process changes the PIN: the peer reads a
// private object this process changed again only with its PIN verified, and its next search
// answers the loss.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CardBenchTest.h"
#include "CardObjectsUtil.h"
#include "ForkedPeer.h"
#include "api/Globals.h"
#include "token/BaseObjectId.h"
#include "token/FSTokenSharedMemory.h"
#include "token/ISharedMemory.h"
#include "token/ISlot.h"

namespace {

using apitest::CardCertificate;
using apitest::CardData;
using apitest::LayOnCard;
using apitest::SlotToken;
using apitest::WaitUntil;

const std::string kUserPin = "1234";

CK_SLOT_ID TheSlot()
{
    CK_SLOT_ID ids[2];
    CK_ULONG count = 2;
    if (C_GetSlotList(CK_TRUE, ids, &count) != CKR_OK || count != 1)
        return ~0UL;
    return ids[0];
}

bool IsLoss(CK_RV rv)
{
    return rv == CKR_DEVICE_REMOVED || rv == CKR_DEVICE_ERROR || rv == CKR_TOKEN_NOT_PRESENT ||
           rv == CKR_SESSION_HANDLE_INVALID || rv == CKR_SESSION_CLOSED ||
           rv == CKR_TOKEN_NOT_RECOGNIZED;
}

// The number of objects one search of the empty template finds, or the failing code.
CK_RV SearchAll(CK_SESSION_HANDLE h, CK_ULONG& found)
{
    found = 0;
    CK_RV rv = C_FindObjectsInit(h, nullptr, 0);
    if (rv != CKR_OK)
        return rv;
    CK_OBJECT_HANDLE batch[16];
    CK_ULONG n = 0;
    while ((rv = C_FindObjects(h, batch, 16, &n)) == CKR_OK && n != 0)
        found += n;
    const CK_RV final = C_FindObjectsFinal(h);
    return rv != CKR_OK ? rv : final;
}

// The peer's searches: a logged-in session (made again after a loss), then searches until the
// stop file exists and at least `least` were made, each counted as exact, a loss or wrong. The
// answer: "exact losses wrong firstWrongCount firstOtherCode".
std::string Searches(CK_ULONG expected, int least, const std::string& stopFile)
{
    const CK_SLOT_ID slot = TheSlot();
    int exact = 0, losses = 0, wrong = 0;
    CK_ULONG firstWrong = 0;
    CK_RV other = CKR_OK;
    CK_SESSION_HANDLE h = 0;
    while (exact + losses + wrong < least || !std::ifstream(stopFile).good()) {
        if (h == 0) {
            CK_SESSION_HANDLE s = 0;
            std::string pin = kUserPin;
            if (C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) !=
                CKR_OK) {
                usleep(20000);
                continue;
            }
            const CK_RV login =
                C_Login(s, CKU_USER, reinterpret_cast<CK_BYTE_PTR>(&pin[0]), pin.size());
            if (login != CKR_OK && login != CKR_USER_ALREADY_LOGGED_IN) {
                C_CloseSession(s);
                usleep(20000);
                continue;
            }
            h = s;
        }
        CK_ULONG found = 0;
        const CK_RV rv = SearchAll(h, found);
        if (rv == CKR_OK && found == expected) {
            ++exact;
        } else if (rv == CKR_OK) {
            if (wrong++ == 0)
                firstWrong = found;
        } else if (IsLoss(rv)) {
            ++losses;
            C_CloseSession(h);
            h = 0;
        } else {
            if (wrong++ == 0)
                other = rv;
        }
    }
    if (h != 0)
        C_CloseSession(h);
    std::ostringstream os;
    os << exact << ' ' << losses << ' ' << wrong << ' ' << firstWrong << ' ' << std::hex << other;
    return os.str();
}

// The peer's own session for the one-step commands below.
CK_SESSION_HANDLE g_peerSession = 0;

// The handle of the first object with the label, or 0.
CK_OBJECT_HANDLE ByLabel(CK_SESSION_HANDLE h, const std::string& label)
{
    CK_ATTRIBUTE t{CKA_LABEL, const_cast<char*>(label.data()), label.size()};
    CK_OBJECT_HANDLE found = 0;
    CK_ULONG n = 0;
    if (C_FindObjectsInit(h, &t, 1) != CKR_OK)
        return 0;
    if (C_FindObjects(h, &found, 1, &n) != CKR_OK || n == 0)
        found = 0;
    C_FindObjectsFinal(h);
    return found;
}

// "code label" of the object's CKA_LABEL.
std::string LabelOf(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o)
{
    char text[64] = {};
    CK_ATTRIBUTE a{CKA_LABEL, text, sizeof text - 1};
    const CK_RV rv = C_GetAttributeValue(h, o, &a, 1);
    std::ostringstream os;
    os << std::hex << rv << ' ' << (rv == CKR_OK ? std::string(text, a.ulValueLen) : "-");
    return os.str();
}

std::string Answer(const std::string& command)
{
    std::istringstream is(command);
    std::string verb;
    is >> verb;
    if (verb == "init")
        return std::to_string(C_Initialize(nullptr));
    if (verb == "login") {
        std::string pin = kUserPin;
        CK_RV rv = C_OpenSession(TheSlot(), CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                 &g_peerSession);
        if (rv == CKR_OK)
            rv = C_Login(g_peerSession, CKU_USER, reinterpret_cast<CK_BYTE_PTR>(&pin[0]),
                         pin.size());
        return std::to_string(rv);
    }
    if (verb == "count") {
        CK_ULONG found = 0;
        const CK_RV rv = SearchAll(g_peerSession, found);
        std::ostringstream os;
        os << std::hex << rv << ' ' << std::dec << found;
        return os.str();
    }
    if (verb == "find") {
        std::string label;
        std::getline(is >> std::ws, label);
        return std::to_string(ByLabel(g_peerSession, label));
    }
    if (verb == "label") {
        CK_OBJECT_HANDLE o = 0;
        is >> o;
        return LabelOf(g_peerSession, o);
    }
    if (verb == "search") {
        CK_ULONG expected = 0;
        int least = 0;
        std::string stopFile;
        is >> expected >> least >> stopFile;
        return Searches(expected, least, stopFile);
    }
    return "?";
}

class Peer : public apitest::ForkedPeer {
public:
    Peer() : ForkedPeer(Answer) {}
};

struct Tally {
    int exact = -1, losses = -1, wrong = -1;
    unsigned long firstWrong = 0;
    std::string other;
    static Tally Parse(const std::string& text)
    {
        Tally t;
        std::istringstream is(text);
        is >> t.exact >> t.losses >> t.wrong >> t.firstWrong >> t.other;
        return t;
    }
};

class SearchesBesideAnotherProcess : public apitest::CardBenchTest {
protected:
    void SetUp() override
    {
        CardBenchTest::SetUp();
        if (IsSkipped())
            return;
        m_stopFile = std::string(std::getenv("ZET_BENCH_DIR")) + "/stop-searching";
        std::remove(m_stopFile.c_str());
    }
    void TearDown() override
    {
        std::remove(m_stopFile.c_str());
        apitest::FinaliseAll();
    }
    // Objects of both areas laid on the card by this process; what a quiet search finds.
    CK_ULONG LayObjects(CK_SLOT_ID slot)
    {
        for (unsigned short i = 0; i < 5; ++i)
            LayOnCard(slot, kUserPin, *CardData("public " + std::to_string(i), "p", false),
                      static_cast<unsigned short>(0x0651 + i), false);
        for (unsigned short i = 0; i < 4; ++i)
            LayOnCard(slot, kUserPin, *CardData("private " + std::to_string(i), "s", true),
                      static_cast<unsigned short>(0x0661 + i), true);
        LayOnCard(slot, kUserPin, *CardCertificate("certificate", "c1", "der"), 0x0451, false);
        CK_SESSION_HANDLE h = 0;
        EXPECT_EQ(CKR_OK,
                  C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h));
        std::string pin = kUserPin;
        EXPECT_EQ(CKR_OK, C_Login(h, CKU_USER, reinterpret_cast<CK_BYTE_PTR>(&pin[0]), pin.size()));
        CK_ULONG found = 0;
        EXPECT_EQ(CKR_OK, SearchAll(h, found));
        EXPECT_EQ(CKR_OK, C_Logout(h));
        EXPECT_EQ(CKR_OK, C_CloseSession(h));
        return found;
    }
    void Stop() { std::ofstream(m_stopFile) << "stop\n"; }
    std::string m_stopFile;
};

// Resets the listings of both directories of the slot's per-token block under the block's named
// lock (the reader's, which every process takes around its card steps), as a listener does.
void ResetTheListings(CK_SLOT_ID slot)
{
    CExclusiveLocker api(g_functionLock);
    CBaseToken& token = SlotToken(slot);
    BaseObjectId publicId(0x0651, IObjectId::SCOPE_PUBLIC, "");
    BaseObjectId privateId(0x0661, IObjectId::SCOPE_PRIVATE, "");
    CLocker hold(token.Slot().SharedMemory());
    for (TokenObjectType_t type :
         {TOKEN_OBJECT_PUBLIC_KEY, TOKEN_OBJECT_PRIVATE_KEY, TOKEN_OBJECT_SECRET_KEY,
          TOKEN_OBJECT_X509_CERTIFICATE, TOKEN_OBJECT_ATTRIBUTE_CERTIFICATE, TOKEN_OBJECT_DATA})
        for (BaseObjectId* id : {&publicId, &privateId})
            if (CAdminSharedMemory* listing = token.GetSharedMemoryAdmin(type, *id))
                listing->Reset();
}

bool TokenPresent(CK_SLOT_ID slot)
{
    CK_SLOT_INFO info{};
    return C_GetSlotInfo(slot, &info) == CKR_OK && (info.flags & CKF_TOKEN_PRESENT) != 0;
}

TEST_F(SearchesBesideAnotherProcess, EverySearchIsExactOrALoss)
{
    Peer peer;
    ASSERT_GT(peer.Pid(), 0);
    ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
    const CK_SLOT_ID slot = TheSlot();
    ASSERT_NE(~0UL, slot);
    const CK_ULONG expected = LayObjects(slot);
    ASSERT_GE(expected, 10u);
    ASSERT_EQ("0", peer.Ask("init"));
    const std::string search = "search " + std::to_string(expected) + " 40 " + m_stopFile;

    {
        SCOPED_TRACE("the shared listings reset under the searches");
        std::atomic<bool> stop{false};
        std::atomic<int> resets{0};
        std::thread resetter([&] {
            while (!stop.load()) {
                ResetTheListings(slot);
                ++resets;
                usleep(2000);
            }
        });
        Stop(); // the peer stops after its 40 searches
        const Tally t = Tally::Parse(peer.Ask(search, 240000));
        stop = true;
        resetter.join();
        std::remove(m_stopFile.c_str());
        EXPECT_EQ(40, t.exact) << "short or wrong: " << t.wrong << ", the first found "
                               << t.firstWrong << " objects, other code " << t.other;
        EXPECT_EQ(0, t.losses) << "the card stayed";
        EXPECT_EQ(0, t.wrong);
        EXPECT_GT(resets.load(), 40);
    }

    {
        SCOPED_TRACE("the card pulled and put back under the searches");
        const char* sim = std::getenv("ZET_BENCH_SIM0_PID");
        ASSERT_NE(nullptr, sim);
        const pid_t card = static_cast<pid_t>(std::atol(sim));
        Tally t;
        std::thread searches([&] { t = Tally::Parse(peer.Ask(search, 240000)); });
        for (int round = 0; round < 3; ++round) {
            ASSERT_EQ(0, kill(card, SIGUSR1));
            EXPECT_TRUE(WaitUntil([&] { return !TokenPresent(slot); })) << "pulled";
            ASSERT_EQ(0, kill(card, SIGUSR2));
            EXPECT_TRUE(WaitUntil([&] { return TokenPresent(slot); })) << "back";
        }
        Stop();
        searches.join();
        EXPECT_EQ(0, t.wrong) << "the first wrong one found " << t.firstWrong
                              << " objects, other code " << t.other;
        // The peer stops after 40 answers once the card is back for good; how many of them came
        // while it was out depends on the machine's pace, but searches found everything again.
        EXPECT_GE(t.exact + t.losses, 40);
        EXPECT_GT(t.exact, 0) << "losses " << t.losses;
    }
}

// Another process changes a private object the peer holds, then changes the user PIN, while the
// peer stays logged in. The peer reads the changed object again (the card, strict about its
// access conditions, gives the private file only to a verified user PIN: the read comes after the
// verification); then its next search answers the loss of its login, never the public objects
// alone with CKR_OK.
TEST_F(SearchesBesideAnotherProcess, ALoginLostByAnotherProcessIsTheSearchsAnswer)
{
    Peer peer;
    ASSERT_GT(peer.Pid(), 0);
    ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
    const CK_SLOT_ID slot = TheSlot();
    ASSERT_NE(~0UL, slot);
    // The objects of the test before stay on the bench's card.
    CK_ULONG expected = 0;
    {
        CK_SESSION_HANDLE s = 0;
        std::string pin = kUserPin;
        ASSERT_EQ(CKR_OK,
                  C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s));
        ASSERT_EQ(CKR_OK, C_Login(s, CKU_USER, reinterpret_cast<CK_BYTE_PTR>(&pin[0]), pin.size()));
        const bool laid = ByLabel(s, "private 0") != 0;
        ASSERT_EQ(CKR_OK, SearchAll(s, expected));
        ASSERT_EQ(CKR_OK, C_Logout(s));
        ASSERT_EQ(CKR_OK, C_CloseSession(s));
        if (!laid)
            expected = LayObjects(slot);
    }
    ASSERT_GE(expected, 10u);
    ASSERT_EQ("0", peer.Ask("init"));
    ASSERT_EQ("0", peer.Ask("login"));
    ASSERT_EQ("0 " + std::to_string(expected), peer.Ask("count"));
    const std::string held = peer.Ask("find private 0");
    ASSERT_NE("0", held);
    ASSERT_EQ("0 private 0", peer.Ask("label " + held));

    CK_SESSION_HANDLE h = 0;
    ASSERT_EQ(CKR_OK,
              C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h));
    std::string pin = kUserPin, newPin = "5678";
    ASSERT_EQ(CKR_OK, C_Login(h, CKU_USER, reinterpret_cast<CK_BYTE_PTR>(&pin[0]), pin.size()));
    const CK_OBJECT_HANDLE mine = ByLabel(h, "private 0");
    ASSERT_NE(0u, mine);
    auto relabel = [&](const std::string& label) {
        CK_ATTRIBUTE a{CKA_LABEL, const_cast<char*>(label.data()), label.size()};
        return C_SetAttributeValue(h, mine, &a, 1);
    };
    ASSERT_EQ(CKR_OK, relabel("changed 0"));
    EXPECT_EQ("0 changed 0", peer.Ask("label " + held)) << "read again after the verification";
    EXPECT_EQ("0 " + std::to_string(expected), peer.Ask("count"));

    ASSERT_EQ(CKR_OK, C_SetPIN(h, reinterpret_cast<CK_UTF8CHAR_PTR>(&pin[0]), pin.size(),
                               reinterpret_cast<CK_UTF8CHAR_PTR>(&newPin[0]), newPin.size()));
    ASSERT_EQ(CKR_OK, relabel("private 0"));
    std::istringstream answer(peer.Ask("count"));
    CK_RV rv = 0;
    CK_ULONG found = 0;
    answer >> std::hex >> rv >> std::dec >> found;
    EXPECT_TRUE(rv == CKR_PIN_INCORRECT || rv == CKR_USER_NOT_LOGGED_IN || rv == CKR_PIN_EXPIRED)
        << "the search after the PIN changed answered " << std::hex << rv << " with " << std::dec
        << found << " objects";

    // The card as the other tests expect it.
    EXPECT_EQ(CKR_OK, C_SetPIN(h, reinterpret_cast<CK_UTF8CHAR_PTR>(&newPin[0]), newPin.size(),
                               reinterpret_cast<CK_UTF8CHAR_PTR>(&pin[0]), pin.size()));
    EXPECT_EQ(CKR_OK, C_CloseSession(h));
}

} // namespace
