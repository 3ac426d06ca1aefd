// The logins of the NIMBA token over the simulated Token card in strict mode: login
// preparation (the state table, the verification types, the record for the dialog), the user
// login and the verification that every later transaction starts and ends with on the card,
// wrong and blocked PINs with the card's counters, the SO login by PIN and by challenge and
// response, the ticket blob, the PIN change and the logout.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "HexText.h"
#include "crypto/OpenSslRsaKey.h"
#include "NIMBAToken/NIMBAAccessCondition.h"
#include "NIMBAToken/NIMBACardAPI.h"
#include "NIMBAToken/NIMBAFID.h"
#include "NimbaTokenFixture.h"
#include "objects/CodeOf.h"
#include "objects/PKCSObjectClasses.h"
#include "pindialog/pkcsPinDialog.h"
#include "token/BaseTokenFrame.h"
#include "token/FSTokenSharedMemory.h"
#include "token/PinDialogRecords.h"

namespace {

using cardsim::Bytes;

const unsigned char kUserPin[] = {'1', '2', '3', '4'};
const unsigned char kSOPin[] = {'8', '7', '6', '5', '4', '3', '2', '1'};

bool IsSecureVerifyOf(const Bytes& c)
{
    return c.size() > 4 && (c[0] & 0xF0) == 0x80 && c[1] == 0x20;
}
// CLEAR SECURITY STATUS of one key object of the MF: 80 28 00 00 04 00 00 00 kk.
bool IsClearOf(const Bytes& c, uint8_t key)
{
    return c.size() == 9 && c[0] == 0x80 && c[1] == 0x28 && c[4] == 4 && c[5] == 0 && c[6] == 0 &&
           c[7] == 0 && c[8] == key;
}

class LoginOnSimulator : public NimbaTokenOnSimulator {
protected:
    void SetUp() override
    {
        NimbaTokenOnSimulator::SetUp();
        // The library makes the SO PIN with tickets allowed; the profile's does not say so.
        Key(0x10)->key.prop[0] |= 0x80;
        Recognise();
    }
    void Recognise()
    {
        DropToken();
        MakeToken();
        token->CheckValidity(false, false);
        ASSERT_TRUE(token->Valid());
    }
    cardsim::Node* Key(uint16_t number) { return card->model().mf().child(number); }
    CK_RV LoginUser(const unsigned char* pin, size_t len)
    {
        CVerifyDialogRecord record;
        return CodeOf([&] {
            token->LoginAsUser(CKU_USER, const_cast<unsigned char*>(pin), len, record.Data());
        });
    }
    CK_RV LoginSO(const unsigned char* pin, size_t len)
    {
        return CodeOf([&] { token->LoginAsSO(CKU_SO, const_cast<unsigned char*>(pin), len); });
    }
    // One verified card transaction of the token, as an object operation runs it.
    CK_RV Transaction()
    {
        return CodeOf([&] {
            CTokenFrame frame(*token, CTokenFrame::WRITE);
            frame.End();
        });
    }
    CTestSession* AddSession(bool readOnly)
    {
        auto* s = new CTestSession(nullptr, readOnly);
        token->AddSession(s, CKF_SERIAL_SESSION | (readOnly ? 0 : CKF_RW_SESSION));
        return s;
    }
    void AddBioKey(std::vector<int> fingers, uint8_t remaining)
    {
        AddBioKeyObject(*card, fingers, remaining);
    }
    void SetUserKeyType(unsigned char type)
    {
        token->SetUserKeyTypeForTest(type);
        token->CardAPI().SetNimbaData(type, nullptr);
    }
    std::vector<cardsim::ApduLogEntry> Log() { return card->apduLog(); }
};

// ---- login preparation ----

TEST_F(LoginOnSimulator, PreLoginStateTable)
{
    struct Case {
        const char* name;
        unsigned long state;
        unsigned long userType;
        bool pinGiven;
        bool readOnlySession;
        uint8_t userTries;
        bool clearPinInitialised; // in the cache and in the card's token information file
        CK_RV rv;
    };
    const Case cases[] = {
        {"user again", TOKEN_LOGIN_USER, CKU_USER, false, false, 10, false,
         CKR_USER_ALREADY_LOGGED_IN},
        {"SO again", TOKEN_LOGIN_SO, CKU_SO, false, false, 10, false, CKR_USER_ALREADY_LOGGED_IN},
        {"user over SO", TOKEN_LOGIN_SO, CKU_USER, true, false, 10, false,
         CKR_USER_ANOTHER_ALREADY_LOGGED_IN},
        {"SO over user", TOKEN_LOGIN_USER, CKU_SO, false, false, 10, false,
         CKR_USER_ANOTHER_ALREADY_LOGGED_IN},
        {"unknown user type", TOKEN_LOGIN_NOBODY, 3, false, false, 10, false, CKR_ARGUMENTS_BAD},
        {"SO with a read-only session", TOKEN_LOGIN_NOBODY, CKU_SO, false, true, 10, false,
         CKR_SESSION_READ_ONLY_EXISTS},
        {"SO with read-write sessions", TOKEN_LOGIN_NOBODY, CKU_SO, false, false, 10, false,
         CKR_OK},
        {"user PIN not initialised", TOKEN_LOGIN_NOBODY, CKU_USER, false, false, 10, true,
         CKR_USER_PIN_NOT_INITIALIZED},
        {"user PIN blocked, dialog", TOKEN_LOGIN_NOBODY, CKU_USER, false, false, 0, false,
         CKR_PIN_LOCKED},
        {"user PIN blocked, PIN given", TOKEN_LOGIN_NOBODY, CKU_USER, true, false, 0, false,
         CKR_PIN_LOCKED},
        {"user, dialog", TOKEN_LOGIN_NOBODY, CKU_USER, false, false, 10, false, CKR_OK},
        {"user, PIN given", TOKEN_LOGIN_NOBODY, CKU_USER, true, false, 1, false, CKR_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        card = std::make_unique<cardsim::CardSim>(profile);
        reader.card = card.get();
        Key(0x10)->key.prop[0] |= 0x80;
        Key(0x20)->key.remaining = c.userTries;
        if (c.clearPinInitialised) {
            cardsim::Node* info = card->model().mf().child(0x3000)->child(0xC000);
            info->data[96] &= static_cast<uint8_t>(~CKF_USER_PIN_INITIALIZED);
        }
        Recognise();
        token->TokenBlock()->Reset();
        if (c.clearPinInitialised) {
            CK_TOKEN_INFO fresh{};
            token->ReadTokenInfo(fresh);
            token->SetTokenInfoFlagsForTest(fresh.flags);
        }
        token->SetLoginState(c.state);
        if (c.readOnlySession)
            AddSession(true);
        AddSession(false);
        const uint8_t triesBefore = Key(0x20)->key.remaining;
        CVerifyDialogRecord record;
        bool showDialog = false;
        unsigned char pin[] = {'1', '2', '3', '4'};
        EXPECT_EQ(CodeOf([&] {
                      token->PreLogin(c.userType, c.pinGiven ? pin : nullptr, 4, record.Data(),
                                      showDialog);
                  }),
                  c.rv);
        EXPECT_TRUE(showDialog) << "the ticket cache is off: a dialog is always needed";
        EXPECT_EQ(Key(0x20)->key.remaining, triesBefore) << "no PIN try is spent";
        EXPECT_TRUE(card->model().verifiedSet().empty());
        if (c.rv == CKR_OK && c.userType == CKU_USER && !c.pinGiven) {
            EXPECT_EQ(record.Data().pinType, 1);
        }
        token->SetLoginState(TOKEN_LOGIN_NOBODY);
        DropToken();
    }
}

// The second preparation accepts the role already logged in (it verifies again).
TEST_F(LoginOnSimulator, PreLogin2AcceptsTheSameRoleAgain)
{
    ASSERT_EQ(LoginUser(kUserPin, sizeof kUserPin), CKR_OK);
    CVerifyDialogRecord record;
    bool showDialog = false;
    EXPECT_EQ(CodeOf([&] { token->PreLogin2(CKU_USER, nullptr, 0, record.Data(), showDialog); }),
              CKR_OK);
    EXPECT_EQ(CodeOf([&] { token->PreLogin2(CKU_SO, nullptr, 0, record.Data(), showDialog); }),
              CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
    EXPECT_EQ(CodeOf([&] {
                  token->PreLogin2(CKU_CONTEXT_SPECIFIC, nullptr, 0, record.Data(), showDialog);
              }),
              CKR_ARGUMENTS_BAD);
}

// Verification type x card state -> dialog type or refusal, with a biometric key on the card.
TEST_F(LoginOnSimulator, PreLoginVerificationTypes)
{
    struct Case {
        unsigned char type;
        uint8_t pinTries, bioTries;
        std::vector<int> fingers;
        CK_RV rv;
        int pinType;
    };
    const Case cases[] = {
        {1, 10, 3, {2}, CKR_OK, 1},         {1, 0, 3, {2}, CKR_PIN_LOCKED, 0},
        {3, 10, 3, {2}, CKR_OK, 3},         {3, 10, 0, {2}, CKR_PIN_LOCKED, 0},
        {3, 0, 3, {2}, CKR_OK, 3},          {3, 10, 3, {}, CKR_USER_PIN_NOT_INITIALIZED, 0},
        {5, 10, 3, {1, 7}, CKR_OK, 5},      {5, 0, 3, {1}, CKR_PIN_LOCKED, 0},
        {5, 10, 0, {1}, CKR_PIN_LOCKED, 0}, {5, 10, 3, {}, CKR_USER_PIN_NOT_INITIALIZED, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "type " << int(c.type) << " pin " << int(c.pinTries)
                                          << " bio " << int(c.bioTries));
        card = std::make_unique<cardsim::CardSim>(profile);
        reader.card = card.get();
        AddBioKey(c.fingers, c.bioTries);
        Key(0x20)->key.remaining = c.pinTries;
        Recognise();
        SetUserKeyType(c.type);
        CVerifyDialogRecord record;
        bool showDialog = false;
        EXPECT_EQ(CodeOf([&] { token->PreLogin(CKU_USER, nullptr, 0, record.Data(), showDialog); }),
                  c.rv);
        if (c.rv != CKR_OK) {
            DropToken();
            continue;
        }
        const zetVerifyData& r = record.Data();
        EXPECT_EQ(r.pinType, c.pinType);
        for (int i = 0; i < 10; ++i) {
            const bool enrolled = c.type != 1 && std::find(c.fingers.begin(), c.fingers.end(),
                                                           i + 1) != c.fingers.end();
            EXPECT_EQ(r.fingers[i], enrolled) << i;
            EXPECT_EQ(r.public_template_size[i], enrolled ? 40 : 0) << i;
            if (enrolled) {
                EXPECT_EQ(r.public_template[i][0], 0xA0 + i + 1);
            }
        }
        DropToken();
    }
}

// The record a user login's dialog is shown with, byte for byte.
TEST_F(LoginOnSimulator, PreLoginFillsTheDialogRecord)
{
    CK_SLOT_INFO& info = slot.SlotInfo();
    std::memset(info.slotDescription, ' ', sizeof info.slotDescription);
    std::memcpy(info.slotDescription, "Sim Reader 0", 12);
    CVerifyDialogRecord record;
    bool showDialog = false;
    token->PreLogin(CKU_USER, nullptr, 0, record.Data(), showDialog);

    CVerifyDialogRecord expected;
    zetVerifyData& e = expected.Data();
    e.public_template = record.Data().public_template;
    e.hCard = token->GetPCSCCardHandle();
    e.hContext = token->GetPCSCCardContext();
    e.modLen = 128;
    std::memcpy(e.mod, record.Data().mod, 128); // the host key's modulus (its own test)
    e.expLen = 4;
    std::memcpy(e.exp, "\x00\x01\x00\x01", 4);
    e.label_size = 32;
    std::memcpy(e.label_data, "NIMBA test token                ", 32);
    std::memcpy(e.reader_name, info.slotDescription, 64);
    e.pinType = 1;
    e.slotID = slot.Id();
    EXPECT_EQ(
        hexString(reinterpret_cast<const unsigned char*>(&record.Data()), sizeof(zetVerifyData),
                  kDigestHex),
        hexString(reinterpret_cast<const unsigned char*>(&e), sizeof(zetVerifyData), kDigestHex));
    EXPECT_TRUE(showDialog);
}

// ---- the user login ----

TEST_F(LoginOnSimulator, UserLoginThenEveryTransactionVerifiesAndClears)
{
    AddSession(true);
    CTestSession* rw = AddSession(false);
    card->setApduLog(true);
    ASSERT_EQ(LoginUser(kUserPin, sizeof kUserPin), CKR_OK);
    EXPECT_EQ(token->LoginUser(), TOKEN_LOGIN_USER);
    EXPECT_EQ(rw->GetState(), CKS_RW_USER_FUNCTIONS);
    EXPECT_TRUE(card->model().verifiedSet().empty()) << "the login leaves nothing verified";
    EXPECT_EQ(token->Credential(CBaseToken::CRED_USER_PIN).length, 4u);

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        card->clearApduLog();
        ASSERT_EQ(Transaction(), CKR_OK);
        const auto log = Log();
        size_t verify = log.size(), clear = log.size();
        for (size_t i = 0; i < log.size(); ++i) {
            if (verify == log.size() && IsSecureVerifyOf(log[i].command))
                verify = i;
            if (IsClearOf(log[i].command, 0x20))
                clear = i;
        }
        ASSERT_LT(verify, log.size()) << "no secure verification";
        ASSERT_LT(clear, log.size()) << "no clearing of the user PIN";
        EXPECT_LT(verify, clear);
        for (const auto& e : log) // the PIN itself never travels
            EXPECT_EQ(hexString(e.command, kDigestHex).find("31323334"), std::string::npos);
        EXPECT_TRUE(card->model().verifiedSet().empty());
    }
}

TEST_F(LoginOnSimulator, WrongPinLowersTheCardCounterAndABlockedPinIsLocked)
{
    const unsigned char wrong[] = {'9', '9', '9', '9'};
    const uint8_t before = Key(0x20)->key.remaining;
    EXPECT_EQ(LoginUser(wrong, sizeof wrong), CKR_PIN_INCORRECT);
    EXPECT_EQ(Key(0x20)->key.remaining, before - 1);
    EXPECT_EQ(token->LoginUser(), TOKEN_LOGIN_NOBODY);
    EXPECT_EQ(token->Credential(CBaseToken::CRED_USER_PIN).length, 0u);

    Key(0x20)->key.remaining = 1;
    EXPECT_EQ(LoginUser(wrong, sizeof wrong), CKR_PIN_INCORRECT);
    EXPECT_EQ(Key(0x20)->key.remaining, 0);
    EXPECT_EQ(LoginUser(kUserPin, sizeof kUserPin), CKR_PIN_LOCKED);
    CVerifyDialogRecord record;
    bool showDialog = false;
    EXPECT_EQ(CodeOf([&] { token->PreLogin(CKU_USER, nullptr, 0, record.Data(), showDialog); }),
              CKR_PIN_LOCKED);
    EXPECT_EQ(token->LoginUser(), TOKEN_LOGIN_NOBODY);
}

TEST_F(LoginOnSimulator, LoginStatesAndTheSecondLogin)
{
    CTestSession* s = AddSession(false);
    ASSERT_EQ(LoginUser(kUserPin, sizeof kUserPin), CKR_OK);
    EXPECT_EQ(LoginUser(kUserPin, sizeof kUserPin), CKR_USER_ALREADY_LOGGED_IN);
    EXPECT_EQ(LoginSO(kSOPin, sizeof kSOPin), CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
    // The second login verifies again and keeps the session states.
    s->SetState(CKS_RW_PUBLIC_SESSION);
    CVerifyDialogRecord record;
    unsigned char pin[] = {'1', '2', '3', '4'};
    EXPECT_EQ(CodeOf([&] { token->LoginAsUser2(CKU_USER, pin, 4, record.Data()); }), CKR_OK);
    EXPECT_EQ(s->GetState(), CKS_RW_PUBLIC_SESSION);
    unsigned char wrong[] = {'0', '0', '0', '0'};
    EXPECT_EQ(CodeOf([&] { token->LoginAsUser2(CKU_USER, wrong, 4, record.Data()); }),
              CKR_PIN_INCORRECT);
    EXPECT_EQ(token->LoginUser(), TOKEN_LOGIN_NOBODY) << "a failed second login logs out";
    // A PIN longer than the credential buffer never reaches the card.
    const uint8_t before = Key(0x20)->key.remaining;
    unsigned char longPin[25];
    std::memset(longPin, '1', sizeof longPin);
    EXPECT_EQ(LoginUser(longPin, sizeof longPin), CKR_PIN_LEN_RANGE);
    EXPECT_EQ(Key(0x20)->key.remaining, before);
    // A dialog login without a typed PIN fails before the card.
    CVerifyDialogRecord empty;
    empty.Data().pinType = 1;
    EXPECT_EQ(CodeOf([&] { token->LoginAsUser(CKU_USER, nullptr, 0, empty.Data()); }),
              CKR_FUNCTION_FAILED);
    // A biometric dialog answer that nothing verified on the card (the hooks are empty).
    CVerifyDialogRecord bio;
    bio.Data().pinType = 3;
    bio.Data().verifyStatus = 0x9000;
    bio.Data().verifyTicketLen = 128;
    EXPECT_EQ(CodeOf([&] { token->LoginAsUser(CKU_USER, nullptr, 0, bio.Data()); }),
              CKR_GENERAL_ERROR);
    EXPECT_EQ(token->LoginUser(), TOKEN_LOGIN_NOBODY);
}

// A dialog answer of 90 00 with a well-enciphered 20-byte ticket is not a login: the ticket is
// proven to the card first, and the card refuses one it never issued.
TEST_F(LoginOnSimulator, ABiometricAnswerIsProvenToTheCard)
{
    AddBioKey({2}, 3);
    CVerifyDialogRecord prepared;
    bool showDialog = false;
    token->PreLogin(CKU_USER, nullptr, 0, prepared.Data(), showDialog);
    const Bytes n(prepared.Data().mod, prepared.Data().mod + prepared.Data().modLen);
    const Bytes e(prepared.Data().exp, prepared.Data().exp + prepared.Data().expLen);
    struct Case {
        size_t ticketLength;
        CK_RV rv;
    } const cases[] = {{20, CKR_ZET_TICKET_INVALID}, {19, CKR_GENERAL_ERROR}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ticketLength);
        CVerifyDialogRecord record;
        zetVerifyData& r = record.Data();
        r.pinType = 3;
        r.verifyStatus = 0x9000;
        const Bytes ticket(c.ticketLength, 0x5A);
        const Bytes cipher = testutil::EncipherPkcs1(n, e, ticket);
        ASSERT_EQ(cipher.size(), 128u);
        std::memcpy(r.verifyTicket, cipher.data(), cipher.size());
        r.verifyTicketLen = static_cast<unsigned int>(cipher.size());
        EXPECT_EQ(CodeOf([&] { token->LoginAsUser(CKU_USER, nullptr, 0, r); }), c.rv);
        EXPECT_EQ(token->LoginUser(), TOKEN_LOGIN_NOBODY);
        EXPECT_EQ(token->Credential(CBaseToken::CRED_BIO_TICKET).length, 0u);
        EXPECT_EQ(hexString(token->Credential(CBaseToken::CRED_BIO_TICKET).data, 24, kDigestHex),
                  std::string(48, '0'));
    }
}

// ---- the SO ----

TEST_F(LoginOnSimulator, SOLoginWithThePin)
{
    CTestSession* s = AddSession(false);
    ASSERT_EQ(LoginSO(kSOPin, sizeof kSOPin), CKR_OK);
    EXPECT_EQ(token->LoginUser(), TOKEN_LOGIN_SO);
    EXPECT_EQ(s->GetState(), CKS_RW_SO_FUNCTIONS);
    EXPECT_TRUE(card->model().verifiedSet().empty());
    EXPECT_EQ(token->Credential(CBaseToken::CRED_USER_PIN_TICKET).length, 24u);
    // Every transaction proves the SO with its ticket and clears it again.
    EXPECT_EQ(Transaction(), CKR_OK);
    EXPECT_TRUE(card->model().verifiedSet().empty());
    EXPECT_EQ(LoginSO(kSOPin, sizeof kSOPin), CKR_USER_ALREADY_LOGGED_IN);
    EXPECT_EQ(CodeOf([&] { token->LoginAsSO2(CKU_SO, const_cast<unsigned char*>(kSOPin), 8); }),
              CKR_OK);

    token->Logout(nullptr);
    const uint8_t before = Key(0x10)->key.remaining;
    const unsigned char wrong[] = {'0', '0', '0', '0', '0', '0', '0', '0'};
    EXPECT_EQ(LoginSO(wrong, sizeof wrong), CKR_PIN_INCORRECT);
    EXPECT_EQ(Key(0x10)->key.remaining, before - 1);
    EXPECT_EQ(token->LoginUser(), TOKEN_LOGIN_NOBODY);
    AddSession(true);
    EXPECT_EQ(LoginSO(kSOPin, sizeof kSOPin), CKR_SESSION_READ_ONLY_EXISTS);
    EXPECT_EQ(Key(0x10)->key.remaining, before - 1) << "refused before the card";
}

// The SO's answer is OpenSSL's DES construction of the challenge: single DES, two-key and
// three-key triple DES in ECB mode.
TEST(SOChallengeResponse, EqualsOpenSSLsDES)
{
    const Bytes key = hexBytes("0123456789ABCDEF FEDCBA9876543210 89ABCDEF01234567");
    const Bytes challenge = hexBytes("1122334455667788");
    for (size_t length : {8u, 16u, 24u}) {
        SCOPED_TRACE(length);
        unsigned char ours[8] = {};
        CTokenCredentials::SOChallengeResponse(key.data(), length, challenge.data(), ours);
        // Single DES is three-key triple DES with one key thrice; two-key with K1 K2 K1.
        Bytes k3(24);
        for (size_t i = 0; i < 24; ++i)
            k3[i] = key[length == 24 ? i : length == 16 ? (i < 16 ? i : i - 16) : i % 8];
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        unsigned char out[16] = {};
        int n = 0;
        ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, k3.data(), nullptr), 1);
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        ASSERT_EQ(EVP_EncryptUpdate(ctx, out, &n, challenge.data(), 8), 1);
        EVP_CIPHER_CTX_free(ctx);
        ASSERT_EQ(n, 8);
        EXPECT_EQ(hexString(ours, 8, kDigestHex), hexString(out, 8, kDigestHex));
    }
    unsigned char untouched[8] = {};
    EXPECT_EQ(CodeOf([&] {
                  CTokenCredentials::SOChallengeResponse(key.data(), 12, challenge.data(),
                                                         untouched);
              }),
              CKR_PIN_LEN_RANGE);
    EXPECT_EQ(hexString(untouched, 8, kDigestHex), "0000000000000000");
}

