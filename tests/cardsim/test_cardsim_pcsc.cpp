// The simulated card through a real pcscd and vpcd (run inside bench.sh, which provides the
// private pcscd and two cards: "Virtual PCD 00 00" and "Virtual PCD 00 01").
#include "TestHost.h"

#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <string>
#include <thread>

using namespace cardsim;
using namespace cardsim::test;

namespace {

class Pcsc : public ::testing::Test {
protected:
    SCARDCONTEXT ctx = 0;
    SCARDHANDLE h = 0;
    DWORD proto = 0;

    void SetUp() override
    {
        ASSERT_NE(std::getenv("ZET_BENCH_DIR"), nullptr) << "run through bench.sh";
        ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx),
                  SCARD_S_SUCCESS);
    }
    void TearDown() override
    {
        if (h)
            SCardDisconnect(h, SCARD_LEAVE_CARD);
        if (ctx)
            SCardReleaseContext(ctx);
    }
    std::vector<std::string> readers()
    {
        DWORD len = 0;
        std::vector<std::string> out;
        if (SCardListReaders(ctx, nullptr, nullptr, &len) != SCARD_S_SUCCESS)
            return out;
        std::vector<char> buf(len);
        SCardListReaders(ctx, nullptr, buf.data(), &len);
        for (const char* p = buf.data(); *p; p += std::strlen(p) + 1)
            out.emplace_back(p);
        return out;
    }
    void connect(const std::string& reader, DWORD protocols = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1)
    {
        ASSERT_EQ(SCardConnect(ctx, reader.c_str(), SCARD_SHARE_SHARED, protocols, &h, &proto),
                  SCARD_S_SUCCESS);
    }
    Bytes tx(const Bytes& c)
    {
        unsigned char buf[4096];
        DWORD len = sizeof buf;
        LONG rv = SCardTransmit(h, proto == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1,
                                c.data(), static_cast<DWORD>(c.size()), nullptr, buf, &len);
        if (rv != SCARD_S_SUCCESS)
            return {};
        return Bytes(buf, buf + len);
    }
    uint16_t sw(const Bytes& c) { return swOf(tx(c)); }
    DWORD waitState(const std::string& reader, DWORD want, int ms)
    {
        SCARD_READERSTATE s{};
        s.szReader = reader.c_str();
        s.dwCurrentState = SCARD_STATE_UNAWARE;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            if (SCardGetStatusChange(ctx, 500, &s, 1) == SCARD_S_SUCCESS || true) {
                if (s.dwEventState & want)
                    return s.dwEventState;
                s.dwCurrentState = s.dwEventState;
            }
        }
        return s.dwEventState;
    }
    // The common script: transport key, a 600-byte file, its content.
    void prepareFile(Bytes& content)
    {
        ASSERT_EQ(sw(apdu(0x80, 0xA4, 0x08, 0x00, ids({0x3F00, 0x0001}))), 0x9000);
        ASSERT_EQ(sw(apdu(0x00, 0x20, 0x00, 0x00, Bytes{'9', '4', '7', '6'})), 0x9000);
        ASSERT_EQ(sw(apdu(0x00, 0xE0, 0x01, 0x00, createTemplate(0x1234, 600, {}, {}, kFree8))),
                  0x9000);
        content.resize(600);
        for (size_t i = 0; i < content.size(); ++i)
            content[i] = static_cast<uint8_t>(i * 13 + 1);
        for (size_t off = 0; off < 600; off += 250)
            ASSERT_EQ(sw(apdu(0x00, 0xD6, static_cast<uint8_t>(off >> 8), static_cast<uint8_t>(off),
                              sub(content, off, 250))),
                      0x9000);
    }
};

