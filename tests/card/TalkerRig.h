/*
 * Connects a real talker to the fake PC/SC layer and wraps sending and trace reading for tests.
 */
#pragma once
// A PcscTalker connected over the scripted PC/SC layer.
#include "FakePcsc.h"

#include "card/PcscTalker.h"

#include <string>

struct TalkerRig {
    explicit TalkerRig(DWORD protocol = SCARD_PROTOCOL_T1)
    {
        // Set before open, whose connect reads it.
        fake.connectProtocol = protocol;
        talker.setReaderName("Virtual PCD 00 00");
        talker.open(3, 1, 1);
    }

    // Transmits and returns the reply; rv receives transmit's result.
    Bytes send(const Bytes& command, uint32_t le = 0, uint64_t capacity = 600,
               int32_t* rv = nullptr)
    {
        // Capacity 0 still gets one byte, so data() points to real storage while length says 0.
        Bytes reply(capacity ? capacity : 1);
        uint64_t length = capacity;
        const int32_t r = talker.transmit(command.data(), static_cast<uint32_t>(command.size()),
                                          reply.data(), &length, nullptr, nullptr, le);
        if (rv)
            *rv = r;
        reply.resize(r == 0 ? length : 0);
        return reply;
    }

    void traceOn(uint32_t size = 4096) { talker.setLogBuffer(size); }

    std::string trace()
    {
        uint32_t n = 0;
        // The first call, without a buffer, asks only for the length; the second fills the string.
        talker.getLogBuffer(nullptr, &n);
        std::string s(n, '\0');
        talker.getLogBuffer(reinterpret_cast<uint8_t*>(&s[0]), &n);
        s.resize(n);
        return s;
    }

    // Declared before the talker, so it is built first and destroyed last.
    FakePcsc fake;
    NIMBALib::PcscTalker talker;
};