// The SO key object as a challenge-response DES key: the login with the key given, for each key
// length, and a key of another length refused without a try spent.
TEST_F(LoginOnSimulator, SOChallengeResponseLoginWithTheKey)
{
    const Bytes key = hexBytes("0123456789ABCDEF FEDCBA9876543210 89ABCDEF01234567");
    for (size_t length : {8u, 16u, 24u}) {
        SCOPED_TRACE(length);
        card = std::make_unique<cardsim::CardSim>(profile);
        reader.card = card.get();
        cardsim::KeyObject& so = Key(0x10)->key;
        so.kind = cardsim::KeyKind::Des;
        so.value = Bytes(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(length));
        so.prop[0] |= 0x80;
        so.prop[2] = 0x10;
        Recognise();
        const uint8_t before = so.remaining;
        EXPECT_EQ(LoginSO(key.data(), 12), CKR_PIN_LEN_RANGE);
        EXPECT_EQ(so.remaining, before) << "a 12-byte key never reaches the card";
        ASSERT_EQ(LoginSO(key.data(), length), CKR_OK);
        EXPECT_EQ(token->LoginUser(), TOKEN_LOGIN_SO);
        EXPECT_TRUE(card->model().verifiedSet().empty());
        EXPECT_EQ(Transaction(), CKR_OK) << "the ticket proves the SO again";
        // The card forgets its tickets: the held key answers a fresh challenge, and the key
        // itself never travels.
        card->model().tickets_.clear();
        card->setApduLog(true);
        EXPECT_EQ(Transaction(), CKR_OK);
        EXPECT_EQ(so.remaining, before);
        EXPECT_TRUE(card->model().verifiedSet().empty());
        const std::string keyHex = hexString(key.data(), 8, kDigestHex);
        for (const auto& e : Log())
            EXPECT_EQ(hexString(e.command, kDigestHex).find(keyHex), std::string::npos);
        card->setApduLog(false);
        token->Logout(nullptr);
        // A wrong key of the right length: the card refuses the answer.
        Bytes other = so.value;
        other[0] ^= 0x02;
        EXPECT_EQ(LoginSO(other.data(), length), CKR_PIN_INCORRECT);
        EXPECT_EQ(so.remaining, before - 1);
        DropToken();
    }
}

