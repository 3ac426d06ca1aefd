// The administrator-card service over the fake token library: card recognition, the search for
// an administrator card, the answer to a challenge with its parameter, and its result codes.
#include "MasterKeysCard.h"
#include "ToolDriver.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>

namespace {

// Each key object built below holds these eight bytes, so two administrator cards in one test
// differ by handle and slot, not by key.
const std::vector<uint8_t> kKey = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};

FakeObject MasterCard(CK_OBJECT_HANDLE h)
{
    // The length 21 counts the 20 characters and the closing NUL, so the NUL stays part of the
    // stored value. The other object labels in these tests are built the same way.
    return {h, CKO_DATA, 0, std::string("ZET Master Card v5.0", 21), {}};
}

FakeObject MasterKey(CK_OBJECT_HANDLE h)
{
    return {h, CKO_SECRET_KEY, 0x80000021UL, std::string("ZET Master Key v5.0", 20), kKey};
}

// A test and the service meet in one script, looked up by library path: the test puts objects into
// the readers, calls the service, then reads the logged library calls. Element i of readers sits
// in slot i + 1, so readers[1] is slot 2.
class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        path = FakeLibraryPath();
        s = &ScriptOf(path);
        s->Reset();
        ZETServiceSetLibraryPath(path);
        s->readers.push_back(Reader(1, "Virtual PCD 00 00"));
        s->readers.push_back(Reader(2, "Virtual PCD 00 01"));
        s->readers.push_back(Reader(3, "Virtual PCD 00 02"));
        CK_FUNCTION_LIST_PTR list = nullptr;
        ASSERT_EQ(ZETServiceInit(nullptr), CKR_OK); // the service's own loading
        (void)list;
    }
    // Also runs after a test that has finalised the service itself, which is harmless because a
    // repeated call just answers CKR_OK.
    void TearDown() override { ZETServiceFinalize(nullptr); }
    // An administrator card in slot 2, logged in, its session in h.
    void AdminSession(CK_SESSION_HANDLE& h)
    {
        s->readers[1].objects = {MasterCard(21), MasterKey(22)};
        ASSERT_EQ(ZETAdminOpenSession(&h, 2), CKR_OK);
        ASSERT_EQ(ZETAdminCardLogon(h), CKR_OK);
    }
    // Cuts the parameter out of the newest C_EncryptInit log entry: the 6 skips "param=", and the
    // text ends before the next comma. With no such call logged it gives an empty string.
    std::string LastEncryptParameter()
    {
        const auto calls = s->Calls("C_EncryptInit");
        if (calls.empty())
            return "";
        const std::string& c = calls.back();
        const size_t a = c.find("param=") + 6;
        return c.substr(a, c.find(',', a) - a);
    }
    std::string path;
    FakeScript* s = nullptr;
};

TEST_F(ServiceTest, CardsAreRecognisedByTheirDataObjects)
{
    s->readers[0].objects = {MasterCard(11), MasterKey(12)};
    // The older kind of card has the label without a version; the two recognition functions must
    // not accept each other's card.
    s->readers[1].objects = {{21, CKO_DATA, 0, std::string("ZET Master Card", 16), {}}};
    EXPECT_TRUE(ZETAdminIsAdmin("Virtual PCD 00 00"));
    EXPECT_FALSE(ZETAdminIsOldAdmin("Virtual PCD 00 00"));
    EXPECT_FALSE(ZETAdminIsAdmin("Virtual PCD 00 01"));
    EXPECT_TRUE(ZETAdminIsOldAdmin("Virtual PCD 00 01"));
    EXPECT_FALSE(ZETAdminIsAdmin("Virtual PCD 00 02"));
    EXPECT_FALSE(ZETAdminIsAdmin("No such reader"));
    // Every session a recognition opens is closed again.
    EXPECT_EQ(s->Calls("C_OpenSession").size(), s->Calls("C_CloseSession").size());
}

TEST_F(ServiceTest, TheSearchPassesOverTheNamedReaderAndTakesTheFirstListedCard)
{
    s->readers[1].objects = {MasterCard(21), MasterKey(22)};
    s->readers[2].objects = {MasterCard(31), MasterKey(32)};
    CK_SLOT_ID slot = 0;
    // "DUMMY" names no reader, so none is passed over; slot 1 holds no card and slot 2 is the
    // first match.
    EXPECT_EQ(ZETAdminFindAdmin("DUMMY", &slot), CKR_OK);
    EXPECT_EQ(slot, 2u);
    EXPECT_EQ(ZETAdminFindAdmin("Virtual PCD 00 01", &slot), CKR_OK);
    EXPECT_EQ(slot, 3u);
    s->readers[2].objects.clear();
    // The one card left is in the reader to pass over, so the search reports its own code and does
    // not fall back on that card.
    EXPECT_EQ(ZETAdminFindAdmin("Virtual PCD 00 01", &slot), 0x80000103UL);
    EXPECT_EQ(s->Calls("C_OpenSession").size(), s->Calls("C_CloseSession").size());
}

