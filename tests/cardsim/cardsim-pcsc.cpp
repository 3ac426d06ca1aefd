// cardsim-pcsc: a small independent PC/SC client for the bench and the demo.
//
//   cardsim-pcsc wait N [MS]         wait until N readers hold a card (default 10000 ms)
//   cardsim-pcsc list                readers, card state and ATR
//   cardsim-pcsc send R APDU...      connect to reader number R (T=0 or T=1, shared) and send
//                                    each hex APDU; 61xx is followed with GET RESPONSE. One
//                                    argument is one APDU: quote an APDU written with blanks
//                                    ("00 A4 04 00"); an argument of fewer than 4 bytes is
//                                    refused before anything is sent (a single byte would reach
//                                    the virtual reader as a control message: 00 powers off).
#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "HexText.h"

namespace {

// The PC/SC two-step: a call without a buffer gets the length, a second one fills it. A failure of
// either call gives an empty list, the same as having no readers. A name's position in the result
// is the reader number that "list" prints and "send" takes.
std::vector<std::string> readers(SCARDCONTEXT ctx)
{
    DWORD len = 0;
    std::vector<std::string> out;
    if (SCardListReaders(ctx, nullptr, nullptr, &len) != SCARD_S_SUCCESS || len == 0)
        return out;
    std::vector<char> buf(len);
    if (SCardListReaders(ctx, nullptr, buf.data(), &len) != SCARD_S_SUCCESS)
        return out;
    // The buffer holds names that each end in NUL, with one more NUL after the last: "A\0B\0\0"
    // gives A and B, then p stands on the empty string and the loop ends.
    for (const char* p = buf.data(); *p; p += std::strlen(p) + 1)
        out.emplace_back(p);
    return out;
}

// SCARD_STATE_UNAWARE together with a timeout of 0 makes the call report the present state at once
// instead of waiting for a change. No readers, or a failed call, counts as no cards.
int presentCount(SCARDCONTEXT ctx, const std::vector<std::string>& names)
{
    std::vector<SCARD_READERSTATE> st(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        st[i] = SCARD_READERSTATE{};
        // Only a pointer is stored here, so names must stay alive and unchanged until
        // SCardGetStatusChange has returned.
        st[i].szReader = names[i].c_str();
        st[i].dwCurrentState = SCARD_STATE_UNAWARE;
    }
    if (st.empty() ||
        SCardGetStatusChange(ctx, 0, st.data(), static_cast<DWORD>(st.size())) != SCARD_S_SUCCESS)
        return 0;
    int n = 0;
    for (auto& s : st)
        if (s.dwEventState & SCARD_STATE_PRESENT)
            ++n;
    return n;
}

} // namespace

