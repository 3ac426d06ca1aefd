// Secure messaging: the ICAO worked example byte for byte, the wrapping layouts, the counter,
// hostile replies, key blocks, 1000 random exchanges against an independent OpenSSL channel, and
// secure messaging inside transmit.
#include "SmOracle.h"
#include "TalkerRig.h"

#include "card/Apdu.h"
#include "card/NIMBAErrors.h"
#include "card/NIMBASM.h"
#include "crypto/ZetDes.h"

#include <gtest/gtest.h>

#include <random>

using namespace NIMBALib;

namespace {

// The two session keys of the worked example, 16 bytes each. The test's expected bytes hold for
// this pair alone; elsewhere they just serve as a fixed key pair.
const Bytes kIcaoEnc = hexBytes("979EC13B1CBFE9DCD01AB0FED307EAE5");
const Bytes kIcaoMac = hexBytes("F1CB1F1FB5ADF208806B89DC579DC1F8");

// The first operand is taken by value, so the caller's buffer stays as it was and calls can be
// nested to build a reply out of several objects.
Bytes cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A channel whose session keys are enc and mac (key layout: checksum key at 16).
void setKeys(NIMBASM& sm, const Bytes& enc, const Bytes& mac, const Bytes& counter)
{
    // The block is 16 + 16 = 32 bytes, and the true flag makes the channel take the checksum key
    // from offset 16; with false it would look at offset 24 and need 40 bytes.
    const Bytes block = cat(enc, mac);
    sm.SetMasterKeys(block.data(), static_cast<uint32_t>(block.size()), true);
    // The counter goes in after the keys, since setting keys starts it over. The pointer carries
    // no length, so the caller must pass 8 bytes.
    sm.SetCounter(counter.data());
}

// Wraps one plain command and moves the channel's counter on by one, so repeating the call with
// the same input gives other bytes. n goes in as the capacity and comes back as the length
// written; the longest command wrapped here takes 255 of the 300 bytes. Pass isoCase when the
// reply will be unwrapped under the case the channel found.
Bytes wrap(NIMBASM& sm, const Bytes& plain, uint8_t* isoCase = nullptr)
{
    uint8_t out[300];
    uint32_t n = sizeof out;
    uint8_t cs = 0;
    sm.EncryptApdu(plain.data(), static_cast<uint32_t>(plain.size()), out, &n, cs);
    if (isoCase)
        *isoCase = cs;
    return Bytes(out, out + n);
}

// Checks and opens one protected reply, which also moves the counter on by one, even when it
// throws. The result is the plain data followed by the two status bytes, so it is shorter than the
// reply and its objects. A refusal leaves as an exception, which the tests catch at the call.
Bytes unwrap(NIMBASM& sm, uint8_t isoCase, const Bytes& reply)
{
    std::vector<uint8_t> out(reply.size() + 8);
    uint32_t n = static_cast<uint32_t>(out.size());
    sm.DecryptApdu(isoCase, reply.data(), static_cast<uint32_t>(reply.size()), out.data(), &n);
    out.resize(n);
    return out;
}

// Reading the counter does not move it, so it can be checked between any two steps.
Bytes counterOf(const NIMBASM& sm)
{
    Bytes c(8);
    sm.GetCounter(c.data());
    return c;
}

} // namespace

// The checksums cover the counter, so the four steps match their expected bytes only in this
// order: the counter ends in 26, then 27 for the first command, 28 for its reply, 29 for the
// second command and 2A for its reply.
TEST(SecureMessaging, IcaoWorkedExample)
{
    NIMBASM sm;
    setKeys(sm, kIcaoEnc, kIcaoMac, hexBytes("887022120C06C226"));
    uint8_t cs = 0;
    // SELECT EF.COM (case 3): the protected APDU without the trailing Le of the example.
    EXPECT_EQ(wrap(sm, hexBytes("00 A4 02 0C 02 01 1E"), &cs),
              hexBytes("0CA4020C158709016375432908C044F68E08BF8B92D635FF24F8"));
    EXPECT_EQ(cs, 3);
    EXPECT_EQ(counterOf(sm), hexBytes("887022120C06C227"));
    // The reply holds a 4-byte status object, a 10-byte checksum object and the status word in
    // clear. Without a data object, just the protected status word comes out.
    EXPECT_EQ(unwrap(sm, cs, hexBytes("990290008E08FA855A5D4C50A8ED9000")), hexBytes("90 00"));
    EXPECT_EQ(counterOf(sm), hexBytes("887022120C06C228"));
    // READ BINARY of four bytes (case 2).
    EXPECT_EQ(wrap(sm, hexBytes("00 B0 00 00 04"), &cs),
              hexBytes("0CB000000D9701048E08ED6705417E96BA5500"));
    // The 8-byte cryptogram in the 87 object deciphers to four data bytes plus padding. The
    // padding is dropped and the status word from the 99 object follows the data.
    EXPECT_EQ(unwrap(sm, cs, hexBytes("8709019FF0EC34F9922651990290008E08AD55CC17140B2DED9000")),
              hexBytes("60 14 5F 01 90 00"));
    EXPECT_EQ(counterOf(sm), hexBytes("887022120C06C22A"));
}

