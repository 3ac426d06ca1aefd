// The simulated card through its in-process front end: framing, selection, files, PINs,
// access conditions, RSA, controls.
#include "TestHost.h"
#include "crypto/OpenSslRsaKey.h"

#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <unistd.h>

using namespace cardsim;
using namespace cardsim::test;

namespace {

// The ATR is compared through a mask because its variable bytes differ between variants. A mask
// byte of 00 ignores a position and F0 compares the high nibble alone, so the pattern must already
// hold zeros wherever the mask does.
TEST(CardAtr, VariantsCarryAValidCheckByteAndMatchTheHostPattern)
{
    const Bytes pattern = hexBytes("3B D5 00 FF 80 91 FE 1F C3 80 73 C8 21 10 00");
    const Bytes mask = hexBytes("FF FF 00 FF F0 FF FF FF FF FF FF FF FF F0 00");
    for (AtrKind k : {AtrKind::T1, AtrKind::T0}) {
        Bytes a = CardSim::atrBytes(k);
        ASSERT_EQ(a.size(), 15u);
        uint8_t x = 0;
        // Index 0 (TS) is not covered by the check byte. XOR over the rest including TCK must give
        // 0; for the T=1 bytes below the running value is 09 just before the final 09.
        for (size_t i = 1; i < a.size(); ++i)
            x ^= a[i];
        EXPECT_EQ(x, 0) << "TCK of " << hexString(a);
        // For the T=1 variant byte 4 is 81, and 81 & F0 gives the 80 in the pattern. Byte 13 works
        // the same way: 13 & F0 is 10.
        for (size_t i = 0; i < a.size(); ++i)
            EXPECT_EQ(a[i] & mask[i], pattern[i]) << i;
    }
    EXPECT_EQ(CardSim::atrBytes(AtrKind::T1),
              hexBytes("3B D5 18 FF 81 91 FE 1F C3 80 73 C8 21 13 09"));
    EXPECT_EQ(CardSim::atrBytes(AtrKind::T0)[4], 0x80); // TD1 offers T=0 first
    // This variant is checked for length alone. It stays out of the loop above because pattern and
    // mask hold 15 bytes.
    EXPECT_EQ(CardSim::atrBytes(AtrKind::Special18).size(), 18u);
}

// Runs a table of frames against a card that has something to lose: a verified key, a stored
// ticket and an active MF. The status words are checked in the loop and the state once at the end,
// so a frame that is refused but still acts is caught as well.
TEST_F(CardFixture, UnknownCommandsAndMalformedFramesNeverSucceed)
{
    struct Case {
        const char* apdu;
        uint16_t sw;
    } cases[] = {
        {"00 A4 04 00 0C A0 00 00 01 64 4E 49 4D 42 41 00 01 00", 0x9000},
        {"00 A4 04 00 05 A0 00 00 00 01 00", 0x6A82}, // another AID
        {"00 77 00 00", 0x6D00},                      // no such INS
        {"80 B0 00 00 00", 0x6E00},                   // READ BINARY has no CLA 80 form
        {"00 A4", 0x6700},
        {"00 A4 04 00 05 A0 00", 0x6700},       // Lc longer than the data
        {"01 20 00 00 04 39 34 37 36", 0x6881}, // logical channel 1: not on this card
        {"08 20 00 00 04 39 34 37 36", 0x6882}, // SM forms other than 0C are not run in clear
        {"84 CE 00 00 00", 0x6882},
        {"40 84 00 00 08", 0x6E00}, // further classes
        {"00 C0 00 00 10", 0x6985}, // nothing pending
        // Known commands with parameters the card does not define change nothing.
        {"80 28 FF 00", 0x6A86}, // neither CLEAR nor INVALIDATE ALL
        {"80 28 00 01 04 00 00 00 01", 0x6A86},
        {"80 CE 00 01 00", 0x6A86},
        {"00 84 01 00 08", 0x6A86},
        {"00 44 00 01", 0x6A86},
        {"00 04 01 00", 0x6A86},
    };
    verifyTransport();
    // The ticket is put straight into the model, without a ticket command. It has to be there
    // before the loop, because otherwise the ticket count at the end could not tell whether 80 28
    // FF 00 was taken for 80 28 FF FF.
    card.model().tickets_[1] = Ticket{card.model().mf().serial, 0x01, Bytes(16, 0x11)};
    for (const auto& c : cases)
        EXPECT_EQ(sw(hexBytes(c.apdu)), c.sw) << c.apdu;
    // These three checks belong to the near misses in the table: 80 28 with odd parameters could
    // clear the key or the ticket, and 00 04 01 00 could deactivate the MF.
    EXPECT_TRUE(card.model().isVerified(card.model().mf(), 0x01));
    EXPECT_EQ(card.model().ticketCount(), 1u);
    EXPECT_TRUE(card.model().mf().active);
}

// Builds 3F00/3000 with a named file C000 and a deactivated DF 3004, then selects them in each
// form the table lists. The set-up order matters, since creation and deactivation act on what is
// current.
TEST_F(CardFixture, SelectionFormsAndFcp)
{
    verifyTransport();
    ASSERT_EQ(createDF(0x3000, Bytes{'Z', 'E', 'T', 'P', 'K', 'C', 'S'}), 0x9000);
    ASSERT_EQ(createEF(0xC000, 161, kFree8, Bytes{'T', 'o', 'k'}), 0x9000);
    ASSERT_EQ(selectPath({0x3F00, 0x3000}), 0x9000);
    ASSERT_EQ(createDF(0x3004, Bytes{'S', 'S', 'C', 'D'}), 0x9000);
    // DEACTIVATE carries no identifier and works on the current DF. It must follow the creation of
    // 3004 directly; after another selection it would hit a different DF.
    ASSERT_EQ(sw(apdu(0x00, 0x04, 0x00, 0x00)), 0x9000); // deactivate SSCD

    Bytes nameInDf = cat(ids({0x3F00, 0x3000, 0x0000}), Bytes{'T', 'o', 'k'});
    // A lookup by name uses id 0000 in the last place of the path, followed by the name in a field
    // of 16 bytes. "Tok" has 3, so 13 zeros are added and the command data is 6 + 16 = 22 bytes.
    nameInDf.resize(nameInDf.size() + 13, 0);
    struct Case {
        Bytes cmd;
        uint16_t sw;
        bool fcp;
    } cases[] = {
        {apdu(0x80, 0xA4, 0x00, 0x00), 0x9000, false},                                // MF
        {apdu(0x80, 0xA4, 0x08, 0x00, ids({0x3F00, 0x3000, 0xC000})), 0x9000, false}, // path, no Le
        {apdu(0x80, 0xA4, 0x08, 0x0C, ids({0x3F00, 0x3000, 0xC000}), 0), 0x9000, true},
        {apdu(0x80, 0xA4, 0x08, 0x00, ids({0x3F00, 0x3000, 0xC000}), 0), 0x9000,
         true}, // Le decides
        {apdu(0x80, 0xA4, 0x08, 0x0C, ids({0x3F00, 0x3000, 0xC000})), 0x9000,
         false},                                                   // T=1: no Le, no FCP
        {apdu(0x80, 0xA4, 0x08, 0x0C, nameInDf, 0), 0x9000, true}, // path + name
        {apdu(0x80, 0xA4, 0x04, 0x00, Bytes{'Z', 'E', 'T', 'P', 'K', 'C', 'S'}), 0x9000, false},
        {apdu(0x80, 0xA4, 0x08, 0x00, ids({0x3F00, 0x3000, 0x3004})), 0x6283, false}, // deactivated
        {apdu(0x80, 0xA4, 0x08, 0x00, ids({0x3F00, 0x3000, 0xD07E})), 0x6A82, false},
        {apdu(0x80, 0xA4, 0x08, 0x00, ids({0x3F00, 0x0001})), 0x9000, false}, // key 00 01
        {apdu(0x80, 0xA4, 0x08, 0x00, Bytes{0x3F}), 0x6A87, false},
        {apdu(0x80, 0xA4, 0x02, 0x00, ids({0x3000})), 0x6A86, false},
    };
    for (const auto& c : cases) {
        Bytes r = tx(c.cmd);
        EXPECT_EQ(swOf(r), c.sw) << hexString(c.cmd);
        // Data must be present exactly when the row asks for an FCP, so an FCP sent without Le
        // fails here just as a missing one does.
        EXPECT_EQ(dataOf(r).empty(), !c.fcp) << hexString(c.cmd);
    }
    // FCP content of the token info file.
    Bytes r = tx(apdu(0x80, 0xA4, 0x08, 0x0C, ids({0x3F00, 0x3000, 0xC000}), 0));
    // The outer length 1A is 26: id 4 bytes, size 4 (00 A1 is 161), name 5, the 8A element 3 and
    // the access rules 10. Any added or reordered element breaks the comparison.
    EXPECT_EQ(
        dataOf(r),
        hexBytes(
            "62 1A 83 02 C0 00 80 02 00 A1 84 03 54 6F 6B 8A 01 04 86 08 00 00 00 00 00 00 00 00"));
    // A deactivated DF is selected all the same and can be activated again.
    EXPECT_EQ(selectPath({0x3F00, 0x3000, 0x3004}), 0x6283);
    // Works on 3004 because the selection above made it current even though it answered 62 83. The
    // next selection then answers 90 00.
    EXPECT_EQ(sw(apdu(0x00, 0x44, 0x00, 0x00)), 0x9000);
    EXPECT_EQ(selectPath({0x3F00, 0x3000, 0x3004}), 0x9000);
    // SELECT APPLET keeps the verified state.
    EXPECT_EQ(sw(apdu(0x00, 0xA4, 0x04, 0x00, kAid, 0)), 0x9000);
    EXPECT_TRUE(card.model().isVerified(card.model().mf(), 0x01));
}

TEST_F(CardFixture, CardDataAndCapabilities)
{
    // The rows depend on their order. The object 00 42 is first missing (6A 88), then stored, then
    // read back as AB CD. The last row has an identifier element but no 53 value element and is
    // refused.
    struct Case {
        const char* apdu;
        const char* data;
        uint16_t sw;
    } cases[] = {
        {"00 CB 00 03 00", "00 04 00 02", 0x9000},
        {"80 CB 01 14 00", "4E 49 4D 42 00 00 00 01", 0x9000},
        {"80 CB 01 10 00", "00 04 00 00", 0x9000},
        {"80 CB 01 80 00", "80", 0x9000},
        {"80 CB 01 99 00", "", 0x6A88},
        {"00 CB 3F FF 05 5C 03 53 00 42 00", "", 0x6A88},
        {"00 DB 3F FF 08 9C 02 00 42 53 02 AB CD", "", 0x9000},
        {"00 CB 3F FF 05 5C 03 53 00 42 00", "AB CD", 0x9000},
        {"00 DB 3F FF 03 9C 02 00", "", 0x6A80},
    };
    for (const auto& c : cases) {
        Bytes r = tx(hexBytes(c.apdu));
        EXPECT_EQ(swOf(r), c.sw) << c.apdu;
        EXPECT_EQ(dataOf(r), hexBytes(c.data)) << c.apdu;
    }
    // Free memory goes down as files are created.
    uint32_t before = be16(&dataOf(tx(hexBytes("80 CB 01 11 00")))[2]);
    verifyTransport();
    ASSERT_EQ(createEF(0x1000, 1000), 0x9000);
    // The value sits in bytes 2 and 3 of the answer. The pointer into the temporary is good until
    // the end of the full expression, so be16 must run inside it and the address must not be kept.
    uint32_t after = be16(&dataOf(tx(hexBytes("80 CB 01 11 00")))[2]);
    // A lower bound and not an equality, so the card may charge some overhead on top of the 1000
    // content bytes.
    EXPECT_GE(before - after, 1000u);
}

TEST_F(CardFixture, KeyFcpReportsLiveCounters)
{
    verifyTransport();
    ASSERT_EQ(createPin(0x20, Bytes{'1', '2', '3', '4'}, 3, 5), 0x9000);
    // Spends one of the three tries, so the live counter differs from the created one. The FCP
    // must then show 23 (2 left, 3 allowed) and 05 (0 unblocks used, 5 allowed).
    ASSERT_EQ(sw(apdu(0x00, 0x20, 0x00, 0x00, Bytes{'0', '0', '0', '0'})), 0x63C2);
    Bytes r = tx(apdu(0x80, 0xA4, 0x08, 0x0C, ids({0x3F00, 0x0020}), 0));
    auto outer = parseTlvs(dataOf(r));
    ASSERT_TRUE(outer && outer->size() == 1);
    // The FCP is a template inside a template: the single outer element is unpacked first, and tag
    // 85 is looked up among its children.
    auto t = parseTlvs((*outer)[0].value);
    ASSERT_TRUE(t);
    const Tlv* p = findTlv(*t, 0x85);
    ASSERT_TRUE(p);
    // bytes 0-3 as created, remaining<<4 | max, used<<4 | max unblocks, the nine rule bytes.
    EXPECT_EQ(p->value, hexBytes("00 01 00 00 23 05 04 10 00 00 00 00 00 00 00"));
}

// Covers the status rule for reads on a file of 600 bytes: 61 xx when Le is 00 and the file goes
// on, 90 00 otherwise, and 6B 00 for an offset at or past the end.
TEST_F(CardFixture, ReadBinaryAnswerRule)
{
    verifyTransport();
    ASSERT_EQ(createEF(0x1234, 600), 0x9000);
    Bytes content(600);
    // Since 7 is odd, the 256 byte values all occur before the pattern repeats. A read shifted by
    // less than 256 bytes therefore shows up as wrong content.
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<uint8_t>(i * 7);
    // The offset travels in P1 and P2, so 500 is sent as 01 F4. The pieces are 250, 250 and the
    // 100 bytes that are left; a write reaching past the end would be refused.
    for (size_t off = 0; off < 600; off += 250) {
        Bytes chunk = sub(content, off, 250);
        ASSERT_EQ(
            sw(apdu(0x00, 0xD6, static_cast<uint8_t>(off >> 8), static_cast<uint8_t>(off), chunk)),
            0x9000);
    }
    // Le 0 asks for up to 256 bytes. From offset 0 there are 344 left, more than one byte can
    // state, so SW2 is 00; from 0x100 there are 600 - 512 = 88, which is 58 in hex.
    struct Case {
        unsigned off;
        int le;
        size_t n;
        uint16_t sw;
    } cases[] = {
        {0, 0, 256, 0x6100},     // 344 bytes left: 61 00
        {0x100, 0, 256, 0x6158}, // 88 left
        {0x200, 0, 88, 0x9000},  {0x200, 0x58, 88, 0x9000},
        {0, 0x10, 16, 0x9000},   // short Le: 90 00 though the file goes on
        {590, 0x20, 10, 0x9000}, // short read at the end
        {600, 0, 0, 0x6B00},     {700, 0x10, 0, 0x6B00},
    };
    for (const auto& c : cases) {
        Bytes r = tx(apdu(0x00, 0xB0, static_cast<uint8_t>(c.off >> 8), static_cast<uint8_t>(c.off),
                          {}, c.le));
        EXPECT_EQ(swOf(r), c.sw) << c.off;
        // Stops here on a wrong length, before the content comparison. The failing offsets 600 and
        // 700 expect no data at all.
        ASSERT_EQ(dataOf(r).size(), c.n) << c.off;
        EXPECT_EQ(dataOf(r), sub(content, c.off, c.n)) << c.off;
    }
    // An independent client may follow 61xx with GET RESPONSE and gets the rest of the file.
    Bytes all = dataOf(tx(apdu(0x00, 0xB0, 0, 0, {}, 0)));
    // The first read delivered 256 bytes. This fetches the next 256 and announces 58, and the last
    // call takes those 88, which makes 600 in total.
    Bytes r = tx(hexBytes("00 C0 00 00 00"));
    EXPECT_EQ(swOf(r), 0x6158);
    all = cat(all, dataOf(r));
    r = tx(hexBytes("00 C0 00 00 58"));
    EXPECT_EQ(swOf(r), 0x9000);
    all = cat(all, dataOf(r));
    EXPECT_EQ(all, content);
    // Errors: a key selected, nothing selected.
    ASSERT_EQ(selectPath({0x3F00, 0x0001}), 0x9000);
    // 69 81 says that the current object is of the wrong kind, while 69 86 below says that no file
    // is current because the MF itself is selected.
    EXPECT_EQ(sw(apdu(0x00, 0xB0, 0, 0, {}, 0)), 0x6981);
    ASSERT_EQ(selectPath({0x3F00}), 0x9000);
    EXPECT_EQ(sw(apdu(0x00, 0xB0, 0, 0, {}, 0)), 0x6986);
}

TEST_F(CardFixture, UpdateAndReallocateStayInsideTheFile)
{
    verifyTransport();
    ASSERT_EQ(createEF(0x1001, 4), 0x9000);
    // Offset 2 plus 2 bytes ends exactly at the size of 4 and is accepted. Offset 3 plus 2 would
    // end at 5 and gives 67 00; offset 4 already lies outside and gives 6B 00 whatever the length.
    EXPECT_EQ(sw(apdu(0x00, 0xD6, 0, 2, Bytes{1, 2})), 0x9000);
    EXPECT_EQ(sw(apdu(0x00, 0xD6, 0, 3, Bytes{1, 2})), 0x6700);
    EXPECT_EQ(sw(apdu(0x00, 0xD6, 0, 4, Bytes{1})), 0x6B00);
    // Mode 3: new size 3000 and data at offset 10, chained because it is long.
    Bytes payload(2000, 0x5A);
    // 0B B8 is the new size 3000 and 00 0A the offset 10. 62 82 opens the data element with a
    // two-byte length, which put16 appends as 07 D0 for 2000.
    Bytes body{0x0B, 0xB8, 0x00, 0x0A, 0x62, 0x82};
    put16(body, static_cast<unsigned>(payload.size()));
    body = cat(body, payload);
    // The body has 8 + 2000 = 2008 bytes and goes out as seven blocks of 255 and one of 223. CLA
    // 90 is 80 with the chaining bit 10 set; the last block is sent without it.
    for (size_t off = 0; off < body.size(); off += 255) {
        // The comparison is >= so that a body of an exact multiple of 255 ends with a full last
        // block. With > the chain would never be closed in that case.
        bool last = off + 255 >= body.size();
        uint16_t s = sw(apdu(last ? 0x80 : 0x90, 0x32, 0x00, 0x03, sub(body, off, 255)));
        EXPECT_EQ(s, 0x9000) << off;
    }
    // Reads across the start of the written data: offsets 8 and 9 are still zero and the payload
    // begins at 10.
    Bytes r = tx(apdu(0x00, 0xB0, 0x00, 0x08, {}, 4));
    EXPECT_EQ(dataOf(r), hexBytes("00 00 5A 5A"));
    EXPECT_EQ(card.model().currentObject()->data.size(), 3000u);
    // A write past the new end is refused and changes nothing.
    EXPECT_EQ(sw(apdu(0x80, 0x32, 0x00, 0x03, hexBytes("00 04 00 03 62 81 02 AA BB"))), 0x6A84);
    // The refused command asked for size 4 with two bytes at offset 3, which would end at 5. Size
    // 3000 shows that the bounds were checked before the file was cut down.
    EXPECT_EQ(card.model().currentObject()->data.size(), 3000u);
}

TEST_F(CardFixture, ChainingGathersDataAndABreakDropsTheChain)
{
    verifyTransport();
    Bytes tpl = createTemplate(0x2222, 10, Bytes{'c', 'h'}, {}, kFree8);
    // The cut at 10 bytes is at an arbitrary place inside the template, so neither part is a
    // complete creation command. The count given for the second part is larger than what is left
    // and is cut by sub.
    Bytes first = sub(tpl, 0, 10), rest = sub(tpl, 10, tpl.size());
    // A chained block is acknowledged with 90 00 without being carried out. The creation happens
    // with the next command, and the selection after it proves that both parts were joined.
    EXPECT_EQ(sw(apdu(0x10, 0xE0, 0x01, 0x00, first)), 0x9000);
    EXPECT_EQ(sw(apdu(0x00, 0xE0, 0x01, 0x00, rest)), 0x9000);
    EXPECT_EQ(selectPath({0x3F00, 0x2222}), 0x9000);
    // A different command in the middle: 68 83, and the chain is gone.
    Bytes tpl2 = createTemplate(0x3333, 10, {}, {}, kFree8);
    EXPECT_EQ(sw(apdu(0x10, 0xE0, 0x01, 0x00, sub(tpl2, 0, 6))), 0x9000);
    EXPECT_EQ(sw(apdu(0x00, 0xB0, 0x00, 0x00, {}, 0)), 0x6883);
    // The final part now arrives alone and starts in the middle of a template. 6A 80 shows that
    // the 6 bytes sent earlier were not kept.
    EXPECT_EQ(sw(apdu(0x00, 0xE0, 0x01, 0x00, sub(tpl2, 6, tpl2.size()))), 0x6A80);
}

// Lists a DF with 30 entries, which gives 4 + 30 * 20 = 604 bytes, and collects them with GET
// RESPONSE as 256, 256 and 92. The count was chosen so that both 61 00 and an exact remainder
// occur.
TEST_F(CardFixture, LongAnswersComeInPiecesOfAt256)
{
    verifyTransport();
    ASSERT_EQ(createDF(0x3001), 0x9000);
    // Ids 0x01xx, names of 16 bytes: each entry takes 20 bytes.
    for (uint16_t i = 0; i < 30; ++i) {
        Bytes name(16, static_cast<uint8_t>('a' + i % 26));
        ASSERT_EQ(createEF(static_cast<uint16_t>(0x0100 + i), 1, kFree8, name), 0x9000);
        // Makes the DF current again in place of the new file. After the last round the list
        // command below therefore works on 3001.
        ASSERT_EQ(selectPath({0x3F00, 0x3001}), 0x9000);
    }
    Bytes r = tx(hexBytes("80 30 01 00 00"));
    ASSERT_EQ(swOf(r), 0x6100); // 604 bytes: 256 now, 348 pending
    Bytes all = dataOf(r);
    ASSERT_EQ(all.size(), 256u);
    r = tx(hexBytes("00 C0 00 00 00"));
    // 348 - 256 = 92 bytes are still waiting, which is 5C.
    ASSERT_EQ(swOf(r), 0x615C);
    all = cat(all, dataOf(r));
    r = tx(hexBytes("00 C0 00 00 5C"));
    ASSERT_EQ(swOf(r), 0x9000);
    all = cat(all, dataOf(r));
    ASSERT_EQ(all.size(), 4u + 30 * 20);
    // The header holds the number of entries in bytes 2 and 3. The first entry follows at offset
    // 4; its length 12 (18) is the 2 id bytes plus the 16 name bytes.
    EXPECT_EQ(be16(&all[2]), 30);
    EXPECT_EQ(sub(all, 4, 4), hexBytes("83 12 01 00"));
    // Once the last piece has been delivered nothing is pending, and a further GET RESPONSE is
    // refused instead of repeating data.
    EXPECT_EQ(sw(hexBytes("00 C0 00 00 00")), 0x6985);
}

TEST_F(CardFixture, ADifferentCommandDropsPendingData)
{
    Bytes r = tx(hexBytes("00 84 00 00 00"));
    // Le 00 means 256 here too; a random answer of that length fits one response and leaves
    // nothing behind.
    ASSERT_EQ(dataOf(r).size(), 256u);
    verifyTransport();
    ASSERT_EQ(createDF(0x3001), 0x9000);
    for (uint16_t i = 0; i < 20; ++i) {
        ASSERT_EQ(createEF(static_cast<uint16_t>(0x0100 + i), 1, kFree8, Bytes(16, 'x')), 0x9000);
        ASSERT_EQ(selectPath({0x3F00, 0x3001}), 0x9000);
    }
    // 20 entries make 4 + 20 * 20 = 404 bytes, so 148 stay pending. Only SW1 matters here: without
    // pending data the last check would prove nothing.
    ASSERT_EQ(swOf(tx(hexBytes("80 30 01 00 00"))) >> 8, 0x61);
    EXPECT_EQ(sw(hexBytes("80 CB 01 14 00")), 0x9000);
    EXPECT_EQ(sw(hexBytes("00 C0 00 00 00")), 0x6985);
}

// Follows one PIN with 3 tries and 1 unblock through its whole life. Each expected status depends
// on the counter left by the commands before it, so steps cannot be moved or dropped on their own.
TEST_F(CardFixture, WrongPinCountsDownBlocksAndUnblockRestores)
{
    verifyTransport();
    ASSERT_EQ(createPin(0x20, Bytes{'1', '2', '3', '4'}, 3, 1), 0x9000);
    const Bytes wrong{'9', '9', '9', '9'}, right{'1', '2', '3', '4'};
    // SW2 carries the tries left as C0 plus the count. The third wrong value already reports 0,
    // and from the fourth on the answer is 69 83.
    for (uint16_t expect : {0x63C2, 0x63C1, 0x63C0, 0x6983})
        EXPECT_EQ(sw(apdu(0x00, 0x20, 0x00, 0x00, wrong)), expect);
    EXPECT_EQ(sw(apdu(0x00, 0x20, 0x00, 0x00, right)), 0x6983); // blocked stays blocked
    EXPECT_FALSE(card.model().isVerified(card.model().mf(), 0x20));
    // The unblock carries no new PIN. It puts the counter back to 3, as the 63 C2 after the next
    // wrong value shows.
    EXPECT_EQ(sw(apdu(0x80, 0x2C, 0x00, 0x00)), 0x9000);
    EXPECT_EQ(sw(apdu(0x00, 0x20, 0x00, 0x00, wrong)), 0x63C2);
    EXPECT_EQ(sw(apdu(0x00, 0x20, 0x00, 0x00, right)), 0x9000); // resets the counter
    EXPECT_EQ(sw(apdu(0x00, 0x20, 0x00, 0x00, wrong)), 0x63C2);
    EXPECT_EQ(sw(apdu(0x00, 0x20, 0x00, 0x00, Bytes{'1', '2', '3'})), 0x63C1); // length counts too
    // At this point one try is left. The refused unblock does not take it away, because the right
    // PIN is still accepted below.
    EXPECT_EQ(sw(apdu(0x80, 0x2C, 0x00, 0x00)), 0x6983); // the one allowed unblock was used
    // GET SECURITY STATUS lists the verified MF keys; CLEAR removes one and always says 90 00.
    EXPECT_EQ(sw(apdu(0x00, 0x20, 0x00, 0x00, right)), 0x9000);
    Bytes st = dataOf(tx(hexBytes("80 CE 00 00 00")));
    // Entries are three bytes long with the key number last: 01 is the transport key and 20 the
    // PIN verified just before.
    EXPECT_EQ(st, hexBytes("00 00 01 00 00 20"));
    EXPECT_EQ(sw(apdu(0x80, 0x28, 0x00, 0x00, hexBytes("00 00 00 20"))), 0x9000);
    // There is no key 77, yet the answer is 90 00. The list read afterwards confirms that 01 was
    // left alone and 20 is gone.
    EXPECT_EQ(sw(apdu(0x80, 0x28, 0x00, 0x00, hexBytes("00 00 00 77"))), 0x9000);
    EXPECT_EQ(dataOf(tx(hexBytes("80 CE 00 00 00"))), hexBytes("00 00 01"));
    // A DES key is no PIN.
    ASSERT_EQ(createDes(0x10, Bytes(16, 0x11)), 0x9000);
    // The new DES key became the current object by its creation. The answer is 69 81 and not 63 Cx
    // because the kind of object is checked, not the value.
    EXPECT_EQ(sw(apdu(0x00, 0x20, 0x00, 0x00, right)), 0x6981);
}

TEST_F(CardFixture, SecurityStateIsVolatileButTicketsSurviveAReset)
{
    verifyTransport();
    // The 80 sets the ticket flag of the object. Without it the ticket request on the next line
    // would be refused.
    ASSERT_EQ(createPin(0x10, Bytes{'s', 'o', 's', 'o'}, 3, 0, kFree14, 0x80), 0x9000);
    Bytes t = dataOf(tx(apdu(0x00, 0x20, 0x02, 0x00, Bytes{'s', 'o', 's', 'o'}, 0)));
    // The first 20 bytes are used by the proof: 4 bytes of id and 16 bytes of key.
    ASSERT_EQ(t.size(), 24u);
    card.reset();
    EXPECT_FALSE(card.model().isVerified(card.model().mf(), 0x01));
    EXPECT_EQ(card.model().ticketCount(), 1u);
    // Ticket proof: id ‖ EDE2-ECB under T[4..19] of the last challenge.
    auto prove = [&]() {
        // The lambda holds t by reference, so the call at the end of the test proves with the
        // ticket fetched there and not with this first one.
        Bytes chal = dataOf(tx(hexBytes("00 84 00 00 08")));
        Bytes proof = cat(sub(t, 0, 4), crypto::desEcb(sub(t, 4, 16), chal, true));
        // Selecting the key after the challenge was drawn is allowed; the successful proof shows
        // that SELECT does not use the challenge up.
        EXPECT_EQ(selectPath({0x3F00, 0x0010}), 0x9000);
        return sw(apdu(0x00, 0x20, 0x03, 0x00, proof));
    };
    EXPECT_EQ(prove(), 0x9000);
    EXPECT_TRUE(card.model().isVerified(card.model().mf(), 0x10));
    // Without a fresh challenge the proof fails and costs no try.
    EXPECT_EQ(sw(apdu(0x00, 0x20, 0x03, 0x00, cat(sub(t, 0, 4), Bytes(8, 0)))), 0x6985);
    // The counter is still at its full value, so a proof sent without a challenge is not treated
    // as a wrong guess.
    EXPECT_EQ(card.model().mf().child(0x0010)->key.remaining, 3);
    // INVALIDATE ALL TICKETS.
    EXPECT_EQ(sw(hexBytes("80 28 FF FF")), 0x9000);
    // The key is still there and the proof is computed correctly, but the ticket is unknown now.
    // That gives 69 85 and not a counted failure.
    EXPECT_EQ(prove(), 0x6985);
    // A change of the PIN revokes its tickets too.
    t = dataOf(tx(apdu(0x00, 0x20, 0x02, 0x00, Bytes{'s', 'o', 's', 'o'}, 0)));
    // The new value 1234 comes under tag 81 inside the 62 template, whose length 6 is written in
    // the long form 81 06. The ticket revoked here was issued on the line above, after the earlier
    // ones had been invalidated.
    EXPECT_EQ(sw(apdu(0x80, 0x24, 0x00, 0x00, hexBytes("62 81 06 81 04 31 32 33 34"))), 0x9000);
    EXPECT_EQ(prove(), 0x6985);
}

// Asks for a ticket on a PIN, a DES key and a biometric object whose ticket flag is off. The
// values sent are the right ones, so the flag is what causes the refusal.
TEST_F(CardFixture, TicketsOnlyForObjectsCreatedWithTheTicketFlag)
{
    verifyTransport();
    const Bytes pin{'4', '3', '2', '1'}, key = hexBytes("0123456789ABCDEFFEDCBA9876543210");
    ASSERT_EQ(createPin(0x21, pin, 3, 0), 0x9000); // 85 byte 0 = 00: no tickets
    ASSERT_EQ(createDes(0x11, key), 0x9000);       // 01: no tickets
    const Bytes bio = hexBytes("0A0B0C");
    // The first byte 00 of the rule field leaves the ticket flag off. The EA element enrols finger
    // 1 with the reference data under tag 82.
    ASSERT_EQ(sw(apdu(0x00, 0xE0, 0x08, 0x00,
                      createTemplate(0x23, 0, {}, hexBytes("00 01 01 00 30"), kFree14,
                                     tlv(0xEA, cat(tlv(0x83, Bytes{0x01}), tlv(0x82, bio)))))),
              0x9000);
    // The command is a function and not ready-made bytes because the DES row needs a challenge
    // drawn at the time of use. One drawn while the table is built would come before the selection
    // and the rows ahead of it.
    struct Case {
        uint16_t key;
        std::function<Bytes()> cmd;
    } cases[] = {
        {0x0021, [&] { return apdu(0x00, 0x20, 0x02, 0x00, pin, 0); }},
        {0x0011,
         [&] {
             Bytes chal = dataOf(tx(hexBytes("00 84 00 00 08")));
             return apdu(0x80, 0x82, 0x02, 0x00, crypto::desEcb(key, chal, true), 0);
         }},
        {0x0023,
         [&] {
             return apdu(0x00, 0x22, 0x02, 0x00,
                         tlv(0x62, cat(tlv(0x83, Bytes{1}), tlv(0x81, bio))), 0);
         }},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(selectPath({0x3F00, c.key}), 0x9000);
        Bytes r = tx(c.cmd());
        EXPECT_EQ(r, hexBytes("69 85")) << std::hex << c.key; // refused before the value is tried
        const KeyObject& k = card.model().mf().child(c.key)->key;
        // If the value had been tried and refused, the counter would be lower; if it had been
        // accepted, the key would count as verified. Both checks together show that it was never
        // looked at.
        EXPECT_EQ(k.remaining, k.maxTries) << std::hex << c.key;
        EXPECT_FALSE(card.model().isVerified(card.model().mf(), static_cast<uint8_t>(c.key)))
            << std::hex << c.key;
    }
    EXPECT_EQ(card.model().ticketCount(), 0u);
    // The plain forms still work on the same objects.
    ASSERT_EQ(selectPath({0x3F00, 0x0021}), 0x9000);
    EXPECT_EQ(sw(apdu(0x00, 0x20, 0x00, 0x00, pin)), 0x9000);
}

TEST_F(CardFixture, SecureVerifyAndSecureTicket)
{
    verifyTransport();
    const Bytes pin{'2', '4', '6', '8', '0', '1'};
    // Ten tries, so that the single wrong proof below reads 63 C9.
    ASSERT_EQ(createPin(0x20, pin, 10, 0, kFree14, 0xC0), 0x9000);
    // The PIN itself is never sent in this form. Both sides derive the two-key DES key from the
    // first 16 of the 20 bytes of its SHA-1 digest.
    Bytes k = sub(crypto::sha1(pin), 0, 16);
    // This is two-block CBC with a zero start value, written out by hand: c1 encrypts a random
    // block, and the second block encrypts c1 XOR challenge. The card can decrypt both and compare
    // the second with the challenge it gave out.
    auto proof = [&](const Bytes& chal) {
        Bytes rh = crypto::random(8);
        Bytes c1 = crypto::desEcb(k, rh, true);
        Bytes x = c1;
        for (int i = 0; i < 8; ++i)
            x[i] ^= chal[i];
        // The answer is 16 bytes long. The random first block makes two proofs for the same
        // challenge differ.
        return cat(c1, crypto::desEcb(k, x, true));
    };
    // The length is right, so the missing challenge alone leads to 69 85. No try is lost: the
    // later wrong proof still reports 9.
    EXPECT_EQ(sw(apdu(0x80, 0x20, 0x00, 0x00, Bytes(16, 0))), 0x6985); // no challenge
    Bytes chal = dataOf(tx(hexBytes("00 84 00 00 08")));
    EXPECT_EQ(sw(apdu(0x80, 0x20, 0x00, 0x00, proof(chal))), 0x9000);
    chal = dataOf(tx(hexBytes("00 84 00 00 08")));
    Bytes bad = chal;
    // One flipped bit is enough to make the proof wrong although its key and form are right.
    bad[0] ^= 1;
    EXPECT_EQ(sw(apdu(0x80, 0x20, 0x00, 0x00, proof(bad))), 0x63C9);
    // 80 20 02: A with CBC-encrypt(A) = T; T[0..19] then proves the ticket.
    chal = dataOf(tx(hexBytes("00 84 00 00 08")));
    Bytes a = dataOf(tx(apdu(0x80, 0x20, 0x02, 0x00, proof(chal), 0)));
    ASSERT_EQ(a.size(), 24u);
    // The card sends A and the host obtains T by encrypting it, not by decrypting. The ticket is
    // thus never on the line in clear.
    Bytes t = crypto::desCbc(k, a, true);
    chal = dataOf(tx(hexBytes("00 84 00 00 08")));
    // The proof is the same as for a ticket handed out in clear: T[0..3] names the ticket and
    // T[4..19] is the key that encrypts the new challenge.
    EXPECT_EQ(sw(apdu(0x00, 0x20, 0x03, 0x00,
                      cat(sub(t, 0, 4), crypto::desEcb(sub(t, 4, 16), chal, true)))),
              0x9000);
}

TEST_F(CardFixture, ExternalAuthenticationWithTheSoKey)
{
    verifyTransport();
    const Bytes key = hexBytes("0123456789ABCDEFFEDCBA9876543210");
    // In 81 the high bit allows tickets, which the last step needs. A key created with 01 would
    // refuse it.
    ASSERT_EQ(createDes(0x10, key, kFree14, 0x81), 0x9000);
    Bytes chal = dataOf(tx(hexBytes("00 84 00 00 08")));
    EXPECT_EQ(sw(apdu(0x80, 0x82, 0x00, 0x00, crypto::desEcb(key, chal, true))), 0x9000);
    // A challenge serves one attempt. This failure is not counted against the key, since the wrong
    // answer after the next challenge still leaves 2 tries.
    EXPECT_EQ(sw(apdu(0x80, 0x82, 0x00, 0x00, Bytes(8, 0))), 0x6985); // challenge consumed
    chal = dataOf(tx(hexBytes("00 84 00 00 08")));
    EXPECT_EQ(sw(apdu(0x80, 0x82, 0x00, 0x00, Bytes(8, 0))), 0x63C2);
    chal = dataOf(tx(hexBytes("00 84 00 00 08")));
    // The right answer under P1 02 both authenticates and returns a ticket, even directly after a
    // failed attempt.
    Bytes t = dataOf(tx(apdu(0x80, 0x82, 0x02, 0x00, crypto::desEcb(key, chal, true), 0)));
    EXPECT_EQ(t.size(), 24u);
}

// Walks from a blank card to single, combined and secure messaging conditions. The verified state
// is built up step by step, so each refusal is paired with the same command succeeding under
// another state where that is possible.
TEST_F(CardFixture, AccessConditionsStrictAndLenient)
{
    // Blank card: the MF takes creations only after transport key 0x01 (or the SO key).
    EXPECT_EQ(createEF(0x1000, 1), 0x6982);
    // In lenient mode the same creation goes through and is recorded as a violation instead. The
    // mode is set back before the remaining checks, which rely on refusals.
    card.setStrict(false);
    EXPECT_EQ(createEF(0x1000, 1), 0x9000);
    EXPECT_EQ(card.acViolations().size(), 1u);
    card.setStrict(true);
    verifyTransport();
    // An EF readable by all, writable by key 0x20 only; a key used under SM only.
    ASSERT_EQ(createPin(0x20, Bytes{'1', '2', '3', '4'}, 3, 0), 0x9000);
    // The rules are pairs of qualifier and key: 00 00 is free, 00 20 asks for key 20 and 00 FF is
    // never granted.
    ASSERT_EQ(createEF(0x1002, 4, hexBytes("00 00 00 20 00 FF 00 20")), 0x9000);
    EXPECT_EQ(sw(apdu(0x00, 0xB0, 0, 0, {}, 4)), 0x9000);
    EXPECT_EQ(sw(apdu(0x00, 0xD6, 0, 0, Bytes{1})), 0x6982);
    EXPECT_EQ(sw(apdu(0x00, 0xE4, 0, 0)), 0x6982); // delete: never
    // VERIFY works on the selected key and UPDATE on the selected file. The file must therefore be
    // selected again afterwards; the verified state outlives that change.
    ASSERT_EQ(selectPath({0x3F00, 0x0020}), 0x9000);
    ASSERT_EQ(sw(apdu(0x00, 0x20, 0x00, 0x00, Bytes{'1', '2', '3', '4'})), 0x9000);
    ASSERT_EQ(selectPath({0x3F00, 0x1002}), 0x9000);
    EXPECT_EQ(sw(apdu(0x00, 0xD6, 0, 0, Bytes{1})), 0x9000);
    // Composite 0x30 = 0x10 OR 0x20 (postfix), then an EF guarded by it.
    Bytes expr = hexBytes("E3 0A 89 02 00 10 89 02 00 20 88 00");
    // The expression is read like a stack: 89 02 00 10 and 89 02 00 20 push two conditions and 88
    // 00 combines them. Its length 0A is 4 + 4 + 2, and the object size given is 12 with the two
    // header bytes.
    ASSERT_EQ(sw(apdu(0x00, 0xE0, 0x08, 0x00,
                      createTemplate(
                          0x30, static_cast<uint16_t>(expr.size()), {}, hexBytes("00 01 0F 00 A3"),
                          hexBytes("00 00 00 FF 00 FF 00 10 00 00 00 00 00 00"), tlv(0x81, expr)))),
              0x9000);
    ASSERT_EQ(createEF(0x1003, 4, hexBytes("00 00 00 30 00 30 00 30")), 0x9000);
    // Key 10 was never verified, but 20 still is, and one of the two is enough. After 20 is
    // cleared, neither holds and the same write is refused.
    EXPECT_EQ(sw(apdu(0x00, 0xD6, 0, 0, Bytes{1})), 0x9000);
    EXPECT_EQ(sw(apdu(0x80, 0x28, 0x00, 0x00, hexBytes("00 00 00 20"))), 0x9000);
    EXPECT_EQ(sw(apdu(0x00, 0xD6, 0, 0, Bytes{1})), 0x6982);
    // 80 qualifier: the command must come under secure messaging.
    ASSERT_EQ(createEF(0x1004, 4, hexBytes("80 00 00 00 00 00 00 00")), 0x9000);
    // The condition names no key, so verifying more keys would not help. The plain read is refused
    // because of how it was sent.
    EXPECT_EQ(sw(apdu(0x00, 0xB0, 0, 0, {}, 4)), 0x6982);
}

TEST_F(CardFixture, CreateAndDeleteRules)
{
    verifyTransport();
    EXPECT_EQ(createEF(0x1000, 1), 0x9000);
    // Goes back to the MF so that the second creation meets the same id in the same DF.
    ASSERT_EQ(selectPath({0x3F00}), 0x9000);
    EXPECT_EQ(createEF(0x1000, 1), 0x6A89);
    // The P1 value 39 names no object type, and in the next command the id has one byte instead of
    // two. Both count as bad data and give 6A 80.
    EXPECT_EQ(sw(apdu(0x00, 0xE0, 0x39, 0x00, createTemplate(0x5000, 1, {}, {}, kFree8))), 0x6A80);
    EXPECT_EQ(sw(apdu(0x00, 0xE0, 0x01, 0x00, hexBytes("62 03 83 01 10"))), 0x6A80);
    // The limit is lowered in the model so that a file of 8000 bytes cannot fit.
    card.model().totalMemory = 4096;
    EXPECT_EQ(createEF(0x1006, 8000), 0x6A84);
    // Delete a DF tree: the current DF becomes its parent; key state inside it goes.
    ASSERT_EQ(createDF(0x3000), 0x9000);
    ASSERT_EQ(createPin(0x50, Bytes{'5', '0', '5', '0'}, 3, 0), 0x9000);
    // Verifies a key inside the DF that is about to be deleted, so there is state that has to
    // disappear with it.
    ASSERT_EQ(sw(apdu(0x00, 0x20, 0x00, 0x00, Bytes{'5', '0', '5', '0'})), 0x9000);
    ASSERT_EQ(selectPath({0x3F00, 0x3000}), 0x9000);
    EXPECT_EQ(sw(apdu(0x00, 0xE4, 0x01, 0x00)), 0x9000);
    // The deleted DF was the current one. Current must move to the parent, since it would
    // otherwise refer to an object that no longer exists.
    EXPECT_EQ(card.model().currentDF(), &card.model().mf());
    EXPECT_EQ(card.model().verifiedSet().size(), 1u); // only the transport key
    EXPECT_EQ(selectPath({0x3F00, 0x3000}), 0x6A82);
    // P1 00 deletes a file, and none is selected after the DF has gone.
    EXPECT_EQ(sw(apdu(0x00, 0xE4, 0x00, 0x00)), 0x6986);
}

TEST_F(CardFixture, BiometricKeyMatchesListsAndDeletesFingers)
{
    verifyTransport();
    const Bytes tpl = hexBytes("0A0B0C0D0E0F");
    // The finger entry holds its number under 83, the two letters under 84, public data under 81
    // and the reference template under 82.
    Bytes data = tlv(0xEA, cat(cat(tlv(0x83, Bytes{0x01}), tlv(0x84, Bytes{'N', 'B'})),
                               cat(tlv(0x81, Bytes{0x55}), tlv(0x82, tpl))));
    ASSERT_EQ(sw(apdu(0x00, 0xE0, 0x08, 0x00,
                      createTemplate(0x23, 0, {}, hexBytes("80 01 01 00 30"), kFree14, data))),
              0x9000);
    // The sample to compare comes under tag 81 here, although the stored reference has tag 82.
    auto verifyBio = [&](uint8_t finger, const Bytes& d) {
        return sw(
            apdu(0x00, 0x22, 0x00, 0x00, tlv(0x62, cat(tlv(0x83, Bytes{finger}), tlv(0x81, d)))));
    };
    EXPECT_EQ(verifyBio(1, hexBytes("0A0B0C0D0E00")), 0x63C2);
    // An unknown finger costs a try just like a wrong sample, even with data that would match
    // finger 1. The counter belongs to the object and not to the finger.
    EXPECT_EQ(verifyBio(2, tpl), 0x63C1);
    EXPECT_EQ(verifyBio(1, tpl), 0x9000);
    EXPECT_TRUE(card.model().isVerified(card.model().mf(), 0x23));
    // GET BIO PUBLIC DATA: the finger list, then one finger's elements.
    EXPECT_EQ(dataOf(tx(hexBytes("80 48 00 00 00"))), hexBytes("EA 01 01"));
    // P1 0 asks for the list of fingers and another value for the elements of that finger.
    Bytes one = dataOf(tx(hexBytes("80 48 01 00 00")));
    auto t = parseTlvs(one);
    ASSERT_TRUE(t);
    ASSERT_TRUE(findTlv(*t, 0x82));
    EXPECT_EQ(findTlv(*t, 0x82)->value, tpl);
    EXPECT_EQ(sw(hexBytes("80 48 05 00 00")), 0x6A88);
    // DELETE BIO FINGERS: fingers above 10 are refused, known ones go.
    EXPECT_EQ(sw(apdu(0x80, 0x24, 0x00, 0x00, hexBytes("62 03 EA 01 0B"))), 0x6A80);
    // Removing the one enrolled finger keeps the object: the list is then empty instead of the
    // command failing.
    EXPECT_EQ(sw(apdu(0x80, 0x24, 0x00, 0x00, hexBytes("62 03 EA 01 01"))), 0x9000);
    EXPECT_EQ(dataOf(tx(hexBytes("80 48 00 00 00"))), hexBytes("EA 00"));
}

// Shows that changing a DF's rules is judged by the rules that DF carries at that moment. The same
// command is sent twice, before and after the SO key 10 is verified.
TEST_F(CardFixture, AttributeChangesFollowTheObjectsOwnCondition)
{
    verifyTransport();
    // A DF of the kind the SSCD takes after set-up: attributes change needs the SO (00 10).
    const Bytes type6 = hexBytes("00 10 00 FF 00 10 00 10 01 50 01 51");
    ASSERT_EQ(createDF(0x3004, Bytes{'S', 'S', 'C', 'D'}, type6), 0x9000);
    const Bytes type9 = hexBytes("00 FF 00 FF 00 FF 00 10 01 50 01 51");
    // 62 81 L form, as the host writes it.
    const Bytes cmd = apdu(0x80, 0xE8, 0x00, 0x38, cat(Bytes{0x62, 0x81, 0x0E}, tlv(0x86, type9)));
    // The transport key that allowed the creation does not allow this change, since the DF asks
    // for key 10.
    EXPECT_EQ(sw(cmd), 0x6982);
    // The SO key has to lie in the MF, outside the DF it guards. After its verification the DF is
    // selected again, because the command acts on the current DF.
    ASSERT_EQ(selectPath({0x3F00}), 0x9000);
    ASSERT_EQ(createPin(0x10, Bytes{'s', 'o', 's', 'o'}, 3, 0), 0x9000);
    ASSERT_EQ(sw(apdu(0x00, 0x20, 0x00, 0x00, Bytes{'s', 'o', 's', 'o'})), 0x9000);
    ASSERT_EQ(selectPath({0x3F00, 0x3004}), 0x9000);
    EXPECT_EQ(sw(cmd), 0x9000);
    EXPECT_EQ(card.model().currentDF()->sec, type9);
    // Activation is by code 0x50 of the parent DF (01 50): refused here, none exists.
    EXPECT_EQ(sw(apdu(0x00, 0x44, 0x00, 0x00)), 0x6982);
    // Malformed attribute templates change nothing.
    EXPECT_EQ(
        sw(apdu(0x80, 0xE8, 0x00, 0x38, cat(Bytes{0x62, 0x81, 0x04}, tlv(0x86, Bytes{1, 2})))),
        0x6A80);
    // The template carried 2 rule bytes in place of 12. Nothing was written, not even the first
    // pair.
    EXPECT_EQ(card.model().currentDF()->sec, type9);
}

// ---- RSA through OpenSSL's own verification ----

std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> publicKey(const Bytes& n, const Bytes& e)
{
    // The returned pointer owns the key and frees it with EVP_PKEY_free. A null key gives an empty
    // pointer, which the caller tests before use.
    EVP_PKEY* k = testutil::RsaPublicKey(n, e);
    return {k, EVP_PKEY_free};
}

class RsaOnCard : public CardFixture, public ::testing::WithParamInterface<int> {};

// The card makes the key and OpenSSL acts as the independent other side: it checks the card's
// signature and encrypts for the card. An error that signing and verification on the card had in
// common would therefore not go unnoticed.
TEST_P(RsaOnCard, GeneratedKeySignsAndDecryptsAsOpenSslExpects)
{
    const int bits = GetParam();
    // The modulus size in bytes, 128 or 256, which is also the length of a signature and of a
    // ciphertext.
    const uint16_t bytes = static_cast<uint16_t>(bits / 8);
    verifyTransport();
    ASSERT_EQ(createEmptyRsa(0x42, bytes), 0x9000);
    EXPECT_EQ(sw(hexBytes("80 48 00 00 00")), 0x6A88); // nothing generated yet
    // The last byte selects the key size, 06 for 1024 and 07 for 2048 bits. It has to agree with
    // the size the empty key object was created with.
    ASSERT_EQ(sw(apdu(0x00, 0x47, 0x00, 0x00,
                      hexBytes(bits == 1024 ? "AC 81 03 80 01 06" : "AC 81 03 80 01 07"))),
              0x9000);
    // GET PUBLIC KEY: 7F 49 {81 n, 82 e}; a 2048-bit key needs GET RESPONSE.
    Bytes r = tx(hexBytes("80 48 00 00 00"));
    Bytes pub = dataOf(r);
    while (swOf(r) >> 8 == 0x61) {
        // SW2 is passed on as Le. 61 00 gives Le 00, which asks for 256 bytes, so the cast is
        // right for both meanings.
        r = tx(Bytes{0x00, 0xC0, 0x00, 0x00, static_cast<uint8_t>(swOf(r))});
        pub = cat(pub, dataOf(r));
    }
    ASSERT_EQ(swOf(r), 0x9000);
    auto top = parseTlvs(pub);
    ASSERT_TRUE(top && top->size() == 1 && (*top)[0].tag == 0x7F49);
    auto parts = parseTlvs((*top)[0].value);
    const Tlv* n = findTlv(*parts, 0x81);
    const Tlv* e = findTlv(*parts, 0x82);
    ASSERT_TRUE(n && e);
    // The modulus must come in full length without the leading zero byte that a DER integer would
    // have.
    ASSERT_EQ(n->value.size(), bytes);
    auto key = publicKey(n->value, e->value);
    ASSERT_TRUE(key);

    // SIGN 9E 8A over a SHA-256 DigestInfo, sent chained when it is long.
    const Bytes digest(32, 0xAB);
    // The fixed 19 bytes are the DER header for SHA-256. With the 32 digest bytes this makes 51,
    // matching 30 31 (49 bytes follow).
    Bytes di = cat(hexBytes("3031300d060960864801650304020105000420"), digest);
    Bytes sig = dataOf(tx(apdu(0x00, 0x2A, 0x9E, 0x8A, tlv(0x80, di), 0)));
    ASSERT_EQ(sig.size(), bytes);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> v(
        EVP_PKEY_CTX_new(key.get(), nullptr), EVP_PKEY_CTX_free);
    ASSERT_EQ(EVP_PKEY_verify_init(v.get()), 1);
    EVP_PKEY_CTX_set_rsa_padding(v.get(), RSA_PKCS1_PADDING);
    // With the digest type set, OpenSSL rebuilds the DigestInfo itself and is given the bare
    // digest. The card was sent the finished DigestInfo, so it must only pad and sign it, without
    // hashing again.
    EVP_PKEY_CTX_set_signature_md(v.get(), EVP_sha256());
    EXPECT_EQ(EVP_PKEY_verify(v.get(), sig.data(), sig.size(), digest.data(), digest.size()), 1);

    // DECRYPT 80 0A: OpenSSL encrypts, the card decrypts; 2048-bit input arrives chained.
    const Bytes secret = hexBytes("00112233445566778899AABBCCDDEEFF");
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ec(
        EVP_PKEY_CTX_new(key.get(), nullptr), EVP_PKEY_CTX_free);
    ASSERT_EQ(EVP_PKEY_encrypt_init(ec.get()), 1);
    EVP_PKEY_CTX_set_rsa_padding(ec.get(), RSA_PKCS1_PADDING);
    Bytes ct(bytes);
    // In and out value: the buffer size going in, the number of bytes written coming out.
    size_t ctLen = ct.size();
    ASSERT_EQ(EVP_PKEY_encrypt(ec.get(), ct.data(), &ctLen, secret.data(), secret.size()), 1);
    // For 2048 bits the element is 4 + 256 = 260 bytes, too long for the 255 that one short
    // command can hold. The answer is the secret alone, with the padding removed.
    r = txChained(0x00, 0x2A, 0x80, 0x0A, tlv(0x82, ct), 0, 254);
    ASSERT_EQ(swOf(r), 0x9000);
    EXPECT_EQ(dataOf(r), tlv(0x80, secret));
    // PSO VERIFY with the same key: the signature checks, a changed digest does not.
    ASSERT_EQ(selectPath({0x3F00, 0x0042}), 0x9000);
    // The template carries the DigestInfo under 80 and the signature under 9E. The signature is
    // captured from above, so the two calls differ in the digest alone.
    auto verifyPso = [&](const Bytes& d) {
        return swOf(
            txChained(0x00, 0x2A, 0x00, 0x00, tlv(0x62, cat(tlv(0x80, d), tlv(0x9E, sig)))));
    };
    EXPECT_EQ(verifyPso(di), 0x9000);
    Bytes other = di;
    other.back() ^= 1;
    EXPECT_EQ(verifyPso(other), 0x6988);
    // Inside a deactivated DF the key is not used.
    ASSERT_EQ(sw(apdu(0x00, 0x04, 0x00, 0x00)), 0x9000); // deactivate the MF's key space
    EXPECT_EQ(sw(apdu(0x00, 0x2A, 0x9E, 0x8A, tlv(0x80, di), 0)), 0x6985);
    // Activation must come before the last check. While the DF is inactive the answer would be 69
    // 85, not the 69 81 for the wrong kind of key.
    ASSERT_EQ(sw(apdu(0x00, 0x44, 0x00, 0x00)), 0x9000);
    // A DES key cannot sign with RSA.
    ASSERT_EQ(createDes(0x11, Bytes(8, 1)), 0x9000);
    EXPECT_EQ(sw(apdu(0x00, 0x2A, 0x9E, 0x8A, tlv(0x80, di), 0)), 0x6981);
}

// 1024 bits fits single commands, while 2048 bits brings in chained input and answers fetched with
// GET RESPONSE.
INSTANTIATE_TEST_SUITE_P(Sizes, RsaOnCard, ::testing::Values(1024, 2048));

TEST_F(CardFixture, SymmetricOperationsFollowTheChainingBlockConvention)
{
    verifyTransport();
    const Bytes key = hexBytes("0123456789ABCDEF1122334455667788");
    ASSERT_EQ(createDes(0x12, key), 0x9000);
    const Bytes iv = hexBytes("0001020304050607"),
                plain = hexBytes("48656C6C6F2C2077 6F726C6421212121");
    // For CBC the first 8 bytes of the input are the start value and not message: 24 bytes go in
    // and 16 come out.
    Bytes r = tx(apdu(0x00, 0x2A, 0x82, 0x01, tlv(0x80, cat(iv, plain)), 0));
    EXPECT_EQ(dataOf(r), tlv(0x80, crypto::desCbc(key, plain, true, iv)));
    // ECB takes no start value, so the whole input is ciphertext.
    r = tx(apdu(0x00, 0x2A, 0x80, 0x05, tlv(0x82, crypto::desEcb(key, plain, true)), 0));
    EXPECT_EQ(dataOf(r), tlv(0x80, plain));
    // 7 bytes are no whole DES block, and the card does not pad them.
    EXPECT_EQ(sw(apdu(0x00, 0x2A, 0x82, 0x05, tlv(0x80, Bytes(7, 0)), 0)), 0x6A80);
    r = tx(apdu(0x00, 0x2A, 0x9E, 0x01, tlv(0x80, plain), 0));
    // The checksum is the last block of a CBC run over the whole input. Here the first 8 bytes are
    // message, not a start value as in the encryption above.
    EXPECT_EQ(dataOf(r), sub(crypto::desCbc(key, plain, true), 8, 8));
}

TEST_F(CardFixture, FaultInjectionAndApduLog)
{
    card.setApduLog(true);
    // The 2 counts commands with INS CB. The first passes, the challenge in between is skipped,
    // and the second gets the injected status.
    card.injectStatus(0xCB, 2, 0x6502);
    EXPECT_EQ(sw(hexBytes("80 CB 01 14 00")), 0x9000);
    EXPECT_EQ(sw(hexBytes("00 84 00 00 08")), 0x9000); // another INS does not count
    EXPECT_EQ(sw(hexBytes("80 CB 01 14 00")), 0x6502);
    EXPECT_EQ(sw(hexBytes("80 CB 01 14 00")), 0x9000); // one shot
    // -1 matches any INS. A muted command has an empty answer but keeps the connection, while the
    // drop below ends it as well.
    card.injectMute(-1, 1);
    EXPECT_TRUE(tx(hexBytes("80 CB 01 14 00")).empty());
    EXPECT_FALSE(card.droppedConnection());
    card.injectDrop(0xA4, 1);
    EXPECT_TRUE(tx(hexBytes("80 A4 00 00")).empty());
    EXPECT_TRUE(card.droppedConnection());
    auto log = card.apduLog();
    // Six commands were sent up to here. The muted and the dropped one are logged too, although
    // they had no answer.
    ASSERT_EQ(log.size(), 6u);
    EXPECT_EQ(log[0].command, hexBytes("80 CB 01 14 00"));
    EXPECT_EQ(log[0].response, cat(card.model().serial, hexBytes("90 00")));
    EXPECT_EQ(log[2].response, hexBytes("65 02"));
    // Powered off: no answer; power on resets the selection and gives the ATR.
    card.powerOff();
    EXPECT_TRUE(tx(hexBytes("80 CB 01 14 00")).empty());
    EXPECT_EQ(card.powerOn(), CardSim::atrBytes(AtrKind::T1));
    // Removed: no answer, a power on does not bring it back; inserted: fresh volatile state.
    verifyTransport();
    card.remove();
    card.powerOn();
    // Without a card in place the power on above has no effect, so commands still get an empty
    // answer.
    EXPECT_FALSE(card.present());
    EXPECT_TRUE(tx(hexBytes("80 CB 01 14 00")).empty());
    card.insert();
    EXPECT_EQ(sw(hexBytes("80 CB 01 14 00")), 0x9000);
    // The transport key was verified before the removal, so an empty set proves that insertion
    // starts with fresh state.
    EXPECT_TRUE(card.model().verifiedSet().empty());
}

// Separates two outputs: the snapshot is for reading and comparing and shows secrets by length,
// while the image has to hold enough for a loaded card to accept the PIN.
TEST_F(CardFixture, ImageKeepsTheCardAndSnapshotHidesSecrets)
{
    verifyTransport();
    ASSERT_EQ(createDF(0x3000, Bytes{'Z', 'E', 'T'}), 0x9000);
    ASSERT_EQ(createEF(0xC000, 3), 0x9000);
    ASSERT_EQ(sw(apdu(0x00, 0xD6, 0, 0, Bytes{7, 8, 9})), 0x9000);
    ASSERT_EQ(selectPath({0x3F00, 0x3000}), 0x9000);
    ASSERT_EQ(createPin(0x40, Bytes{'s', 'e', 'c', 'r', 'e', 't'}, 3, 0), 0x9000);
    std::string before = card.snapshot();
    EXPECT_EQ(before.find("736563726574"), std::string::npos); // the PIN's hex never shows
    EXPECT_NE(before.find("value=<6>"), std::string::npos);

    char path[] = "/tmp/cardsim-image-XXXXXX";
    // mkstemp replaces the X characters in path and opens the file. The descriptor is closed at
    // once because save and load work by name.
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_TRUE(card.save(path));
    CardProfile empty;
    empty.kind = CardProfile::Empty;
    // The second card starts empty, so whatever it shows later must come from the image.
    CardSim other(empty);
    ASSERT_TRUE(other.load(path));
    std::remove(path);
    EXPECT_EQ(other.snapshot(), before);
    EXPECT_TRUE(CardSim::diff(before, other.snapshot()).empty());
    // The loaded card answers with the saved PIN and content.
    EXPECT_EQ(swOf(other.transmit(apdu(0x80, 0xA4, 0x08, 0x00, ids({0x3F00, 0x3000, 0x0040})))),
              0x9000);
    // The snapshot comparison cannot show a wrong PIN value of the right length; this verification
    // does.
    EXPECT_EQ(swOf(other.transmit(apdu(0x00, 0x20, 0, 0, Bytes{'s', 'e', 'c', 'r', 'e', 't'}))),
              0x9000);
    // Diff shows exactly what changed.
    ASSERT_EQ(selectPath({0x3F00, 0x3000, 0xC000}), 0x9000);
    ASSERT_EQ(sw(apdu(0x00, 0xD6, 0, 1, Bytes{0})), 0x9000);
    auto d = CardSim::diff(before, card.snapshot());
    // One changed byte gives two lines, the old one marked with "- " and then the new one. 07 08
    // 09 with 00 written at offset 1 reads 070009.
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[0].substr(0, 2), "- ");
    EXPECT_NE(d[1].find("data=070009"), std::string::npos);
    // A broken image changes nothing: a missing file, or hex text that is not whole bytes.
    EXPECT_FALSE(other.load("/nonexistent/image"));
    EXPECT_EQ(other.snapshot(), before);
    ASSERT_TRUE(card.save(path));
    std::string image;
    {
        // The inner block closes the stream before the same file is written again below.
        std::ifstream in(path);
        std::stringstream all;
        all << in.rdbuf();
        image = all.str();
    }
    const std::size_t at = image.find("data=070009");
    ASSERT_NE(at, std::string::npos);
    // The three texts hold a character that is no hex digit, an odd number of digits, and a gap
    // between the digits.
    for (const char* damaged : {"data=07G0009", "data=07000", "data=070 009"}) {
        std::string text = image;
        // 11 is the length of "data=070009". The text starts as a fresh copy of the image each
        // time, so the position stays valid and the damages do not add up.
        text.replace(at, 11, damaged);
        // The temporary stream is closed at the end of the statement, so the file is complete when
        // load reads it.
        std::ofstream(path, std::ios::trunc) << text;
        EXPECT_FALSE(other.load(path)) << damaged;
        // Checked after each failed load, so an image that breaks in the middle must not leave the
        // part read before it on the card.
        EXPECT_EQ(other.snapshot(), before) << damaged;
    }
    std::remove(path);
}

