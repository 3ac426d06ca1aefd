// zet-demo LIBPATH [READER]: loads libZETP11 by its path and drives a NIMBA card through the
// library's exported reader (ZETTalk...) and card-command (NIMBACard...) functions, as an
// application would: readers, connection, ATR, a transaction, the applet, the serial number, a
// transport code check with its tries counter, a file read in chunks, secure messaging opened by
// key agreement, and the talker's APDU trace with the code's bytes masked.
//
// Nothing of the project is linked: every function is looked up with dlsym by its name; the
// public headers give the prototypes. The transport code comes from ZET_DEMO_TRANSPORT_CODE (the
// simulated card's factory code when unset) and is never printed. Exit status 0 only when every
// step succeeded.
#include "HexText.h"
#include "card/BerFind.h"
#include "card/ZETTalk.h"
#include "card/commands/NIMBACard.h"
#include "services/WipedBytes.h"

#include <openssl/bn.h>
#include <openssl/rand.h>

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Every exported function the demo calls, one a line (clang-format would reflow the list
// differently on every run).
// clang-format off
#define ZET_DEMO_FUNCTIONS(X)                                                                      \
    X(ZETTalkListReaders)                                                                          \
    X(ZETTalkCreateTalker)                                                                         \
    X(ZETTalkDestroyTalker)                                                                        \
    X(ZETTalkOpenReader)                                                                           \
    X(ZETTalkCloseReader)                                                                          \
    X(ZETTalkGetATR)                                                                               \
    X(ZETTalkWaitForCardEvent)                                                                     \
    X(ZETTalkSetMaxTransmitLength)                                                                 \
    X(ZETTalkBeginTransaction)                                                                     \
    X(ZETTalkEndTransaction)                                                                       \
    X(ZETTalkSetLogBuffer)                                                                         \
    X(ZETTalkRetrieveLogBufferContents)                                                            \
    X(NIMBACardSelectApplet)                                                                       \
    X(NIMBACardGetCapabilities)                                                                    \
    X(NIMBACardSelectFile)                                                                         \
    X(NIMBACardVerifyPIN)                                                                          \
    X(NIMBACardGetSecurityStatus)                                                                  \
    X(NIMBACardClearSecurityStatus)                                                                \
    X(NIMBACardCreateBinary)                                                                       \
    X(NIMBACardUpdateBinary)                                                                       \
    X(NIMBACardReadBinary)                                                                         \
    X(NIMBACardGenerateRSASMKeyPair)                                                               \
    X(NIMBACardGetPublicKey)                                                                       \
    X(NIMBACardOpenSecureMessaging)                                                                \
    X(NIMBACardCloseSecureMessaging)
// clang-format on

struct Api {
#define ZET_DEMO_MEMBER(f) decltype(&::f) f = nullptr;
    ZET_DEMO_FUNCTIONS(ZET_DEMO_MEMBER)
#undef ZET_DEMO_MEMBER
};

const char* kDefaultReader = "Virtual PCD 00 00";
const Bytes kAid = {0xA0, 0x00, 0x00, 0x01, 0x64, 0x4E, 0x49, 0x4D, 0x42, 0x41, 0x00, 0x01};
const uint8_t kTransportKey = 0x01;
const uint16_t kDemoFile = 0x1010;
const uint16_t kDemoFileSize = 600;
const uint16_t kChunk = 200;
const uint32_t kTraceSize = 64 * 1024;
const std::size_t kTraceColumns = 100;

// The demo file's content, as tests/cardsim/demo.sh writes it: 250 bytes (i * 7) mod 256, repeated.
Bytes demoContent()
{
    Bytes b(kDemoFileSize);
    for (std::size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<uint8_t>(((i % 250) * 7) & 0xFF);
    return b;
}

// At most `most` bytes as hex text, " ..." marking that more follow.
std::string abridged(const uint8_t* b, std::size_t n, std::size_t most)
{
    return n > most ? hexString(b, most) + " ..." : hexString(b, n);
}
std::string abridged(const Bytes& b, std::size_t most)
{
    return abridged(b.data(), b.size(), most);
}

std::string swText(uint16_t sw)
{
    char s[8];
    std::snprintf(s, sizeof s, "%02X %02X", sw >> 8, sw & 0xFF);
    return s;
}

using cardtest::FindBer;

// A secret: its bytes wipe themselves when they go.
struct Secret {
    OSServices::WipedBytes bytes;
    Secret() = default;
    explicit Secret(OSServices::WipedBytes b) : bytes(std::move(b)) {}
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    const uint8_t* data() const { return bytes.data(); }
    uint32_t size() const { return static_cast<uint32_t>(bytes.size()); }
};

// Host half of the key agreement in the 1024-bit MODP group of RFC 2409, g = 2: our public value
// and the shared block, both 128 bytes. False when the card's value is out of range.
bool keyAgreement(const Bytes& cardValue, Bytes& hostValue, Secret& shared)
{
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* p = BN_get_rfc2409_prime_1024(nullptr);
    BIGNUM* g = BN_new();
    BIGNUM* x = BN_new();
    BIGNUM* y = BN_bin2bn(cardValue.data(), static_cast<int>(cardValue.size()), nullptr);
    BIGNUM* pub = BN_new();
    BIGNUM* s = BN_new();
    BIGNUM* top = BN_dup(p);
    bool ok = ctx && p && g && x && y && pub && s && top && BN_set_word(g, 2) &&
              BN_sub_word(top, 1) && BN_cmp(y, BN_value_one()) > 0 && BN_cmp(y, top) < 0 &&
              BN_rand(x, 256, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) &&
              BN_mod_exp(pub, g, x, p, ctx) && BN_mod_exp(s, y, x, p, ctx);
    if (ok) {
        hostValue.assign(128, 0);
        shared.bytes.assign(128, 0);
        ok = BN_bn2binpad(pub, hostValue.data(), 128) == 128 &&
             BN_bn2binpad(s, shared.bytes.data(), 128) == 128;
    }
    BN_clear_free(s);
    BN_clear_free(x);
    BN_free(pub);
    BN_free(y);
    BN_free(g);
    BN_free(top);
    BN_free(p);
    BN_CTX_free(ctx);
    return ok;
}

class Demo {
public:
    Demo(const Api& api, const char* reader, Secret code)
        : m(api), m_reader(reader), m_code(std::move(code.bytes))
    {}
    ~Demo()
    {
        if (m_talker)
            m.ZETTalkDestroyTalker(m_talker);
    }

    bool run()
    {
        const bool connected = readers() && connect();
        if (connected) {
            // Each step needs the ones before it; the trace is shown whatever happened.
            (void)(selectApplet() && serialNumber() && transportCode() && demoFile() &&
                   secureMessaging());
            finish();
        }
        std::printf("\n== %s\n", m_failures == 0 ? "every step succeeded" : "a step FAILED");
        return m_failures == 0;
    }

private:
    const Api& m;
    const char* m_reader;
    Secret m_code;
    void* m_talker = nullptr;
    bool m_inTransaction = false;
    Bytes m_serial;
    int m_failures = 0;
    int m_codesSent = 0; // VERIFY commands with data: each must be in the trace, masked

    bool fail(const char* what, int32_t rv, uint16_t sw = 0)
    {
        ++m_failures;
        std::printf("   FAILED: %s (result %d, SW %s)\n", what, rv, swText(sw).c_str());
        return false;
    }
    // A card command: the call succeeded and the card answered `want`. The status word is taken
    // by reference, so that a call written as an argument has filled it when it is read.
    bool expect(const char* what, int32_t rv, const uint16_t& sw, uint16_t want = 0x9000)
    {
        return rv == kTalkOK && sw == want ? true : fail(what, rv, sw);
    }

    bool readers()
    {
        std::printf("== readers (ZETTalkListReaders)\n");
        uint32_t size = 0;
        int32_t rv = m.ZETTalkListReaders(nullptr, &size);
        if (rv != kTalkOK || size == 0)
            return fail("the length query", rv);
        std::string list(size, '\0');
        uint32_t n = size;
        rv = m.ZETTalkListReaders(&list[0], &n);
        if (rv != kTalkOK || n > size)
            return fail("the reader list", rv);
        std::printf("   the length query asks for %u bytes; the list holds %u\n", size, n);
        bool seen = false;
        list.resize(n);
        for (std::size_t at = 0; at < list.size() && list[at] != '\0';) {
            const std::size_t end = std::min(list.find('\0', at), list.size());
            const std::string name = list.substr(at, end - at);
            std::printf("   %s\n", name.c_str());
            seen = seen || name == m_reader;
            at = end + 1;
        }
        return seen ? true : fail("the demo's reader is not listed", rv);
    }

    bool connect()
    {
        std::printf("\n== a talker on \"%s\"\n", m_reader);
        int32_t rv = m.ZETTalkCreateTalker(m_reader, &m_talker);
        if (rv != kTalkOK)
            return fail("ZETTalkCreateTalker", rv);
        if ((rv = m.ZETTalkSetLogBuffer(m_talker, kTraceSize)) != kTalkOK)
            return fail("ZETTalkSetLogBuffer", rv);
        int32_t present = 0;
        uint64_t events = 0;
        rv = m.ZETTalkWaitForCardEvent(m_talker, &present, 0, &events);
        if (rv != kTalkOK || present != 1)
            return fail("no card in the reader", rv);
        std::printf("   card present (ZETTalkWaitForCardEvent)\n");
        if ((rv = m.ZETTalkOpenReader(m_talker, 3, 1)) != kTalkOK)
            return fail("ZETTalkOpenReader", rv);
        if ((rv = m.ZETTalkSetMaxTransmitLength(m_talker, 600, 600)) != kTalkOK)
            return fail("ZETTalkSetMaxTransmitLength", rv);
        std::printf("   connected (T=0 or T=1, shared)\n");
        uint8_t atr[40];
        uint32_t n = sizeof atr;
        if ((rv = m.ZETTalkGetATR(m_talker, atr, &n)) != kTalkOK || n == 0)
            return fail("ZETTalkGetATR", rv);
        std::printf("   ATR %s\n", hexString(atr, n).c_str());
        if ((rv = m.ZETTalkBeginTransaction(m_talker)) != kTalkOK)
            return fail("ZETTalkBeginTransaction", rv);
        m_inTransaction = true;
        std::printf("   transaction begun\n");
        return true;
    }

    bool selectApplet()
    {
        uint8_t reply[256];
        uint32_t n = sizeof reply;
        uint16_t sw = 0;
        const int32_t rv = m.NIMBACardSelectApplet(
            m_talker, kAid.data(), static_cast<uint32_t>(kAid.size()), reply, &n, &sw);
        std::printf("\n== SELECT of the NIMBA applet %s: SW %s\n", hexString(kAid).c_str(),
                    swText(sw).c_str());
        return expect("SELECT of the applet", rv, sw);
    }

    bool serialNumber()
    {
        uint8_t reply[64];
        uint32_t n = sizeof reply;
        uint16_t sw = 0;
        int32_t rv = m.NIMBACardGetCapabilities(m_talker, 0x0114, reply, &n, &sw);
        if (!expect("the serial number", rv, sw) || n == 0)
            return n == 0 ? fail("an empty serial number", rv, sw) : false;
        m_serial.assign(reply, reply + n);
        std::printf("   serial number  %s\n", hexString(m_serial).c_str());
        n = sizeof reply;
        rv = m.NIMBACardGetCapabilities(m_talker, 0x0111, reply, &n, &sw);
        if (!expect("the free memory", rv, sw) || n != 4)
            return n != 4 ? fail("a free memory figure of 4 bytes", rv, sw) : false;
        std::printf("   free memory    %u bytes\n", unsigned(reply[0]) << 24 |
                                                        unsigned(reply[1]) << 16 |
                                                        unsigned(reply[2]) << 8 | reply[3]);
        return true;
    }

    // VERIFY without data: the card tells 90 00 (verified) or 63 Cx (x tries left).
    bool triesLeft(int& tries, uint16_t& sw)
    {
        const int32_t rv = m.NIMBACardVerifyPIN(m_talker, kTransportKey, nullptr, 0, &sw);
        if (rv != kTalkOK || (sw & 0xFFF0) != 0x63C0)
            return fail("VERIFY without data (the tries counter)", rv, sw);
        tries = sw & 0x0F;
        return true;
    }

    bool verifyTransport(const char* what)
    {
        uint16_t sw = 0;
        const int32_t rv =
            m.NIMBACardVerifyPIN(m_talker, kTransportKey, m_code.data(), m_code.size(), &sw);
        ++m_codesSent;
        return expect(what, rv, sw);
    }

    bool clearTransport()
    {
        const uint8_t key[4] = {0x00, 0x00, 0x00, kTransportKey};
        uint16_t sw = 0;
        return expect("clearing the security state",
                      m.NIMBACardClearSecurityStatus(m_talker, key, 4, &sw), sw);
    }

    bool transportCode()
    {
        std::printf(
            "\n== transport code check (key %02X of the MF; the code itself is never shown)\n",
            kTransportKey);
        int full = 0, tries = 0;
        uint16_t sw = 0;
        // The card may still count the key as verified from an earlier connection.
        if (!clearTransport() || !triesLeft(full, sw))
            return false;
        std::printf("   tries left:          %2d   (VERIFY without data: SW %s)\n", full,
                    swText(sw).c_str());
        int32_t rv = kTalkOK;
        if (full < 2) {
            // A wrong try now would block the key.
            std::printf("   a wrong code:        not tried with %d try left\n", full);
        } else {
            // A wrong code of the same length: every character moved by one.
            Secret wrong(m_code.bytes);
            for (uint8_t& c : wrong.bytes)
                c = static_cast<uint8_t>(c == '9' ? '0' : c + 1);
            rv = m.NIMBACardVerifyPIN(m_talker, kTransportKey, wrong.data(), wrong.size(), &sw);
            ++m_codesSent;
            if (rv != kTalkOK || sw != (0x63C0 | (full - 1)))
                return fail("a wrong code must cost one try", rv, sw);
            std::printf("   a wrong code:        %2d   (SW %s)\n", sw & 0x0F, swText(sw).c_str());
        }
        if (!verifyTransport("the transport code"))
            return false;
        std::printf("   the transport code:  verified (SW 90 00)\n");
        uint8_t status[64];
        uint32_t n = sizeof status;
        rv = m.NIMBACardGetSecurityStatus(m_talker, status, &n, &sw);
        if (!expect("the security status", rv, sw))
            return false;
        bool listed = false;
        for (uint32_t i = 0; i + 3 <= n; i += 3)
            listed = listed || (status[i + 1] == 0x00 && status[i + 2] == kTransportKey);
        if (!listed)
            return fail("the security status lacks the verified key", rv, sw);
        std::printf("   security status:     key %02X of the MF verified (%s)\n", kTransportKey,
                    hexString(status, n).c_str());
        if (!clearTransport() || !triesLeft(tries, sw))
            return false;
        // The right code sets the counter back to its maximum: at least what it was at the start
        // (more when an earlier session left it low).
        if (tries < full)
            return fail("the tries counter is not back to full", kTalkOK, sw);
        std::printf("   state cleared:       %2d   tries left: the counter is full again (SW %s)\n",
                    tries, swText(sw).c_str());
        return true;
    }

    // Selects MF/1010 and fills the record; 6A 82 when the card has no such file.
    int32_t selectDemoFile(SelectResponse& record, uint16_t& sw)
    {
        const uint8_t path[4] = {0x3F, 0x00, kDemoFile >> 8, kDemoFile & 0xFF};
        return m.NIMBACardSelectFile(m_talker, 0x08, path, sizeof path, &record, &sw);
    }

    bool createDemoFile(const Bytes& content)
    {
        static const uint8_t mf[2] = {0x3F, 0x00};
        static const uint8_t openRights[14] = {};
        static const uint8_t name[4] = {'D', 'E', 'M', 'O'};
        if (!verifyTransport("the transport code, to create the file"))
            return false;
        uint16_t sw = 0;
        bool ok = expect("SELECT of the MF",
                         m.NIMBACardSelectFile(m_talker, 0x08, mf, 2, nullptr, &sw), sw) &&
                  expect("CREATE of MF/1010",
                         m.NIMBACardCreateBinary(m_talker, kDemoFile, kDemoFileSize, name, 4,
                                                 openRights, &sw),
                         sw) &&
                  expect("UPDATE BINARY of MF/1010",
                         m.NIMBACardUpdateBinary(m_talker, 0, 0, content.data(),
                                                 static_cast<uint32_t>(content.size()), &sw),
                         sw);
        ok = clearTransport() && ok;
        if (ok)
            std::printf(
                "   not on the card: created with the transport code verified, %u bytes written\n",
                kDemoFileSize);
        return ok;
    }

    bool demoFile()
    {
        std::printf("\n== file MF/%04X\n", kDemoFile);
        const Bytes content = demoContent();
        SelectResponse record;
        uint16_t sw = 0;
        int32_t rv = selectDemoFile(record, sw);
        if (rv == kTalkOK && sw == 0x6A82) {
            if (!createDemoFile(content))
                return false;
            rv = selectDemoFile(record, sw);
        }
        if (!expect("SELECT of MF/1010", rv, sw))
            return false;
        if (record.fileId != kDemoFile || record.fileSize != kDemoFileSize)
            return fail("the file's size or identifier", rv, sw);
        std::printf("   selected: identifier %04X, %u bytes, name \"%.*s\", life cycle %02X\n",
                    record.fileId, record.fileSize,
                    record.dfNameLength < 16 ? record.dfNameLength : 16,
                    reinterpret_cast<const char*>(record.dfName), record.lifeCycle);
        std::printf("   NIMBACardReadBinary in chunks of %u bytes:\n", kChunk);
        Bytes read;
        for (uint16_t offset = 0; offset < kDemoFileSize;
             offset = static_cast<uint16_t>(offset + kChunk)) {
            const uint16_t want = static_cast<uint16_t>(
                kDemoFileSize - offset < kChunk ? kDemoFileSize - offset : kChunk);
            uint8_t chunk[kChunk];
            uint32_t n = sizeof chunk;
            rv = m.NIMBACardReadBinary(m_talker, offset, want, 0, chunk, &n, &sw);
            if (!expect("READ BINARY", rv, sw))
                return false;
            if (n != want)
                return fail("a short chunk", rv, sw);
            std::printf("     offset %3u: %3u bytes  %s  SW %s\n", offset, n,
                        abridged(chunk, n, 8).c_str(), swText(sw).c_str());
            read.insert(read.end(), chunk, chunk + n);
        }
        if (read != content)
            return fail("the file's bytes differ from what was written", kTalkOK, sw);
        std::printf("   all %u bytes as written (byte i = 7 * (i mod 250) mod 256)\n",
                    kDemoFileSize);
        return true;
    }

    bool secureMessaging()
    {
        std::printf("\n== secure messaging opened by key agreement (Diffie-Hellman, 1024 bits)\n");
        uint16_t sw = 0;
        if (!expect("a new key pair of the card", m.NIMBACardGenerateRSASMKeyPair(m_talker, &sw),
                    sw))
            return false;
        Bytes reply(600);
        uint32_t n = static_cast<uint32_t>(reply.size());
        if (!expect("the card's public value",
                    m.NIMBACardGetPublicKey(m_talker, 1, 0x00, reply.data(), &n, &sw), sw))
            return false;
        reply.resize(n);
        const Bytes cardValue = FindBer(reply, 0x82);
        Bytes hostValue;
        Secret shared;
        if (cardValue.size() != 128 || !keyAgreement(cardValue, hostValue, shared))
            return fail("the card's public value is no group element", kTalkOK, sw);
        std::printf("   card value %s, host value %s\n", abridged(cardValue, 6).c_str(),
                    abridged(hostValue, 6).c_str());
        const int32_t rv = m.NIMBACardOpenSecureMessaging(m_talker, hostValue.data(),
                                                          static_cast<uint32_t>(hostValue.size()),
                                                          shared.data(), shared.size(), &sw);
        if (!expect("opening secure messaging", rv, sw))
            return false;
        std::printf("   opened (SW %s); the next commands go out wrapped\n", swText(sw).c_str());

        uint8_t serial[64];
        n = sizeof serial;
        if (!expect("the serial number under secure messaging",
                    m.NIMBACardGetCapabilities(m_talker, 0x0114, serial, &n, &sw), sw))
            return false;
        if (Bytes(serial, serial + n) != m_serial)
            return fail("the serial number differs under secure messaging", kTalkOK, sw);
        std::printf("   serial number      %s  (same as in clear)\n", hexString(serial, n).c_str());
        uint8_t head[32];
        n = sizeof head;
        if (!expect("READ BINARY under secure messaging",
                    m.NIMBACardReadBinary(m_talker, 0, 32, 0, head, &n, &sw), sw))
            return false;
        const Bytes content = demoContent();
        if (n != 32 || !std::equal(head, head + 32, content.begin()))
            return fail("the file's first bytes differ under secure messaging", kTalkOK, sw);
        std::printf("   MF/1010 bytes 0-31 %s  (as in clear)\n", abridged(head, 32, 8).c_str());
        if (!expect("closing secure messaging", m.NIMBACardCloseSecureMessaging(m_talker, &sw), sw))
            return false;
        std::printf("   closed (SW %s)\n", swText(sw).c_str());
        return true;
    }

    // The data field of a VERIFY line ("C-APDU\t00 20 P1 P2 Lc data"): true when every byte is "**".
    static bool maskedVerify(const std::string& line, int& withData)
    {
        std::vector<std::string> bytes;
        for (std::size_t at = line.find('\t') + 1; at < line.size();) {
            const std::size_t end = line.find(' ', at);
            bytes.push_back(line.substr(at, end - at));
            at = end == std::string::npos ? line.size() : end + 1;
        }
        if (bytes.size() < 2 || bytes[1] != "20")
            return true;
        if (bytes.size() <= 5)
            return true;
        ++withData;
        for (std::size_t i = 5; i < bytes.size(); ++i)
            if (bytes[i] != "**")
                return false;
        return true;
    }

    void finish()
    {
        int32_t rv = kTalkOK;
        if (m_inTransaction && (rv = m.ZETTalkEndTransaction(m_talker)) != kTalkOK)
            fail("ZETTalkEndTransaction", rv);
        if ((rv = m.ZETTalkCloseReader(m_talker)) != kTalkOK)
            fail("ZETTalkCloseReader", rv);

        uint32_t n = 0;
        rv = m.ZETTalkRetrieveLogBufferContents(m_talker, nullptr, &n);
        std::string trace(n, '\0');
        if (rv == kTalkOK)
            rv = m.ZETTalkRetrieveLogBufferContents(m_talker, reinterpret_cast<uint8_t*>(&trace[0]),
                                                    &n);
        if (rv != kTalkOK) {
            fail("ZETTalkRetrieveLogBufferContents", rv);
            return;
        }
        trace.resize(n);
        std::printf("\n== the talker's APDU trace (ZETTalkRetrieveLogBufferContents, %u bytes; "
                    "long lines cut)\n",
                    n);
        int withData = 0;
        bool masked = true;
        for (std::size_t at = 0; at < trace.size();) {
            std::size_t end = trace.find("\r\n", at);
            if (end == std::string::npos)
                end = trace.size();
            std::string line = trace.substr(at, end - at);
            at = end + 2;
            if (line.compare(0, 7, "C-APDU\t") == 0)
                masked = maskedVerify(line, withData) && masked;
            const std::size_t tab = line.find('\t');
            if (tab != std::string::npos)
                line.replace(tab, 1, " ");
            if (line.size() > kTraceColumns)
                line = line.substr(0, kTraceColumns - 4) + " ...";
            std::printf("   %s\n", line.c_str());
        }
        // The code's bytes as the trace would write them, looked for anywhere in it.
        std::string codeHex = hexString(m_code.data(), m_code.size()) + " ";
        const bool leaked = !m_code.bytes.empty() && trace.find(codeHex) != std::string::npos;
        explicit_bzero(&codeHex[0], codeHex.size());
        if (!masked || leaked || withData != m_codesSent)
            fail("the trace must hold each VERIFY sent, its data as \"**\" only", kTalkOK);
        else
            std::printf("\n== %d VERIFY commands with data in the trace, their bytes shown as "
                        "\"**\" only\n",
                        withData);
    }
};

// The transport code: ZET_DEMO_TRANSPORT_CODE, else the simulated card's factory code.
Secret transportCode()
{
    const char* v = std::getenv("ZET_DEMO_TRANSPORT_CODE");
    const char* code = v && *v ? v : "9476";
    return Secret(OSServices::WipedBytes(code, code + std::strlen(code)));
}

} // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: zet-demo LIBPATH [READER]\n"
                             "  the transport code is taken from ZET_DEMO_TRANSPORT_CODE (default: "
                             "the simulated card's)\n");
        return 2;
    }
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        std::printf("FAILED: dlopen %s: %s\n", argv[1], dlerror());
        return 1;
    }
    Api api;
    int resolved = 0, missing = 0;
#define ZET_DEMO_RESOLVE(f)                                                                        \
    api.f = reinterpret_cast<decltype(&::f)>(dlsym(lib, #f));                                      \
    if (api.f)                                                                                     \
        ++resolved;                                                                                \
    else                                                                                           \
        ++missing, std::printf("FAILED: %s does not export %s\n", argv[1], #f);
    ZET_DEMO_FUNCTIONS(ZET_DEMO_RESOLVE)
#undef ZET_DEMO_RESOLVE
    std::printf("== %s loaded; %d exported functions looked up by name\n\n", argv[1], resolved);
    bool ok = false;
    if (missing == 0) {
        Demo demo(api, argc == 3 ? argv[2] : kDefaultReader, transportCode());
        ok = demo.run();
    }
    dlclose(lib);
    return ok ? 0 : 1;
}
