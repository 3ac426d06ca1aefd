// Logins across processes on the bench (the simulated card in "Virtual PCD 00 00"). Two processes
// of one user, this one (A) and a peer (B) forked from it before either initialises the library
// and driven through a pipe, on a factory card: A's C_InitToken rebuilds B's token in one listener
// pass and B's old handles name nothing; A's login leaves B's sessions public until B logs in
// with the PIN; a key A generates is found by B; after A changes the PIN, B's next operation that
// needs its login is answered through the changed-PIN code (a logout, then CKR_PIN_INCORRECT or
// CKR_USER_NOT_LOGGED_IN) without a try of the old PIN on the card. And, on a ready token, a
// process forked after C_Login: the child initialises again, starts logged out, logs in and finds
// the private objects, while the parent stays logged in and signs.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildGuard.h"
#include "CardBenchTest.h"
#include "ForkedPeer.h"
#include "api/Globals.h"
#include "api/LoginCalls.h"
#include "api/Slot.h"
#include "api/SlotVector.h"
#include "services/zetPkcs11.h"

namespace {

const char kReader[] = "Virtual PCD 00 00";
const char kUserPin[] = "1234";
const char kSoPin[] = "87654321";

CK_UTF8CHAR_PTR Utf8(const std::string& text)
{
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(text.c_str()));
}

CK_SLOT_ID CardSlot()
{
    CK_SLOT_ID ids[4];
    CK_ULONG count = 4;
    if (C_GetSlotList(CK_TRUE, ids, &count) != CKR_OK || count == 0)
        return ~CK_SLOT_ID{0};
    return ids[0];
}

// The rebuilds of this process's token of the card's reader (its slot's event count).
unsigned long Rebuilds()
{
    unsigned long count = 0;
    if (CSlotVector::ms_pSlots == nullptr)
        return 0;
    CSlotListLock hold(*CSlotVector::ms_pSlots);
    for (CSlot* slot : *CSlotVector::ms_pSlots)
        if (slot->IsConnected() && slot->ReaderName() == kReader)
            count = slot->m_eventCount.load();
    return count;
}

CK_RV OpenSession(CK_SESSION_HANDLE& h)
{
    return C_OpenSession(CardSlot(), CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h);
}

CK_STATE State(CK_SESSION_HANDLE h)
{
    CK_SESSION_INFO info{};
    return C_GetSessionInfo(h, &info) == CKR_OK ? info.state : ~CK_STATE{0};
}

// The handles the template finds ("rv" of the first failing call in rv).
std::vector<CK_OBJECT_HANDLE> Find(CK_SESSION_HANDLE h, std::vector<CK_ATTRIBUTE> templ, CK_RV& rv)
{
    std::vector<CK_OBJECT_HANDLE> found;
    rv = C_FindObjectsInit(h, templ.empty() ? nullptr : templ.data(), templ.size());
    if (rv != CKR_OK)
        return found;
    for (;;) {
        CK_OBJECT_HANDLE some[8];
        CK_ULONG n = 0;
        rv = C_FindObjects(h, some, 8, &n);
        if (rv != CKR_OK || n == 0)
            break;
        found.insert(found.end(), some, some + n);
    }
    const CK_RV final = C_FindObjectsFinal(h);
    if (rv == CKR_OK)
        rv = final;
    return found;
}

size_t CountPrivate(CK_SESSION_HANDLE h, CK_RV& rv)
{
    CK_BBOOL yes = CK_TRUE;
    return Find(h, {{CKA_PRIVATE, &yes, 1}}, rv).size();
}

size_t CountLabel(CK_SESSION_HANDLE h, const std::string& label, CK_RV& rv)
{
    return Find(h, {{CKA_LABEL, Utf8(label), label.size()}}, rv).size();
}