TEST_F(Pcsc, Transport)
{
    auto names = readers();
    ASSERT_GE(names.size(), 2u);
    EXPECT_NE(names[0].find("00 00"), std::string::npos);
    EXPECT_NE(names[1].find("00 01"), std::string::npos);
    connect(names[0]);
    EXPECT_EQ(proto, static_cast<DWORD>(SCARD_PROTOCOL_T1));
    unsigned char atr[64];
    DWORD atrLen = sizeof atr, state, p;
    char name[256];
    DWORD nameLen = sizeof name;
    ASSERT_EQ(SCardStatus(h, name, &nameLen, &state, &p, atr, &atrLen), SCARD_S_SUCCESS);
    EXPECT_EQ(Bytes(atr, atr + atrLen), CardSim::atrBytes(AtrKind::T1));
    EXPECT_EQ(sw(apdu(0x00, 0xA4, 0x04, 0x00, kAid, 0)), 0x9000);
    Bytes content;
    prepareFile(content);
    // 600 bytes whole through 61xx and GET RESPONSE; each answer carries 256 bytes at most.
    Bytes r = tx(apdu(0x00, 0xB0, 0x00, 0x00, {}, 0));
    ASSERT_EQ(r.size(), 258u);
    Bytes all = dataOf(r);
    while (swOf(r) >> 8 == 0x61) {
        r = tx(Bytes{0x00, 0xC0, 0x00, 0x00, static_cast<uint8_t>(swOf(r))});
        ASSERT_LE(r.size(), 258u);
        all = cat(all, dataOf(r));
    }
    EXPECT_EQ(swOf(r), 0x9000);
    EXPECT_EQ(all, content);
    // The host's own chunked read: 00 B0 01 00 00, 00 B0 02 00 00, 00 B0 02 00 58.
    all.clear();
    for (unsigned off = 0; off < 600;) {
        r = tx(apdu(0x00, 0xB0, static_cast<uint8_t>(off >> 8), static_cast<uint8_t>(off), {},
                    std::min(256u, 600 - off) & 0xFF));
        all = cat(all, dataOf(r));
        off += static_cast<unsigned>(dataOf(r).size());
        if (swOf(r) >> 8 != 0x61)
            break;
    }
    EXPECT_EQ(swOf(r), 0x9000);
    EXPECT_EQ(all, content);
}

TEST_F(Pcsc, PinCounters)
{
    connect(readers().at(0));
    ASSERT_EQ(sw(apdu(0x80, 0xA4, 0x08, 0x00, ids({0x3F00, 0x0001}))), 0x9000);
    ASSERT_EQ(sw(apdu(0x00, 0x20, 0x00, 0x00, Bytes{'9', '4', '7', '6'})), 0x9000);
    Bytes prop = hexBytes("00 01 00 00 30 04 08 00 00 00 00 00 00 00");
    ASSERT_EQ(
        sw(apdu(0x00, 0xE0, 0x08, 0x00,
                createTemplate(0x20, 4, {}, prop, kFree14, tlv(0x81, Bytes{'1', '2', '3', '4'})))),
        0x9000);
    for (uint16_t expect : {0x63C2, 0x63C1, 0x63C0, 0x6983})
        EXPECT_EQ(sw(apdu(0x00, 0x20, 0x00, 0x00, Bytes{'0', '0', '0', '0'})), expect);
    EXPECT_EQ(sw(apdu(0x80, 0x2C, 0x00, 0x00)), 0x9000);
    EXPECT_EQ(sw(apdu(0x00, 0x20, 0x00, 0x00, Bytes{'1', '2', '3', '4'})), 0x9000);
    // The security state is the card's, not the connection's: a second handle sees it.
    SCARDHANDLE h2;
    DWORD p2;
    ASSERT_EQ(
        SCardConnect(ctx, readers().at(0).c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &h2, &p2),
        SCARD_S_SUCCESS);
    unsigned char buf[300];
    DWORD len = sizeof buf;
    Bytes st = hexBytes("80 CE 00 00 00");
    ASSERT_EQ(SCardTransmit(h2, SCARD_PCI_T1, st.data(), 5, nullptr, buf, &len), SCARD_S_SUCCESS);
    EXPECT_EQ(Bytes(buf, buf + len), hexBytes("00 00 01 00 00 20 90 00"));
    SCardDisconnect(h2, SCARD_LEAVE_CARD);
    // A reset clears it.
    ASSERT_EQ(SCardReconnect(h, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, SCARD_RESET_CARD, &proto),
              SCARD_S_SUCCESS);
    EXPECT_EQ(tx(st), hexBytes("90 00"));
}