// The SO PIN checked without a login: nothing of the SO stays on the card, right or wrong.
TEST_F(LoginOnSimulator, VerifySOPinLeavesNoSORights)
{
    unsigned char pin[17];
    std::memcpy(pin, kSOPin, sizeof kSOPin);
    card->setApduLog(true);
    EXPECT_EQ(CodeOf([&] { token->VerifySOPin(pin, 17); }), CKR_DATA_LEN_RANGE);
    EXPECT_EQ(CodeOf([&] { token->VerifySOPin(pin, 0); }), CKR_DATA_LEN_RANGE);
    EXPECT_TRUE(Log().empty()) << "refused before the card";
    EXPECT_EQ(CodeOf([&] { token->VerifySOPin(pin, 8); }), CKR_OK);
    EXPECT_TRUE(card->model().verifiedSet().empty());
    EXPECT_FALSE(card->model().smOpen());
    const uint8_t before = Key(0x10)->key.remaining;
    pin[0] = '0';
    EXPECT_EQ(CodeOf([&] { token->VerifySOPin(pin, 8); }), CKR_PIN_INCORRECT);
    EXPECT_EQ(Key(0x10)->key.remaining, before - 1);
    EXPECT_TRUE(card->model().verifiedSet().empty());
    EXPECT_FALSE(card->model().smOpen());
    EXPECT_EQ(token->LoginUser(), TOKEN_LOGIN_NOBODY);
}

