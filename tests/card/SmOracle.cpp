/*
 * Plays the card's side of secure messaging: it opens protected commands, protects replies and can
 * also wrap a plain command. Every MAC computed here starts with ssc, taken after step(), so calls
 * must follow the order in which messages cross the channel.
 */
#include "SmOracle.h"

#include <utility>

using smtest::berTlv;
using smtest::des3;
using smtest::pad;

namespace {

Bytes cat(Bytes a, const Bytes& b)
{
    return smtest::join(std::move(a), b);
}

} // namespace

Bytes SmOracle::wrapCommand(const Bytes& plain)
{
    int cs = 0;
    Bytes out = protectCommand(plain, cs);
    if (cs != 3) {
        // The trailing Le: none when cs is 3, 00 when cs is 1. Otherwise a plain Le of 0x10
        // becomes 00, while 0xF0 (240, above 231) stays.
        const uint8_t le = cs == 1 ? 0 : plain.back();
        out.push_back(le >= 1 && le <= 231 ? 0x00 : le);
    }
    return out;
}

std::optional<Bytes> SmOracle::unwrapCommand(const Bytes& w)
{
    // Both 0x0C bits must be set in the class byte, so 0x04 alone is refused.
    if (w.size() < 5 || (w[0] & 0x0C) != 0x0C)
        return std::nullopt;
    const size_t lc = w[4];
    if (w.size() < 5 + lc)
        return std::nullopt;
    const Bytes body(w.begin() + 5, w.begin() + 5 + lc);
    size_t i = 0;
    Bytes data;
    bool hasData = false, hasLe = false;
    uint8_t le = 0;
    Bytes covered;
    if (i < body.size() && body[i] == 0x87) {
        size_t l = body[i + 1], lb = 1;
        // 81 announces the length in the next byte: 87 81 90 means 0x90 value bytes, starting at i
        // + 3.
        if (l == 0x81) {
            l = body[i + 2];
            lb = 2;
        }
        const Bytes v(body.begin() + i + 1 + lb, body.begin() + i + 1 + lb + l);
        if (v.empty() || v[0] != 0x01)
            return std::nullopt;
        data = des3(kenc, Bytes(v.begin() + 1, v.end()), false);
        // Undoes the padding: AA BB 80 00 00 becomes AA BB. Data without the 80 marker is
        // rejected.
        while (!data.empty() && data.back() == 0)
            data.pop_back();
        if (data.empty() || data.back() != 0x80)
            return std::nullopt;
        data.pop_back();
        hasData = true;
        covered = cat(covered, Bytes(body.begin() + i, body.begin() + i + 1 + lb + l));
        i += 1 + lb + l;
    }
    if (i + 2 < body.size() && body[i] == 0x97 && body[i + 1] == 0x01) {
        hasLe = true;
        le = body[i + 2];
        covered = cat(covered, Bytes(body.begin() + i, body.begin() + i + 3));
        i += 3;
    }
    // The MAC object must be exactly the last 10 bytes, so unknown or misordered objects fail
    // here.
    if (i + 10 != body.size() || body[i] != 0x8E || body[i + 1] != 0x08)
        return std::nullopt;
    Bytes hdr(w.begin(), w.begin() + 4);
    // Reached only once the structure fits; a wrong MAC is found after the step.
    step();
    Bytes in = cat(ssc, pad(hdr));
    if (!covered.empty())
        in = cat(in, pad(covered));
    if (retailMac(in) != Bytes(body.begin() + i + 2, body.end()))
        return std::nullopt;
    Bytes plain(w.begin(), w.begin() + 4);
    // Drops the secure-messaging bits: 8C becomes 80.
    plain[0] &= static_cast<uint8_t>(~0x0C);
    if (hasData) {
        plain.push_back(static_cast<uint8_t>(data.size()));
        plain = cat(plain, data);
    }
    if (hasLe)
        plain.push_back(le);
    return plain;
}

Bytes SmOracle::wrapReply(const Bytes& data, uint16_t sw)
{
    Bytes dos;
    if (!data.empty()) {
        Bytes v{0x01};
        dos = berTlv(0x87, cat(v, des3(kenc, pad(data), true)));
    }
    dos = cat(dos, Bytes{0x99, 0x02, static_cast<uint8_t>(sw >> 8), static_cast<uint8_t>(sw)});
    step();
    // Covers DO 87 and DO 99, not the plain status word appended last.
    const Bytes mac = retailMac(cat(ssc, pad(dos)));
    dos = cat(dos, cat(Bytes{0x8E, 0x08}, mac));
    dos.push_back(static_cast<uint8_t>(sw >> 8));
    dos.push_back(static_cast<uint8_t>(sw));
    return dos;
}