TEST_F(Pcsc, Removal)
{
    const char* pid = std::getenv("ZET_BENCH_SIM0_PID");
    ASSERT_NE(pid, nullptr);
    std::string reader = readers().at(0);
    ASSERT_TRUE(waitState(reader, SCARD_STATE_PRESENT, 3000) & SCARD_STATE_PRESENT);
    connect(reader);
    ASSERT_EQ(kill(std::atoi(pid), SIGUSR1), 0); // pull the card
    EXPECT_TRUE(waitState(reader, SCARD_STATE_EMPTY, 3000) & SCARD_STATE_EMPTY);
    EXPECT_TRUE(tx(hexBytes("80 CB 01 14 00")).empty()); // the old handle is gone
    ASSERT_EQ(kill(std::atoi(pid), SIGUSR2), 0);         // and push it back
    EXPECT_TRUE(waitState(reader, SCARD_STATE_PRESENT, 3000) & SCARD_STATE_PRESENT);
    SCardDisconnect(h, SCARD_LEAVE_CARD);
    h = 0;
    connect(reader);
    EXPECT_EQ(sw(hexBytes("80 CB 01 14 00")), 0x9000);
}

TEST_F(Pcsc, RoundTrips)
{
    connect(readers().at(0));
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(sw(hexBytes("80 CB 01 14 00")), 0x9000) << i;
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // Reported, not asserted: speed belongs to benchmarks.
    std::printf("1000 APDU round trips through pcscd and vpcd: %.1f ms\n", ms);
    RecordProperty("round_trips_ms", std::to_string(ms));
}

TEST_F(Pcsc, SameBytesInProcess)
{
    // The same exchange through pcscd and through the in-process front end gives the same bytes.
    const char* script[] = {
        "00 A4 04 00 0C A0 00 00 01 64 4E 49 4D 42 41 00 01 00",
        "80 A4 08 0C 04 3F 00 00 01 00",
        "00 20 00 00 04 39 34 37 36",
        "80 CE 00 00 00",
        "00 E0 01 00 17 62 15 8A 01 04 83 02 10 00 80 02 01 2C 86 08 00 00 00 00 00 00 00 00",
        "00 D6 00 10 04 DE AD BE EF",
        "00 B0 00 00 00",
        "00 C0 00 00 2C",
        "80 A4 08 0C 04 3F 00 10 00 00",
        "80 30 01 00 00",
        "80 CB 01 10 00",
        "80 CB 01 11 00",
        "00 CB 00 03 00",
        "80 28 00 00 04 00 00 00 01",
        "80 CE 00 00 00",
        "00 77 00 00",
        "80 28 FF FF",
    };
    connect(readers().at(0));
    CardSim local;
    int ok = 0;
    for (const char* s : script) {
        Bytes c = hexBytes(s);
        Bytes a = tx(c);
        EXPECT_EQ(hexString(a), hexString(local.transmit(c))) << s;
        ok += swOf(a) == 0x9000 || swOf(a) >> 8 == 0x61;
    }
    EXPECT_EQ(ok, 16); // all but the unknown INS succeed: the script really exercises the card
}

TEST_F(Pcsc, SecondReader)
{
    auto names = readers();
    ASSERT_GE(names.size(), 2u);
    connect(names[0]);
    Bytes s0 = dataOf(tx(hexBytes("80 CB 01 14 00")));
    SCardDisconnect(h, SCARD_LEAVE_CARD);
    h = 0;
    connect(names[1]);
    Bytes s1 = dataOf(tx(hexBytes("80 CB 01 14 00")));
    EXPECT_EQ(s0.size(), 8u);
    EXPECT_EQ(s1.size(), 8u);
    EXPECT_NE(s0, s1); // two separate cards
}

// Run with --sim-args "--drop CB:3 --mute 84:1".
TEST_F(Pcsc, DroppedAndMuteCard)
{
    std::string reader = readers().at(0);
    connect(reader);
    EXPECT_EQ(sw(hexBytes("80 CB 01 14 00")), 0x9000);
    EXPECT_EQ(sw(hexBytes("80 CB 01 14 00")), 0x9000);
    // The third one drops the connection: no answer, the card goes and comes back.
    Bytes r = tx(hexBytes("80 CB 01 14 00"));
    EXPECT_LT(r.size(), 2u);
    SCardDisconnect(h, SCARD_LEAVE_CARD);
    h = 0;
    waitState(reader, SCARD_STATE_EMPTY, 1500);
    ASSERT_TRUE(waitState(reader, SCARD_STATE_PRESENT, 5000) & SCARD_STATE_PRESENT);
    connect(reader);
    EXPECT_EQ(sw(hexBytes("80 CB 01 14 00")), 0x9000);
    // A mute card: the transmit waits until the card goes, then gives no status word.
    r = tx(hexBytes("00 84 00 00 08"));
    EXPECT_LT(r.size(), 2u);
}