// The SO PIN checked while a login holds the token: a user's login leaves no SO rights either;
// the SO's own login keeps its rights through the check (only the transaction's end takes them
// back, as after every transaction), right or wrong, and stays logged in.
TEST_F(LoginOnSimulator, VerifySOPinClearsTheSOsRightsOnlyWhenTheSOIsNotLoggedIn)
{
    struct Case {
        const char* name;
        bool so;
        bool right;
    } cases[] = {
        {"user, right PIN", false, true},
        {"user, wrong PIN", false, false},
        {"SO, right PIN", true, true},
        {"SO, wrong PIN", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recognise();
        CTestSession* session = AddSession(false);
        ASSERT_EQ(c.so ? LoginSO(kSOPin, sizeof kSOPin) : LoginUser(kUserPin, sizeof kUserPin),
                  CKR_OK);
        unsigned char pin[8];
        std::memcpy(pin, kSOPin, sizeof pin);
        if (!c.right)
            pin[0] = '0';
        card->setApduLog(true);
        card->clearApduLog();
        EXPECT_EQ(CodeOf([&] { token->VerifySOPin(pin, sizeof pin); }),
                  c.right ? CKR_OK : CKR_PIN_INCORRECT);
        // A clearing of the SO's key while the check's secure messaging is still open is the
        // check's own; the transaction's end clears the login's key after it.
        const auto log = Log();
        bool smEnded = false, clearedInCheck = false;
        for (const auto& entry : log) {
            const Bytes& cmd = entry.command;
            if (cmd.size() >= 4 && cmd[1] == 0x86 && cmd[2] == 0xFF && cmd[3] == 0xFF)
                smEnded = true;
            if (!smEnded && cmd.size() >= 2 && cmd[1] == 0x28)
                clearedInCheck = true;
        }
        EXPECT_TRUE(smEnded);
        EXPECT_EQ(clearedInCheck, !c.so);
        EXPECT_TRUE(card->model().verifiedSet().empty());
        EXPECT_EQ(token->LoginUser(), c.so ? TOKEN_LOGIN_SO : TOKEN_LOGIN_USER);
        EXPECT_EQ(session->GetState(), c.so ? CKS_RW_SO_FUNCTIONS : CKS_RW_USER_FUNCTIONS);
        // The login still works on the card.
        EXPECT_EQ(Transaction(), CKR_OK);
        if (!c.right) {
            std::memcpy(pin, kSOPin, sizeof pin);
            EXPECT_EQ(CodeOf([&] { token->VerifySOPin(pin, sizeof pin); }), CKR_OK)
                << "the tries come back";
        }
        card->setApduLog(false);
        DropToken();
    }
}

// The context-specific login keeps the DS PIN for the next signature and changes no state; on a
// card without the signature application the signature PIN steps have nothing to verify.
TEST_F(LoginOnSimulator, ContextSpecificLoginAndTheSignaturePin)
{
    CTestSession* s = AddSession(false);
    ASSERT_EQ(LoginUser(kUserPin, sizeof kUserPin), CKR_OK);
    CVerifyDialogRecord record;
    unsigned char dsPin[] = {'2', '4', '6', '8', '0', '0'};
    EXPECT_EQ(CodeOf([&] { token->LoginAsUser(CKU_CONTEXT_SPECIFIC, dsPin, 6, record.Data()); }),
              CKR_OK);
    EXPECT_EQ(token->Credential(CBaseToken::CRED_DS_PIN).length, 6u);
    EXPECT_EQ(token->LoginUser(), TOKEN_LOGIN_USER);
    EXPECT_EQ(s->GetState(), CKS_RW_USER_FUNCTIONS);
    // Through the dialog: no PIN typed and none held is a failure; hidePIN keeps the held one.
    CVerifyDialogRecord typed;
    typed.Data().hidePIN = false;
    EXPECT_EQ(CodeOf([&] { token->LoginAsUser(CKU_CONTEXT_SPECIFIC, nullptr, 0, typed.Data()); }),
              CKR_FUNCTION_FAILED);
    EXPECT_EQ(token->Credential(CBaseToken::CRED_DS_PIN).length, 0u) << "a failure forgets it";
    EXPECT_EQ(CodeOf([&] { token->LoginAsUser(CKU_CONTEXT_SPECIFIC, dsPin, 6, record.Data()); }),
              CKR_OK);
    CVerifyDialogRecord hidden;
    hidden.Data().hidePIN = true;
    EXPECT_EQ(CodeOf([&] { token->LoginAsUser(CKU_CONTEXT_SPECIFIC, nullptr, 0, hidden.Data()); }),
              CKR_OK);
    EXPECT_EQ(token->Credential(CBaseToken::CRED_DS_PIN).length, 6u);

    card->setApduLog(true);
    EXPECT_EQ(CodeOf([&] { token->VerifySignaturePin(); }), CKR_OK);
    EXPECT_TRUE(Log().empty()) << "no signature application: nothing to verify";
    EXPECT_EQ(CodeOf([&] { token->ClearSignaturePin(); }), CKR_OK);
    ASSERT_FALSE(Log().empty()) << "secure messaging is ended all the same";
    EXPECT_EQ(Log().back().command[1], 0x86);
    EXPECT_FALSE(token->SignaturePINDialogWasAlreadyOpened());
}

// ---- the ticket blob ----

TEST_F(LoginOnSimulator, TicketBlobOfTheLoginLogsInAgain)
{
    unsigned char blob[80];
    unsigned long length = sizeof blob;
    EXPECT_EQ(CodeOf([&] { token->GetBioTicket(blob, &length); }), CKR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(LoginSO(kSOPin, sizeof kSOPin), CKR_OK);
    EXPECT_EQ(CodeOf([&] { token->GetBioTicket(blob, &length); }), CKR_USER_NOT_LOGGED_IN)
        << "the SO's ticket never leaves as a user ticket";
    token->Logout(nullptr);

    ASSERT_EQ(LoginUser(kUserPin, sizeof kUserPin), CKR_OK);
    length = 71;
    EXPECT_EQ(CodeOf([&] { token->GetBioTicket(blob, &length); }), CKR_ARGUMENTS_BAD);
    length = sizeof blob;
    ASSERT_EQ(CodeOf([&] { token->GetBioTicket(blob, &length); }), CKR_OK);
    ASSERT_EQ(length, 24u);
    EXPECT_EQ(hexString(blob, 4, kDigestHex).substr(0, 8), "ff168014");
    EXPECT_EQ(token->Credential(CBaseToken::CRED_USER_PIN_TICKET).length, 0u)
        << "the fresh ticket is not kept";
    EXPECT_TRUE(card->model().verifiedSet().empty());
    token->Logout(nullptr);

    const uint8_t before = Key(0x20)->key.remaining;
    ASSERT_EQ(CodeOf([&] { token->LoginAsUserWithTicket(1, blob, length); }), CKR_OK);
    EXPECT_EQ(token->LoginUser(), TOKEN_LOGIN_USER);
    EXPECT_EQ(Transaction(), CKR_OK);
    EXPECT_EQ(Key(0x20)->key.remaining, before);
    EXPECT_TRUE(card->model().verifiedSet().empty());
}

// A ticket the card no longer knows: with the PIN in the blob a new one is derived, without it
// the login fails; neither spends a try.
TEST_F(LoginOnSimulator, StaleTicketInABlob)
{
    const Bytes stale(24, 0x77);
    Bytes withPin = hexBytes("FF 20 70 04 31 32 33 34 80 18");
    withPin.insert(withPin.end(), stale.begin(), stale.end());
    Bytes without = hexBytes("FF 1A 80 18");
    without.insert(without.end(), stale.begin(), stale.end());
    const uint8_t tries = Key(0x20)->key.remaining;
    EXPECT_EQ(CodeOf([&] {
                  token->LoginAsUserWithTicket(1, without.data(),
                                               static_cast<unsigned long>(without.size()));
              }),
              CKR_ZET_TICKET_INVALID);
    EXPECT_EQ(token->LoginUser(), TOKEN_LOGIN_NOBODY);
    ASSERT_EQ(CodeOf([&] {
                  token->LoginAsUserWithTicket(1, withPin.data(),
                                               static_cast<unsigned long>(withPin.size()));
              }),
              CKR_OK);
    EXPECT_EQ(token->LoginUser(), TOKEN_LOGIN_USER);
    const auto& ticket = token->Credential(CBaseToken::CRED_USER_PIN_TICKET);
    EXPECT_GE(ticket.length, 20u);
    EXPECT_NE(hexString(ticket.data, 24, kDigestHex), hexString(stale, kDigestHex));
    EXPECT_EQ(Key(0x20)->key.remaining, tries);
    EXPECT_TRUE(card->model().verifiedSet().empty());
    EXPECT_FALSE(card->model().smOpen());
}

TEST_F(LoginOnSimulator, MalformedTicketBlobs)
{
    struct Case {
        const char* blob;
        CK_RV rv;
    };
    const Case cases[] = {
        {"FF 02 70 00 00", CKR_ARGUMENTS_BAD},                  // byte 1 not above 2
        {"FF 03 70 01", CKR_ARGUMENTS_BAD},                     // too short
        {"FE 04 70 02 31 32", CKR_ARGUMENTS_BAD},               // no FF
        {"FF 06 70 04 31 32 33 34", CKR_ARGUMENTS_BAD},         // a PIN and no ticket
        {"FF 07 70 04 31 32 33 34", CKR_ARGUMENTS_BAD},         // the count does not match
        {"FF 04 80 05 01 02", CKR_ARGUMENTS_BAD},               // an element past the end
        {"FF 05 90 03 01 02 03", CKR_GENERAL_ERROR},            // a biometric ticket of 3 bytes
        {"FF 08 80 02 01 02 A0 02 01 02", CKR_FUNCTION_FAILED}, // both tickets
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.blob);
        Bytes blob = hexBytes(c.blob);
        EXPECT_EQ(CodeOf([&] {
                      token->LoginAsUserWithTicket(1, blob.data(),
                                                   static_cast<unsigned long>(blob.size()));
                  }),
                  c.rv);
        EXPECT_EQ(token->LoginUser(), TOKEN_LOGIN_NOBODY);
    }
}

// ---- the PIN change ----

class PinChangeOnSimulator : public LoginOnSimulator {
protected:
    void SetUp() override
    {
        LoginOnSimulator::SetUp();
        // The settings file of the PIN dates with the start date already in it (the profile's
        // holds only the must-change item, and a file of the card does not grow).
        card->model().mf().child(0x3000)->child(0xEEEF)->data =
            hexBytes("02 C4 01 00 02 C7 08 32 30 32 30 30 31 30 31");
        token->TokenBlock()->Reset();
    }
    // The user PIN history file of the PKCS#11 DF (the profile has none).
    void AddHistoryFile()
    {
        KOInNIMBAPathFID so(NIMBAMFFID(), 0x10);
        Bytes pin = profile.soPin;
        token->CardAPI().VerifyPIN(so, pin.data(), pin.size());
        NimbaEFAccessCondition ac(1, 1, 0);
        FidAndNameInNIMBAPathFID history(P11FID(), 0xB000, nullptr);
        token->CardAPI().CreateRecord(history, 16 * 20, 20, ac);
        token->CardAPI().InvalidatePIN(0);
    }
    uint8_t& CardFreshness()
    {
        return card->model().mf().child(0x3000)->child(0x3003)->child(0x4001)->data[3];
    }
    Bytes HistoryRecords()
    {
        const Bytes& d = card->model().mf().child(0x3000)->child(0xB000)->data;
        const size_t count = static_cast<size_t>(d[4] << 8 | d[5]);
        return Bytes(d.begin() + 6, d.begin() + 6 + static_cast<std::ptrdiff_t>(20 * count));
    }
    CK_RV Change(const char* oldPin, const char* newPin)
    {
        Bytes o(oldPin, oldPin + std::strlen(oldPin)), n(newPin, newPin + std::strlen(newPin));
        return CodeOf([&] { token->SetPIN(o.data(), o.size(), n.data(), n.size()); });
    }
};

TEST_F(PinChangeOnSimulator, UserPinChangeWithHistoryAndFreshness)
{
    AddHistoryFile();
    ASSERT_EQ(LoginUser(kUserPin, sizeof kUserPin), CKR_OK);
    const uint8_t freshness = CardFreshness();
    ASSERT_EQ(Change("1234", "5791"), CKR_OK);
    EXPECT_EQ(Key(0x20)->key.value, (Bytes{'5', '7', '9', '1'}));
    unsigned char digest[20];
    SHA1(reinterpret_cast<const unsigned char*>("5791"), 4, digest);
    EXPECT_EQ(hexString(HistoryRecords(), kDigestHex), hexString(digest, 20, kDigestHex));
    EXPECT_EQ(CardFreshness(), static_cast<uint8_t>(freshness + 1));
    EXPECT_TRUE(card->model().verifiedSet().empty());
    // The login goes on with the new PIN.
    const uint8_t tries = Key(0x20)->key.remaining;
    EXPECT_EQ(Transaction(), CKR_OK);
    EXPECT_EQ(Key(0x20)->key.remaining, tries);
    EXPECT_EQ(token->Credential(CBaseToken::CRED_USER_PIN).length, 4u);

    // A PIN of the history is refused before the card changes; a wrong old PIN costs a try.
    EXPECT_EQ(Change("5791", "5791"), CKR_PIN_INVALID);
    EXPECT_EQ(Change("0000", "2468"), CKR_PIN_INCORRECT);
    EXPECT_EQ(Key(0x20)->key.remaining, tries - 1);
    EXPECT_EQ(Key(0x20)->key.value, (Bytes{'5', '7', '9', '1'}));
    EXPECT_TRUE(card->model().verifiedSet().empty());
}

// The settings say the DS PIN follows the user PIN, but the card has no DS PIN to change: the
// user PIN has changed all the same, so its bookkeeping is done (history, freshness) before the
// failed synchronisation is reported.
TEST_F(PinChangeOnSimulator, AFailedDSPinSynchronisationStillAdvancesTheFreshness)
{
    Bytes ds = hexBytes("02 D3 3F 01");
    ds.resize(ds.size() + 62, 0x00);
    Bytes& eeee = card->model().mf().child(0x3000)->child(0xEEEE)->data;
    eeee.insert(eeee.end(), ds.begin(), ds.end());
    Recognise();
    token->TokenBlock()->Reset();
    AddHistoryFile();
    ASSERT_EQ(LoginUser(kUserPin, sizeof kUserPin), CKR_OK);
    const uint8_t freshness = CardFreshness();
    setenv("DS_SYNCH_POLICY", "1", 1);
    const CK_RV rv = Change("1234", "5791");
    unsetenv("DS_SYNCH_POLICY");
    EXPECT_EQ(rv, CKR_PIN_INVALID);
    EXPECT_EQ(Key(0x20)->key.value, (Bytes{'5', '7', '9', '1'}));
    EXPECT_EQ(CardFreshness(), static_cast<uint8_t>(freshness + 1));
    EXPECT_EQ(HistoryRecords().size(), 20u);
    EXPECT_TRUE(card->model().verifiedSet().empty());
    EXPECT_EQ(Transaction(), CKR_OK) << "the login goes on with the new PIN";
}

// Nobody logged in: the held user material goes and the card's freshness moves on (255 to 0).
TEST_F(PinChangeOnSimulator, ChangeWhileNobodyIsLoggedIn)
{
    CardFreshness() = 255;
    token->TokenBlock()->Reset();
    ASSERT_EQ(Change("1234", "8642"), CKR_OK);
    EXPECT_EQ(CardFreshness(), 0);
    EXPECT_EQ(Key(0x20)->key.value, (Bytes{'8', '6', '4', '2'}));
    EXPECT_EQ(token->Credential(CBaseToken::CRED_USER_PIN).length, 0u);
    EXPECT_EQ(token->LoginUser(), TOKEN_LOGIN_NOBODY);
    // No dialog library in this test's process: a change without its PINs, and an SO login
    // without its PIN, fail before the card.
    const uint8_t tries = Key(0x20)->key.remaining;
    card->setApduLog(true);
    EXPECT_EQ(CodeOf([&] { token->SetPIN(nullptr, 0, nullptr, 0); }), CKR_FUNCTION_FAILED);
    EXPECT_EQ(CodeOf([&] { token->LoginAsSO(CKU_SO, nullptr, 0); }), CKR_FUNCTION_FAILED);
    EXPECT_TRUE(Log().empty());
    EXPECT_EQ(Key(0x20)->key.remaining, tries);
}

TEST_F(PinChangeOnSimulator, SOPinChange)
{
    ASSERT_EQ(LoginSO(kSOPin, sizeof kSOPin), CKR_OK);
    const uint8_t freshness = CardFreshness();
    ASSERT_EQ(Change("87654321", "11223344"), CKR_OK);
    EXPECT_EQ(Key(0x10)->key.value, (Bytes{'1', '1', '2', '2', '3', '3', '4', '4'}));
    EXPECT_EQ(CardFreshness(), static_cast<uint8_t>(freshness + 1));
    EXPECT_EQ(Transaction(), CKR_OK) << "the SO goes on with the new PIN's ticket";
    EXPECT_TRUE(card->model().verifiedSet().empty());
}

// Two tokens of one reader, as two processes have: after a PIN change in one, the other's next
// transaction does not present the old PIN, so no try of the new one burns.
TEST_F(PinChangeOnSimulator, AnotherTokenOfTheReaderBurnsNoTryAfterTheChange)
{
    NimbaTokenProbe other(slot, TokenReaderName());
    CSuperCollection::ms_pCollections->AddHandleCollection(&other.SessionCollection());
    other.CheckValidity(false, false);
    ASSERT_TRUE(other.Valid());
    CVerifyDialogRecord record;
    unsigned char pin[] = {'1', '2', '3', '4'};
    other.LoginAsUser(CKU_USER, pin, 4, record.Data());
    ASSERT_EQ(LoginUser(kUserPin, sizeof kUserPin), CKR_OK);

    ASSERT_EQ(Change("1234", "9753"), CKR_OK);
    const uint8_t tries = Key(0x20)->key.remaining;
    EXPECT_EQ(CodeOf([&] {
                  CTokenFrame frame(other, CTokenFrame::WRITE);
                  frame.End();
              }),
              CKR_ZET_PIN_HAS_CHANGED);
    EXPECT_EQ(Key(0x20)->key.remaining, tries);
    EXPECT_TRUE(card->model().verifiedSet().empty());
    CSuperCollection::ms_pCollections->RemoveHandleCollection(&other.SessionCollection());
}

// ---- the login's time limit and the tickets of the per-reader block ----

// The settings database's minutes (tag 709) limit a user login; a transaction after the limit
// stops before anything is verified on the card.
TEST_F(LoginOnSimulator, TimeLimitedLogin)
{
    struct Case {
        const char* item;
        uint32_t minutes;
    } const cases[] = {{"", 0}, {"02 C5 04 00 00 00 05", 5}, {"02 C5 04 00 00 00 00", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item);
        card = std::make_unique<cardsim::CardSim>(profile);
        reader.card = card.get();
        Key(0x10)->key.prop[0] |= 0x80;
        Bytes& eeee = card->model().mf().child(0x3000)->child(0xEEEE)->data;
        const Bytes item = hexBytes(c.item);
        eeee.insert(eeee.end(), item.begin(), item.end());
        Recognise();
        token->TokenBlock()->Reset();
        ASSERT_EQ(LoginUser(kUserPin, sizeof kUserPin), CKR_OK);
        EXPECT_EQ(token->LoginLimitForTest(), c.minutes);
        if (c.minutes != 0) {
            token->SetLoginTimeLimitForTest(true, c.minutes, c.minutes + 1);
            const uint8_t tries = Key(0x20)->key.remaining;
            card->setApduLog(true);
            EXPECT_EQ(Transaction(), CKR_ZET_PIN_HAS_CHANGED);
            for (const auto& e : Log())
                EXPECT_FALSE(IsSecureVerifyOf(e.command));
            EXPECT_EQ(Key(0x20)->key.remaining, tries);
            // The re-verification after a reload verifies once the period has passed.
            card->clearApduLog();
            EXPECT_EQ(CodeOf([&] {
                          CTokenFrame frame(*token, CTokenFrame::READ);
                          token->VerifyPINAfterSMCheck();
                          frame.End();
                      }),
                      CKR_OK);
            bool verified = false;
            for (const auto& e : Log())
                verified = verified || IsSecureVerifyOf(e.command);
            EXPECT_TRUE(verified);
        }
        token->Logout(nullptr);
        DropToken();
    }
}

// The tickets other processes may reuse: 24 enciphered bytes (the ticket and the 4 bytes after
// it, three-key triple DES in ECB mode under the token's ticket key), read back as 20; a length
// other than 24 in the block is no ticket.
TEST_F(LoginOnSimulator, TicketsOfThePerReaderBlock)
{
    const Bytes ticket = hexBytes("0102030405060708090A0B0C0D0E0F1011121314");
    token->SetCredential(CBaseToken::CRED_USER_PIN_TICKET, ticket.data(), ticket.size());
    token->SetCredential(CBaseToken::CRED_USER_PIN, kUserPin, sizeof kUserPin);
    token->SetUserPinTicketsInSMNoLocks();
    CTestSharedMemory& block = slot.m_shared;
    ASSERT_EQ(block.GetUserPinTicketLen(), 24);
    EXPECT_EQ(block.GetBioTicketLen(), 0) << "a PIN user keeps no biometric ticket there";

    Bytes plain(ticket);
    plain.resize(24, 0);
    unsigned char expected[24] = {};
    int n = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, token->TicketKey(), nullptr), 1);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    ASSERT_EQ(EVP_EncryptUpdate(ctx, expected, &n, plain.data(), 24), 1);
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_EQ(hexString(block.GetUserPinTicket(), 24, kDigestHex),
              hexString(expected, 24, kDigestHex));

    token->SetCredential(CBaseToken::CRED_USER_PIN_TICKET, nullptr, 0);
    token->GetUserTicketsFromSMNoLocks();
    const auto& back = token->Credential(CBaseToken::CRED_USER_PIN_TICKET);
    EXPECT_EQ(hexString(back.data, back.length, kDigestHex), hexString(ticket, kDigestHex));
    EXPECT_EQ(token->Credential(CBaseToken::CRED_USER_PIN).length, 0u);

    for (unsigned char forged : {20, 25, 255}) {
        SCOPED_TRACE(int(forged));
        block.SetUserPinTicketLen(forged);
        token->GetUserTicketsFromSMNoLocks();
        EXPECT_EQ(token->Credential(CBaseToken::CRED_USER_PIN_TICKET).length, 0u);
    }
    EXPECT_FALSE(token->SharedMemoryTimeElapsed(true)) << "the ticket cache is off";
}

