// Card recognition by ATR (list file, built-in masked entry, credential-provider ATR), the
// verification-type probe, the list of supported cards and the token-library entry points.
#include "CardApiFixture.h"

#include "NIMBAToken/NIMBAEntryPoints.h"
#include "NIMBAToken/NIMBARecognition.h"
#include "objects/HandleCollection.h"
#include "services/ATRList.h"
#include "services/Logger.h"
#include "services/ckExcept.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

using NimbaRecognition::ATRVerdict;

namespace {

// A folder of its own holding one ATR list file, removed afterwards.
class ListFileFolder {
public:
    explicit ListFileFolder(const std::string& contents)
    {
        char pattern[] = "/tmp/zet-atrlist-XXXXXX";
        if (mkdtemp(pattern) != nullptr)
            m_dir = pattern;
        m_file = m_dir + "/zetNimbaATRList.cfg";
        if (FILE* f = std::fopen(m_file.c_str(), "w")) {
            std::fputs(contents.c_str(), f);
            std::fclose(f);
        }
    }
    ~ListFileFolder()
    {
        unlink(m_file.c_str());
        rmdir(m_dir.c_str());
    }
    const char* File() const { return m_file.c_str(); }
    std::string Dir() const { return m_dir; }

private:
    std::string m_dir;
    std::string m_file;
};

const char kListed[] = "ATR: 3B,DB,96,00,80,1F\nATRMask: FF,FF,FF,00,FF,FF\n";

} // namespace

// One table over the three ways a card is told: a list file, the built-in masked entry and the
// credential-provider ATR; and the ATRs that none of them accepts.
TEST(NimbaRecognition, ATRTable)
{
    ListFileFolder folder(kListed);
    const std::string missing = folder.Dir() + "/absent.cfg";
    struct Case {
        const char* what;
        std::string atr;
        bool withList;
        ATRVerdict verdict;
    } cases[] = {
        {"simulated card, built-in entry", "3B D5 18 FF 81 91 FE 1F C3 80 73 C8 21 13 09", false,
         ATRVerdict::Recognised},
        {"built-in pattern itself", "3B D5 00 FF 80 91 FE 1F C3 80 73 C8 21 10 00", false,
         ATRVerdict::Recognised},
        {"free bytes and nibbles changed", "3B D5 A7 FF 8F 91 FE 1F C3 80 73 C8 21 1F FF", true,
         ATRVerdict::Recognised},
        {"bit under the mask (byte 1)", "3B D4 18 FF 81 91 FE 1F C3 80 73 C8 21 13 09", false,
         ATRVerdict::Unsupported},
        {"high nibble under the mask (byte 4)", "3B D5 18 FF 91 91 FE 1F C3 80 73 C8 21 13 09",
         false, ATRVerdict::Unsupported},
        {"high nibble under the mask (byte 13)", "3B D5 18 FF 81 91 FE 1F C3 80 73 C8 21 23 09",
         false, ATRVerdict::Unsupported},
        {"built-in ATR one byte short", "3B D5 18 FF 81 91 FE 1F C3 80 73 C8 21 13", false,
         ATRVerdict::Unsupported},
        {"built-in ATR one byte long", "3B D5 18 FF 81 91 FE 1F C3 80 73 C8 21 13 09 00", false,
         ATRVerdict::Unsupported},
        {"listed ATR with its list file", "3B DB 96 55 80 1F", true, ATRVerdict::Recognised},
        {"listed ATR without the list file", "3B DB 96 55 80 1F", false, ATRVerdict::Unsupported},
        {"listed ATR, masked byte wrong", "3B DB 97 55 80 1F", true, ATRVerdict::Unsupported},
        {"credential-provider ATR", "3B D7 18 00 81 B1 80 7D 1F 03 80 51 00 61 90 30 30 3E", false,
         ATRVerdict::CredentialProvider},
        {"credential-provider ATR plus a byte",
         "3B D7 18 00 81 B1 80 7D 1F 03 80 51 00 61 90 30 30 3E 00", true, ATRVerdict::Unsupported},
        {"empty ATR", "", true, ATRVerdict::Unsupported},
    };
    for (const Case& c : cases) {
        const Bytes atr = hexBytes(c.atr);
        const char* list = c.withList ? folder.File() : missing.c_str();
        EXPECT_EQ(NimbaRecognition::ClassifyATR(atr.data(), atr.size(), list), c.verdict) << c.what;
        const bool accepted = c.verdict == ATRVerdict::Recognised;
        EXPECT_EQ(CodeOf([&] {
                      NimbaRecognition::CheckIfATRSupported(atr.data(), atr.size(), nullptr,
                                                            nullptr, false, list);
                  }),
                  accepted ? 0u : ckeTokenNotRecognized::kCode)
            << c.what;
    }
    // The sample ATRs of the simulator are the ones the token sees.
    EXPECT_EQ(cardsim::CardSim::atrBytes(cardsim::AtrKind::Special18),
              Bytes(NimbaRecognition::kCredentialProviderATR,
                    NimbaRecognition::kCredentialProviderATR + 18));
}

