// The object calls on the bench: pcscd with the virtual reader and the simulated token card in
// "Virtual PCD 00 00" (user PIN 1234). Objects are laid on the card through the slot's token as
// the library's writer leaves them; the calls then find them with and without a login, read them
// and destroy one on the card, and an open search ends with the session when the card is pulled.
// ObjectBench.LayTheClientObjects only lays the objects that the real clients list afterwards
// (test_object_clients.sh).
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "CardBenchTest.h"
#include "CardObjectsUtil.h"
#include "api/Globals.h"
#include "services/zetPkcs11.h"

namespace {

using apitest::CardCertificate;
using apitest::CardData;
using apitest::LayOnCard;
using apitest::Text;
using apitest::Value;

const std::string kUserPin = "1234";

class ObjectBench : public apitest::CardBenchTest {
protected:
    void SetUp() override
    {
        CardBenchTest::SetUp();
        if (IsSkipped())
            return;
        ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
        CK_SLOT_ID ids[2];
        CK_ULONG count = 2;
        ASSERT_EQ(CKR_OK, C_GetSlotList(CK_TRUE, ids, &count));
        ASSERT_EQ(1u, count);
        slot = ids[0];
    }
    CK_SESSION_HANDLE Open()
    {
        CK_SESSION_HANDLE h = 0;
        EXPECT_EQ(CKR_OK,
                  C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h));
        return h;
    }
    static std::string Label(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o)
    {
        char room[64];
        CK_ATTRIBUTE a{CKA_LABEL, room, sizeof room};
        const CK_RV rv = C_GetAttributeValue(h, o, &a, 1);
        return rv == CKR_OK ? std::string(room, a.ulValueLen) : "<" + std::to_string(rv) + ">";
    }
    std::vector<std::string> Labels(CK_SESSION_HANDLE h, std::vector<CK_ATTRIBUTE> templ)
    {
        std::vector<std::string> labels;
        EXPECT_EQ(CKR_OK,
                  C_FindObjectsInit(h, templ.empty() ? nullptr : templ.data(), templ.size()));
        CK_OBJECT_HANDLE found[8];
        CK_ULONG n = 0;
        while (C_FindObjects(h, found, 8, &n) == CKR_OK && n != 0)
            for (CK_ULONG i = 0; i < n; ++i)
                labels.push_back(Label(h, found[i]));
        EXPECT_EQ(CKR_OK, C_FindObjectsFinal(h));
        return labels;
    }
    void LayClientObjects()
    {
        LayOnCard(slot, kUserPin, *CardData("bench data", "hello", false), 0x0651, false);
        LayOnCard(slot, kUserPin, *CardCertificate("bench cert", "abc#ZETARCH#", "der"), 0x0451,
                  false);
        LayOnCard(slot, kUserPin, *CardData("bench secret", "s", true), 0x0652, true);
    }
    CK_SLOT_ID slot = 0;
};

// For the real clients: the objects they list.
TEST_F(ObjectBench, LayTheClientObjects)
{
    ASSERT_NO_THROW(LayClientObjects());
}

TEST_F(ObjectBench, FindReadAndDestroyCardObjectsThroughPcscd)
{
    ASSERT_NO_THROW(LayClientObjects());
    const CK_SESSION_HANDLE h = Open();
    using L = std::vector<std::string>;
    EXPECT_EQ((L{"bench data", "bench cert"}), Labels(h, {}));
    std::string pin = kUserPin;
    ASSERT_EQ(CKR_OK, C_Login(h, CKU_USER, reinterpret_cast<CK_BYTE_PTR>(&pin[0]), pin.size()));
    EXPECT_EQ((L{"bench data", "bench secret", "bench cert"}), Labels(h, {}));

    // The marked id reads without its marker, and whole through the vendor read.
    CK_ULONG cls = CKO_CERTIFICATE;
    CK_ATTRIBUTE byClass = Value(CKA_CLASS, cls);
    ASSERT_EQ(CKR_OK, C_FindObjectsInit(h, &byClass, 1));
    CK_OBJECT_HANDLE cert = 0;
    CK_ULONG n = 0;
    ASSERT_EQ(CKR_OK, C_FindObjects(h, &cert, 1, &n));
    ASSERT_EQ(1u, n);
    ASSERT_EQ(CKR_OK, C_FindObjectsFinal(h));
    char id[32];
    CK_ATTRIBUTE a{CKA_ID, id, sizeof id};
    ASSERT_EQ(CKR_OK, C_GetAttributeValue(h, cert, &a, 1));
    EXPECT_EQ("abc", std::string(id, a.ulValueLen));

    // The private object goes from the card.
    CK_ATTRIBUTE bySecret = Text(CKA_LABEL, "bench secret");
    ASSERT_EQ(CKR_OK, C_FindObjectsInit(h, &bySecret, 1));
    CK_OBJECT_HANDLE secret = 0;
    ASSERT_EQ(CKR_OK, C_FindObjects(h, &secret, 1, &n));
    ASSERT_EQ(1u, n);
    ASSERT_EQ(CKR_OK, C_FindObjectsFinal(h));
    EXPECT_EQ(CKR_OK, C_DestroyObject(h, secret));
    EXPECT_EQ((L{"bench data", "bench cert"}), Labels(h, {}));
}

TEST_F(ObjectBench, AnOpenSearchEndsWithItsSessionWhenTheCardIsPulled)
{
    const char* sim = std::getenv("ZET_BENCH_SIM0_PID");
    ASSERT_NE(nullptr, sim);
    const pid_t card = static_cast<pid_t>(std::atol(sim));
    ASSERT_NO_THROW(LayClientObjects());
    const CK_SESSION_HANDLE h = Open();
    ASSERT_EQ(CKR_OK, C_FindObjectsInit(h, nullptr, 0));
    ASSERT_EQ(0, kill(card, SIGUSR1));
    CK_RV rv = CKR_OK;
    for (int i = 0; i < 200 && rv != CKR_SESSION_HANDLE_INVALID; ++i) {
        CK_OBJECT_HANDLE found = 0;
        CK_ULONG n = 0;
        rv = C_FindObjects(h, &found, 0, &n);
        usleep(50000);
    }
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, rv);
    ASSERT_EQ(0, kill(card, SIGUSR2));
    // The card is back: a new session searches again.
    CK_SESSION_HANDLE again = 0;
    for (int i = 0; i < 200 && again == 0; ++i) {
        if (C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &again) != CKR_OK)
            again = 0;
        usleep(50000);
    }
    ASSERT_NE(0u, again);
    EXPECT_EQ((std::vector<std::string>{"bench data", "bench cert"}), Labels(again, {}));
}

} // namespace