// Exit codes: 0 for success, 1 when PC/SC, the reader number or the wait fails, 2 for a bad
// command line. A status word that reports an error is printed but leaves the code at 0.
int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: cardsim-pcsc wait N [MS] | list | send R APDU...\n");
        return 2;
    }
    std::string cmd = argv[1];
    SCARDCONTEXT ctx = 0;
    if (cmd == "wait") {
        int want = argc > 2 ? std::atoi(argv[2]) : 1;
        int ms = argc > 3 ? std::atoi(argv[3]) : 10000;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            // A failed attempt leaves ctx at 0, so the next round tries again: the wait may begin
            // before the PC/SC service is up. Once obtained, the context is kept for the remaining
            // rounds.
            if (!ctx && SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx) !=
                            SCARD_S_SUCCESS)
                ctx = 0;
            if (ctx && presentCount(ctx, readers(ctx)) >= want) {
                SCardReleaseContext(ctx);
                return 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::fprintf(stderr, "cardsim-pcsc: %d card(s) not seen within %d ms\n", want, ms);
        if (ctx)
            SCardReleaseContext(ctx);
        return 1;
    }
    // The APDUs are parsed before a context exists, so a mistake in the last argument still stops
    // the first one from being sent.
    std::vector<std::vector<unsigned char>> apdus;
    if (cmd == "send") {
        for (int i = 3; i < argc; ++i) {
            try {
                apdus.push_back(hexBytes(argv[i]));
            } catch (const std::invalid_argument&) {
                // argv[3] is the first APDU, so i - 2 counts from 1.
                std::fprintf(stderr,
                             "cardsim-pcsc: APDU argument %d (\"%s\") is not hexadecimal bytes; "
                             "nothing was sent\n",
                             i - 2, argv[i]);
                return 2;
            }
            if (apdus.back().size() < 4) {
                std::fprintf(stderr,
                             "cardsim-pcsc: APDU argument %d (\"%s\") has %zu byte(s), a command "
                             "needs at least the 4 header bytes; nothing was sent (quote an APDU "
                             "written with blanks: \"00 A4 04 00\")\n",
                             i - 2, argv[i], apdus.back().size());
                return 2;
            }
        }
    }
    LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx);
    if (rv != SCARD_S_SUCCESS) {
        std::fprintf(stderr, "SCardEstablishContext: %s\n", pcsc_stringify_error(rv));
        return 1;
    }
    auto names = readers(ctx);
    int rc = 0;
    if (cmd == "list") {
        for (size_t i = 0; i < names.size(); ++i) {
            SCARD_READERSTATE s{};
            s.szReader = names[i].c_str();
            s.dwCurrentState = SCARD_STATE_UNAWARE;
            SCardGetStatusChange(ctx, 0, &s, 1);
            bool present = s.dwEventState & SCARD_STATE_PRESENT;
            std::printf("%zu: %s  [%s]%s%s\n", i, names[i].c_str(),
                        present ? "card present" : "empty", present ? "  ATR " : "",
                        present ? hexString(s.rgbAtr, s.cbAtr).c_str() : "");
        }
    } else if (cmd == "send" && argc >= 3) {
        // A negative number turns into a huge size_t and fails the range check below; text that is
        // not a number becomes 0, the first reader.
        size_t r = static_cast<size_t>(std::atoi(argv[2]));
        if (r >= names.size()) {
            std::fprintf(stderr, "no reader %zu\n", r);
            SCardReleaseContext(ctx);
            return 1;
        }
        SCARDHANDLE h;
        DWORD proto;
        rv = SCardConnect(ctx, names[r].c_str(), SCARD_SHARE_SHARED,
                          SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &h, &proto);
        if (rv != SCARD_S_SUCCESS) {
            std::fprintf(stderr, "SCardConnect: %s\n", pcsc_stringify_error(rv));
            SCardReleaseContext(ctx);
            return 1;
        }
        // The request header has to match the protocol that SCardConnect settled on.
        const SCARD_IO_REQUEST* pci = proto == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
        for (const auto& command : apdus) {
            // A copy, because GET RESPONSE replaces it in the rounds below. An error ends this
            // command's rounds only; the next APDU is still sent.
            auto apdu = command;
            std::vector<unsigned char> all;
            // The bound ends the exchange with a card that keeps answering 61xx.
            for (int round = 0; round < 64; ++round) {
                unsigned char resp[65538];
                // SCardTransmit takes the buffer size in rl and returns the answer's length in it,
                // so it is set afresh every round.
                DWORD rl = sizeof resp;
                rv = SCardTransmit(h, pci, apdu.data(), static_cast<DWORD>(apdu.size()), nullptr,
                                   resp, &rl);
                std::printf("> %s\n", hexString(apdu.data(), apdu.size()).c_str());
                if (rv != SCARD_S_SUCCESS || rl < 2) {
                    std::printf("< error %s\n", pcsc_stringify_error(rv));
                    rc = 1;
                    break;
                }
                std::printf("< %s\n", hexString(resp, rl).c_str());
                // The two status bytes are left out, so that all joins the data of the rounds
                // without gaps.
                all.insert(all.end(), resp, resp + rl - 2);
                if (resp[rl - 2] != 0x61) {
                    if (round > 0)
                        std::printf("= %zu bytes in all, SW %02X %02X\n", all.size(), resp[rl - 2],
                                    resp[rl - 1]);
                    break;
                }
                // SW2 becomes Le: after 61 10 the next command is 00 C0 00 00 10, asking for 16
                // bytes; after 61 00, Le 00 asks for 256.
                apdu = {0x00, 0xC0, 0x00, 0x00, resp[rl - 1]};
            }
        }
        SCardDisconnect(h, SCARD_LEAVE_CARD);
    } else {
        std::fprintf(stderr, "unknown command\n");
        rc = 2;
    }
    SCardReleaseContext(ctx);
    return rc;
}