// Compares the exact size, the leading bytes and, where given, the last byte of each wrapped form,
// then lets the independent channel open it. The sizes chosen sit at the points where the padding
// or the length encoding changes.
TEST(SecureMessaging, WrappedLayouts)
{
    struct Case {
        const char* what;
        Bytes plain;
        size_t length;
        Bytes head; // first bytes of the wrapped command
        int last;   // last byte, or -1 when not checked
    };
    auto data = [](size_t n) {
        Bytes d(n, 0x42);
        return d;
    };
    // Builds a plain command from header, n data bytes and Le. With n = 0 the length byte is left
    // out as well, and a negative le means no Le byte; 0 is a real Le, which is why le is an int.
    // For n = 7 and le = -1 the result is 4 + 1 + 7 = 12 bytes.
    auto cmd = [&](const char* hdr, size_t n, int le) {
        Bytes c = hexBytes(hdr);
        if (n) {
            c.push_back(static_cast<uint8_t>(n));
            c = cat(c, data(n));
        }
        if (le >= 0)
            c.push_back(static_cast<uint8_t>(le));
        return c;
    };
    // The sums are header and length byte (5), the 87 object, the 97 object (3, when there is an
    // Le), the checksum object (10) and an outer Le. 119 bytes pad to 120, so the 87 object has
    // 121 content bytes and a one-byte length: 123 in all. 120 bytes pad to 128, so the content is
    // 129 and the length needs 81 81: 132 in all. 230 bytes with Le give 5 + 236 + 3 + 10 + 1 =
    // 255. The class byte gains 0C, so 80 becomes 8C and 90 becomes 9C.
    const Case cases[] = {
        {"case 1", hexBytes("80 28 00 00"), 16, hexBytes("8C 28 00 00 0A 8E 08"), 0x00},
        {"case 2, Le 20", cmd("80 CA 00 00", 0, 0x20), 19,
         hexBytes("8C CA 00 00 0D 97 01 20 8E 08"), 0x00},
        {"case 2, Le F0", cmd("80 CA 00 00", 0, 0xF0), 19, hexBytes("8C CA 00 00 0D 97 01 F0"),
         0xF0},
        {"case 2, Le 00", cmd("80 CA 00 00", 0, 0x00), 19, hexBytes("8C CA 00 00 0D 97 01 00"),
         0x00},
        {"case 3, 7 bytes", cmd("00 D6 00 00", 7, -1), 5 + 11 + 10,
         hexBytes("0C D6 00 00 15 87 09 01"), -1},
        {"case 3, 8 bytes: full padding block", cmd("00 D6 00 00", 8, -1), 5 + 19 + 10,
         hexBytes("0C D6 00 00 1D 87 11 01"), -1},
        {"case 3, 119 bytes", cmd("00 D6 00 00", 119, -1), 5 + 123 + 10,
         hexBytes("0C D6 00 00 85 87 79 01"), -1},
        {"case 3, 120 bytes", cmd("00 D6 00 00", 120, -1), 5 + 132 + 10,
         hexBytes("0C D6 00 00 8E 87 81 81 01"), -1},
        {"case 4, 230 bytes", cmd("00 2A 9E 01", 230, 0x00), 255,
         hexBytes("0C 2A 9E 01 F9 87 81 E9 01"), 0x00},
        {"chained piece", cmd("90 D6 00 00", 4, -1), 5 + 11 + 10, hexBytes("9C D6 00 00"), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NIMBASM sm;
        setKeys(sm, kIcaoEnc, kIcaoMac, Bytes(8, 0));
        const Bytes w = wrap(sm, c.plain);
        EXPECT_EQ(w.size(), c.length);
        // The clamp keeps the iterator inside w when a wrapped command comes out shorter than the
        // expected head; the comparison then fails instead of reading past the end.
        EXPECT_EQ(Bytes(w.begin(), w.begin() + std::min(w.size(), c.head.size())), c.head);
        if (c.last >= 0) {
            EXPECT_EQ(w.back(), c.last);
        }
        // The independent channel reads back the same plain command.
        SmOracle o{kIcaoEnc, kIcaoMac};
        // unwrapCommand yields an optional, so a command the oracle refuses compares unequal here
        // and the test reports it without dereferencing anything.
        EXPECT_EQ(o.unwrapCommand(w), c.plain);
    }
}

// The passes under every key length agree with the cipher's own ECB operations applied block by
// block: single DES (8 bytes), two-key (16) and three-key EDE (24).
TEST(SecureMessaging, PassesAgreeWithTheBlockCipherForEveryKeyLength)
{
    // Each key length uses the leading bytes of this one 24-byte key. Its three 8-byte parts
    // differ, so taking a part from the wrong offset changes the result. The data is three blocks
    // long, so the chained passes have to carry a value from one block to the next.
    const Bytes key = hexBytes("0123456789ABCDEF FEDCBA9876543210 89ABCDEF01234567");
    const Bytes data = hexBytes("4E6F772069732074 68652074696D6520 666F7220616C6C20");
    const Bytes iv = hexBytes("1234567890ABCDEF");
    for (uint8_t keyLength : {uint8_t(8), uint8_t(16), uint8_t(24)}) {
        SCOPED_TRACE(int(keyLength));
        const char* k = reinterpret_cast<const char*>(key.data());
        // One block under the whole key through ZetDes's ECB operations.
        auto block = [&](const uint8_t* in, bool encipher) {
            Bytes out(8);
            const char* i = reinterpret_cast<const char*>(in);
            char* o = reinterpret_cast<char*>(out.data());
            // A new cipher object for each block keeps the reference free of state from earlier
            // blocks or key lengths.
            ZetDes des;
            if (keyLength == 8)
                encipher ? des.DesEncryptECB(k, i, 8, o) : des.DesDecryptECB(k, i, 8, o);
            else if (keyLength == 16)
                encipher ? des.DesEncrypt2ECB(k, k + 8, i, 8, o)
                         : des.DesDecrypt2ECB(k, k + 8, i, 8, o);
            else
                encipher ? des.DesEncrypt3ECB(k, k + 8, k + 16, i, 8, o)
                         : des.DesDecrypt3ECB(k, k + 8, k + 16, i, 8, o);
            return out;
        };
        NIMBASM sm;
        Bytes ecb = data, ecbExpected;
        for (size_t off = 0; off < data.size(); off += 8)
            ecbExpected = cat(ecbExpected, block(data.data() + off, true));
        // Mode 3 enciphers and mode 4 deciphers, both in place. The second call therefore works on
        // the output of the first and has to give back the original data.
        sm.des_ECB(3, key.data(), keyLength, ecb.data(), static_cast<uint16_t>(ecb.size()));
        EXPECT_EQ(ecb, ecbExpected);
        sm.des_ECB(4, key.data(), keyLength, ecb.data(), static_cast<uint16_t>(ecb.size()));
        EXPECT_EQ(ecb, data);

        // The expected chained result is worked out by hand: each plain block is XORed with the
        // previous cipher block, the first one with iv, and then enciphered. After the loop, chain
        // holds the last cipher block, which is what the channel must leave in its running value.
        Bytes cbc = data, cbcExpected, chain = iv;
        for (size_t off = 0; off < data.size(); off += 8) {
            Bytes in(data.begin() + off, data.begin() + off + 8);
            for (int i = 0; i < 8; ++i)
                in[i] ^= chain[i];
            chain = block(in.data(), true);
            cbcExpected = cat(cbcExpected, chain);
        }
        Bytes cv = iv;
        sm.des_CBC(3, key.data(), keyLength, cbc.data(), static_cast<uint16_t>(cbc.size()), false,
                   cv.data());
        EXPECT_EQ(cbc, cbcExpected);
        EXPECT_EQ(cv, chain) << "the running value is written back";
        // The first pass overwrote cv with the last cipher block. Without putting iv back, the
        // first deciphered block would come out wrong.
        cv = iv;
        sm.des_CBC(4, key.data(), keyLength, cbc.data(), static_cast<uint16_t>(cbc.size()), false,
                   cv.data());
        EXPECT_EQ(cbc, data);
    }
}

// The counter is an 8-byte number that rolls over from all FF to zero without an error. A refused
// reply uses up a counter value too, which keeps the channel level with a card that has already
// moved on.
TEST(SecureMessaging, CounterWrapsAroundAndMovesOnAfterAFailure)
{
    NIMBASM sm;
    setKeys(sm, kIcaoEnc, kIcaoMac, hexBytes("FFFFFFFFFFFFFFFF"));
    wrap(sm, hexBytes("80 28 00 00"));
    EXPECT_EQ(counterOf(sm), Bytes(8, 0));

    // The oracle starts at zero because the wrap above took the channel there. Both replies in
    // this test come from it, so it steps to 1 and then 2.
    SmOracle o{kIcaoEnc, kIcaoMac, Bytes(8, 0)};
    Bytes good = o.wrapReply(hexBytes("01 02 03"), 0x9000);
    Bytes bad = good;
    // A reply ends with the 8 checksum bytes and then the two clear status bytes, hence the offset
    // of 3 from the end.
    bad[bad.size() - 3] ^= 0x01; // last MAC byte
    EXPECT_THROW(unwrap(sm, 4, bad), SecureMessagingError);
    EXPECT_EQ(counterOf(sm), hexBytes("0000000000000001"));
    // The next reply is checked with the counter after the failed one.
    EXPECT_EQ(unwrap(sm, 4, o.wrapReply(hexBytes("04"), 0x6282)), hexBytes("04 62 82"));
}

// Each reply breaks one rule of the layout: a known first tag, a 99 object of 2 bytes after the
// data, a checksum object of 8 bytes, lengths that stay inside the reply, padding indicator 01, a
// cryptogram of whole 8-byte blocks, a matching checksum and an 80 marker after the data. A
// refusal is the same error type in each case and still costs one counter step.
TEST(SecureMessaging, HostileRepliesAreRefused)
{
    SmOracle o{kIcaoEnc, kIcaoMac, Bytes(8, 0)};
    const Bytes mac8(8, 0x11);
    struct Case {
        const char* what;
        uint8_t isoCase;
        Bytes reply;
    };
    // A valid MAC over deciphered data without the 80 marker.
    SmOracle z{kIcaoEnc, kIcaoMac, Bytes(8, 0)};
    Bytes zeros = smtest::des3(kIcaoEnc, Bytes(8, 0), true);
    Bytes zdos = cat(cat(hexBytes("87 09 01"), zeros), hexBytes("99 02 90 00"));
    // The channel moves its counter from 0 to 1 before it checks a reply, so the checksum must be
    // made with 1. Without this step the reply would be refused for its checksum and the missing
    // marker would never be reached.
    z.step();
    // The checksum input is the counter followed by the padded data objects: 11 + 4 = 15 bytes pad
    // to 16, and with the 8 counter bytes make 24.
    Bytes zreply = cat(zdos, cat(hexBytes("8E 08"), z.retailMac(cat(z.ssc, smtest::pad(zdos)))));
    const Case cases[] = {
        {"empty", 4, {}},
        {"wrong first tag", 4, hexBytes("98 02 90 00 8E 08 11 11 11 11 11 11 11 11")},
        {"no 99 after 87", 4, cat(hexBytes("87 09 01"), Bytes(8, 0))},
        {"99 of 3 bytes", 4, hexBytes("99 03 90 00 00 8E 08 11 11 11 11 11 11 11 11")},
        {"8E of 4 bytes", 3, hexBytes("99 02 90 00 8E 04 11 11 11 11")},
        {"8E cut short", 3, hexBytes("99 02 90 00 8E 08 11 11")},
        {"87 runs past the end", 4, hexBytes("87 82 FF FF 01 00")},
        {"87 length bytes past the end", 4, hexBytes("87 82")},
        {"padding indicator 02", 4,
         cat(cat(hexBytes("87 09 02"), Bytes(8, 0)),
             hexBytes("99 02 90 00 8E 08 11 11 11 11 11 11 11 11"))},
        {"cryptogram of 7 bytes", 4,
         cat(cat(hexBytes("87 08 01"), Bytes(7, 0)),
             hexBytes("99 02 90 00 8E 08 11 11 11 11 11 11 11 11"))},
        {"wrong MAC", 3, cat(hexBytes("99 02 90 00 8E 08"), mac8)},
        {"deciphered data all zero", 4, zreply},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NIMBASM sm;
        setKeys(sm, kIcaoEnc, kIcaoMac, Bytes(8, 0));
        uint8_t out[64];
        uint32_t n = sizeof out;
        // The channel is called directly with a fixed 64-byte buffer, which has room for what
        // these replies could hold. The empty reply is passed as length 0 with a pointer that may
        // be null.
        EXPECT_THROW(sm.DecryptApdu(c.isoCase, c.reply.data(),
                                    static_cast<uint32_t>(c.reply.size()), out, &n),
                     SecureMessagingError);
        // The step happens even for the empty reply, so it cannot depend on how far the parsing
        // got.
        EXPECT_EQ(counterOf(sm), hexBytes("0000000000000001"));
    }
    {
        // An answer that does not fit its output reports the length it needs.
        NIMBASM sm;
        setKeys(sm, kIcaoEnc, kIcaoMac, Bytes(8, 0));
        SmOracle r{kIcaoEnc, kIcaoMac, Bytes(8, 0)};
        const Bytes reply = r.wrapReply(Bytes(20, 7), 0x9000);
        uint8_t out[64];
        // The channel has to go by the stated capacity of 10, not by the 64 bytes really there.
        // The 20 data bytes and the status word need 22, and that number is handed back in n.
        uint32_t n = 10;
        EXPECT_THROW(sm.DecryptApdu(4, reply.data(), static_cast<uint32_t>(reply.size()), out, &n),
                     SecureMessagingBufferTooSmallError);
        EXPECT_EQ(n, 22u);
    }
}

// Covers the limits on key blocks, the way a challenge changes the keys, and reading the key block
// back. One channel is used throughout, so a refused call must not stop a later valid one from
// working.
TEST(SecureMessaging, KeyBlocksAndChallenges)
{
    NIMBASM sm;
    const Bytes block(256, 0x33), tooLong(257, 0x33), challenge(32, 0x0F);
    struct Case {
        uint32_t length;
        bool macAt16;
        bool ok;
    };
    // With the checksum key at 16 the block needs 16 + 16 = 32 bytes, otherwise 24 + 16 = 40, and
    // 256 is the upper limit. Each limit is tried at its edge and one byte outside it.
    const Case cases[] = {{31, true, false}, {32, true, true},   {39, false, false},
                          {40, false, true}, {256, false, true}, {257, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        // The longer buffer is picked for 257 so that the length given matches memory that exists.
        const uint8_t* keys = c.length > 256 ? tooLong.data() : block.data();
        if (c.ok)
            EXPECT_NO_THROW(sm.SetMasterKeys(keys, c.length, c.macAt16));
        else
            EXPECT_THROW(sm.SetMasterKeys(keys, c.length, c.macAt16), SecureMessagingError);
    }
    EXPECT_THROW(sm.SetMasterKeys(nullptr, 40, false), SecureMessagingError);
    // The challenge has to supply 16 bytes for each of the two keys, so 31 is one short.
    EXPECT_THROW(sm.SetMasterKeysWithChallenge(block.data(), 40, challenge.data(), 31, false),
                 SecureMessagingError);

    // Key layout and challenge: a channel keyed by hand agrees with the derived one.
    Bytes master(40);
    for (size_t i = 0; i < master.size(); ++i)
        master[i] = static_cast<uint8_t>(i * 7 + 1);
    Bytes ch(32);
    for (size_t i = 0; i < ch.size(); ++i)
        ch[i] = static_cast<uint8_t>(0xA0 + i);
    sm.SetMasterKeysWithChallenge(master.data(), 40, ch.data(), 32, false);
    // In the 40-byte layout bytes 16 to 23 belong to neither key. The first half of the challenge
    // is XORed into the cipher key and the second half into the checksum key: byte 0 becomes 01 ^
    // A0 = A1, and the first checksum byte A9 ^ B0 = 19.
    Bytes enc(master.begin(), master.begin() + 16), mac(master.begin() + 24, master.begin() + 40);
    for (int i = 0; i < 16; ++i) {
        enc[i] ^= ch[i];
        mac[i] ^= ch[16 + i];
    }
    SmOracle o{enc, mac};
    EXPECT_EQ(o.unwrapCommand(wrap(sm, hexBytes("00 D6 00 00 03 01 02 03"))),
              hexBytes("00 D6 00 00 03 01 02 03"));

    uint8_t out[64];
    // One byte too few: the call refuses and puts the needed length, 40, into n. The null output
    // below is then refused although n is large enough.
    uint32_t n = 39;
    EXPECT_THROW(sm.GetMasterKeys(out, &n), SecureMessagingBufferTooSmallError);
    EXPECT_EQ(n, 40u);
    EXPECT_THROW(sm.GetMasterKeys(nullptr, &n), SecureMessagingError);
    n = sizeof out;
    sm.GetMasterKeys(out, &n);
    // What comes back is the block as it was set, not the keys after the challenge was mixed in.
    EXPECT_EQ(Bytes(out, out + n), master);
}

// A channel used under one key block and then given another (with and without a challenge, and
// back to the first) wraps under the keys it was given last, as a fresh channel would.
TEST(SecureMessaging, EveryKeySettingTakesEffectOnAChannelInUse)
{
    Bytes a(40), b(40), ch(32);
    for (size_t i = 0; i < 40; ++i) {
        a[i] = static_cast<uint8_t>(i * 5 + 3);
        b[i] = static_cast<uint8_t>(i * 11 + 9);
    }
    for (size_t i = 0; i < ch.size(); ++i)
        ch[i] = static_cast<uint8_t>(0x40 + i);
    const Bytes plain = hexBytes("00 D6 00 00 03 01 02 03");
    // The reference is a new channel for each call. For the results to match, setting keys must
    // also restart the counter: the channel in use has already wrapped a command, and a counter
    // left at its old value would change the checksum.
    auto fresh = [&](const Bytes& keys, const Bytes* challenge) {
        NIMBASM sm;
        if (challenge)
            sm.SetMasterKeysWithChallenge(keys.data(), 40, challenge->data(), 32, false);
        else
            sm.SetMasterKeys(keys.data(), 40, false);
        return wrap(sm, plain);
    };
    NIMBASM sm;
    sm.SetMasterKeys(a.data(), 40, false);
    EXPECT_EQ(wrap(sm, plain), fresh(a, nullptr));
    sm.SetMasterKeys(b.data(), 40, false);
    EXPECT_EQ(wrap(sm, plain), fresh(b, nullptr));
    sm.SetMasterKeysWithChallenge(b.data(), 40, ch.data(), 32, false);
    EXPECT_EQ(wrap(sm, plain), fresh(b, &ch));
    // The same block again, now without the challenge. Keys still derived from the challenge would
    // show up here, although the block itself has not changed.
    sm.SetMasterKeys(b.data(), 40, false);
    EXPECT_EQ(wrap(sm, plain), fresh(b, nullptr));
    sm.SetMasterKeys(a.data(), 40, false);
    EXPECT_EQ(wrap(sm, plain), fresh(a, nullptr));
    // Shows that the two blocks lead to different commands, so the comparisons above can tell one
    // key set from the other.
    EXPECT_NE(fresh(a, nullptr), fresh(b, nullptr));
}

// Runs both directions in one long session, so an error in padding, length encoding or counting
// anywhere makes the two ends disagree. The seed is fixed and the generator's sequence is set by
// the standard, so the round number in a failure leads back to the same input.
TEST(SecureMessaging, ThousandRandomExchangesAgreeWithAnIndependentChannel)
{
    std::mt19937 rng(20261221);
    auto byte = [&] { return static_cast<uint8_t>(rng() & 0xFF); };
    Bytes enc(16), mac(16);
    for (auto& b : enc)
        b = byte();
    for (auto& b : mac)
        b = byte();
    NIMBASM sm;
    setKeys(sm, enc, mac, Bytes(8, 0));
    SmOracle o{enc, mac};
    for (int i = 0; i < 1000; ++i) {
        SCOPED_TRACE(i);
        // A random well-formed short command of any case that fits one wrapped command.
        Bytes plain{static_cast<uint8_t>(byte() & 0xF0), byte(), byte(), byte()};
        const int cs = 1 + static_cast<int>(rng() % 4);
        if (cs >= 3) {
            // The wrapped length byte must stay within 255. In case 3, 239 bytes pad to 240 and
            // give 244 + 10 = 254, while 240 would give 262. In case 4 the 97 object adds 3: 231
            // bytes give 236 + 3 + 10 = 249, while 232 would give 257.
            const size_t n = 1 + rng() % (cs == 3 ? 239 : 231);
            plain.push_back(static_cast<uint8_t>(n));
            for (size_t k = 0; k < n; ++k)
                plain.push_back(byte());
        }
        if (cs == 2 || cs == 4)
            plain.push_back(byte());
        uint8_t isoCase = 0;
        const Bytes w = wrap(sm, plain, &isoCase);
        EXPECT_EQ(isoCase, cs);
        // A mismatch ends the test here, since later rounds build on both ends having the same
        // counter.
        ASSERT_EQ(o.unwrapCommand(w), plain);
        // And back: a random protected answer from the independent side.
        Bytes data(rng() % 3 == 0 ? 0 : rng() % 240);
        for (auto& b : data)
            b = byte();
        const uint16_t sw = rng() % 2 ? 0x9000 : static_cast<uint16_t>(0x6000 | (rng() & 0x0FFF));
        const Bytes reply = o.wrapReply(data, sw);
        // Case 3 is used only for replies without data. Case 4 is also tried with empty data,
        // because a command that asks for data may be answered with a status word alone.
        const uint8_t replyCase = data.empty() && rng() % 2 ? 3 : 4;
        Bytes expect = data;
        expect.push_back(static_cast<uint8_t>(sw >> 8));
        expect.push_back(static_cast<uint8_t>(sw));
        ASSERT_EQ(unwrap(sm, replyCase == 3 && !data.empty() ? 4 : replyCase, reply), expect);
        // Each round takes one step for the command and one for the reply, so both counters stand
        // at 2000 after the last round.
        ASSERT_EQ(counterOf(sm), o.ssc);
    }
}

// Secure messaging inside transmit, with an independent card on the scripted PC/SC layer.
struct SmRig : TalkerRig {
    // The card's end of the channel, with its own counter. Test cards must pass wrapped commands
    // and protected replies through it, or the two ends drift apart and the next checksum fails.
    SmOracle card;
    explicit SmRig(DWORD protocol = SCARD_PROTOCOL_T1) : TalkerRig(protocol)
    {
        Bytes enc(16, 0x21), mac(16, 0x43);
        card = SmOracle{enc, mac};
        const Bytes block = cat(enc, mac);
        const uint8_t counter[8] = {};
        // The 32-byte block has its checksum key at 16, and the zero counter matches the one the
        // oracle starts with. The keys are in place before wrapping is switched on.
        talker.NIMBASetSecureMessagingKeys(block.data(), 32, counter, true);
        talker.NIMBAStartSecureMessaging();
    }
};

// Splitting comes before wrapping: 231 data bytes become pieces of 230 and 1, and each piece is a
// complete protected command with its own checksum and counter value.
TEST(SecureMessagingTransmit, ChainedCommandsWrapEachPiece)
{
    SmRig rig;
    std::vector<Bytes> plainSeen;
    rig.fake.card = [&](const Bytes& w, Bytes& reply) {
        auto plain = rig.card.unwrapCommand(w);
        // A command the oracle cannot open becomes a PC/SC error, so the send fails instead of
        // going on with bad data. The LONG casts give the lambda's returns one type, which its
        // deduced return type needs.
        if (!plain)
            return LONG(SCARD_E_INVALID_PARAMETER);
        plainSeen.push_back(*plain);
        // Intermediate pieces may be acknowledged in clear; the last one is protected.
        reply = ((*plain)[0] & 0x10) ? hexBytes("90 00") : rig.card.wrapReply({}, 0x9000);
        return LONG(SCARD_S_SUCCESS);
    };
    Apdu a(0x80, 0xD6, 0x00, 0x00);
    Bytes data(231);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i);
    a.setOutData(data.data(), 231);
    ASSERT_EQ(a.send(rig.talker, nullptr, nullptr), 0);
    EXPECT_EQ(a.status(), 0x9000);
    ASSERT_EQ(plainSeen.size(), 2u);
    ASSERT_EQ(rig.fake.sent.size(), 2u);
    ASSERT_FALSE(rig.fake.sent[0].empty());
    ASSERT_FALSE(rig.fake.sent[1].empty());
    ASSERT_GE(plainSeen[0].size(), 5u);
    // 80 with the chaining bit 10 and the secure messaging bits 0C gives 9C. The last piece lacks
    // the chaining bit and gives 8C.
    EXPECT_EQ(rig.fake.sent[0][0], 0x9C);
    EXPECT_EQ(rig.fake.sent[1][0], 0x8C);
    EXPECT_EQ(plainSeen[0][4], 230);
    EXPECT_EQ(Bytes(plainSeen[0].begin() + 5, plainSeen[0].end()),
              Bytes(data.begin(), data.begin() + 230));
    // The data counts up from 0, so the byte at index 230 is E6 and the second piece shows that no
    // byte was lost or repeated at the split.
    EXPECT_EQ(plainSeen[1], hexBytes("80 D6 00 00 01 E6"));
}

// An answer without secure messaging objects is accepted when it reports an error or warning, or
// when it acknowledges a chained piece (class bit 10). A bare 90xx to a final command is refused,
// since nothing proves that the card sent it.
TEST(SecureMessagingTransmit, BareAnswers)
{
    struct Case {
        const char* what;
        const char* command;
        const char* answer;
        bool refused;
    };
    const Case cases[] = {
        {"error word passes", "00 A4 00 00 02 3F 00", "6A 82", false},
        {"warning word passes", "00 A4 00 00 02 3F 00", "63 C1", false},
        {"forged success to a final command", "00 20 00 81 02 31 32", "90 00", true},
        {"forged 90 01", "00 20 00 81 02 31 32", "90 01", true},
        {"success to an intermediate piece", "10 D6 00 00 01 00", "90 00", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new rig for each case gives fresh keys and a zero counter, so a refused answer cannot
        // affect the next case.
        SmRig rig;
        rig.fake.exchanges = {{hexBytes(c.answer)}};
        if (c.refused)
            EXPECT_THROW(rig.send(hexBytes(c.command)), SecureMessagingError);
        else
            EXPECT_EQ(rig.send(hexBytes(c.command)), hexBytes(c.answer));
    }
}

TEST(SecureMessagingTransmit, GetResponsePiecesAreUnwrappedAndJoined)
{
    SmRig rig;
    rig.traceOn();
    Bytes part1(32, 0x11), part2(16, 0x22);
    rig.fake.card = [&](const Bytes& w, Bytes& reply) {
        // GET RESPONSE arrives in clear, so it must not go through unwrapCommand. Its answer is
        // still protected and takes the next counter value.
        if (w[1] == 0xC0) {
            reply = rig.card.wrapReply(part2, 0x9000);
        } else {
            if (!rig.card.unwrapCommand(w))
                return LONG(SCARD_E_INVALID_PARAMETER);
            // The 61 10 stands inside the protected reply, so transmit has to unwrap it before it
            // can learn that 16 more bytes are waiting.
            reply = rig.card.wrapReply(part1, 0x6110);
        }
        return LONG(SCARD_S_SUCCESS);
    };
    const Bytes reply = rig.send(hexBytes("00 20 02 81 02 31 32 00"));
    // The data of both replies is joined and the inner 61 10 is dropped, so the caller sees only
    // the last status word.
    EXPECT_EQ(reply, cat(cat(part1, part2), hexBytes("90 00")));
    ASSERT_EQ(rig.fake.sent.size(), 2u);
    EXPECT_EQ(rig.fake.sent[1], hexBytes("00 C0 00 00 10"));
    const std::string trace = rig.trace();
    // The PIN command is seen only wrapped; its ticket answers are masked.
    EXPECT_EQ(trace.find("C-APDU\t00 20"), std::string::npos);
    // A find result of 0 means the trace begins with the wrapped line, so no plain command line
    // comes before it.
    EXPECT_EQ(trace.find("    SM\t0C 20 02 81 "), 0u);
    EXPECT_NE(trace.find("R-APDU\t** ** "), std::string::npos);
    EXPECT_EQ(trace.find("11 11"), std::string::npos);
    EXPECT_EQ(trace.find("22 22"), std::string::npos);
    // A plain command is traced as it is, before its wrapped form.
    SmRig plain;
    plain.traceOn();
    plain.fake.card = [&](const Bytes& w, Bytes& r) {
        // The result is not needed, but the call is: it moves the card's counter on, and without
        // it the protected reply would be made with the wrong value.
        plain.card.unwrapCommand(w);
        r = plain.card.wrapReply({}, 0x9000);
        return LONG(SCARD_S_SUCCESS);
    };
    plain.send(hexBytes("00 A4 00 00 02 3F 00"));
    EXPECT_EQ(plain.trace().find("C-APDU\t00 A4 00 00 02 3F 00 \r\n    SM\t0C A4 00 00 "), 0u);
}

// On 6C 08 the command has to be wrapped again from its plain form. Le sits inside an object
// covered by the checksum, so changing the byte in the wrapped command would break it, and the
// card's counter has already moved past the first attempt.
TEST(SecureMessagingTransmit, WrongLengthRewrapsWithTheNewLe)
{
    SmRig rig;
    std::vector<Bytes> plainSeen;
    rig.fake.card = [&](const Bytes& w, Bytes& reply) {
        auto p = rig.card.unwrapCommand(w);
        if (!p)
            return LONG(SCARD_E_INVALID_PARAMETER);
        plainSeen.push_back(*p);
        // The plain Le picks the answer: 00 gets the length hint in clear, the repeated command
        // with 08 gets eight protected bytes.
        reply = p->back() == 0x00 ? hexBytes("6C 08") : rig.card.wrapReply(Bytes(8, 5), 0x9000);
        return LONG(SCARD_S_SUCCESS);
    };
    EXPECT_EQ(rig.send(hexBytes("00 B0 00 00 00")), cat(Bytes(8, 5), hexBytes("90 00")));
    ASSERT_EQ(plainSeen.size(), 2u);
    EXPECT_EQ(plainSeen[1], hexBytes("00 B0 00 00 08"));
}
