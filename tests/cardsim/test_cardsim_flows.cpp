// The host's main flows against a strict card, command by command: token initialisation on a
// factory card, the DS PIN set-up and a DS signature under secure messaging, the user login.
// Each step must be admitted by the card's access conditions.
#include "TestSmHost.h"

using namespace cardsim;
using namespace cardsim::test;

namespace {

// Access conditions that go into the creation templates: 8 bytes for a file, 12 for a DF, 14 for a
// key object. They are made of byte pairs whose second byte can name a key object: 00 30 in kEf5
// points to key 0x30, 00 32 in kEf6 to key 0x32. Renumbering a key in initToken therefore means
// changing these as well.
const Bytes kEf1(8, 0);
const Bytes kEf5 = hexBytes("00 00 00 30 00 30 00 30");
const Bytes kEf6 = hexBytes("00 00 00 32 00 32 00 32");
const Bytes kEf8 = hexBytes("00 00 00 10 00 10 00 10");
const Bytes kEf9 = hexBytes("00 00 00 00 00 FF 00 00");
const Bytes kDf0 = hexBytes("00 00 00 00 00 FF 00 10 00 00 00 10");
const Bytes kDf1 = hexBytes("00 20 00 20 00 FF 00 10 00 00 00 10");
const Bytes kDf2 = hexBytes("00 10 00 10 00 FF 00 10 00 00 00 10");
const Bytes kDf3 = hexBytes("00 30 00 30 00 FF 00 30 00 00 00 FF");
const Bytes kDf5(12, 0);
const Bytes kDf7 = hexBytes("00 10 00 FF 00 10 00 10 01 50 00 FF");
const Bytes kDf10 = hexBytes("00 FF 00 FF 00 FF 00 10 01 50 00 FF");
const Bytes kKo2 = hexBytes("00 FF 00 10 00 FF 00 10 00 FF 00 FF 00 00");
const Bytes kKo3 = hexBytes("00 FF C0 30 00 FF 00 10 00 FF 00 10 00 00");
const Bytes kKo10(14, 0);
const Bytes kKo12 = hexBytes("00 00 00 FF 00 FF 00 10 00 00 00 00 00 00");
const Bytes kKo13 = hexBytes("00 FF C0 10 00 10 00 10 00 FF 00 FF 00 FF");
const Bytes kKo15 = hexBytes("00 FF C2 42 00 FF 00 10 00 FF 02 41 C0 00");
const Bytes kKo18 = hexBytes("80 00 C2 40 00 FF 00 10 82 40 00 FF C2 40");

Bytes pinProp(uint8_t first, uint8_t n)
{
    return Bytes{first, 0x01, 0x00, 0x00, n, 4, 16, 0, 0, 0, 0, 0, 0, 0};
}
// Creates the key object in the current DF. size is the length of the value, not of the template:
// 12 for an orOf() expression, 256 for the 2048-bit key.
Bytes createKey(uint8_t k, const Bytes& prop, const Bytes& sec, const Bytes& keyData, uint16_t size)
{
    return apdu(0x00, 0xE0, 0x08, 0x00, createTemplate(k, size, {}, prop, sec, keyData));
}
Bytes createPinCmd(uint8_t k, const Bytes& prop, const Bytes& sec, const Bytes& pin)
{
    return createKey(k, prop, sec, tlv(0x81, pin), static_cast<uint16_t>(pin.size()));
}
// An expression in postfix order: two conditions (89 02, then qualifier and key number) followed
// by the operator 88 00. The content is 4 + 4 + 2 = 10 bytes (0x0A), the whole 12, which is the
// size the callers give createKey.
Bytes orOf(uint8_t s1, uint8_t k1, uint8_t s2, uint8_t k2)
{
    return Bytes{0xE3, 0x0A, 0x89, 0x02, s1, k1, 0x89, 0x02, s2, k2, 0x88, 0x00};
}
// Replaces the attributes of the current key object. The properties travel with the conditions, so
// a caller who wants to change only the conditions repeats the pinProp() used at creation. The
// length after 62 81 is a single byte, so the content must stay below 256 bytes.
Bytes keyAttributes(const Bytes& prop, const Bytes& sec)
{
    Bytes in = cat(cat(Bytes{0x84, 0x00}, tlv(0x85, prop)), tlv(0x86, sec));
    return apdu(0x80, 0xE8, 0x00, 0x00,
                cat(Bytes{0x62, 0x81, static_cast<uint8_t>(in.size())}, in));
}
// The same for the current DF, marked by P2 = 38 and without properties.
Bytes dfAttributes(const Bytes& sec)
{
    Bytes in = tlv(0x86, sec);
    return apdu(0x80, 0xE8, 0x00, 0x38,
                cat(Bytes{0x62, 0x81, static_cast<uint8_t>(in.size())}, in));
}
// Selects by a path that starts at the MF, so the result does not depend on what was current
// before. Key objects are reached in the same way, with the key number as a two-byte id: 0x0020 is
// key 0x20.
Bytes path(std::initializer_list<uint16_t> p)
{
    return apdu(0x80, 0xA4, 0x08, 0x00, ids(p));
}

// Each test gets a fresh card and channel. plain() sends in clear, wrapped() through the channel,
// which openSm() must have set up first; each such stretch ends with 80 86 FF FF.
class HostFlows : public ::testing::Test {
protected:
    CardSim card;
    HostChannel ch;
    const Bytes soPin{'8', '7', '6', '5', '4', '3', '2', '1'};
    const Bytes userPin{'1', '3', '5', '7', '9', '0'};
    const Bytes dsPin{'2', '4', '6', '8', '0', '2'};
    const Bytes t2Code{'T', 'R', 'A', 'N', 'S', '2'};

