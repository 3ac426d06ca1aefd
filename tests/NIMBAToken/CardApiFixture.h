#pragma once
// The NIMBA card API over the in-process simulated card (strict access conditions), through the
// library's real PC/SC talker: a token card of user key type 1, the applet selected.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "CardSim.h"
#include "HexText.h"
#include "NIMBAToken/NIMBAAccessCondition.h"
#include "NIMBAToken/NIMBACardAPI.h"
#include "NIMBAToken/NIMBAFID.h"
#include "objects/CodeOf.h"
#include "card/CardSimTalker.h"

using Bytes = std::vector<uint8_t>;

// Reaches the card API's record of the last card answer.
struct NimbaCardAPIAccess {
    static void SetLastAnswer(NimbaCardAPI& api, int32_t result, uint16_t sw)
    {
        api.Keep(result, sw);
    }
};

inline cardsim::CardProfile TokenProfile()
{
    cardsim::CardProfile p;
    p.kind = cardsim::CardProfile::Token;
    p.eccKeyObject = true;
    return p;
}

class CardApiOnSimulator : public ::testing::Test {
protected:
    cardsim::CardProfile profile = TokenProfile();
    cardsim::CardSim card{profile};
    CardSimTalker talker{card};
    NimbaCardAPI api{static_cast<NIMBALib::IApduTalker*>(&talker)};

    KOInNIMBAPathFID userPin{NIMBAMFFID(), 0x20};
    KOInNIMBAPathFID soPin{NIMBAMFFID(), 0x10};

    void SetUp() override
    {
        card.setStrict(true);
        ASSERT_EQ(CodeOf([&] { api.SelectApplet(); }), 0u)
            << std::hex << api.LastTalkResult() << " " << api.LastStatusWord();
    }

    void VerifyUser()
    {
        Bytes pin = profile.userPin;
        api.VerifyPIN(userPin, pin.data(), pin.size());
    }
    void VerifySO()
    {
        Bytes pin = profile.soPin;
        api.VerifyPIN(soPin, pin.data(), pin.size());
    }

    // The commands sent since the last clearWire whose INS is `ins` (plain commands only).
    std::vector<Bytes> Sent(uint8_t ins) const
    {
        std::vector<Bytes> out;
        for (const Bytes& c : talker.wire())
            if (c.size() >= 4 && c[1] == ins)
                out.push_back(c);
        return out;
    }
    // Number of applet selections since the last clearWire.
    size_t AppletSelections() const
    {
        size_t n = 0;
        for (const Bytes& c : talker.wire())
            if (c.size() >= 4 && c[1] == 0xA4 && c[2] == 0x04 && (c[0] & 0x80) == 0)
                ++n;
        return n;
    }
};
