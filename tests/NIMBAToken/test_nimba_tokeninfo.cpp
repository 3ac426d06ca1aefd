// NimbaToken's token information on the simulated card (read once into the token's shared block,
// the DS-deactivated vendor bit, short and long files, the write that refreshes the block), the
// vendor information record, the mechanism calls, the enrolled fingers, and the exported
// recognition question over the same reader.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <memory>
#include <string>

#include "NIMBAToken/NIMBACardAPI.h"
#include "NIMBAToken/NIMBAEntryPoints.h"
#include "NIMBAToken/NIMBAFID.h"
#include "NIMBAToken/NIMBARecognition.h"
#include "NIMBAToken/NIMBATokenInfo.h"
#include "NimbaTokenFixture.h"
#include "objects/CodeOf.h"
#include "token/FSTokenSharedMemory.h"

namespace {

using cardsim::Bytes;

// Commands that read the token information file: a selection of 3F00/3000/C000 by path.
int TokenInfoSelections(const cardsim::CardSim& card)
{
    int n = 0;
    for (const cardsim::ApduLogEntry& e : card.apduLog()) {
        const Bytes& c = e.command;
        for (std::size_t i = 0; i + 1 < c.size(); ++i)
            if (c.size() > 4 && c[1] == 0xA4 && c[i] == 0xC0 && c[i + 1] == 0x00 && i >= 5) {
                ++n;
                break;
            }
    }
    return n;
}

// The token with its shared block in reach, so that a test can make it forget the file.
class InfoProbe : public NimbaTokenProbe {
public:
    using CBaseToken::TokenBlock;
    using NimbaTokenProbe::NimbaTokenProbe;
};

// The tokens' name, of this process alone: the shared block of a reader name is shared by every
// process, and the test programs run side by side. The simulated reader takes any name.
unsigned char* kReaderName = [] {
    static unsigned char name[64];
    std::snprintf(reinterpret_cast<char*>(name), sizeof name, "Sim Reader 0 info %ld",
                  static_cast<long>(getpid()));
    return name;
}();

class NimbaTokenInfoOnSimulator : public NimbaTokenOnSimulator {
protected:
    InfoProbe* probe = nullptr;

    cardsim::Node* InfoFile()
    {
        cardsim::Node* p11 = card->model().mf().child(0x3000);
        return p11 != nullptr ? p11->child(0xC000) : nullptr;
    }
    // A new card in the reader (after the test changed the profile or wants a fresh one).
    void NewCard()
    {
        DropToken();
        card = std::make_unique<cardsim::CardSim>(profile);
        reader.card = card.get();
        reader.atr = card->atr();
    }
    // Recognised from a block that holds nothing yet: the token information is read once.
    void Recognise()
    {
        DropToken();
        auto made = std::make_unique<InfoProbe>(slot, kReaderName);
        probe = made.get();
        token = std::move(made);
        CSuperCollection::ms_pCollections->AddHandleCollection(&token->SessionCollection());
        ASSERT_NE(probe->TokenBlock(), nullptr);
        probe->TokenBlock()->WithdrawTokenInfo();
        token->CheckValidity(false, false);
        ASSERT_TRUE(token->Valid());
    }
    void AddSSCD(bool active)
    {
        cardsim::Node* p11 = card->model().mf().child(0x3000);
        auto df = std::make_unique<cardsim::Node>();
        df->kind = cardsim::NodeKind::DF;
        df->fid = 0x3004;
        df->name = Bytes{'S', 'S', 'C', 'D'};
        df->sec = Bytes(12, 0x00);
        df->active = active;
        card->model().addNode(*p11, std::move(df));
    }
};

} // namespace