    uint16_t plain(const Bytes& c) { return swOf(card.transmit(c)); }
    // 0 stands for an exchange that gave no usable answer; it matches no status word the tests
    // expect, so the calling check fails.
    uint16_t wrapped(const Bytes& c)
    {
        auto r = sendWrapped(card, ch, c);
        return r ? swOf(*r) : 0;
    }
    void openSm()
    {
        ASSERT_TRUE(openChannel(
            card, ch, [&](const Bytes& c) { return std::optional<Bytes>(card.transmit(c)); }));
    }
    // Fills the current file, so it has to follow the creation or selection of that file. Data
    // goes in pieces of 250 bytes, which fit a one-byte length, with the offset in P1 and P2: 643
    // bytes go to offsets 0, 250 and 500, the last written as 01 F4.
    void writeFile(size_t size)
    {
        Bytes d(size, 0x11);
        for (size_t off = 0; off < size; off += 250)
            ASSERT_EQ(plain(apdu(0x00, 0xD6, static_cast<uint8_t>(off >> 8),
                                 static_cast<uint8_t>(off), sub(d, off, 250))),
                      0x9000)
                << off;
    }
    // Proves knowledge of the PIN without sending it. The key is the first 16 bytes of the PIN's
    // SHA-1; the card receives c1 = E(random) and E(c1 xor challenge), so whoever holds the key
    // can decrypt the second block, undo the xor with c1 and compare the result with the
    // challenge. The PIN object is selected first because the verification applies to the current
    // key.
    void secureVerifyUser()
    {
        ASSERT_EQ(plain(path({0x3F00, 0x0020})), 0x9000);
        Bytes chal = dataOf(card.transmit(hexBytes("00 84 00 00 08")));
        Bytes k = sub(crypto::sha1(userPin), 0, 16);
        Bytes c1 = crypto::desEcb(k, crypto::random(8), true), x = c1;
        for (size_t i = 0; i < 8; ++i)
            x[i] ^= chal[i];
        ASSERT_EQ(plain(apdu(0x80, 0x20, 0x00, 0x00, cat(c1, crypto::desEcb(k, x, true)))), 0x9000);
    }