// A 1024-bit RSA pair generated on the card as token objects under this label.
CK_RV GenerateKeyPair(CK_SESSION_HANDLE h, const std::string& label)
{
    CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_BBOOL yes = CK_TRUE;
    CK_ULONG bits = 1024;
    CK_BYTE e[] = {0x01, 0x00, 0x01};
    CK_ATTRIBUTE pubT[] = {{CKA_TOKEN, &yes, 1},
                           {CKA_VERIFY, &yes, 1},
                           {CKA_MODULUS_BITS, &bits, sizeof bits},
                           {CKA_PUBLIC_EXPONENT, e, sizeof e},
                           {CKA_LABEL, Utf8(label), label.size()}};
    CK_ATTRIBUTE privT[] = {{CKA_TOKEN, &yes, 1},
                            {CKA_PRIVATE, &yes, 1},
                            {CKA_SIGN, &yes, 1},
                            {CKA_LABEL, Utf8(label), label.size()}};
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    return C_GenerateKeyPair(h, &gen, pubT, 5, privT, 4, &pub, &priv);
}

// Signs with the private key of this label and checks the signature with its public key: the
// code of the first call that fails.
CK_RV SignAndVerify(CK_SESSION_HANDLE h, const std::string& label)
{
    CK_OBJECT_CLASS privCls = CKO_PRIVATE_KEY, pubCls = CKO_PUBLIC_KEY;
    CK_RV rv = CKR_OK;
    const auto priv = Find(
        h, {{CKA_CLASS, &privCls, sizeof privCls}, {CKA_LABEL, Utf8(label), label.size()}}, rv);
    if (rv != CKR_OK)
        return rv;
    if (priv.size() != 1)
        return CKR_KEY_HANDLE_INVALID;
    CK_MECHANISM mech{CKM_RSA_PKCS, nullptr, 0};
    rv = C_SignInit(h, &mech, priv[0]);
    if (rv != CKR_OK)
        return rv;
    CK_BYTE data[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    CK_BYTE signature[256];
    CK_ULONG length = sizeof signature;
    rv = C_Sign(h, data, sizeof data, signature, &length);
    if (rv != CKR_OK)
        return rv;
    const auto pub =
        Find(h, {{CKA_CLASS, &pubCls, sizeof pubCls}, {CKA_LABEL, Utf8(label), label.size()}}, rv);
    if (rv != CKR_OK)
        return rv;
    if (pub.size() != 1)
        return CKR_KEY_HANDLE_INVALID;
    rv = C_VerifyInit(h, &mech, pub[0]);
    if (rv == CKR_OK)
        rv = C_Verify(h, data, sizeof data, signature, length);
    return rv;
}

CK_FLAGS TokenFlags()
{
    CK_TOKEN_INFO info{};
    return C_GetTokenInfo(CardSlot(), &info) == CKR_OK ? info.flags : 0;
}

std::string TokenLabel()
{
    CK_TOKEN_INFO info{};
    if (C_GetTokenInfo(CardSlot(), &info) != CKR_OK)
        return "<none>";
    std::string label(reinterpret_cast<const char*>(info.label), sizeof info.label);
    return label.substr(0, label.find_last_not_of(' ') + 1);
}

// The peer's command interpreter: one line of words in, one line of numbers out.
std::string Answer(const std::string& line)
{
    std::istringstream in(line);
    std::string command, text;
    CK_SESSION_HANDLE h = 0;
    in >> command;
    std::ostringstream out;
    CK_RV rv = CKR_OK;
    if (command == "init") {
        out << C_Initialize(nullptr);
    } else if (command == "open") {
        rv = OpenSession(h);
        out << rv << ' ' << h;
    } else if (command == "state") {
        in >> h;
        out << State(h);
    } else if (command == "login") {
        in >> h >> text;
        out << C_Login(h, CKU_USER, Utf8(text), text.size());
    } else if (command == "sologin") {
        in >> h >> text;
        out << C_Login(h, CKU_SO, Utf8(text), text.size());
    } else if (command == "setpin") {
        std::string newPin;
        in >> h >> text >> newPin;
        out << C_SetPIN(h, Utf8(text), text.size(), Utf8(newPin), newPin.size());
    } else if (command == "initpin") {
        in >> h >> text;
        out << C_InitPIN(h, Utf8(text), text.size());
    } else if (command == "private") {
        in >> h;
        const size_t n = CountPrivate(h, rv);
        out << rv << ' ' << n;
    } else if (command == "label") {
        in >> h >> text;
        const size_t n = CountLabel(h, text, rv);
        out << rv << ' ' << n;
    } else if (command == "sign") {
        in >> h >> text;
        out << SignAndVerify(h, text);
    } else if (command == "rebuilds") {
        out << Rebuilds();
    } else if (command == "tokenlabel") {
        out << TokenLabel();
    } else {
        out << "?";
    }
    return out.str();
}

class Peer : public apitest::ForkedPeer {
public:
    Peer() : ForkedPeer(Answer) {}
    using ForkedPeer::Ask;
    std::string Ask(const std::string& command, CK_SESSION_HANDLE h, const std::string& arg = "")
    {
        return Ask(command + " " + std::to_string(h) + (arg.empty() ? "" : " " + arg));
    }
};

std::string Words(CK_RV rv, size_t n)
{
    return std::to_string(rv) + " " + std::to_string(n);
}

using apitest::WaitUntil;

class LoginsAcrossProcesses : public apitest::CardBenchTest {
protected:
    // C_InitToken in this process with the SO PIN and the label.
    static void InitToken(std::string label)
    {
        label.resize(32, ' ');
        ASSERT_EQ(CKR_OK, C_InitToken(CardSlot(), Utf8(kSoPin), 8, Utf8(label)));
    }
    void Start()
    {
        ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
        ASSERT_TRUE(WaitUntil([] { return CardSlot() != ~CK_SLOT_ID{0}; }));
    }
};

TEST_F(LoginsAcrossProcesses, TwoProcessesOfOneUserShareTheCardButNotTheirLogins)
{
    Peer b;
    ASSERT_GT(b.Pid(), 0);
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_EQ("0", b.Ask("init"));
    CK_RV rv = ~CK_RV{0};
    auto openInB = [&] {
        std::istringstream opened(b.Ask("open"));
        CK_SESSION_HANDLE h = 0;
        opened >> rv >> h;
        EXPECT_EQ(CKR_OK, rv);
        return h;
    };
    const std::string rwPublic = std::to_string(CKS_RW_PUBLIC_SESSION);
    const std::string rwUser = std::to_string(CKS_RW_USER_FUNCTIONS);
    const std::string noSession = std::to_string(~CK_STATE{0});

    {
        SCOPED_TRACE("A initialises the factory card; B's token follows");
        ASSERT_NO_FATAL_FAILURE(InitToken("made by A"));
        EXPECT_TRUE(WaitUntil([&] { return b.Ask("tokenlabel") == "made by A"; }));
    }

    CK_SESSION_HANDLE a = 0;
    ASSERT_EQ(CKR_OK, OpenSession(a));
    {
        SCOPED_TRACE("the SO of the new token sets the user PIN");
        ASSERT_EQ(CKR_OK, C_Login(a, CKU_SO, Utf8(kSoPin), 8));
        ASSERT_EQ(CKR_OK, C_InitPIN(a, Utf8(kUserPin), 4));
        ASSERT_EQ(CKR_OK, C_Logout(a));
    }
    const CK_SESSION_HANDLE hb = openInB();

    {
        SCOPED_TRACE("A's login leaves B public until B logs in with the PIN");
        ASSERT_EQ(CKR_OK, C_Login(a, CKU_USER, Utf8(kUserPin), 4));
        ASSERT_EQ(CKR_OK, GenerateKeyPair(a, "madeInA"));
        const size_t privateInA = CountPrivate(a, rv);
        ASSERT_EQ(CKR_OK, rv);
        ASSERT_GT(privateInA, 0u);
        EXPECT_EQ(rwPublic, b.Ask("state", hb));
        EXPECT_EQ(Words(CKR_OK, 0), b.Ask("private", hb)) << "no private object without a login";
        EXPECT_EQ(Words(CKR_OK, 1), b.Ask("label", hb, "madeInA")) << "the public key only";
        EXPECT_EQ("0", b.Ask("login", hb, kUserPin));
        EXPECT_EQ(rwUser, b.Ask("state", hb));
        EXPECT_EQ(Words(CKR_OK, privateInA), b.Ask("private", hb));
    }

    {
        SCOPED_TRACE("a key generated in A is found by B and signs there");
        EXPECT_EQ(CKR_OK, SignAndVerify(a, "madeInA"));
        EXPECT_EQ(Words(CKR_OK, 2), b.Ask("label", hb, "madeInA"));
        EXPECT_EQ("0", b.Ask("sign", hb, "madeInA"));
    }

    {
        SCOPED_TRACE("after A's PIN change B's next use of its login goes through the remap");
        // The token shows the card's try counter only at 2 tries left (CKF_USER_PIN_COUNT_LOW):
        // wrong logins in A's public session bring it to 3, where one more try would show.
        ASSERT_EQ(CKR_OK, C_Logout(a));
        std::string wrong = "9999";
        unsigned tries = 0;
        while ((TokenFlags() & CKF_USER_PIN_COUNT_LOW) == 0 && tries < 15) {
            ASSERT_EQ(CKR_PIN_INCORRECT, C_Login(a, CKU_USER, Utf8(wrong), 4));
            ++tries;
        }
        ASSERT_NE(0u, TokenFlags() & CKF_USER_PIN_COUNT_LOW);
        // The change verifies the old PIN (every try back), then the counter goes to 3 left.
        const std::string newPin = "5678";
        ASSERT_EQ(CKR_OK, C_SetPIN(a, Utf8(kUserPin), 4, Utf8(newPin), 4));
        ASSERT_EQ(0u, TokenFlags() & CKF_USER_PIN_COUNT_LOW);
        for (unsigned i = 1; i < tries; ++i)
            ASSERT_EQ(CKR_PIN_INCORRECT, C_Login(a, CKU_USER, Utf8(wrong), 4));
        ASSERT_EQ(0u, TokenFlags() & CKF_USER_PIN_COUNT_LOW) << "3 tries left";

        const std::string answer = b.Ask("sign", hb, "madeInA");
        EXPECT_TRUE(answer == std::to_string(CKR_PIN_INCORRECT) ||
                    answer == std::to_string(CKR_USER_NOT_LOGGED_IN))
            << answer;
        EXPECT_EQ(rwPublic, b.Ask("state", hb)) << "B was logged out";
        EXPECT_EQ(0u, TokenFlags() & CKF_USER_PIN_COUNT_LOW) << "the old PIN was not tried";
        EXPECT_EQ(Words(CKR_OK, 0), b.Ask("private", hb)) << "B's private objects are gone";
        // The flag does tell a try on the card: the old PIN typed in B is one.
        EXPECT_EQ(std::to_string(CKR_PIN_INCORRECT), b.Ask("login", hb, kUserPin));
        EXPECT_NE(0u, TokenFlags() & CKF_USER_PIN_COUNT_LOW) << "a real wrong try is counted";
        EXPECT_EQ("0", b.Ask("login", hb, newPin));
        EXPECT_EQ(0u, TokenFlags() & CKF_USER_PIN_COUNT_LOW) << "the right PIN resets the count";
        EXPECT_EQ("0", b.Ask("sign", hb, "madeInA"));
        ASSERT_EQ(CKR_OK, C_Login(a, CKU_USER, Utf8(newPin), 4));
        EXPECT_EQ(CKR_OK, SignAndVerify(a, "madeInA"));
    }

    {
        SCOPED_TRACE("A's token initialisation rebuilds B's token in one listener pass");
        const CK_SESSION_HANDLE old = hb;
        ASSERT_EQ(rwUser, b.Ask("state", old));
        const std::string before = b.Ask("rebuilds");
        ASSERT_EQ(CKR_OK, C_CloseAllSessions(CardSlot()));
        ASSERT_NO_FATAL_FAILURE(InitToken("rebuilt by A"));
        EXPECT_EQ("rebuilt by A", TokenLabel());
        EXPECT_TRUE(WaitUntil([&] { return b.Ask("rebuilds") != before; }));
        // Two more passes of B's listener (each waits up to 1 s for an event) would show a
        // rebuild that came late or twice.
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        EXPECT_EQ(std::to_string(std::stoul(before) + 1), b.Ask("rebuilds"))
            << "one rebuild, in one pass of the listener";
        EXPECT_EQ("rebuilt by A", b.Ask("tokenlabel"));
        EXPECT_EQ(noSession, b.Ask("state", old)) << "B's old session is gone";
        EXPECT_EQ(Words(CKR_SESSION_HANDLE_INVALID, 0), b.Ask("private", old));
        EXPECT_EQ(std::to_string(CKR_SESSION_HANDLE_INVALID), b.Ask("login", old, kUserPin));
    }
}

// The parent logs in and forks; the child initialises the library again, starts logged out, logs
// in with the PIN and finds the private objects, and reports what it saw through a pipe. The
// parent keeps its login and signs afterwards.
TEST_F(LoginsAcrossProcesses, AChildForkedAfterTheLoginStartsLoggedOut)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    CK_SESSION_HANDLE h = 0;
    ASSERT_EQ(CKR_OK, OpenSession(h));
    ASSERT_EQ(CKR_OK, C_Login(h, CKU_USER, Utf8(kUserPin), 4));
    ASSERT_EQ(CKR_OK, GenerateKeyPair(h, "parentKey"));
    CK_RV rv = CKR_OK;
    const size_t privateObjects = CountPrivate(h, rv);
    ASSERT_EQ(CKR_OK, rv);
    ASSERT_GT(privateObjects, 0u);

    int report[2];
    ASSERT_EQ(0, pipe(report));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(report[0]);
        std::ostringstream out;
        out << C_Initialize(nullptr);
        CK_SESSION_HANDLE mine = 0;
        out << ' ' << OpenSession(mine) << ' ' << State(mine);
        CK_RV found = CKR_OK;
        const size_t before = CountPrivate(mine, found);
        out << ' ' << found << ' ' << before;
        out << ' ' << C_Login(mine, CKU_USER, Utf8(kUserPin), 4) << ' ' << State(mine);
        const size_t after = CountPrivate(mine, found);
        out << ' ' << found << ' ' << after << ' ' << SignAndVerify(mine, "parentKey");
        out << ' ' << C_Finalize(nullptr) << '\n';
        const std::string text = out.str();
        (void)!write(report[1], text.data(), text.size());
        _exit(0);
    }
    testkit::ChildGuard childGuard(child);
    close(report[1]);
    std::string text;
    char c = 0;
    while (read(report[0], &c, 1) == 1 && c != '\n')
        text += c;
    close(report[0]);
    int status = -1;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::ostringstream expected;
    expected << CKR_OK << ' ' << CKR_OK << ' ' << CKS_RW_PUBLIC_SESSION << ' ' << CKR_OK << ' ' << 0
             << ' ' << CKR_OK << ' ' << CKS_RW_USER_FUNCTIONS << ' ' << CKR_OK << ' '
             << privateObjects << ' ' << CKR_OK << ' ' << CKR_OK;
    // initialise, open, logged out, no private object; login, logged in, the private objects,
    // a signature; finalise.
    EXPECT_EQ(expected.str(), text);

    EXPECT_EQ(CKS_RW_USER_FUNCTIONS, State(h)) << "the parent stays logged in";
    EXPECT_EQ(privateObjects, CountPrivate(h, rv));
    EXPECT_EQ(CKR_OK, rv);
    EXPECT_EQ(CKR_OK, SignAndVerify(h, "parentKey"));
}