TEST_F(ServiceTest, TheAnswerUsesDAndItsComplementAsTheParameter)
{
    CK_SESSION_HANDLE h = 0;
    AdminSession(h);
    const unsigned char challenge[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const unsigned char d[8] = {0x00, 0x11, 0x22, 0x33, 0xCC, 0xDD, 0xEE, 0xFF};
    unsigned char response[20] = {};
    // Goes in as the room in the buffer, 20, and comes back as the response length, 8. It is
    // therefore set again before the second call.
    unsigned int len = sizeof response;
    ASSERT_EQ(ZETAdminGetResponse(h, challenge, 8, d, 8, true, nullptr, 0, response, &len), CKR_OK);
    // The parameter is 24 bytes: D, its bitwise complement, D again. The byte 0x11 becomes 0xEE in
    // the middle part, and 0xCC becomes 0x33.
    EXPECT_EQ(LastEncryptParameter(), "00112233CCDDEEFF"
                                      "FFEEDDCC33221100"
                                      "00112233CCDDEEFF");
    EXPECT_EQ(len, 8u);
    EXPECT_TRUE(s->Calls("C_Digest").empty());

    // Data that is not raw is first hashed with SHA-1 on the card: D is the digest's start.
    const unsigned char data[7] = {9, 8, 7, 6, 5, 4, 3};
    // SHA-1 gives 20 bytes, of which the loop below uses the first 8.
    unsigned char digest[20];
    SHA1(data, sizeof data, digest);
    std::string expected;
    char hex[3];
    for (int part = 0; part < 3; ++part)
        for (int i = 0; i < 8; ++i) {
            // The complement is computed as an int, so it is cut back to one byte before printing:
            // ~0x11 would otherwise print as FFFFFFEE.
            std::snprintf(hex, sizeof hex, "%02X",
                          part == 1 ? static_cast<uint8_t>(~digest[i]) : digest[i]);
            expected += hex;
        }
    len = sizeof response;
    ASSERT_EQ(ZETAdminGetResponse(h, challenge, 8, data, 7, false, nullptr, 0, response, &len),
              CKR_OK);
    EXPECT_EQ(LastEncryptParameter(), expected);
    // 0x220 is CKM_SHA_1. The text is compared up to the end of the log entry.
    EXPECT_EQ(s->Calls("C_DigestInit").back().substr(s->Calls("C_DigestInit").back().find("mech")),
              "mech=0x220)");
    // The parenthesis in the name keeps the C_DigestInit entries out of the result.
    EXPECT_EQ(s->Calls("C_Digest(").back().substr(s->Calls("C_Digest(").back().find("data")),
              "data=09080706050403)");
}

TEST_F(ServiceTest, TheAnswerRefusesWhatItCannotUse)
{
    CK_SESSION_HANDLE h = 0;
    AdminSession(h);
    // The administrator ID is the fixed block encrypted with the master key.
    unsigned char id[8] = {};
    int idLen = 0;
    ASSERT_EQ(ZETAdminGetAdminID(h, id, &idLen), CKR_OK);
    ASSERT_EQ(idLen, 8);
    unsigned char otherId[8];
    std::memcpy(otherId, id, 8);
    // One changed bit in the last byte shows that the comparison reaches the end of the ID.
    otherId[7] ^= 1;
    const unsigned char challenge[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const unsigned char d[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    // A null adminId leaves out the ID comparison. An empty challenge is reported before the other
    // arguments matter, and a 4-byte start of the right ID gets the length code, not the mismatch
    // code. Seven bytes are refused only as raw data; the hashed form accepts them.
    struct Case {
        const char* what;
        unsigned challengeLen, divLen;
        bool raw;
        const unsigned char* adminId;
        unsigned adminIdLen;
        CK_RV expected;
    } cases[] = {
        {"matching administrator ID", 8, 8, true, id, 8, CKR_OK},
        {"raw data of 7 bytes", 8, 7, true, nullptr, 0, 0x80000092UL},
        {"no challenge", 0, 8, true, id, 8, 0x80000093UL},
        {"no challenge, no ID", 0, 0, false, nullptr, 0, 0x80000093UL},
        {"ID differs in its last byte", 8, 8, true, otherId, 8, 0x80000096UL},
        {"ID of 4 bytes", 8, 8, true, id, 4, 0x80000097UL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unsigned char response[20] = {};
        unsigned int len = sizeof response;
        EXPECT_EQ(ZETAdminGetResponse(h, challenge, c.challengeLen, d, c.divLen, c.raw, c.adminId,
                                      c.adminIdLen, response, &len),
                  c.expected);
    }
    // Without a master key there is no ID to read and no answer.
    s->readers[1].objects.pop_back();
    // The filler shows that the buffer is left alone: the call answers CKR_OK even with no key, so
    // the return code alone does not prove that an ID was read.
    unsigned char kept[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(ZETAdminGetAdminID(h, kept, &idLen), CKR_OK);
    EXPECT_EQ(kept[0], 0xEE);
    unsigned char response[20] = {};
    unsigned int len = sizeof response;
    // No ID is passed, so the error comes from the key lookup and not from an ID check.
    EXPECT_EQ(ZETAdminGetResponse(h, challenge, 8, d, 8, true, nullptr, 0, response, &len),
              CKR_KEY_HANDLE_INVALID);
}

TEST_F(ServiceTest, TheUserCardObjectsAreFoundOrReportedMissing)
{
    s->readers[0].objects = {
        {11, CKO_DATA, 0, std::string("ZET User Card Div", 18), {1, 2, 3, 4, 5, 6, 7, 8}}};
    CK_SESSION_HANDLE h = 0;
    // Starting at 99 makes the 0 for the absent object a value the call really wrote. One absent
    // object does not make the call fail.
    CK_OBJECT_HANDLE idObj = 99, divObj = 99;
    ASSERT_EQ(ZETUserSetHandle("Virtual PCD 00 00", &h, &idObj, &divObj), CKR_OK);
    EXPECT_EQ(idObj, 0u);
    EXPECT_EQ(divObj, 11u);
    unsigned char value[8] = {};
    int len = 0;
    EXPECT_EQ(ZETUserGetDivData(h, divObj, value, &len), CKR_OK);
    EXPECT_EQ(len, 8);
    EXPECT_EQ(value[7], 8);
    // No "ZET User Card" object: searched again, then reported.
    EXPECT_EQ(ZETUserGetAdminID(h, 0, value, &len), 0x80000098UL);
    EXPECT_EQ(ZETUserCloseHandle(h), CKR_OK);
    // An unknown reader gives the same code as an absent object, so callers cannot tell the two
    // apart by it.
    EXPECT_EQ(ZETUserSetHandle("Unknown reader", &h, &idObj, &divObj), 0x80000098UL);
}

TEST_F(ServiceTest, ANewMasterKeyIsCreatedWithTheWholeTemplate)
{
    CK_SESSION_HANDLE h = 0;
    AdminSession(h);
    // Rising byte values make a shortened or reordered key visible in the logged value.
    unsigned char key[24];
    for (int i = 0; i < 24; ++i)
        key[i] = static_cast<unsigned char>(i);
    EXPECT_EQ(ZETAdminSetAdminKey(h, key, 24), CKR_OK);
    const auto created = s->Calls("C_CreateObject");
    ASSERT_EQ(created.size(), 1u);
    // The 15 is the number of template attributes and class 0x4 is CKO_SECRET_KEY; the key type is
    // the one MasterKey uses.
    EXPECT_NE(created[0].find("n=15,class=0x4,keyType=0x80000021"), std::string::npos)
        << created[0];
    EXPECT_NE(created[0].find("value=000102030405060708090A0B0C0D0E0F1011121314151617"),
              std::string::npos);
    // The scripted library error must come out as the service's own code, not as CKR_DEVICE_ERROR.
    s->results["C_CreateObject"] = {CKR_DEVICE_ERROR};
    EXPECT_EQ(ZETUserSetDivData(h, key, 8), 0x80000098UL);
}

TEST_F(ServiceTest, InitAndFinalizeAnswerQuietlyWhenThereIsNothingToDo)
{
    EXPECT_EQ(ZETServiceInit(nullptr), CKR_OK) << "already initialised";
    EXPECT_EQ(ZETServiceFinalize(nullptr), CKR_OK);
    EXPECT_EQ(ZETServiceFinalize(nullptr), CKR_OK) << "not initialised";
    // Two finalise calls reached the service but one reached the library.
    EXPECT_EQ(s->finalizeCalls, 1);
}

} // namespace
