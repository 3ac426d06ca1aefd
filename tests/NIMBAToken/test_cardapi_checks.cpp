// The one translation of card answers into the library's errors, the applet re-selection of the
// selections, and the parsers of card answers (lengths checked against the bytes received).
#include "CardApiFixture.h"

#include "NIMBAToken/NIMBACardAnswers.h"

namespace {

struct CheckCase {
    int32_t result;
    uint16_t sw;
    uint16_t expected;
    unsigned long code;
};

TEST_F(CardApiOnSimulator, CheckAPDUResultsTable)
{
    const CheckCase cases[] = {
        {0, 0x9000, 0x9000, 0},
        {0, 0x9001, 0x9000, 0},                      // 90 01 stands for 90 00
        {0, 0x9001, 0x6283, ckeDeviceError::kCode},  // but only where 90 00 is expected
        {0, 0x6283, 0x6283, 0},                      // another expected answer
        {0, 0x6502, 0x9000, ckeDeviceMemory::kCode}, // memory failure, whatever was expected
        {0, 0x6502, 0x6502, ckeDeviceMemory::kCode},
        {27, 0x9000, 0x9000, ckeDeviceError::kCode}, // talker failure with a stale 90 00
        {1, 0x6502, 0x9000, ckeDeviceError::kCode},  // the talker failure comes first
        {0, 0x6982, 0x9000, ckeDeviceError::kCode},
        {0, 0x6A82, 0x9000, ckeDeviceError::kCode},
        {0, 0x63C2, 0x9000, ckeDeviceError::kCode},
    };
    for (const CheckCase& c : cases) {
        NimbaCardAPIAccess::SetLastAnswer(api, c.result, c.sw);
        EXPECT_EQ(CodeOf([&] {
                      api.CheckAPDUResults(static_cast<unsigned char>(c.expected >> 8),
                                           static_cast<unsigned char>(c.expected));
                  }),
                  c.code)
            << std::hex << "result " << c.result << " sw " << c.sw << " expected " << c.expected;
        // The answer stays stored for the caller.
        EXPECT_EQ(api.LastStatusWord(), c.sw);
    }
}

TEST_F(CardApiOnSimulator, SelectionLeftByTheAppletReselectsOnceButNotForAMissingFile)
{
    NameInNIMBAPathFID cardcf(MDFID(), "cardcf");
    // 6D 00: the card left the applet; it is selected again and the selection repeated once.
    card.injectStatus(0xA4, 1, 0x6D00);
    talker.clearWire();
    EXPECT_EQ(CodeOf([&] { api.SelectEF(cardcf, nullptr); }), 0u);
    EXPECT_EQ(AppletSelections(), 1u);
    EXPECT_EQ(Sent(0xA4).size(), 3u); // failed selection, applet, selection

    // A second 6D 00 after the re-selection is passed on (the second fault counts from the
    // command after the first one fired: the repeated selection is its second).
    card.injectStatus(0xA4, 1, 0x6D00);
    card.injectStatus(0xA4, 2, 0x6D00);
    talker.clearWire();
    EXPECT_EQ(CodeOf([&] { api.SelectEF(cardcf, nullptr); }), ckeDeviceError::kCode);
    EXPECT_EQ(AppletSelections(), 1u);

    // A missing file is no reason to leave the applet.
    NameInNIMBAPathFID missing(MDFID(), "nothere");
    talker.clearWire();
    EXPECT_EQ(CodeOf([&] { api.SelectEF(missing, nullptr); }), ckeDeviceError::kCode);
    EXPECT_EQ(api.LastStatusWord(), 0x6A82);
    EXPECT_EQ(AppletSelections(), 0u);

    // An identifier of a kind that names no EF is refused before any command, and no earlier
    // refusal of the card makes that a reason to select the applet.
    talker.clearWire();
    StringFID name("ZETPKCS");
    EXPECT_EQ(CodeOf([&] { api.SelectEF(name, nullptr); }), ckeFunctionFailed::kCode);
    EXPECT_TRUE(talker.wire().empty());

    // The FCI forms re-select the same way.
    card.injectStatus(0xA4, 1, 0x6D00);
    talker.clearWire();
    unsigned char fci[64];
    unsigned short len = sizeof fci;
    EXPECT_EQ(CodeOf([&] { api.GetEFFCI(cardcf, &len, fci); }), 0u);
    EXPECT_EQ(AppletSelections(), 1u);
    P11FID p11;
    card.injectStatus(0xA4, 1, 0x6D00);
    talker.clearWire();
    EXPECT_EQ(CodeOf([&] { api.GetDFFCI(p11, &len, fci); }), 0u);
    EXPECT_EQ(AppletSelections(), 1u);
}

TEST(CardAnswers, DirectoryEntriesAreBoundedByTheAnswer)
{
    using NimbaAnswers::ParseDirectory;
    Bytes ok = hexBytes("00 00 00 02  01 08 86 7F 63 6D 61 70 66 69  01 02 12 34");
    auto entries = ParseDirectory(ok.data(), ok.size());
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].id, 0x867F);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(entries[0].name), entries[0].nameLength),
              "cmapfi");
    EXPECT_EQ(entries[1].id, 0x1234);
    EXPECT_EQ(entries[1].nameLength, 0);
    Bytes empty = hexBytes("00 00 00 00");
    EXPECT_TRUE(ParseDirectory(empty.data(), empty.size()).empty());

    const char* malformed[] = {
        "00 00 00",                      // no count
        "00 00 00 01",                   // announced entry missing
        "00 00 00 01 01 08 86 7F 63 6D", // name cut short
        "00 00 00 02 01 02 12 34 01",    // second entry cut short
        "00 00 00 01 01 13 12 34 "       // a name of 17 bytes
        "41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41",
    };
    for (const char* hex : malformed) {
        Bytes a = hexBytes(hex);
        EXPECT_EQ(CodeOf([&] { ParseDirectory(a.data(), a.size()); }), ckeDeviceError::kCode)
            << hex;
    }
}