// The SO PIN changed in one process while another is logged in as SO, after a user PIN change
// moved the card's PIN freshness: by this process without a login (as the PIN tool does, with
// C_SetPIN2 for the SO), or by this process logged in as SO since before the user PIN change
// (its own copy of the freshness is then behind the card's). Either way the other SO learns of
// the change: its next verified calls answer that it is not logged in, none presents the old SO
// PIN (eight would leave the card's SO counter at two tries, where the token shows
// CKF_SO_PIN_COUNT_LOW), and the new SO PIN logs it in. (C_InitPIN stands for any call that
// verifies the SO on the card first.)
class AnSOPinChange : public LoginsAcrossProcesses, public ::testing::WithParamInterface<bool> {};

TEST_P(AnSOPinChange, ReachesAnotherProcessLoggedInAsSO)
{
    const std::string newUserPin = "5678";
    const std::string newSoPin = "13572468";
    const std::string rwPublic = std::to_string(CKS_RW_PUBLIC_SESSION);
    const std::string rwSo = std::to_string(CKS_RW_SO_FUNCTIONS);
    Peer y;
    ASSERT_GT(y.Pid(), 0);
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_EQ("0", y.Ask("init"));
    CK_SESSION_HANDLE a = 0;
    ASSERT_EQ(CKR_OK, OpenSession(a));
    std::istringstream opened(y.Ask("open"));
    CK_RV rv = ~CK_RV{0};
    CK_SESSION_HANDLE hy = 0;
    opened >> rv >> hy;
    ASSERT_EQ(CKR_OK, rv);

    const bool changerLoggedIn = GetParam();
    if (!changerLoggedIn) {
        SCOPED_TRACE("this process, never logged in, changes the user PIN; Y logs in as SO");
        ASSERT_EQ(CKR_OK, C_SetPIN(a, Utf8(kUserPin), 4, Utf8(newUserPin), 4));
        ASSERT_EQ("0", y.Ask("sologin", hy, kSoPin));
        ASSERT_EQ(CKR_OK, C_SetPIN2(a, Utf8(kSoPin), 8, Utf8(newSoPin), 8, 0));
    } else {
        SCOPED_TRACE("this process logs in as SO; then Y changes the user PIN and logs in as SO");
        ASSERT_EQ(CKR_OK, C_Login(a, CKU_SO, Utf8(kSoPin), 8));
        ASSERT_EQ("0", y.Ask("setpin", hy, std::string(kUserPin) + " " + newUserPin));
        ASSERT_EQ("0", y.Ask("sologin", hy, kSoPin));
        ASSERT_EQ(CKR_OK, C_SetPIN(a, Utf8(kSoPin), 8, Utf8(newSoPin), 8));
    }
    ASSERT_EQ(0u, TokenFlags() & CKF_SO_PIN_COUNT_LOW);

    for (int call = 0; call < 8; ++call) {
        SCOPED_TRACE("Y's verified call " + std::to_string(call));
        EXPECT_EQ(std::to_string(CKR_USER_NOT_LOGGED_IN), y.Ask("initpin", hy, newUserPin));
    }
    EXPECT_EQ(rwPublic, y.Ask("state", hy)) << "Y was logged out";
    const CK_FLAGS flags = TokenFlags();
    EXPECT_EQ(0u, flags & (CKF_SO_PIN_COUNT_LOW | CKF_SO_PIN_FINAL_TRY | CKF_SO_PIN_LOCKED))
        << "the old SO PIN was presented";
    EXPECT_EQ(std::to_string(CKR_PIN_INCORRECT), y.Ask("sologin", hy, kSoPin));
    EXPECT_EQ("0", y.Ask("sologin", hy, newSoPin));
    EXPECT_EQ(rwSo, y.Ask("state", hy));
}

INSTANTIATE_TEST_SUITE_P(ByTheChanger, AnSOPinChange, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "LoggedInAsSOBeforeTheUserPinChange"
                                                           : "NeverLoggedIn");
                         });

} // namespace