// The exported question answers from this library's own list file and the built-in entry.
TEST(NimbaRecognition, IsATRSupportedExport)
{
    Bytes sim = cardsim::CardSim::atrBytes(cardsim::AtrKind::T1);
    EXPECT_EQ(IsATRSupported(sim.data(), sim.size(), nullptr, nullptr), 1);
    Bytes special = cardsim::CardSim::atrBytes(cardsim::AtrKind::Special18);
    EXPECT_EQ(IsATRSupported(special.data(), special.size(), nullptr, nullptr), 0);
    EXPECT_EQ(IsATRSupported(nullptr, 15, nullptr, nullptr), 0);
    // A reader name and a key-type byte ask the reader; a reader that cannot be reached fails
    // the question and leaves the byte alone.
    unsigned char keyType = 0xEE;
    char reader[] = "No Such Reader 00 00";
    EXPECT_EQ(IsATRSupported(sim.data(), sim.size(), reader, &keyType), 0);
    EXPECT_EQ(keyType, 0xEE);
    EXPECT_EQ(GetTokenLibType(), OSServices::kTokenLibType);
    EXPECT_EQ(GetTokenLibType(), 0);
}

// The record layout that the platform and the front end share, and the built-in card in it.
TEST(NimbaRecognition, SupportedCardsList)
{
    static_assert(sizeof(SupportedCard) == 344, "record size");
    EXPECT_EQ(offsetof(SupportedCard, name), 0u);
    EXPECT_EQ(offsetof(SupportedCard, atr), 261u);
    EXPECT_EQ(offsetof(SupportedCard, reserved), 297u);
    EXPECT_EQ(offsetof(SupportedCard, atrLen), 300u);
    EXPECT_EQ(offsetof(SupportedCard, atrmask), 304u);
    EXPECT_EQ(offsetof(SupportedCard, atrmaskLen), 340u);

    struct Case {
        const char* what;
        bool withArray;
        unsigned long countIn;
        CK_RV rv;
        unsigned long countOut;
        bool written;
    } cases[] = {
        {"counting call", false, 0, CKR_OK, 1, false},
        {"counting call ignores the count it is given", false, 7, CKR_OK, 1, false},
        {"room for one", true, 1, CKR_OK, 1, true},
        {"room for three", true, 3, CKR_OK, 1, true},
        {"no room", true, 0, CKR_BUFFER_TOO_SMALL, 1, false},
    };
    for (const Case& c : cases) {
        SupportedCard cards[3];
        std::memset(cards, 0xAA, sizeof cards);
        unsigned long count = c.countIn;
        EXPECT_EQ(GetSupportedCards(c.withArray ? cards : nullptr, &count), c.rv) << c.what;
        EXPECT_EQ(count, c.countOut) << c.what;
        const unsigned char* raw = reinterpret_cast<const unsigned char*>(&cards[0]);
        if (!c.written) {
            EXPECT_EQ(raw[0], 0xAA) << c.what;
            continue;
        }
        EXPECT_STREQ(cards[0].name, "Calvorant (F)") << c.what;
        for (std::size_t i = 13; i < 261; ++i)
            ASSERT_EQ(raw[i], 0) << c.what << " name byte " << i;
        EXPECT_EQ(hexString(raw + 261, 15),
                  hexString(hexBytes("3B D5 00 FF 80 91 FE 1F C3 80 73 C8 21 10 00")));
        EXPECT_EQ(hexString(raw + 304, 15),
                  hexString(hexBytes("FF FF 00 FF F0 FF FF FF FF FF FF FF FF F0 00")));
        for (std::size_t i : {276u, 296u, 297u, 298u, 299u, 319u, 339u})
            EXPECT_EQ(raw[i], 0) << c.what << " byte " << i;
        uint32_t atrLen = 0;
        uint32_t maskLen = 0;
        std::memcpy(&atrLen, raw + 300, 4);
        std::memcpy(&maskLen, raw + 340, 4);
        EXPECT_EQ(atrLen, 15u) << c.what;
        EXPECT_EQ(maskLen, 15u) << c.what;
        // The records behind the one written stay as they were.
        EXPECT_EQ(reinterpret_cast<const unsigned char*>(&cards[1])[0], 0xAA) << c.what;
    }
    EXPECT_EQ(GetSupportedCards(nullptr, nullptr), CKR_ARGUMENTS_BAD);
}

