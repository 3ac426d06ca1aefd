// Secure messaging on the card side against an independent host construction made here with
// OpenSSL: DH key agreement, 3DES cryptograms, retail MACs, chained commands, long answers.
#include "TestSmHost.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <optional>

using namespace cardsim;
using namespace cardsim::test;

namespace {

class SecureMessaging : public CardFixture {
protected:
    HostChannel ch;

    void open(bool wrapped = false)
    {
        ASSERT_TRUE(openChannel(card, ch, [&](const Bytes& c) -> std::optional<Bytes> {
            return wrapped ? send(c) : std::optional<Bytes>(tx(c));
        }));
        ASSERT_TRUE(card.model().smOpen());
    }
    std::optional<Bytes> send(const Bytes& plain) { return sendWrapped(card, ch, plain); }
};

TEST_F(SecureMessaging, ManyCommandsAgreeWithTheIndependentHost)
{
    open();
    // Case 3: VERIFY, CREATE; case 2: GET CHALLENGE, capabilities; case 4: SELECT with FCP.
    auto r = send(apdu(0x80, 0xA4, 0x08, 0x00, ids({0x3F00, 0x0001})));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, hexBytes("90 00"));
    r = send(apdu(0x00, 0x20, 0x00, 0x00, Bytes{'9', '4', '7', '6'}));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, hexBytes("90 00"));
    r = send(apdu(0x00, 0xE0, 0x01, 0x00,
                  createTemplate(0x1234, 700, {}, {}, hexBytes("80 00 80 00 00 00 00 00"))));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, hexBytes("90 00"));
    Bytes content(700);
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<uint8_t>(i ^ 0x5A);
    for (size_t off = 0; off < content.size(); off += 230) {
        r = send(apdu(0x00, 0xD6, static_cast<uint8_t>(off >> 8), static_cast<uint8_t>(off),
                      sub(content, off, 230)));
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, hexBytes("90 00")) << off;
    }
    // READ BINARY with Le 00 under SM: 224 + 32 plain bytes in two wrapped pieces, then 61xx.
    r = send(apdu(0x00, 0xB0, 0x00, 0x00, {}, 0));
    ASSERT_TRUE(r);
    EXPECT_EQ(swOf(*r), 0x6100);
    EXPECT_EQ(dataOf(*r), sub(content, 0, 256));
    r = send(apdu(0x00, 0xB0, 0x02, 0x00, {}, 0));
    ASSERT_TRUE(r);
    EXPECT_EQ(swOf(*r), 0x9000);
    EXPECT_EQ(dataOf(*r), sub(content, 512, 188));
    // The file asks for SM: the same read in clear is refused, and the session goes on.
    EXPECT_EQ(sw(apdu(0x00, 0xB0, 0x00, 0x00, {}, 4)), 0x6982);
    for (int i = 0; i < 40; ++i) {
        r = send(hexBytes("00 84 00 00 08"));
        ASSERT_TRUE(r) << i;
        EXPECT_EQ(r->size(), 10u);
        r = send(apdu(0x80, 0xA4, 0x08, 0x0C, ids({0x3F00, 0x1234}), 0));
        ASSERT_TRUE(r) << i;
        EXPECT_EQ(swOf(*r), 0x9000);
        EXPECT_EQ((*r)[0], 0x62);
    }
    // Errors come back wrapped too.
    r = send(apdu(0x80, 0xA4, 0x08, 0x00, ids({0x3F00, 0x4444})));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, hexBytes("6A 82"));
    EXPECT_EQ(sw(hexBytes("80 86 FF FF")), 0x9000);
    EXPECT_FALSE(card.model().smOpen());
}

TEST_F(SecureMessaging, ChainedWrappedCommandsAndLongWrappedAnswers)
{
    verifyTransport();
    ASSERT_EQ(createEmptyRsa(0x21, 256), 0x9000);
    ASSERT_EQ(sw(apdu(0x00, 0x47, 0x00, 0x00, hexBytes("AC 81 03 80 01 07"))), 0x9000);
    ASSERT_EQ(createEF(0x2000, 10), 0x9000);
    open();
    // A 600-byte REALLOCATE in wrapped chunks of 230 bytes (CLA 9C on all but the last).
    Bytes body{0x02, 0x58, 0x00, 0x00, 0x62, 0x82, 0x02, 0x52};
    Bytes payload(594, 0xC3);
    body = cat(body, payload);
    ASSERT_EQ(selectPath({0x3F00, 0x2000}), 0x9000); // plain select during the session
    for (size_t off = 0; off < body.size(); off += 230) {
        bool last = off + 230 >= body.size();
        int cs = 0;
        Bytes w = ch.wrap(apdu(last ? 0x80 : 0x90, 0x32, 0x00, 0x03, sub(body, off, 230)), cs);
        if (!last) {
            EXPECT_EQ(w[0], 0x9C);
        }
        auto u = ch.unwrap(tx(w), cs);
        ASSERT_TRUE(u) << off;
        EXPECT_EQ(*u, hexBytes("90 00")) << off;
    }
    EXPECT_EQ(card.model().currentObject()->data.size(), 600u);
    EXPECT_EQ(sub(card.model().currentObject()->data, 6, 4), hexBytes("C3 C3 C3 C3"));
    // A 2048-bit signature under SM: 256 plain bytes in pieces, each wrapped answer ≤ 256 bytes.
    ASSERT_EQ(selectPath({0x3F00, 0x0021}), 0x9000);
    Bytes di = cat(hexBytes("3021300906052B0E03021A05000414"), Bytes(20, 0x11));
    auto r = send(apdu(0x00, 0x2A, 0x9E, 0x8A, tlv(0x80, di), 0));
    ASSERT_TRUE(r);
    ASSERT_EQ(swOf(*r), 0x9000);
    Bytes sig = dataOf(*r);
    ASSERT_EQ(sig.size(), 256u);
    const crypto::RsaKey& k = card.model().currentObject()->key.rsa;
    Bytes block = crypto::rsaPublicRaw(k, sig);
    EXPECT_EQ(sub(block, 0, 2), hexBytes("00 01"));
    EXPECT_EQ(sub(block, block.size() - di.size(), di.size()), di);
    // A nested open comes wrapped: answered under the old keys, then the new keys hold.
    open(true);
    r = send(hexBytes("80 CB 01 14 00"));
    ASSERT_TRUE(r);
    EXPECT_EQ(dataOf(*r), card.model().serial);
}