TEST_F(NimbaTokenInfoOnSimulator, ReadFromTheCardOnceThenFromTheSharedBlock)
{
    Recognise();
    card->setApduLog(true);
    CK_TOKEN_INFO info;
    token->ReadTokenInfo(info);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.label), 16), "NIMBA test token");
    EXPECT_EQ(info.flags, 0x40DUL); // the file's flags, nothing added
    EXPECT_EQ(info.ulMaxPinLen, 16UL);
    EXPECT_EQ(info.ulMinPinLen, 4UL);
    EXPECT_EQ(info.ulTotalPublicMemory, 0xFFFFFFFFUL);
    EXPECT_EQ(token->TokenInfoReservedByte(), 0x01);
    EXPECT_EQ(TokenInfoSelections(*card), 0) << "the block already held the file";

    // A second token of the same reader (as another process would) answers from the block:
    // a change on the card is not seen.
    InfoFile()->data[0] = 'X';
    NimbaTokenProbe second(slot, kReaderName);
    CK_TOKEN_INFO again;
    second.ReadTokenInfo(again);
    EXPECT_EQ(std::memcmp(&again, &info, sizeof info), 0);
    EXPECT_EQ(TokenInfoSelections(*card), 0);

    // Once the block forgets it, the card is read again.
    probe->TokenBlock()->WithdrawTokenInfo();
    token->ReadTokenInfo(again);
    EXPECT_EQ(again.label[0], 'X');
    EXPECT_EQ(TokenInfoSelections(*card), 1);
}

TEST_F(NimbaTokenInfoOnSimulator, DeactivatedDSApplicationAddsTheVendorBitOnly)
{
    struct Case {
        bool withSSCD;
        bool active;
        CK_FLAGS flags;
    } cases[] = {{false, true, 0x40D}, {true, true, 0x40D}, {true, false, 0x8000040DUL}};
    for (const Case& c : cases) {
        NewCard();
        if (c.withSSCD)
            AddSSCD(c.active);
        Recognise();
        for (int read = 0; read < 2; ++read) { // from the card, then from the block
            CK_TOKEN_INFO info;
            token->ReadTokenInfo(info);
            EXPECT_EQ(info.flags, c.flags) << c.withSSCD << c.active << " read " << read;
        }
    }
}

TEST_F(NimbaTokenInfoOnSimulator, FileLengths)
{
    struct Case {
        std::size_t size;
        CK_RV code;
    } cases[] = {
        {100, ckeDeviceError::kCode}, {160, ckeDeviceError::kCode}, {161, 0}, {250, 0}, {1000, 0}};
    for (const Case& c : cases) {
        NewCard();
        Recognise();
        cardsim::Node* file = InfoFile();
        ASSERT_NE(file, nullptr);
        Bytes original = file->data;
        file->data.resize(c.size, 0x77);
        if (c.size < original.size())
            file->data.assign(original.begin(), original.begin() + c.size);
        probe->TokenBlock()->WithdrawTokenInfo();
        CK_TOKEN_INFO info;
        EXPECT_EQ(CodeOf([&] { token->ReadTokenInfo(info); }), c.code) << c.size;
        if (c.code != 0)
            continue;
        EXPECT_EQ(info.flags, 0x40DUL) << c.size;
        // The block keeps no more than its area.
        EXPECT_LE(probe->TokenBlock()->m_tokenInfoLength, CFSTokenSharedMemory::kCacheSize);
        EXPECT_TRUE(probe->TokenBlock()->TokenInfoValid());
    }
}

TEST_F(NimbaTokenInfoOnSimulator, WriteGoesToTheCardAndRefreshesTheBlock)
{
    Recognise();
    CK_TOKEN_INFO info;
    token->ReadTokenInfo(info);
    std::memset(info.label, ' ', sizeof info.label);
    std::memcpy(info.label, "renamed", 7);
    info.ulMaxPinLen = 12;
    // The file is written with the user verified, as the engine's write frames do it.
    KOInNIMBAPathFID userPin(NIMBAMFFID(), 0x20);
    Bytes pin = profile.userPin;
    token->CardAPI().VerifyPIN(userPin, pin.data(), static_cast<unsigned long>(pin.size()));
    ASSERT_EQ(CodeOf([&] { token->WriteTokenInfo(info); }), 0u);

    unsigned char expected[NimbaTokenInfo::kFileSize];
    NimbaTokenInfo::Pack(info, token->TokenInfoReservedByte(), expected);
    const Bytes& onCard = InfoFile()->data;
    ASSERT_GE(onCard.size(), sizeof expected);
    EXPECT_EQ(std::memcmp(onCard.data(), expected, sizeof expected), 0);
    EXPECT_EQ(onCard[116], 12);
    EXPECT_EQ(onCard[160], 0x01);

    card->setApduLog(true);
    NimbaTokenProbe second(slot, kReaderName);
    CK_TOKEN_INFO again;
    second.ReadTokenInfo(again);
    EXPECT_EQ(std::memcmp(again.label, "renamed", 7), 0);
    EXPECT_EQ(again.ulMaxPinLen, 12UL);
    EXPECT_EQ(TokenInfoSelections(*card), 0);
}

