// nimba-cardsim: the simulated NIMBA card behind vsmartcard's vpcd reader driver.
//
// Connects to vpcd at 127.0.0.1:<port> (connecting = card inserted, closing = card removed),
// answers its control messages (power off/on, reset, ATR) and command APDUs. Every message is a
// two-byte big-endian length followed by the bytes.
//
// --delay INS:MS holds the answer to every command of that INS for MS ms, as a card that computes
// a while (a key generation): a line on stderr tells when the wait begins, so that a test can act
// while the command is on the card; a removal meanwhile cuts the command, which gets no answer.
//
// Signals: SIGUSR1 removes the card (closes the socket), SIGUSR2 inserts it again,
// SIGTERM/SIGINT end the program (saving the image first when --save is given).
#include "CardSim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

using namespace cardsim;

namespace {

volatile sig_atomic_t gStop = 0, gRemove = 0, gInsert = 0;

void onSignal(int s)
{
    if (s == SIGUSR1)
        gRemove = 1;
    else if (s == SIGUSR2)
        gInsert = 1;
    else
        gStop = 1;
}

void usage()
{
    std::fprintf(
        stderr,
        "usage: nimba-cardsim [--port N] [--atr t1|t0|special18|special19|HEX] [--lenient]\n"
        "                     [--image FILE [--save]] [--admin [MASTERHEX]] [--empty|--token]\n"
        "                     [--transport-code TEXT] [--bio-marker] [--trace]\n"
        "                     [--serial HEX] [--sm-whole] [--ecc-key]\n"
        "                     [--user-key-type 1|3|4|5] [--so-key HEX] [--pin-history N]\n"
        "                     [--ds active|deactivated] [--ds-keys N1024:N2048]\n"
        "                     [--ds-codes ACTIVATION:DEACTIVATION]\n"
        "                     [--fault INS:N:SW] [--mute INS:N] [--drop INS:N]\n"
        "                     [--delay INS:MS]\n");
}

bool readFull(int fd, uint8_t* p, size_t n)
{
    while (n) {
        // vpcd writes the length and the body separately: ask for the ACK at once, every read.
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
        pollfd pf{fd, POLLIN, 0};
        int pr = poll(&pf, 1, 200);
        if (gStop || gRemove)
            return false;
        if (pr < 0 && errno == EINTR)
            continue;
        if (pr <= 0)
            continue;
        ssize_t r = ::read(fd, p, n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool sendFrame(int fd, const Bytes& b)
{
    Bytes f;
    put16(f, static_cast<unsigned>(b.size()));
    f = cat(f, b);
    const uint8_t* p = f.data();
    size_t n = f.size();
    while (n) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

int connectTo(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Header, lengths and status only: command data may hold PINs and keys.
void trace(const Bytes& c, const Bytes& r)
{
    if (c.size() < 4)
        return;
    std::fprintf(stderr, "APDU %02X %02X %02X %02X len %zu -> %zu bytes SW %s\n", c[0], c[1], c[2],
                 c[3], c.size(), r.size(),
                 r.size() >= 2 ? hexString(sub(r, r.size() - 2, 2)).c_str() : "none");
}

bool parseRule(const char* s, FaultRule& f, bool withSw)
{
    unsigned ins = 0, n = 0, sw = 0;
    if (withSw ? std::sscanf(s, "%x:%u:%x", &ins, &n, &sw) != 3
               : std::sscanf(s, "%x:%u", &ins, &n) != 2)
        return false;
    f.ins = ins > 0xFF ? -1 : static_cast<int>(ins);
    f.nth = static_cast<int>(n);
    f.sw = static_cast<uint16_t>(sw);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    int port = 35963;
    std::string image;
    bool save = false, traceOn = false, lenient = false, smWhole = false;
    CardProfile profile;
    std::string atrArg = "t1";
    std::vector<FaultRule> rules;
    Bytes serial;
    int delayIns = -1;
    unsigned delayMs = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> const char* {
            if (i + 1 >= argc) {
                usage();
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--port")
            port = std::atoi(next());
        else if (a == "--atr")
            atrArg = next();
        else if (a == "--lenient")
            lenient = true;
        else if (a == "--image")
            image = next();
        else if (a == "--save")
            save = true;
        else if (a == "--trace")
            traceOn = true;
        else if (a == "--empty")
            profile.kind = CardProfile::Empty;
        else if (a == "--token")
            profile.kind = CardProfile::Token;
        else if (a == "--bio-marker")
            profile.retainBioMarker = true;
        else if (a == "--sm-whole")
            smWhole = true;
        else if (a == "--ecc-key")
            profile.eccKeyObject = true;
        else if (a == "--serial")
            serial = hexBytes(next());
        else if (a == "--user-key-type") {
            int t = std::atoi(next());
            if (t != 1 && t != 3 && t != 4 && t != 5) {
                usage();
                return 2;
            }
            profile.userKeyType = static_cast<uint8_t>(t);
        } else if (a == "--so-key") {
            profile.soChallengeKey = hexBytes(next());
            size_t n = profile.soChallengeKey.size();
            if (n != 8 && n != 16 && n != 24) {
                usage();
                return 2;
            }
        } else if (a == "--pin-history")
            profile.pinHistory = static_cast<uint8_t>(std::atoi(next()));
        else if (a == "--ds") {
            std::string v = next();
            if (v != "active" && v != "deactivated") {
                usage();
                return 2;
            }
            profile.ds = v == "active" ? CardProfile::Ds::Active : CardProfile::Ds::Deactivated;
        } else if (a == "--ds-keys") {
            unsigned k1 = 0, k2 = 0;
            if (std::sscanf(next(), "%u:%u", &k1, &k2) != 2 || k1 > 30 || k2 > 30) {
                usage();
                return 2;
            }
            profile.dsKeys1024 = static_cast<uint8_t>(k1);
            profile.dsKeys2048 = static_cast<uint8_t>(k2);
        } else if (a == "--ds-codes") {
            std::string v = next();
            auto colon = v.find(':');
            if (colon == std::string::npos) {
                usage();
                return 2;
            }
            profile.activationCode.assign(v.begin(),
                                          v.begin() + static_cast<std::ptrdiff_t>(colon));
            profile.deactivationCode.assign(v.begin() + static_cast<std::ptrdiff_t>(colon) + 1,
                                            v.end());
        } else if (a == "--transport-code") {
            const char* t = next();
            profile.transportCode.assign(t, t + std::strlen(t));
        } else if (a == "--admin") {
            profile.kind = CardProfile::Admin;
            if (i + 1 < argc && argv[i + 1][0] != '-')
                profile.adminMaster = hexBytes(argv[++i]);
        } else if (a == "--delay") {
            unsigned ins = 0;
            if (std::sscanf(next(), "%x:%u", &ins, &delayMs) != 2 || ins > 0xFF) {
                usage();
                return 2;
            }
            delayIns = static_cast<int>(ins);
        } else if (a == "--fault" || a == "--mute" || a == "--drop") {
            FaultRule f;
            if (!parseRule(next(), f, a == "--fault")) {
                usage();
                return 2;
            }
            f.mute = a == "--mute";
            f.drop = a == "--drop";
            rules.push_back(f);
        } else {
            usage();
            return 2;
        }
    }
    CardSim card(profile);
    // The serial first, so that a token's information file carries it.
    if (serial.size() >= 8) {
        card.model().serial = serial;
        card.loadProfile(profile);
        card.model().serial = serial;
    }
    if (!image.empty() && access(image.c_str(), F_OK) == 0 && !card.load(image)) {
        std::fprintf(stderr, "nimba-cardsim: cannot read image %s\n", image.c_str());
        return 1;
    }
    if (atrArg == "t1")
        card.setAtr(AtrKind::T1);
    else if (atrArg == "t0")
        card.setAtr(AtrKind::T0);
    else if (atrArg == "special18")
        card.setAtr(AtrKind::Special18);
    else if (atrArg == "special19")
        card.setAtr(AtrKind::Special19);
    else
        card.setAtr(hexBytes(atrArg));
    card.setStrict(!lenient);
    card.setSmWholeAnswers(smWhole);
    for (const auto& f : rules)
        card.model().faults.push_back(f);

    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2})
        sigaction(s, &sa, nullptr);

    bool inserted = true;
    int fd = -1;
    size_t shownViolations = 0;
    while (!gStop) {
        if (gRemove) {
            gRemove = 0;
            inserted = false;
        }
        if (gInsert) {
            gInsert = 0;
            inserted = true;
        }
        if (!inserted) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        fd = connectTo(port);
        if (fd < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        // A card inserted is powered as the reader's power-up at insertion leaves it. pcscd also
        // takes a card that comes back at once (after a mute or a command to a card powered off)
        // for the one it knew, powered as before, and sends it no power-up: a card that came back
        // unpowered would go unanswered, and so pulled again, for every command from then on.
        card.powerOn();
        std::fprintf(stderr, "nimba-cardsim: card inserted (port %d)\n", port);
        while (!gStop) {
            uint8_t hdr[2];
            if (!readFull(fd, hdr, 2))
                break;
            Bytes msg(be16(hdr));
            if (!msg.empty() && !readFull(fd, msg.data(), msg.size()))
                break;
            if (msg.size() == 1) {
                if (traceOn)
                    std::fprintf(stderr, "CTRL %02X (card %s)\n", msg[0],
                                 card.powered() ? "powered" : "unpowered");
                switch (msg[0]) {
                case 0x00:
                    card.powerOff();
                    break;
                case 0x01:
                    card.powerOn();
                    break;
                case 0x02:
                    card.reset();
                    break;
                case 0x04:
                    if (!sendFrame(fd, card.atr()))
                        goto closed;
                    break;
                default:
                    break;
                }
                if (msg[0] == 0x00 && save && !image.empty())
                    card.save(image);
                continue;
            }
            if (delayIns >= 0 && msg.size() > 1 && msg[1] == delayIns) {
                std::fprintf(stderr, "nimba-cardsim: the answer to INS %02X waits %u ms\n", msg[1],
                             delayMs);
                bool cut = false;
                for (unsigned t = 0; t < delayMs && !cut; t += 10) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    cut = gStop || gRemove;
                }
                if (cut) {
                    std::fprintf(stderr, "nimba-cardsim: INS %02X cut by the removal\n", msg[1]);
                    wipe(msg);
                    goto closed;
                }
            }
            const bool powered = card.powered();
            Bytes r = card.transmit(msg);
            if (!powered)
                std::fprintf(stderr,
                             "nimba-cardsim: a command (INS %02X) came while the card was powered "
                             "off: the reader powered it down and sent no power-up before the "
                             "command (pcscd/vpcd); the card does not answer it\n",
                             msg.size() > 1 ? msg[1] : 0);
            if (traceOn)
                trace(msg, r);
            if (lenient) {
                // What strict mode would have refused (names and ids only).
                auto v = card.acViolations();
                for (size_t i = shownViolations; i < v.size(); ++i)
                    std::fprintf(stderr, "nimba-cardsim: lenient: %s\n", v[i].c_str());
                shownViolations = v.size();
            }
            wipe(msg);
            if (r.empty()) {
                if (card.droppedConnection()) {
                    inserted = false;
                    break;
                }
                // Mute: no answer; vpcd waits until the card goes, so hold a while, then go.
                for (int t = 0; t < 40 && !gStop; ++t)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                break;
            }
            if (!sendFrame(fd, r))
                break;
        }
    closed:
        ::close(fd);
        fd = -1;
        card.powerOff();
        std::fprintf(stderr, "nimba-cardsim: card removed\n");
        if (card.droppedConnection()) {
            // A dropped connection comes back after a pause, as a card pulled and pushed back in.
            std::this_thread::sleep_for(std::chrono::milliseconds(800));
            inserted = true;
        }
    }
    if (save && !image.empty())
        card.save(image);
    return 0;
}
