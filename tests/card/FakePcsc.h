#pragma once
// A scripted PC/SC layer for unit tests: installed in place of pcsc-lite, it answers every call
// from the results a test sets and records what the talker asked for.
#include "HexText.h"
#include "card/PcscApi.h"

#include <atomic>
#include <sys/types.h>
#include <cstdint>
#include <deque>
#include <mutex>
#include <functional>
#include <string>
#include <utility>
#include <vector>

using Bytes = std::vector<uint8_t>;

struct FakeExchange {
    Bytes reply;
    LONG rv = SCARD_S_SUCCESS;
};

struct FakeStatusChange {
    LONG rv = SCARD_S_SUCCESS;
    DWORD eventState = 0;
    Bytes atr;
};

class FakePcsc {
public:
    FakePcsc();
    ~FakePcsc();
    FakePcsc(const FakePcsc&) = delete;
    FakePcsc& operator=(const FakePcsc&) = delete;

    static FakePcsc& current();

    // Results (success unless set).
    LONG establishRv = SCARD_S_SUCCESS;
    LONG releaseRv = SCARD_S_SUCCESS;
    LONG listRv = SCARD_S_SUCCESS;
    std::string readers = std::string("Virtual PCD 00 00\0Virtual PCD 00 01\0", 36);
    LONG connectRv = SCARD_S_SUCCESS;
    DWORD connectProtocol = SCARD_PROTOCOL_T1;
    LONG reconnectRv = SCARD_S_SUCCESS;
    DWORD reconnectProtocol = SCARD_PROTOCOL_T1;
    LONG disconnectRv = SCARD_S_SUCCESS;
    std::deque<LONG> beginRvs; // one per call; success when empty
    LONG endRv = SCARD_S_SUCCESS;
    std::deque<LONG> statusRvs; // one per call; success when empty
    DWORD statusState = SCARD_PRESENT | SCARD_POWERED;
    std::deque<FakeStatusChange> statusChanges; // one per call; time-out when empty
    std::deque<FakeExchange> exchanges;         // one per transmit
    // Answers transmits once the script is used up (a simulated card); returns the PC/SC result.
    std::function<LONG(const Bytes& command, Bytes& reply)> card;

    // What the talker did.
    std::vector<Bytes> sent;
    std::vector<const SCARD_IO_REQUEST*> sentPci;
    std::vector<DWORD> sentRoom;
    int establishCalls = 0, releaseCalls = 0, connectCalls = 0, reconnectCalls = 0,
        disconnectCalls = 0, beginCalls = 0, endCalls = 0, statusCalls = 0, statusChangeCalls = 0;
    DWORD lastShare = 0, lastProtocols = 0, lastInit = 0, lastDisposition = 0;
    std::vector<DWORD> statusChangeCurrent; // dwCurrentState passed to each wait
    std::vector<DWORD> statusChangeTimeouts;

    // A wait with nothing scripted left blocks for its time-out (real time), as pcsc-lite's
    // does, and a cancel ends the waits in progress (SCARD_E_CANCELLED); a cancel while none is
    // in progress is lost. Off: such a wait answers the time-out at once.
    std::atomic<bool> blockingWaits{false};
    // With blocking waits: how long a wait blocks at most instead of its own time-out (0: its
    // own), so that a test can count on a wait still running when it looks.
    std::atomic<DWORD> blockingWaitMs{0};
    std::atomic<int> waitsInProgress{0};
    std::atomic<int> cancelCalls{0};
    std::atomic<int> cancelledWaits{0};
    // Threads inside any call of the table right now (a child of a fork sees the parent's value
    // at the fork).
    std::atomic<int> callsInProgress{0};
    std::mutex waitMutex;
    // The blocking waits in progress, under waitMutex: the process and the pipe a cancel writes
    // to.
    std::vector<std::pair<pid_t, int>> waitPipes;

    static constexpr SCARDCONTEXT kContext = 0x1111;
    static constexpr SCARDHANDLE kCard = 0x2222;

private:
    const NIMBALib::PcscApi* m_previous;
    FakePcsc* m_previousFake;
};