// ---- logout ----

// A data object of the token (tokenObject) or of a session with the two flags given.
CDataPKCSObject* DataObject(IToken* token, bool isPrivate, bool isProtected)
{
    auto* o = new CDataPKCSObject(token != nullptr, token);
    const CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_ATTRIBUTE flags[] = {
        {CKA_PRIVATE, const_cast<CK_BBOOL*>(isPrivate ? &yes : &no), 1},
        {CKA_ZET_PROTECTED, const_cast<CK_BBOOL*>(isProtected ? &yes : &no), 1}};
    o->SetAttributesInMemory(flags, 2);
    return o;
}

TEST_F(LoginOnSimulator, LogoutClearsTheLogin)
{
    CTestSession* ro = AddSession(true);
    CTestSession* rw = AddSession(false);
    ASSERT_EQ(LoginUser(kUserPin, sizeof kUserPin), CKR_OK);
    CHandleCollection& objects = token->ObjectCollection();
    const CK_ULONG privateOne = objects.AddHandleElement(DataObject(token.get(), true, false));
    const CK_ULONG makers = objects.AddHandleElement(DataObject(token.get(), true, true));
    const CK_ULONG publicOne = objects.AddHandleElement(DataObject(token.get(), false, false));
    const CK_ULONG sessionPrivate =
        rw->Objects().AddHandleElement(DataObject(nullptr, true, false));
    const CK_ULONG sessionPublic =
        rw->Objects().AddHandleElement(DataObject(nullptr, false, false));
    token->Logout(nullptr);
    EXPECT_EQ(objects.GetElement(HandleKey(privateOne)), nullptr);
    EXPECT_NE(objects.GetElement(HandleKey(makers)), nullptr) << "the maker's objects stay";
    EXPECT_NE(objects.GetElement(HandleKey(publicOne)), nullptr);
    EXPECT_EQ(rw->Objects().GetElement(HandleKey(sessionPrivate)), nullptr);
    EXPECT_NE(rw->Objects().GetElement(HandleKey(sessionPublic)), nullptr);
    EXPECT_EQ(token->LoginUser(), TOKEN_LOGIN_NOBODY);
    EXPECT_EQ(ro->GetState(), CKS_RO_PUBLIC_SESSION);
    EXPECT_EQ(rw->GetState(), CKS_RW_PUBLIC_SESSION);
    for (int i = 0; i < CBaseToken::CRED_COUNT; ++i) {
        const auto& c = token->Credential(static_cast<CBaseToken::ECredential>(i));
        EXPECT_EQ(c.length, 0u) << i;
        EXPECT_EQ(hexString(c.data, 24, kDigestHex), std::string(48, '0')) << i;
    }
    // Nothing is verified at the next transaction: no PIN try, no verification on the wire.
    card->setApduLog(true);
    EXPECT_EQ(Transaction(), CKR_OK);
    for (const auto& e : Log())
        EXPECT_FALSE(IsSecureVerifyOf(e.command));

    // Without a card the login ends all the same.
    ASSERT_EQ(LoginUser(kUserPin, sizeof kUserPin), CKR_OK);
    RemoveCard();
    EXPECT_EQ(CodeOf([&] { token->Logout(nullptr); }), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(token->LoginUser(), TOKEN_LOGIN_NOBODY);
    EXPECT_EQ(token->Credential(CBaseToken::CRED_USER_PIN).length, 0u);
}

} // namespace