TEST_F(NimbaTokenInfoOnSimulator, InfoStructByVersion)
{
    Recognise();
    struct Case {
        uint32_t version;
        unsigned long length;
        CK_RV code;
        bool memory;
        bool model;
    } cases[] = {
        {0, 4, 0, false, false},
        {1, 24, 0, true, false},
        {2, 89, 0, true, true},
        {7, 89, 0, true, true},
        {0, 3, ckeArgumentsBad::kCode, false, false},
        {1, 23, ckeArgumentsBad::kCode, false, false},
        {2, 88, ckeArgumentsBad::kCode, false, false},
    };
    for (const Case& c : cases) {
        unsigned char record[100];
        std::memset(record, 0xEE, sizeof record);
        std::memcpy(record, &c.version, 4);
        const int begins = reader.begins;
        EXPECT_EQ(CodeOf([&] { token->GetInfoStruct(record, c.length); }), c.code)
            << c.version << "/" << c.length;
        EXPECT_EQ(reader.openTransactions, 0);
        if (c.code != 0) {
            EXPECT_EQ(reader.begins, begins) << "refused before the card";
            continue;
        }
        EXPECT_GT(reader.begins, begins) << "a card transaction, also for version 0";
        uint32_t total = 0, available = 0, available2 = 0, total2 = 0;
        std::memcpy(&total, record + 4, 4);
        std::memcpy(&available, record + 8, 4);
        std::memcpy(&available2, record + 12, 4);
        std::memcpy(&total2, record + 16, 4);
        if (c.memory) {
            EXPECT_EQ(total, total2);
            EXPECT_EQ(available, available2);
            EXPECT_NE(total, 0xEEEEEEEEu);
        } else {
            EXPECT_EQ(record[4], 0xEE);
        }
        if (c.model) {
            EXPECT_STREQ(reinterpret_cast<char*>(record + 24), "Calvorant");
            for (int i = 24 + 9; i < 24 + 65; ++i)
                ASSERT_EQ(record[i], 0) << i;
        } else {
            EXPECT_EQ(record[24], 0xEE);
        }
        EXPECT_EQ(record[89], 0xEE) << "nothing past the record";
    }
    EXPECT_EQ(CodeOf([&] { token->GetInfoStruct(nullptr, 89); }), ckeArgumentsBad::kCode);
}

