// Host-side helpers for the simulator's own tests: command builders in the layout the library
// sends (creation templates, selection by path) and status-word access.
#pragma once

#include "CardSim.h"

#include <gtest/gtest.h>

namespace cardsim::test {

inline uint16_t swOf(const Bytes& r)
{
    return r.size() < 2 ? 0 : static_cast<uint16_t>(r[r.size() - 2] << 8 | r.back());
}
inline Bytes dataOf(const Bytes& r)
{
    return r.size() < 2 ? Bytes{} : Bytes(r.begin(), r.end() - 2);
}

inline Bytes apdu(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data = {},
                  int le = -1)
{
    Bytes a{cla, ins, p1, p2};
    if (!data.empty()) {
        a.push_back(static_cast<uint8_t>(data.size()));
        a = cat(a, data);
    }
    if (le >= 0)
        a.push_back(static_cast<uint8_t>(le));
    return a;
}

inline Bytes ids(std::initializer_list<uint16_t> path)
{
    Bytes b;
    for (uint16_t id : path)
        put16(b, id);
    return b;
}

// 62 81 L { 8A 01 04, 83 02 id, 80 02 size, [84 name], [85 prop], 86 sec, [key data] }
inline Bytes createTemplate(uint16_t id, uint16_t size, const Bytes& name, const Bytes& prop,
                            const Bytes& sec, const Bytes& keyData = {})
{
    Bytes in{0x8A, 0x01, 0x04, 0x83, 0x02};
    put16(in, id);
    in = cat(in, Bytes{0x80, 0x02});
    put16(in, size);
    if (!name.empty())
        in = cat(in, tlv(0x84, name));
    if (!prop.empty())
        in = cat(in, tlv(0x85, prop));
    in = cat(in, tlv(0x86, sec));
    in = cat(in, keyData);
    Bytes out{0x62};
    if (in.size() < 256) {
        out.push_back(0x81);
        out.push_back(static_cast<uint8_t>(in.size()));
    } else {
        out.push_back(0x82);
        put16(out, static_cast<unsigned>(in.size()));
    }
    return cat(out, in);
}

inline const Bytes kAid = hexBytes("A0 00 00 01 64 4E 49 4D 42 41 00 01");
inline const Bytes kFree8 = Bytes(8, 0), kFree12 = Bytes(12, 0), kFree14 = Bytes(14, 0);

// A card with transport key 0x01 verified, so that the MF accepts creations.
class CardFixture : public ::testing::Test {
protected:
    CardSim card;
    Bytes tx(const Bytes& a) { return card.transmit(a); }
    uint16_t sw(const Bytes& a) { return swOf(card.transmit(a)); }
    // A long data field in chunks with the chaining bit on all but the last; the last answer.
    Bytes txChained(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data,
                    int le = -1, size_t chunk = 255)
    {
        Bytes r;
        for (size_t off = 0; off < data.size(); off += chunk) {
            bool last = off + chunk >= data.size();
            r = tx(apdu(last ? cla : static_cast<uint8_t>(cla | 0x10), ins, p1, p2,
                        sub(data, off, chunk), last ? le : -1));
            if (!last && swOf(r) != 0x9000)
                return r;
        }
        return r;
    }
    uint16_t selectPath(std::initializer_list<uint16_t> path, bool fcp = false)
    {
        return sw(apdu(0x80, 0xA4, 0x08, fcp ? 0x0C : 0x00, ids(path), fcp ? 0 : -1));
    }
    void verifyTransport()
    {
        ASSERT_EQ(selectPath({0x3F00, 0x0001}), 0x9000);
        ASSERT_EQ(sw(apdu(0x00, 0x20, 0x00, 0x00, Bytes{'9', '4', '7', '6'})), 0x9000);
    }
    uint16_t createEF(uint16_t id, uint16_t size, const Bytes& sec = kFree8, const Bytes& name = {})
    {
        return sw(apdu(0x00, 0xE0, 0x01, 0x00, createTemplate(id, size, name, {}, sec)));
    }
    uint16_t createDF(uint16_t id, const Bytes& name = {}, const Bytes& sec = kFree12)
    {
        return sw(apdu(0x00, 0xE0, 0x38, 0x00, createTemplate(id, 0, name, {}, sec)));
    }
    // PIN with N(tries, unblocks) and nine rule bytes; prop0 00, 80 (tickets) or C0 (secure verify).
    uint16_t createPin(uint8_t k, const Bytes& pin, uint8_t tries, uint8_t unblocks,
                       const Bytes& sec = kFree14, uint8_t prop0 = 0x00)
    {
        Bytes prop{prop0, 0x01, 0x00, 0x00, static_cast<uint8_t>(tries << 4 | unblocks),
                   4,     16,   0,    0,    0,
                   0,     0,    0,    0};
        return sw(apdu(
            0x00, 0xE0, 0x08, 0x00,
            createTemplate(k, static_cast<uint16_t>(pin.size()), {}, prop, sec, tlv(0x81, pin))));
    }
    uint16_t createDes(uint8_t k, const Bytes& key, const Bytes& sec = kFree14,
                       uint8_t prop0 = 0x01)
    {
        Bytes prop{prop0, 0x01, 0x10, 0x00, 0x30};
        return sw(apdu(
            0x00, 0xE0, 0x08, 0x00,
            createTemplate(k, static_cast<uint16_t>(key.size()), {}, prop, sec, tlv(0x82, key))));
    }
    // An empty RSA private key of `bytes` modulus bytes (to be generated on the card).
    uint16_t createEmptyRsa(uint8_t k, uint16_t bytes, const Bytes& sec = kFree14)
    {
        Bytes prop{0x04, 0x0C, 0x20, 0x00, 0x00};
        Bytes data = tlv(0x71, cat(tlv(0x90, Bytes{0, 0, 0}), tlv(0x91, {})));
        return sw(apdu(0x00, 0xE0, 0x08, 0x00, createTemplate(k, bytes, {}, prop, sec, data)));
    }
};

} // namespace cardsim::test