    // Token initialisation on a factory card, in the host's order.
    void initToken()
    {
        ASSERT_EQ(plain(hexBytes("80 28 FF FF")), 0x9000);
        ASSERT_EQ(plain(path({0x3F00, 0x3000, 0xC000})), 0x6A82); // from factory
        ASSERT_EQ(plain(path({0x3F00, 0x0001})), 0x9000);
        ASSERT_EQ(plain(apdu(0x00, 0x20, 0x00, 0x00, Bytes{'9', '4', '7', '6'})), 0x9000);
        ASSERT_EQ(plain(path({0x3F00, 0x1001})), 0x6A82);
        ASSERT_EQ(plain(path({0x3F00})), 0x9000);
        ASSERT_EQ(plain(apdu(0x00, 0xE0, 0x01, 0x00,
                             createTemplate(0x1001, 4, Bytes{'C', 'A', 'C', 'H', 'E'}, {}, kEf1))),
                  0x9000);
        writeFile(4);
        ASSERT_EQ(plain(hexBytes("80 46 00 00")), 0x9000);
        openSm();
        ASSERT_EQ(plain(path({0x3F00})), 0x9000);
        // The three PIN and code objects are created under SM, so their values do not cross in
        // clear. The SO PIN comes first and is verified before the others are made.
        ASSERT_EQ(wrapped(createPinCmd(0x10, pinProp(0x80, 0xA0), kKo2, soPin)), 0x9000);
        ASSERT_EQ(wrapped(apdu(0x00, 0x20, 0x00, 0x00, soPin)), 0x9000);
        ASSERT_EQ(wrapped(createPinCmd(0x20, pinProp(0xC0, 0xAA), kKo10, userPin)), 0x9000);
        // The user PIN gets its final conditions only now, in place of the kKo10 it was created
        // with. They name key 0x30, which is created further down.
        ASSERT_EQ(wrapped(keyAttributes(pinProp(0xC0, 0xAA), kKo3)), 0x9000);
        ASSERT_EQ(wrapped(createPinCmd(0x02, pinProp(0x00, 0x30), kKo12, t2Code)), 0x9000);
        ASSERT_EQ(plain(hexBytes("80 86 FF FF")), 0x9000);
        const Bytes le = hexBytes("00 01 0F 00 A3");
        ASSERT_EQ(plain(createKey(0x35, le, kKo12, tlv(0x81, orOf(0, 0x10, 0, 0x20)), 12)), 0x9000);
        ASSERT_EQ(plain(createKey(0x30, le, kKo12, tlv(0x81, orOf(0, 0x10, 0, 0x20)), 12)), 0x9000);
        // Postfix again: 0x10 or 0x20, then or 0x02. That makes 16 content bytes (0x10) and 18 in
        // all. The extra term is what lets transport key 2 write the file 4001, whose kEf6 names
        // this key.
        Bytes or3 = hexBytes("E3 10 89 02 00 10 89 02 00 20 88 00 89 02 00 02 88 00");
        ASSERT_EQ(plain(createKey(0x32, le, kKo12, tlv(0x81, or3), 18)), 0x9000);
        ASSERT_EQ(plain(hexBytes("80 CB 01 14 00")), 0x9000);
        ASSERT_EQ(plain(apdu(0x00, 0xE0, 0x38, 0x00,
                             createTemplate(0x3000, 0x20, Bytes{'Z', 'E', 'T', 'P', 'K', 'C', 'S'},
                                            {}, kDf2))),
                  0x9000);
        // A newly created object becomes the current one: this DF goes into 3000, the next file
        // into this DF, and writeFile() needs no selection. Going back up to create a sibling
        // takes a path().
        ASSERT_EQ(
            plain(apdu(0x00, 0xE0, 0x38, 0x00,
                       createTemplate(0x3001, 0, Bytes{'P', 'U', 'B', 'L', 'I', 'C'}, {}, kDf0))),
            0x9000);
        ASSERT_EQ(plain(apdu(0x00, 0xE0, 0x01, 0x00,
                             createTemplate(0x867F, 643, Bytes{'c', 'm', 'a', 'p'}, {}, kEf5))),
                  0x9000);
        writeFile(643);
        ASSERT_EQ(plain(path({0x3F00, 0x3000})), 0x9000);
        ASSERT_EQ(plain(apdu(0x00, 0xE0, 0x38, 0x00,
                             createTemplate(0x3002, 0, Bytes{'P', 'R', 'I', 'V'}, {}, kDf5))),
                  0x9000);
        // Acts on 3002, still current from its creation. kDf1 names the user PIN (00 20), and the
        // login test relies on it: a file can be created here after the login and is refused after
        // CLEAR.
        ASSERT_EQ(plain(dfAttributes(kDf1)), 0x9000);
        ASSERT_EQ(plain(path({0x3F00, 0x3000})), 0x9000);
        ASSERT_EQ(plain(apdu(0x00, 0xE0, 0x38, 0x00,
                             createTemplate(0x3003, 0, Bytes{'M', 'D'}, {}, kDf3))),
                  0x9000);
        struct F {
            uint16_t id;
            uint16_t size;
            const Bytes& sec;
        } md[] = {{0x4000, 18, kEf8}, {0x4001, 8, kEf6}, {0x4002, 10, kEf5}};
        for (const auto& f : md) {
            ASSERT_EQ(plain(path({0x3F00, 0x3000, 0x3003})), 0x9000);
            ASSERT_EQ(
                plain(apdu(0x00, 0xE0, 0x01, 0x00, createTemplate(f.id, f.size, {}, {}, f.sec))),
                0x9000)
                << f.id;
            writeFile(f.size);
        }
        ASSERT_EQ(plain(path({0x3F00, 0x3000, 0x3003})), 0x9000);
        ASSERT_EQ(plain(apdu(0x00, 0xE0, 0x38, 0x00,
                             createTemplate(0x3005, 0, Bytes{'m', 's', 'c', 'p'}, {}, kDf3))),
                  0x9000);
        // SSCD with one 2048-bit DS key, its container and the existence map.
        ASSERT_EQ(plain(path({0x3F00, 0x3000})), 0x9000);
        ASSERT_EQ(plain(apdu(0x00, 0xE0, 0x38, 0x00,
                             createTemplate(0x3004, 0, Bytes{'S', 'S', 'C', 'D'}, {}, kDf5))),
                  0x9000);
        // The condition names keys 0x40 and 0x41 with qualifier 2, as objects of this DF rather
        // than of the MF. It is set up before the DS PIN 0x40 exists.
        ASSERT_EQ(plain(createKey(0x42, le, kKo12, tlv(0x81, orOf(2, 0x40, 2, 0x41)), 12)), 0x9000);
        // The key object is created without key material: the value holds only an empty 91 and
        // three zero bytes under 90. The pair itself is generated later, once the DS PIN is
        // verified.
        ASSERT_EQ(plain(createKey(0x21, hexBytes("04 04 20 00 00"), kKo18,
                                  tlv(0x71, cat(tlv(0x90, Bytes{0, 0, 0}), tlv(0x91, {}))), 256)),
                  0x9000);
        ASSERT_EQ(plain(path({0x3F00, 0x3000, 0x3004})), 0x9000);
        ASSERT_EQ(
            plain(apdu(0x00, 0xE0, 0x01, 0x00,
                       createTemplate(0x8621, 376, Bytes{'k', 's', 'p', '2', '1'}, {}, kEf9))),
            0x9000);
        writeFile(376);
        ASSERT_EQ(plain(path({0x3F00, 0x3000, 0x3004})), 0x9000);
        ASSERT_EQ(plain(apdu(0x00, 0xE0, 0x01, 0x00, createTemplate(0x4000, 4, {}, {}, kEf1))),
                  0x9000);
        ASSERT_EQ(plain(apdu(0x00, 0xD6, 0x00, 0x00, hexBytes("00 21 FF 00"))), 0x9000);
        ASSERT_EQ(plain(path({0x3F00, 0x3000, 0x3004})), 0x9000);
        // Set only when the DF's contents are in place. The selection before it is needed because
        // file 4000 is current after its creation.
        ASSERT_EQ(plain(dfAttributes(kDf7)), 0x9000);
        // Token information, verification type, settings.
        ASSERT_EQ(plain(path({0x3F00, 0x3000})), 0x9000);
        ASSERT_EQ(plain(apdu(0x00, 0xE0, 0x01, 0x00,
                             createTemplate(0xC000, 161, Bytes{'T', 'o', 'k'}, {}, kEf5))),
                  0x9000);
        writeFile(161);
        for (uint16_t id : {0xEEEE, 0xEEEF, 0xEEED}) {
            ASSERT_EQ(plain(path({0x3F00, 0x3000})), 0x9000);
            ASSERT_EQ(plain(apdu(0x00, 0xE0, 0x01, 0x00, createTemplate(id, 32, {}, {}, kEf5))),
                      0x9000)
                << id;
            writeFile(32);
        }
        ASSERT_EQ(plain(path({0x3F00})), 0x9000);
        ASSERT_EQ(plain(apdu(0x00, 0xE0, 0x01, 0x00, createTemplate(0x1000, 1, {}, {}, kEf1))),
                  0x9000);
        ASSERT_EQ(plain(apdu(0x00, 0xD6, 0x00, 0x00, Bytes{0x04})), 0x9000);
        // The SO PIN is cleared here and transport key 1 after the next verification, which leaves
        // transport key 2 as the one verified key. The first checks of the DS test start from that
        // state.
        ASSERT_EQ(plain(apdu(0x80, 0x28, 0x00, 0x00, hexBytes("00 00 00 10"))), 0x9000);
        ASSERT_EQ(plain(path({0x3F00, 0x0002})), 0x9000);
        ASSERT_EQ(plain(apdu(0x00, 0x20, 0x00, 0x00, t2Code)), 0x9000);
        ASSERT_EQ(plain(apdu(0x80, 0x28, 0x00, 0x00, hexBytes("00 00 00 01"))), 0x9000);
        EXPECT_TRUE(card.acViolations().empty());
    }
};

TEST_F(HostFlows, InitialisationDsSetUpDsSignatureAndUserLogin)
{
    initToken();
    // A failed ASSERT inside initToken() returns from that helper only, so the test has to stop
    // itself.
    if (HasFatalFailure())
        return;
    // Transport key 2 alone may write cardcf (0x32), not the token information (0x30).
    ASSERT_EQ(plain(path({0x3F00, 0x3000, 0x3003, 0x4001})), 0x9000);
    EXPECT_EQ(plain(apdu(0x00, 0xD6, 0x00, 0x04, Bytes{1})), 0x9000);
    ASSERT_EQ(plain(path({0x3F00, 0x3000, 0xC000})), 0x9000);
    EXPECT_EQ(plain(apdu(0x00, 0xD6, 0x00, 0x00, Bytes{1})), 0x6982);
    // Drops transport key 2, so that the DS PIN set-up is carried by the SO PIN alone.
    ASSERT_EQ(plain(apdu(0x80, 0x28, 0x00, 0x00, hexBytes("00 00 00 02"))), 0x9000);

    // DS PIN set-up by the SO, under SM: create (type 13), set its value, move to type 15,
    // then the SSCD to its final state.
    openSm();
    ASSERT_EQ(wrapped(path({0x3F00, 0x0010})), 0x9000);
    ASSERT_EQ(wrapped(apdu(0x00, 0x20, 0x00, 0x00, soPin)), 0x9000);
    ASSERT_EQ(wrapped(path({0x3F00, 0x3000, 0x3004})), 0x9000);
    // The object starts with a four-digit placeholder; the next command gives it the real value.
    ASSERT_EQ(wrapped(createPinCmd(0x40, pinProp(0x80, 0x33), kKo13, Bytes{'0', '0', '0', '0'})),
              0x9000);
    // The lengths are written for a six-digit dsPin: 81 06 and the digits make 8 bytes, and with
    // 62 81 08 in front the data is 11 (0B). A PIN of another length needs all three changed.
    ASSERT_EQ(wrapped(cat(hexBytes("80 24 00 00 0B 62 81 08 81 06"), dsPin)), 0x9000);
    // Comes after the value is set: kKo13 names the SO PIN in three places, kKo15 in one, with
    // keys 0x42 and 0x41 of the SSCD in others.
    ASSERT_EQ(wrapped(keyAttributes(pinProp(0x80, 0x33), kKo15)), 0x9000);
    ASSERT_EQ(wrapped(path({0x3F00, 0x3000, 0x3004})), 0x9000);
    ASSERT_EQ(wrapped(dfAttributes(kDf10)), 0x9000);
    ASSERT_EQ(plain(hexBytes("80 86 FF FF")), 0x9000);
    // With the SO PIN cleared, what follows rests on the DS PIN.
    ASSERT_EQ(plain(apdu(0x80, 0x28, 0x00, 0x00, hexBytes("00 00 00 10"))), 0x9000);

    // DS signature: the DS PIN may be verified only under SM; generation and signing need it.
    ASSERT_EQ(plain(path({0x3F00, 0x3000, 0x3004, 0x0040})), 0x9000);
    EXPECT_EQ(plain(apdu(0x00, 0x20, 0x00, 0x00, dsPin)), 0x6982);
    openSm();
    ASSERT_EQ(wrapped(path({0x3F00, 0x3000, 0x3004, 0x0021})), 0x9000);
    // The same command is refused here and accepted after the DS PIN is verified. VERIFY needs
    // 0x40 current and generation needs 0x21, hence the selections in between; the verified state
    // survives them.
    EXPECT_EQ(wrapped(apdu(0x00, 0x47, 0x00, 0x00, hexBytes("AC 81 03 80 01 07"))), 0x6982);
    ASSERT_EQ(wrapped(path({0x3F00, 0x3000, 0x3004, 0x0040})), 0x9000);
    ASSERT_EQ(wrapped(apdu(0x00, 0x20, 0x00, 0x00, dsPin)), 0x9000);
    ASSERT_EQ(wrapped(path({0x3F00, 0x3000, 0x3004, 0x0021})), 0x9000);
    ASSERT_EQ(wrapped(apdu(0x00, 0x47, 0x00, 0x00, hexBytes("AC 81 03 80 01 07"))), 0x9000);
    // A SHA-256 DigestInfo: 19 fixed bytes ending in 04 20, then 32 bytes standing in for the
    // hash, 51 in all. The signature has the length of the modulus, 2048 / 8 = 256 bytes.
    Bytes di = cat(hexBytes("3031300d060960864801650304020105000420"), Bytes(32, 0x5C));
    EXPECT_EQ(plain(apdu(0x00, 0x2A, 0x9E, 0x8A, tlv(0x80, di), 0)), 0x6982); // in clear: refused
    auto sig = sendWrapped(card, ch, apdu(0x00, 0x2A, 0x9E, 0x8A, tlv(0x80, di), 0));
    ASSERT_TRUE(sig);
    ASSERT_EQ(swOf(*sig), 0x9000);
    EXPECT_EQ(dataOf(*sig).size(), 256u);
    ASSERT_EQ(plain(hexBytes("80 86 FF FF")), 0x9000);
    ASSERT_EQ(plain(path({0x3F00, 0x3000, 0x3004})), 0x9000);
    // Clears one key, given as qualifier and number: 00 02 and 00 40 for the DS PIN in the SSCD,
    // where keys of the MF have 00 00 in front. The key pair stays, so the refusal that follows
    // comes from the missing PIN.
    ASSERT_EQ(plain(apdu(0x80, 0x28, 0x00, 0x00, hexBytes("00 02 00 40"))), 0x9000);
    openSm();
    ASSERT_EQ(wrapped(path({0x3F00, 0x3000, 0x3004, 0x0021})), 0x9000);
    EXPECT_EQ(wrapped(apdu(0x00, 0x2A, 0x9E, 0x8A, tlv(0x80, di), 0)), 0x6982); // DS PIN cleared
    ASSERT_EQ(plain(hexBytes("80 86 FF FF")), 0x9000);

    // User login, private DF access, a PIN change under SM, CLEAR at the end.
    secureVerifyUser();
    ASSERT_EQ(plain(path({0x3F00, 0x3000, 0x3002})), 0x9000);
    EXPECT_EQ(plain(apdu(0x00, 0xE0, 0x01, 0x00,
                         createTemplate(0x0201, 10, {}, {}, hexBytes("00 20 00 20 00 20 00 20")))),
              0x9000);
    ASSERT_EQ(plain(path({0x3F00, 0x0020})), 0x9000);
    EXPECT_EQ(plain(hexBytes("80 24 00 00 09 62 81 06 81 04 31 31 31 31")), 0x6982); // in clear
    openSm();
    // The same bytes that were refused in clear. From here the card's user PIN is 1111, so
    // secureVerifyUser(), which uses userPin, would no longer succeed in this test.
    EXPECT_EQ(wrapped(hexBytes("80 24 00 00 09 62 81 06 81 04 31 31 31 31")), 0x9000);
    ASSERT_EQ(plain(hexBytes("80 86 FF FF")), 0x9000);
    ASSERT_EQ(plain(apdu(0x80, 0x28, 0x00, 0x00, hexBytes("00 00 00 20"))), 0x9000);
    ASSERT_EQ(plain(path({0x3F00, 0x3000, 0x3002})), 0x9000);
    EXPECT_EQ(plain(apdu(0x00, 0xE0, 0x01, 0x00, createTemplate(0x0202, 10, {}, {}, kEf1))),
              0x6982);
    EXPECT_TRUE(card.acViolations().empty());
}

// Starts from the finished token and undoes it with the SO PIN, sent in clear, then checks what is
// left under the MF.
TEST_F(HostFlows, WipeByTheSoLeavesTransportKeyAndCache)
{
    initToken();
    if (HasFatalFailure())
        return;
    // The SO deletes the token's DF tree and key objects; transport key 1 and MF/1001 stay.
    ASSERT_EQ(plain(path({0x3F00, 0x0010})), 0x9000);
    ASSERT_EQ(plain(apdu(0x00, 0x20, 0x00, 0x00, soPin)), 0x9000);
    ASSERT_EQ(plain(path({0x3F00, 0x3000})), 0x9000);
    // DELETE acts on the current object, with P1 = 01 for a DF. This one command takes the whole
    // tree along, as the failed selection of C000 shows at the end.
    EXPECT_EQ(plain(apdu(0x00, 0xE4, 0x01, 0x00)), 0x9000);
    // The SO PIN 0x10 goes last because the conditions of the other keys, kKo12 and kKo3, name it.
    for (uint16_t k : {0x35, 0x30, 0x32, 0x02, 0x20, 0x10}) {
        ASSERT_EQ(plain(path({0x3F00, k})), 0x9000) << k;
        EXPECT_EQ(plain(apdu(0x00, 0xE4, 0x00, 0x00)), 0x9000) << k;
    }
    ASSERT_EQ(plain(path({0x3F00, 0x1000})), 0x9000);
    EXPECT_EQ(plain(apdu(0x00, 0xE4, 0x00, 0x00)), 0x9000);
    EXPECT_EQ(plain(path({0x3F00, 0x0001})), 0x9000);
    EXPECT_EQ(plain(path({0x3F00, 0x1001})), 0x9000);
    EXPECT_EQ(plain(path({0x3F00, 0x3000, 0xC000})), 0x6A82);
    // Transport key 1 and file 1001 are the two; a larger count would mean an object made by
    // initToken() was left behind.
    EXPECT_EQ(card.model().mf().children.size(), 2u);
}

} // namespace