TEST(CardAnswers, PublicKeyAndCryptoAnswers)
{
    using namespace NimbaAnswers;
    Bytes modulus(128, 0xA5);
    Bytes a = hexBytes("7F 49 81 88 81 81 80");
    a.insert(a.end(), modulus.begin(), modulus.end());
    Bytes e = hexBytes("82 03 01 00 01");
    a.insert(a.end(), e.begin(), e.end());
    PublicKey k = ParsePublicKey(a.data(), a.size());
    EXPECT_EQ(Bytes(k.modulus.data, k.modulus.data + k.modulus.size), modulus);
    EXPECT_EQ(Bytes(k.exponent.data, k.exponent.data + k.exponent.size), hexBytes("01 00 01"));

    const char* badKeys[] = {
        "7F 49 0A 81 03 01 02",          // 7 bytes
        "7F 4A 08 81 02 01 02 82 01 03", // wrong template
        "7F 49 08 81 09 01 02 82 01 03", // modulus longer than the answer
        "7F 49 08 81 83 01 02 82 01 03", // a length form that does not exist
        "7F 49 82 00",                   // template length cut short
    };
    for (const char* hex : badKeys) {
        Bytes b = hexBytes(hex);
        EXPECT_EQ(CodeOf([&] { ParsePublicKey(b.data(), b.size()); }), ckeDeviceError::kCode)
            << hex;
    }

    Bytes c = hexBytes("80 81 03 01 02 03");
    Span v = ParseCryptoAnswer(c.data(), c.size());
    EXPECT_EQ(Bytes(v.data, v.data + v.size), hexBytes("01 02 03"));
    const char* badCrypto[] = {"", "81 01 00", "80 05 01 02", "82 82 01"};
    for (const char* hex : badCrypto) {
        Bytes b = hexBytes(hex);
        EXPECT_EQ(CodeOf([&] { ParseCryptoAnswer(b.data(), b.size()); }), ckeDeviceError::kCode)
            << hex;
    }
}

TEST(CardAnswers, FingersKeyElementsAndSecurityStatus)
{
    using namespace NimbaAnswers;
    bool enrolled[10];
    Bytes f = hexBytes("EA 02 01 0A");
    ParseFingers(f.data(), f.size(), enrolled);
    EXPECT_TRUE(enrolled[0]);
    EXPECT_TRUE(enrolled[9]);
    EXPECT_FALSE(enrolled[1]);
    for (const char* hex : {"EA 02 01 0B", "EA 01 00", "E9 01 01", "EA 03 01 02", "EA"}) {
        Bytes b = hexBytes(hex);
        EXPECT_EQ(CodeOf([&] { ParseFingers(b.data(), b.size(), enrolled); }),
                  ckeDeviceError::kCode)
            << hex;
    }

    Bytes dh = hexBytes("80 01 02 81 82 00 02 C3 0B 83 01 FF 82 01 05");
    DhElements e = ParseDhElements(dh.data(), dh.size());
    EXPECT_EQ(e.g.size, 1u);
    EXPECT_EQ(e.p.size, 2u);
    EXPECT_EQ(e.y.size, 1u);
    for (const char* hex : {"80 01 02 81 02 C3", "80 01 02 82 01 05", "80 84 00 01 02"}) {
        Bytes b = hexBytes(hex);
        EXPECT_EQ(CodeOf([&] { ParseDhElements(b.data(), b.size()); }), ckeDeviceError::kCode)
            << hex;
    }

    Bytes bio = hexBytes("83 01 01 84 02 41 42 82 81 03 0A 0B 0C");
    Span p = ParseBioPublicData(bio.data(), bio.size());
    EXPECT_EQ(Bytes(p.data, p.data + p.size), hexBytes("0A 0B 0C"));
    Bytes badBio = hexBytes("83 01 01 82 05 0A");
    EXPECT_EQ(CodeOf([&] { ParseBioPublicData(badBio.data(), badBio.size()); }),
              ckeDeviceError::kCode);

    Bytes status = hexBytes("00 02 41 00 00 20 00 00");
    EXPECT_TRUE(SecurityStatusHolds(status.data(), status.size(), 0x20));
    EXPECT_FALSE(SecurityStatusHolds(status.data(), status.size(), 0x41));
    EXPECT_FALSE(SecurityStatusHolds(status.data(), status.size(), 0x00)); // partial entry
}

} // namespace
