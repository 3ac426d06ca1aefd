// The NIMBA encodings on the simulated card in strict mode: files and DFs created with each type's
// bytes (user key type 1, the type of the simulated token) admit exactly the key holders the type
// names, and the DS activation codes guard the SSCD DF from the PKCS#11 DF above it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "CardSim.h"
#include "card/FakePcsc.h"
#include "card/ZETTalk.h"
#include "card/commands/NIMBACard.h"
#include "card/commands/VirtualReader.h"
#include "NIMBAToken/NIMBAAccessCondition.h"

namespace {

constexpr unsigned char kUserKeyType = 1;

// Who is verified when an operation is tried.
enum Holder { NOBODY, USER, SO, TRANSPORT2, HOLDERS };
const char* const kHolderNames[HOLDERS] = {"nobody", "user", "SO", "transport key 2"};

class AccessConditionsOnTheCard : public ::testing::Test {
protected:
    FakePcsc pcsc;
    cardsim::CardProfile profile = [] {
        cardsim::CardProfile p;
        p.kind = cardsim::CardProfile::Token;
        return p;
    }();
    cardsim::CardSim card{profile};
    void* talker = nullptr;

    void SetUp() override
    {
        pcsc.card = [this](const Bytes& command, Bytes& reply) -> LONG {
            reply = card.transmit(command);
            return reply.empty() ? SCARD_E_NOT_TRANSACTED : SCARD_S_SUCCESS;
        };
        ASSERT_NO_FATAL_FAILURE(cardtest::OpenVirtualReader(talker, 0));
        SelectApplet();
    }
    void TearDown() override
    {
        if (talker)
            ZETTalkDestroyTalker(talker);
    }

    void SelectApplet() { cardtest::SelectNimbaApplet(talker); }

    // A fresh session of the card with only `holder` verified.
    void BecomeOnly(Holder holder)
    {
        card.reset();
        SelectApplet();
        const Bytes* secret = nullptr;
        uint8_t key = 0;
        switch (holder) {
        case USER:
            secret = &profile.userPin, key = 0x20;
            break;
        case SO:
            secret = &profile.soPin, key = 0x10;
            break;
        case TRANSPORT2:
            secret = &profile.transport2Code, key = 0x02;
            break;
        default:
            return;
        }
        uint16_t sw = 0;
        ASSERT_EQ(NIMBACardVerifyPIN(talker, key, secret->data(),
                                     static_cast<uint32_t>(secret->size()), &sw),
                  0);
        ASSERT_EQ(sw, 0x9000) << kHolderNames[holder];
    }

    void Verify(uint8_t key, const Bytes& secret)
    {
        uint16_t sw = 0;
        ASSERT_EQ(NIMBACardVerifyPIN(talker, key, secret.data(),
                                     static_cast<uint32_t>(secret.size()), &sw),
                  0);
        ASSERT_EQ(sw, 0x9000) << "verify " << std::hex << +key;
    }