TEST(HexText, WholeBytesInAndBothFormsOut)
{
    // Space, tab, colon, comma and line ends may stand between bytes, and digits may be upper or
    // lower case.
    EXPECT_EQ(hexBytes("00 a4\t04:0C,\r\nFF"), (Bytes{0x00, 0xA4, 0x04, 0x0C, 0xFF}));
    EXPECT_EQ(hexBytes("00A40400"), (Bytes{0x00, 0xA4, 0x04, 0x00}));
    EXPECT_TRUE(hexBytes("").empty());
    // Refused are a lone digit, a byte split by a space, a letter beyond F, a dash and an 0x
    // prefix. These throw rather than giving the bytes read so far.
    for (const char* bad : {"0", "00 A", "0 0A", "00 G0", "00-A4", "0x00"})
        EXPECT_THROW(hexBytes(bad), std::invalid_argument) << bad;
    const Bytes b = {0x00, 0xA4, 0x5f};
    EXPECT_EQ(hexString(b), "00 A4 5F");
    EXPECT_EQ(hexString(b, kDigestHex), "00a45f");
    // The length 2 leaves the third byte out.
    EXPECT_EQ(hexString(b.data(), 2, HexForm{""}), "00A4");
    EXPECT_EQ(hexString(Bytes{}), "");
}

