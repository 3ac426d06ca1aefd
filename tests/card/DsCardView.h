#pragma once
// What the simulated card saw of digital signatures, counted from its APDU log: DS PIN
// verifications, clearings of the DS PIN's security state, signing commands (chained parts count
// once), commands under secure messaging, and answers reporting a broken secure-messaging
// exchange (69 87, 69 88, 68 82).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "CardModel.h"

namespace dsview {

constexpr unsigned char kInsVerify = 0x20;
constexpr unsigned char kInsClearStatus = 0x28;
constexpr unsigned char kInsSign = 0x2A;

struct DsCardView {
    size_t verifies = 0, clears = 0, signs = 0, smFaults = 0, smCommands = 0;
};

inline DsCardView CountDsCommands(const std::vector<cardsim::ApduLogEntry>& log)
{
    using Bytes = std::vector<uint8_t>;
    DsCardView v;
    const Bytes dsClear = {0x00, 0x02, 0x00, 0x40};
    for (const cardsim::ApduLogEntry& e : log) {
        const Bytes& c = e.command;
        const Bytes& r = e.response;
        if (r.size() >= 2) {
            const unsigned sw = (r[r.size() - 2] << 8) | r[r.size() - 1];
            if (sw == 0x6987 || sw == 0x6988 || sw == 0x6882)
                ++v.smFaults;
        }
        if (c.size() < 4 || (c[0] & 0x10) != 0)
            continue;
        if ((c[0] & 0x0C) != 0)
            ++v.smCommands;
        if (c[1] == kInsVerify)
            ++v.verifies;
        if (c[1] == kInsSign)
            ++v.signs;
        if (c[1] == kInsClearStatus && c.size() >= 9 &&
            Bytes(c.begin() + 5, c.begin() + 9) == dsClear)
            ++v.clears;
    }
    return v;
}

} // namespace dsview