TEST_F(Pcsc, TZero)
{
    // The T=0 ATR offers T=1 second (TD2 is fixed by the host's pattern); pcscd takes T=1 when
    // asked for either, so a client that wants T=0 asks for T=0 alone.
    connect(readers().at(0), SCARD_PROTOCOL_T0);
    ASSERT_EQ(proto, static_cast<DWORD>(SCARD_PROTOCOL_T0));
    // Case 4 without Le under T=0: 61 xx, then the FCP through GET RESPONSE.
    Bytes r = tx(apdu(0x80, 0xA4, 0x08, 0x0C, ids({0x3F00, 0x0001})));
    ASSERT_EQ(swOf(r) >> 8, 0x61);
    r = tx(Bytes{0x00, 0xC0, 0x00, 0x00, static_cast<uint8_t>(swOf(r))});
    EXPECT_EQ(swOf(r), 0x9000);
    EXPECT_EQ(r[0], 0x62);
    EXPECT_EQ(sw(hexBytes("80 CB 01 14 10")), 0x6C08);
}

TEST_F(Pcsc, TokenVariantOptions)
{
    // The card program started with a Token variant (bench: --token --user-key-type 5
    // --ds deactivated --so-key 0123456789ABCDEFFEDCBA9876543210 --pin-history 3 --ds-keys 1:0
    // --ds-codes 135790:24680 --serial 4E494D4200000042) answers as that card through pcscd.
    connect(readers().at(0));
    auto select = [&](std::initializer_list<uint16_t> path, int le = -1) {
        return tx(apdu(0x80, 0xA4, 0x08, 0x00, ids(path), le));
    };
    EXPECT_EQ(swOf(select({0x3F00, 0x0025})), 0x9000); // PIN and finger
    EXPECT_EQ(swOf(select({0x3F00, 0x0024})), 0x6A82);
    EXPECT_EQ(swOf(select({0x3F00, 0x3000, 0x3004})), 0x6283); // DS deactivated
    // One 1024-bit DS key; the activation code given opens the DS application again.
    ASSERT_EQ(swOf(select({0x3F00, 0x3000, 0x3004, 0x4000})), 0x9000);
    EXPECT_EQ(tx(hexBytes("00 B0 00 00 00")), hexBytes("00 01 FF 00 90 00"));
    ASSERT_EQ(swOf(select({0x3F00, 0x3000, 0x0050})), 0x9000);
    EXPECT_EQ(sw(apdu(0x00, 0x20, 0x00, 0x00, Bytes{'1', '3', '5', '7', '9', '0'})), 0x9000);
    ASSERT_EQ(swOf(select({0x3F00, 0x3000, 0x3004})), 0x6283);
    EXPECT_EQ(sw(hexBytes("00 44 00 00")), 0x9000);
    EXPECT_EQ(swOf(select({0x3F00, 0x3000, 0x3004})), 0x9000);
    // The PIN history: 6-byte header and three 20-byte records.
    Bytes fcp = dataOf(select({0x3F00, 0x3000, 0xB000}, 0));
    ASSERT_GE(fcp.size(), 8u);
    EXPECT_EQ(sub(fcp, 6, 4), (Bytes{0x80, 0x02, 0x00, 66}));
    // The token information carries the serial given on the command line.
    ASSERT_EQ(swOf(select({0x3F00, 0x3000, 0xC000})), 0x9000);
    Bytes info = dataOf(tx(hexBytes("00 B0 00 00 A1")));
    ASSERT_EQ(info.size(), 161u);
    EXPECT_EQ(std::string(info.begin() + 80, info.begin() + 96), "4E494D4200000042");
    // The SO is the two-key DES key: the challenge encrypted in ECB mode authenticates.
    ASSERT_EQ(swOf(select({0x3F00, 0x0010})), 0x9000);
    Bytes chal = dataOf(tx(hexBytes("00 84 00 00 08")));
    ASSERT_EQ(chal.size(), 8u);
    const Bytes key = hexBytes("0123456789ABCDEFFEDCBA9876543210");
    EXPECT_EQ(sw(apdu(0x80, 0x82, 0x00, 0x00, crypto::desEcb(key, chal, true))), 0x9000);
    EXPECT_EQ(sw(hexBytes("80 28 00 00 04 00 00 00 10")), 0x9000);
}

} // namespace