    // Selects by the path from the MF, 3F00 first.
    uint16_t Select(const Bytes& pathFromMF)
    {
        uint16_t sw = 0;
        EXPECT_EQ(NIMBACardSelectFile(talker, 8, pathFromMF.data(),
                                      static_cast<uint32_t>(pathFromMF.size()), nullptr, &sw),
                  0);
        return sw;
    }
};

Bytes PublicPath(uint16_t fid)
{
    return {0x3F,
            0x00,
            0x30,
            0x00,
            0x30,
            0x01,
            static_cast<uint8_t>(fid >> 8),
            static_cast<uint8_t>(fid)};
}

// Per type, who may read and who may update ("1" admitted, by holder: nobody, user, SO,
// transport key 2), and whether the SO may delete.
struct Row {
    unsigned int type;
    const char* read;
    const char* update;
    bool soDeletes;
};
const Row kRows[] = {
    {1, "1111", "1111", true},  // free
    {2, "0100", "0100", false}, // the user
    {3, "1111", "0100", false}, // first free, then the user
    {4, "0010", "0010", true},  // the SO
    {5, "1111", "0110", true},  // first free, then SO or user
    {6, "1111", "0111", true},  // first free, then SO, user or transport key 2
    {7, "0110", "0110", true},  // SO or user
    {8, "1111", "0010", true},  // first free, then the SO
    {9, "1111", "1111", false}, // the third operation (delete) never
};

TEST_F(AccessConditionsOnTheCard, WorkingFileTypesAdmitExactlyTheirKeyHolders)
{
    ASSERT_EQ(Select({0x3F, 0x00, 0x30, 0x00, 0x30, 0x01}), 0x9000);
    for (const Row& row : kRows) {
        NimbaEFAccessCondition ac(row.type, kUserKeyType, 0);
        uint16_t sw = 0;
        ASSERT_EQ(NIMBACardCreateBinary(talker, static_cast<uint16_t>(0xA000 + row.type), 16,
                                        nullptr, 0, ac.getAC(), &sw),
                  0);
        ASSERT_EQ(sw, 0x9000) << "create type " << row.type;
        ASSERT_EQ(Select({0x3F, 0x00, 0x30, 0x00, 0x30, 0x01}), 0x9000);
    }

    for (int holder = NOBODY; holder < HOLDERS; ++holder) {
        BecomeOnly(static_cast<Holder>(holder));
        for (const Row& row : kRows) {
            SCOPED_TRACE(testing::Message()
                         << "type " << row.type << " as " << kHolderNames[holder]);
            ASSERT_EQ(Select(PublicPath(static_cast<uint16_t>(0xA000 + row.type))), 0x9000);
            uint8_t buffer[16];
            uint32_t length = sizeof buffer;
            uint16_t sw = 0;
            ASSERT_EQ(NIMBACardReadBinary(talker, 0, 16, 0, buffer, &length, &sw), 0);
            EXPECT_EQ(sw, row.read[holder] == '1' ? 0x9000 : 0x6982) << "read";
            const uint8_t data[4] = {1, 2, 3, 4};
            ASSERT_EQ(NIMBACardUpdateBinary(talker, 0, 0, data, sizeof data, &sw), 0);
            EXPECT_EQ(sw, row.update[holder] == '1' ? 0x9000 : 0x6982) << "update";
        }
    }

    BecomeOnly(SO);
    for (const Row& row : kRows) {
        ASSERT_EQ(Select(PublicPath(static_cast<uint16_t>(0xA000 + row.type))), 0x9000);
        uint16_t sw = 0;
        ASSERT_EQ(NIMBACardDeleteFile(talker, &sw), 0);
        EXPECT_EQ(sw, row.soDeletes ? 0x9000 : 0x6982) << "delete type " << row.type;
    }
}

const Bytes kP11 = {0x3F, 0x00, 0x30, 0x00};
const Bytes kActivationCode = {'A', 'C', 'T', '1'};
const Bytes kDeactivationCode = {'D', 'E', 'A', 'C'};

Bytes P11Path(uint16_t fid)
{
    return {0x3F, 0x00, 0x30, 0x00, static_cast<uint8_t>(fid >> 8), static_cast<uint8_t>(fid)};
}

// Per DF type, who may create inside and who may delete the DF ("1" admitted, by holder:
// nobody, user, SO, transport key 2).
struct DFRow {
    unsigned int type;
    const char* create;
    const char* remove;
};
const DFRow kDFRows[] = {
    {0, "1111", "0010"}, {1, "0100", "0010"}, {2, "0010", "0010"},
    {3, "0110", "0110"}, {5, "1111", "1111"}, {6, "0010", "0010"},
    {7, "0010", "0010"}, {9, "0000", "0010"}, {10, "0000", "0010"},
};

uint16_t DFId(unsigned int type)
{
    return static_cast<uint16_t>(0x3100 + type);
}

TEST_F(AccessConditionsOnTheCard, DFTypesAdmitExactlyTheirKeyHoldersToCreateAndDelete)
{
    BecomeOnly(SO);
    for (const DFRow& row : kDFRows) {
        ASSERT_EQ(Select(kP11), 0x9000);
        NimbaDFAccessCondition ac(row.type, kUserKeyType, false, IBaseCardAPI::SM_NONE);
        uint16_t sw = 0;
        ASSERT_EQ(NIMBACardCreateDF(talker, DFId(row.type), 64, nullptr, 0, ac.getAC(), &sw), 0);
        ASSERT_EQ(sw, 0x9000) << "create DF type " << row.type;
    }

    for (int holder = NOBODY; holder < HOLDERS; ++holder) {
        BecomeOnly(static_cast<Holder>(holder));
        for (const DFRow& row : kDFRows) {
            SCOPED_TRACE(testing::Message()
                         << "DF type " << row.type << " as " << kHolderNames[holder]);
            ASSERT_EQ(Select(P11Path(DFId(row.type))), 0x9000);
            const uint8_t ac[8] = {};
            uint16_t sw = 0;
            ASSERT_EQ(NIMBACardCreateBinary(talker, static_cast<uint16_t>(0xB000 + holder), 8,
                                            nullptr, 0, ac, &sw),
                      0);
            EXPECT_EQ(sw, row.create[holder] == '1' ? 0x9000 : 0x6982) << "create inside";
        }
    }

    // Deleting: first as nobody, then as the user, then as the SO; a deleted DF is gone.
    std::vector<const DFRow*> left;
    for (const DFRow& row : kDFRows)
        left.push_back(&row);
    for (Holder holder : {NOBODY, USER, SO}) {
        BecomeOnly(holder);
        std::vector<const DFRow*> still;
        for (const DFRow* row : left) {
            ASSERT_EQ(Select(P11Path(DFId(row->type))), 0x9000);
            uint16_t sw = 0;
            ASSERT_EQ(NIMBACardDeleteDF(talker, &sw), 0);
            const bool admitted = row->remove[holder] == '1';
            EXPECT_EQ(sw, admitted ? 0x9000 : 0x6982)
                << "delete DF type " << row->type << " as " << kHolderNames[holder];
            if (!admitted)
                still.push_back(row);
        }
        left = still;
    }
    EXPECT_TRUE(left.empty());
}

// The SSCD DF types: activation needs the activation code 0x50, deactivation the deactivation
// code 0x51, both key objects of the PKCS#11 DF (qualifier 01: the DF above); without the
// deactivation code in the condition nobody deactivates.
TEST_F(AccessConditionsOnTheCard, DSCodesOfTheDFAboveGuardActivation)
{
    BecomeOnly(SO);
    ASSERT_EQ(Select(kP11), 0x9000);
    NimbaIEFAccessCondition codes(IIEFAccessCondition::IEF_DS_CODES, kUserKeyType, 0,
                                  IBaseCardAPI::SM_NONE);
    for (const auto& code : {std::make_pair(uint8_t{0x50}, &kActivationCode),
                             std::make_pair(uint8_t{0x51}, &kDeactivationCode)}) {
        uint16_t sw = 0;
        ASSERT_EQ(NIMBACardCreatePIN(talker, code.first, nullptr, 0, 3, 3, 0, 0, 0, 0, 0, 0, 0, 0,
                                     0, code.second->data(),
                                     static_cast<uint32_t>(code.second->size()), codes.getAC(),
                                     &sw),
                  0);
        ASSERT_EQ(sw, 0x9000) << "create code " << std::hex << +code.first;
    }
    const unsigned int types[] = {6, 7, 9, 10};
    for (unsigned int type : types) {
        ASSERT_EQ(Select(kP11), 0x9000);
        NimbaDFAccessCondition ac(type, kUserKeyType, false, IBaseCardAPI::SM_NONE);
        uint16_t sw = 0;
        ASSERT_EQ(NIMBACardCreateDF(talker, DFId(type), 64, nullptr, 0, ac.getAC(), &sw), 0);
        ASSERT_EQ(sw, 0x9000);
    }

    // The codes can be verified, never changed, even by the SO.
    const Bytes other = {'N', 'E', 'W', '1'};
    ASSERT_EQ(Select(kP11), 0x9000);
    uint16_t sw = 0;
    ASSERT_EQ(NIMBACardChangePIN(talker, 0x50, other.data(), 4, &sw), 0);
    EXPECT_EQ(sw, 0x6982);

    enum Code { NO_CODE, SO_ONLY, ACTIVATION, DEACTIVATION };
    const char* const codeNames[] = {"nobody", "SO", "activation code", "deactivation code"};
    auto become = [&](Code code) {
        BecomeOnly(code == SO_ONLY ? SO : NOBODY);
        if (code == ACTIVATION || code == DEACTIVATION) {
            ASSERT_EQ(Select(kP11), 0x9000);
            Verify(code == ACTIVATION ? 0x50 : 0x51,
                   code == ACTIVATION ? kActivationCode : kDeactivationCode);
        }
    };
    for (unsigned int type : types) {
        const bool deactivatable = type == 6 || type == 9;
        for (Code code : {NO_CODE, SO_ONLY, ACTIVATION, DEACTIVATION}) {
            SCOPED_TRACE(testing::Message() << "DF type " << type << " as " << codeNames[code]);
            become(code);
            const uint16_t selected = Select(P11Path(DFId(type)));
            ASSERT_TRUE(selected == 0x9000 || selected == 0x6283) << std::hex << selected;
            ASSERT_EQ(NIMBACardDeactivate(talker, &sw), 0);
            EXPECT_EQ(sw, deactivatable && code == DEACTIVATION ? 0x9000 : 0x6982) << "deactivate";
            ASSERT_EQ(NIMBACardActivate(talker, &sw), 0);
            EXPECT_EQ(sw, code == ACTIVATION ? 0x9000 : 0x6982) << "activate";
        }
        // The deactivation took: the DF answers its selection as deactivated until activated.
        become(DEACTIVATION);
        Select(P11Path(DFId(type)));
        ASSERT_EQ(NIMBACardDeactivate(talker, &sw), 0);
        become(ACTIVATION);
        EXPECT_EQ(Select(P11Path(DFId(type))), deactivatable ? 0x6283 : 0x9000);
        ASSERT_EQ(NIMBACardActivate(talker, &sw), 0);
        EXPECT_EQ(sw, 0x9000);
        EXPECT_EQ(Select(P11Path(DFId(type))), 0x9000);
    }
}

// Key-object types on PINs: who may verify, unblock and change ("1" admitted, by holder: nobody,
// SO). Qualifier C0 asks for secure messaging, so a plain change of the user PIN is refused to
// everybody; its unblocking follows the unblock count in the attempts word (FF: never).
struct KORow {
    unsigned int type;
    unsigned int attempts;
    const char* verify;
    const char* unblock;
    const char* change;
};
const KORow kKORows[] = {
    {IIEFAccessCondition::IEF_FREE, 0, "11", "11", "00"},
    {IIEFAccessCondition::IEF_SO_KEY, 0, "11", "00", "01"},
    {IIEFAccessCondition::IEF_USER_PIN, 0x03050003, "11", "01", "00"},
    {IIEFAccessCondition::IEF_USER_PIN, 0x03FF0003, "11", "00", "00"},
    {IIEFAccessCondition::IEF_NONE, 0, "11", "11", "11"},
    {IIEFAccessCondition::IEF_TRANSPORT_COMPOSITE, 0, "11", "11", "00"},
    {IIEFAccessCondition::IEF_DS_PIN_INITIAL, 0, "00", "00", "00"},
    {IIEFAccessCondition::IEF_DS_CODES, 0, "11", "00", "00"},
};

TEST_F(AccessConditionsOnTheCard, KeyObjectTypesOnPins)
{
    const Bytes pin = {'2', '4', '6', '8'};
    BecomeOnly(SO);
    ASSERT_EQ(Select(kP11), 0x9000);
    uint8_t key = 0x60;
    for (const KORow& row : kKORows) {
        NimbaIEFAccessCondition ac(row.type, kUserKeyType, row.attempts, IBaseCardAPI::SM_NONE);
        uint16_t sw = 0;
        ASSERT_EQ(NIMBACardCreatePIN(talker, key++, nullptr, 0, 3, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                     pin.data(), static_cast<uint32_t>(pin.size()), ac.getAC(),
                                     &sw),
                  0);
        ASSERT_EQ(sw, 0x9000) << "create type " << row.type;
    }

    for (Holder holder : {NOBODY, SO}) {
        const size_t column = holder == SO ? 1 : 0;
        BecomeOnly(holder);
        ASSERT_EQ(Select(kP11), 0x9000);
        key = 0x60;
        for (const KORow& row : kKORows) {
            SCOPED_TRACE(testing::Message() << "type " << row.type << " attempts " << std::hex
                                            << row.attempts << " as " << kHolderNames[holder]);
            const uint8_t k = key++;
            uint16_t sw = 0;
            ASSERT_EQ(NIMBACardVerifyPIN(talker, k, pin.data(), 4, &sw), 0);
            EXPECT_EQ(sw, row.verify[column] == '1' ? 0x9000 : 0x6982) << "verify";
            ASSERT_EQ(NIMBACardUnlockKey(talker, k, &sw), 0);
            EXPECT_EQ(sw, row.unblock[column] == '1' ? 0x9000 : 0x6982) << "unblock";
            ASSERT_EQ(NIMBACardChangePIN(talker, k, pin.data(), 4, &sw), 0);
            EXPECT_EQ(sw, row.change[column] == '1' ? 0x9000 : 0x6982) << "change";
        }
    }
}

} // namespace