TEST_F(SecureMessaging, ABadMacEndsTheSession)
{
    open();
    int cs = 0;
    Bytes w = ch.wrap(hexBytes("80 CB 01 14 00"), cs);
    w[w.size() - 2] ^= 0x01; // last MAC byte (before Le')
    EXPECT_EQ(tx(w), hexBytes("69 88"));
    EXPECT_FALSE(card.model().smOpen());
    w = ch.wrap(hexBytes("80 CB 01 14 00"), cs);
    EXPECT_EQ(tx(w), hexBytes("68 82"));
    // A missing checksum object: 69 87, and also the end of the session.
    open();
    EXPECT_EQ(tx(hexBytes("8C CB 01 14 03 97 01 00 00")), hexBytes("69 87"));
    EXPECT_FALSE(card.model().smOpen());
    // Without a DH key the open is refused.
    CardProfile empty;
    empty.kind = CardProfile::Empty;
    CardSim blank(empty);
    EXPECT_EQ(swOf(blank.transmit(apdu(0x80, 0x86, 0x00, 0x00, Bytes(128, 2), 0))), 0x6985);
    EXPECT_EQ(swOf(blank.transmit(hexBytes("80 48 00 80 00"))), 0x6A88);
}

TEST_F(SecureMessaging, TZeroDeliversTheWrappedAnswerOnGetResponse)
{
    card.setAtr(AtrKind::T0);
    open();
    int cs = 0;
    Bytes w = ch.wrap(apdu(0x80, 0xA4, 0x08, 0x0C, ids({0x3F00, 0x0001}), 0), cs);
    ASSERT_EQ(cs, 4);
    w.pop_back(); // T=0: case 4 goes out without its Le byte
    Bytes r = tx(w);
    ASSERT_EQ(r.size(), 2u);
    ASSERT_EQ(r[0], 0x61);
    Bytes gr = tx(Bytes{0x00, 0xC0, 0x00, 0x00, r[1]});
    ASSERT_EQ(gr.size(), static_cast<size_t>(r[1]) + 2);
    auto u = ch.unwrap(gr, cs);
    ASSERT_TRUE(u);
    EXPECT_EQ(swOf(*u), 0x9000);
    EXPECT_EQ((*u)[0], 0x62);
    // Cases 1 and 3 as well: the wrapped status (99 02 SW 8E 08 MAC) is data, which T=0 gives
    // only through GET RESPONSE.
    struct Case {
        Bytes plain;
        uint16_t sw;
    } cases[] = {
        {apdu(0x00, 0x20, 0x00, 0x00, Bytes{'9', '4', '7', '6'}), 0x9000}, // case 3
        {hexBytes("80 28 00 00"), 0x9000},                                 // case 1
        {apdu(0x00, 0x20, 0x00, 0x00, Bytes{'0', '0', '0', '0'}), 0x63C9}, // an error, wrapped
    };
    for (const auto& c : cases) {
        w = ch.wrap(c.plain, cs);
        if (w.size() == static_cast<size_t>(w[4]) + 6)
            w.pop_back(); // T=0 drops Le'
        r = tx(w);
        ASSERT_EQ(r, hexBytes("61 0E")) << hexString(c.plain);
        u = ch.unwrap(tx(hexBytes("00 C0 00 00 0E")), cs);
        ASSERT_TRUE(u) << hexString(c.plain);
        EXPECT_EQ(*u, Bytes({static_cast<uint8_t>(c.sw >> 8), static_cast<uint8_t>(c.sw)}))
            << hexString(c.plain);
    }
}

TEST_F(SecureMessaging, ResetEndsTheSession)
{
    open();
    card.reset();
    EXPECT_FALSE(card.model().smOpen());
    int cs = 0;
    EXPECT_EQ(tx(ch.wrap(hexBytes("80 CB 01 14 00"), cs)), hexBytes("68 82"));
}

} // namespace