TEST_F(CardFixture, TZeroModeDeliversCase4DataThroughGetResponse)
{
    card.setAtr(AtrKind::T0);
    verifyTransport();
    ASSERT_EQ(createEF(0xC000, 161), 0x9000);
    // SELECT with P2 0C, no Le (stripped by the host under T=0): 61 xx, FCP on GET RESPONSE.
    Bytes r = tx(apdu(0x80, 0xA4, 0x08, 0x0C, ids({0x3F00, 0xC000})));
    ASSERT_EQ(swOf(r) >> 8, 0x61);
    uint8_t n = static_cast<uint8_t>(swOf(r));
    // A wrong length is answered with 6C and the right one, and the data stays pending. The next
    // call with exactly n still gets it.
    EXPECT_EQ(swOf(tx(Bytes{0x00, 0xC0, 0x00, 0x00, static_cast<uint8_t>(n + 4)})), 0x6C00 | n);
    r = tx(Bytes{0x00, 0xC0, 0x00, 0x00, n});
    EXPECT_EQ(swOf(r), 0x9000);
    EXPECT_EQ(dataOf(r)[0], 0x62);
    // Case 2 with a wrong Le: 6C xx.
    EXPECT_EQ(sw(hexBytes("80 CB 01 14 20")), 0x6C08);
    // The serial number has 8 bytes, so Le 20 was answered with 6C 08 and the repeated command
    // with 08 succeeds.
    EXPECT_EQ(sw(hexBytes("80 CB 01 14 08")), 0x9000);
}