// The verification type: the card API's user key type, and for type 4 the card's
// verification-type byte (MF/1000); the host setting is unset on this platform.
TEST_F(CardApiOnSimulator, VerificationTypeProbe)
{
    card.setApduLog(true);
    for (unsigned char type : {1, 3, 5}) {
        card.clearApduLog();
        EXPECT_EQ(NimbaRecognition::ResolveVerificationType(api, type), type);
        EXPECT_TRUE(card.apduLog().empty()) << "type " << int(type) << " asks the card";
    }
    cardsim::Node* file = card.model().mf().child(0x1000);
    ASSERT_NE(file, nullptr);
    struct Case {
        uint8_t onCard;
        unsigned char result;
    } cases[] = {{1, 1}, {3, 3}, {4, 4}, {5, 4}, {0, 4}, {2, 4}, {0xFF, 4}};
    for (const Case& c : cases) {
        file->data.assign(1, c.onCard);
        card.clearApduLog();
        EXPECT_EQ(NimbaRecognition::ResolveVerificationType(api, 4), c.result)
            << "byte " << int(c.onCard);
        EXPECT_FALSE(card.apduLog().empty());
    }
    // No verification-type file: the answer stays 4.
    card.injectStatus(-1, 1, 0x6A82);
    EXPECT_EQ(NimbaRecognition::ResolveVerificationType(api, 4), 4);
}

// The exported recognition question: nothing is supported where no reader answers, and the
// caller's loggers neither replace the library's own nor stay behind after the call.
TEST(NimbaEntryPoints, CardIsSupportedByLibKeepsTheLibraryGlobals)
{
    CLogger* savedLogger = g_logger;
    CDebugLogger* savedDebug = g_debuglogger;
    CLoggerPID* savedPid = g_loggerpid;
    CSuperCollection* savedCollections = CSuperCollection::ms_pCollections;

    CDebugLogger callerDebug;
    CLoggerPID callerPid;
    unsigned char reader[] = "No Such Reader 00 00";

    SetGlobals(nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(CardIsSupportedByLib(reader, nullptr, &callerDebug, &callerPid), 0);
    EXPECT_EQ(g_debuglogger, nullptr);
    EXPECT_EQ(g_loggerpid, nullptr);
    EXPECT_EQ(CardIsSupportedByLib(nullptr, nullptr, &callerDebug, &callerPid), 0);

    CDebugLogger ownDebug;
    CLoggerPID ownPid;
    SetGlobals(nullptr, &ownDebug, &ownPid, savedCollections);
    EXPECT_EQ(g_debuglogger, &ownDebug);
    EXPECT_EQ(g_loggerpid, &ownPid);
    EXPECT_EQ(CardIsSupportedByLib(reader, nullptr, &callerDebug, &callerPid), 0);
    EXPECT_EQ(g_debuglogger, &ownDebug);
    EXPECT_EQ(g_loggerpid, &ownPid);

    SetGlobals(savedLogger, savedDebug, savedPid, savedCollections);
}