TEST_F(NimbaTokenInfoOnSimulator, MechanismsFingersAndNoCard)
{
    Recognise();
    CK_ULONG count = 0;
    EXPECT_EQ(CodeOf([&] { token->GetMechanismList(nullptr, &count); }), ckeOK::kCode);
    EXPECT_EQ(count, 34UL);
    CK_MECHANISM_INFO info{};
    EXPECT_EQ(CodeOf([&] { token->GetMechanismInfo(CKM_MD5_HMAC, &info); }), 0u);
    EXPECT_EQ(info.ulMinKeySize, 8UL);
    EXPECT_EQ(info.ulMaxKeySize, 24UL);
    EXPECT_EQ(info.flags, 0x2800UL);

    // User key type 1: no fingers, and the card is not asked for any.
    card->setApduLog(true);
    unsigned char fingers = 0xEE;
    unsigned long length = 1;
    EXPECT_EQ(CodeOf([&] { token->GetNumOfFingersEnrolled(&fingers, &length); }), 0u);
    EXPECT_EQ(fingers, 0);
    for (const cardsim::ApduLogEntry& e : card->apduLog())
        EXPECT_NE(e.command.size() > 1 ? e.command[1] : 0, 0xCB) << "biometric data asked";
    length = 0;
    EXPECT_EQ(CodeOf([&] { token->GetNumOfFingersEnrolled(&fingers, &length); }),
              ckeArgumentsBad::kCode);
    unsigned char type = 1;
    EXPECT_EQ(CodeOf([&] { token->SetVerificationType(&type, 2); }), ckeArgumentsBad::kCode);

    slot.m_present = false;
    EXPECT_EQ(CodeOf([&] { token->GetMechanismList(nullptr, &count); }), ckeTokenNotPresent::kCode);
    EXPECT_EQ(CodeOf([&] { token->GetMechanismInfo(CKM_SHA_1, &info); }),
              ckeTokenNotPresent::kCode);
    unsigned char record[89] = {};
    EXPECT_EQ(CodeOf([&] { token->GetInfoStruct(record, sizeof record); }),
              ckeTokenNotPresent::kCode);
    EXPECT_EQ(CodeOf([&] { token->GetNumOfFingersEnrolled(&fingers, &length); }),
              ckeTokenNotPresent::kCode);
    EXPECT_EQ(CodeOf([&] { token->SetVerificationType(&type, 1); }), ckeTokenNotPresent::kCode);
}

// The exported question over the same reader: a supported card whose applet answers, an empty
// reader, a card that refuses the applet, and the credential-provider card.
TEST_F(NimbaTokenInfoOnSimulator, CardIsSupportedByLibOverTheReader)
{
    unsigned char name[] = "Sim Reader 0";
    EXPECT_EQ(CardIsSupportedByLib(name, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(reader.connects, reader.disconnects) << "the connection is closed again";

    card->injectStatus(0xA4, 1, 0x6A82);
    EXPECT_EQ(CardIsSupportedByLib(name, nullptr, nullptr, nullptr), 0);

    reader.atr = cardsim::CardSim::atrBytes(cardsim::AtrKind::Special18);
    const int connects = reader.connects;
    EXPECT_EQ(CardIsSupportedByLib(name, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(reader.connects, connects) << "an ATR that is not supported needs no connection";

    reader.atr = card->atr();
    RemoveCard();
    EXPECT_EQ(CardIsSupportedByLib(name, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(reader.connects, connects);
}

// The PIN-type probe over its own connection, and the token factory, on the same reader.
TEST_F(NimbaTokenInfoOnSimulator, PinTypeProbeAndTokenFactory)
{
    Bytes atr = card->atr();
    char name[] = "Sim Reader 0";
    unsigned char keyType = 0xEE;
    EXPECT_EQ(IsATRSupported(atr.data(), atr.size(), name, &keyType), 1);
    EXPECT_EQ(keyType, 1) << "a user PIN card";
    EXPECT_EQ(reader.connects, reader.disconnects) << "the probe's connection is closed again";
    EXPECT_EQ(reader.openTransactions, 0);
    EXPECT_EQ(reader.begins, reader.ends);
    const int probeBegins = reader.begins;

    // A transaction the caller holds is not taken again.
    keyType = 0xEE;
    NimbaRecognition::CheckPinType(name, &keyType, true);
    EXPECT_EQ(keyType, 1);
    EXPECT_EQ(reader.begins - probeBegins, probeBegins - 1);
    EXPECT_EQ(reader.openTransactions, 0);

    // A reader refusing the transaction fails the probe with the connection closed.
    reader.beginResults.push_back(SCARD_E_SHARING_VIOLATION);
    keyType = 0xEE;
    EXPECT_EQ(CodeOf([&] { NimbaRecognition::CheckPinType(name, &keyType, false); }),
              ckeFunctionFailed::kCode);
    EXPECT_EQ(keyType, 0xEE);
    EXPECT_EQ(reader.connects, reader.disconnects);

    std::unique_ptr<IToken> made(GetLibToken(slot, kReaderName));
    ASSERT_NE(made, nullptr);
    EXPECT_NE(dynamic_cast<NimbaToken*>(made.get()), nullptr);
}