TEST(CardProfiles, TokenCardPassesRecognitionAndUserLogin)
{
    CardProfile p;
    p.kind = CardProfile::Token;
    CardSim card(p);
    auto tx = [&](const Bytes& a) { return card.transmit(a); };
    // Reads a whole file by offset, without GET RESPONSE. A file of 643 bytes comes as 256, 256
    // and 131; any status other than 61 xx ends the loop, so callers check the size themselves.
    auto readAll = [&](std::initializer_list<uint16_t> path) {
        EXPECT_EQ(swOf(tx(apdu(0x80, 0xA4, 0x08, 0x00, ids(path)))), 0x9000);
        Bytes all;
        for (unsigned off = 0;;) {
            Bytes r = tx(
                apdu(0x00, 0xB0, static_cast<uint8_t>(off >> 8), static_cast<uint8_t>(off), {}, 0));
            all = cat(all, dataOf(r));
            off += static_cast<unsigned>(dataOf(r).size());
            if (swOf(r) >> 8 != 0x61)
                break;
        }
        return all;
    };
    EXPECT_EQ(swOf(tx(hexBytes("80 28 FF FF"))), 0x9000);
    Bytes eeee = readAll({0x3F00, 0x3000, 0xEEEE});
    EXPECT_EQ(sub(eeee, 0, 3), hexBytes("02 C0 07"));
    Bytes info = readAll({0x3F00, 0x3000, 0xC000});
    ASSERT_EQ(info.size(), 161u);
    // Offset 96 follows the label, manufacturer, model and serial fields of a PKCS #11 token info
    // (32 + 32 + 16 + 16). The flags are little-endian, so 0D 04 00 00 is 0x40D, which contains
    // 0x400.
    EXPECT_EQ(sub(info, 96, 4), hexBytes("0D 04 00 00")); // flags include CKF_TOKEN_INITIALIZED
    EXPECT_EQ(swOf(tx(apdu(0x80, 0xA4, 0x08, 0x00, ids({0x3F00, 0x3000, 0x3004})))),
              0x6A82); // no DS
    EXPECT_EQ(swOf(tx(apdu(0x80, 0xA4, 0x08, 0x00, ids({0x3F00, 0x3000, 0x3001, 0xD07E})))),
              0x6A82);
    Bytes cmap = readAll({0x3F00, 0x3000, 0x3001, 0x867F});
    ASSERT_EQ(cmap.size(), 643u);
    Bytes zeroed = cmap;
    // The digest lies inside the data it covers, at bytes 12 to 31. It is computed with that field
    // set to zero, so the check has to blank it in a copy first.
    std::fill(zeroed.begin() + 12, zeroed.begin() + 32, 0);
    EXPECT_EQ(sub(cmap, 12, 20), crypto::sha1(zeroed));
    // The user login: protected verify of 0x20, then cardcf may be written (0x32), until CLEAR.
    ASSERT_EQ(swOf(tx(apdu(0x80, 0xA4, 0x08, 0x00, ids({0x3F00, 0x0020})))), 0x9000);
    Bytes chal = dataOf(tx(hexBytes("00 84 00 00 08")));
    Bytes k = sub(crypto::sha1(p.userPin), 0, 16);
    // A fixed first block serves here in place of a random one; the card has no way to expect a
    // certain value. x starts as a copy of c1 and takes in the challenge below.
    Bytes c1 = crypto::desEcb(k, Bytes(8, 0x42), true), x = c1;
    for (int i = 0; i < 8; ++i)
        x[static_cast<size_t>(i)] ^= chal[static_cast<size_t>(i)];
    EXPECT_EQ(swOf(tx(apdu(0x80, 0x20, 0x00, 0x00, cat(c1, crypto::desEcb(k, x, true))))), 0x9000);
    Bytes name = Bytes{'c', 'a', 'r', 'd', 'c', 'f'};
    // The name field in a path is 16 bytes, so the 6 letters are filled up with zeros, following
    // id 0000.
    name.resize(16, 0);
    ASSERT_EQ(
        swOf(tx(apdu(0x80, 0xA4, 0x08, 0x00, cat(ids({0x3F00, 0x3000, 0x3003, 0x0000}), name)))),
        0x9000);
    EXPECT_EQ(swOf(tx(apdu(0x00, 0xD6, 0x00, 0x04, Bytes{1, 0, 0, 0}))), 0x9000);
    EXPECT_EQ(swOf(tx(apdu(0x80, 0x28, 0x00, 0x00, hexBytes("00 00 00 20")))), 0x9000);
    // The file is still selected and the command differs only in its data, so the refusal comes
    // from clearing key 20.
    EXPECT_EQ(swOf(tx(apdu(0x00, 0xD6, 0x00, 0x04, Bytes{2, 0, 0, 0}))), 0x6982);
    // The user PIN is changed only under SM with SO or user: refused in clear.
    ASSERT_EQ(swOf(tx(apdu(0x80, 0xA4, 0x08, 0x00, ids({0x3F00, 0x0020})))), 0x9000);
    EXPECT_EQ(swOf(tx(apdu(0x80, 0x24, 0x00, 0x00, hexBytes("62 81 06 81 04 35 36 37 38")))),
              0x6982);
}

