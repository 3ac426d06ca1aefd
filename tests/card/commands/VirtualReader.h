#pragma once
// The talker of the card tests' virtual reader, whether the simulated card behind it answers in
// process (through FakePcsc) or through pcscd and vpcd in the card bench: opened with the
// bench's transmit lengths, its trace read back as text, and the NIMBA applet selected.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "HexText.h"
#include "card/ZETTalk.h"
#include "card/commands/NIMBACard.h"

namespace cardtest {

inline const std::vector<uint8_t>& NimbaAid()
{
    static const std::vector<uint8_t> aid = hexBytes("A0 00 00 01 64 4E 49 4D 42 41 00 01");
    return aid;
}

// The talker of "Virtual PCD 00 00" (600 bytes each way), with a trace of `traceBytes` unless
// that is 0. Its failures are fatal: call it inside ASSERT_NO_FATAL_FAILURE.
inline void OpenVirtualReader(void*& talker, uint32_t traceBytes)
{
    ASSERT_EQ(ZETTalkCreateTalker("Virtual PCD 00 00", &talker), 0);
    ASSERT_EQ(ZETTalkOpenReader(talker, 2, 1), 0);
    ASSERT_EQ(ZETTalkSetMaxTransmitLength(talker, 600, 600), 0);
    if (traceBytes != 0) {
        ASSERT_EQ(ZETTalkSetLogBuffer(talker, traceBytes), 0);
    }
}

// The talker's trace so far, read into `capacity` bytes.
inline std::string TalkerTrace(void* talker, uint32_t capacity)
{
    std::string text(capacity, '\0');
    uint32_t length = capacity;
    EXPECT_EQ(
        ZETTalkRetrieveLogBufferContents(talker, reinterpret_cast<uint8_t*>(&text[0]), &length), 0);
    text.resize(length);
    return text;
}

// The NIMBA applet selected by its AID through the exported command; the card must accept it.
inline void SelectNimbaApplet(void* talker)
{
    uint8_t reply[64];
    uint32_t length = sizeof reply;
    uint16_t sw = 0;
    const std::vector<uint8_t>& aid = NimbaAid();
    ASSERT_EQ(NIMBACardSelectApplet(talker, aid.data(), static_cast<uint32_t>(aid.size()), reply,
                                    &length, &sw),
              0);
    ASSERT_EQ(sw, 0x9000);
}

} // namespace cardtest