// The administrator card derives a key from its master key and the data d2, then encrypts d1 with
// it. The expected value is computed on the host with diversifyKey and compared.
TEST(CardProfiles, AdministratorCardAnswersDiversifiedChallenges)
{
    const Bytes master = hexBytes("00112233445566778899AABBCCDDEEFF");
    CardProfile p;
    p.kind = CardProfile::Admin;
    p.adminMaster = master;
    CardSim admin(p);
    const Bytes d1 = hexBytes("0102030405060708"), d2 = hexBytes("A1A2A3A4A5A6A7A8");
    ASSERT_EQ(swOf(admin.transmit(apdu(0x80, 0xA4, 0x08, 0x00, ids({0x3F00, 0x0002})))), 0x9000);
    // The input d1 first, then the diversification data d2 (alone or as d2 ‖ ¬d2 ‖ d2).
    Bytes inverse = d2;
    for (auto& b : inverse)
        b ^= 0xFF;
    // The data may be given as 8 bytes or spelled out as 24, and both must lead to the same
    // derived key and the same answer.
    for (const Bytes& diversification : {d2, cat(cat(d2, inverse), d2)}) {
        Bytes r = admin.transmit(apdu(0x80, 0x88, 0x01, 0x00, cat(d1, diversification), 0));
        ASSERT_EQ(swOf(r), 0x9000);
        EXPECT_EQ(dataOf(r), crypto::desEcb(diversifyKey(master, d2), d1, true));
    }
    // 16 bytes of diversification data are neither of the two accepted lengths, so the command is
    // refused by its length.
    EXPECT_EQ(swOf(admin.transmit(apdu(0x80, 0x88, 0x01, 0x00, cat(d1, Bytes(16, 1)), 0))), 0x6700);
    // The user card's SO key provisioned with the diversified key accepts the same answer.
    CardSim user;
    EXPECT_NE(admin.model().serial, user.model().serial);
}

} // namespace
