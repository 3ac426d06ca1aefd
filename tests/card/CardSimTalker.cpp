/*
 * Lets simulated cards in this process answer the library's PC/SC calls. Each talker registers its
 * card in g_routes under a handle of its own; a transmit finds the card by that handle, records
 * the command and passes it on, while the other calls give fixed answers. The table serves the
 * whole process: the first talker installs it, and the last one to go puts the previous one back.
 */
#include "CardSimTalker.h"

#include <cstring>
#include <map>
#include <mutex>

namespace {

// The card is only pointed to, so it must outlive its talker.
struct Route {
    cardsim::CardSim* card;
    std::vector<cardsim::Bytes> wire;
};

std::mutex g_mu;
std::map<SCARDHANDLE, Route> g_routes;
SCARDHANDLE g_next = 0x5100;
const NIMBALib::PcscApi* g_previous = nullptr;

const NIMBALib::PcscApi kSimApi = {
    [](DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT c) -> LONG {
        *c = 0x51;
        return SCARD_S_SUCCESS;
    },
    [](SCARDCONTEXT) -> LONG { return SCARD_S_SUCCESS; },
    [](SCARDCONTEXT, LPCSTR, LPSTR, LPDWORD) -> LONG { return SCARD_E_NO_READERS_AVAILABLE; },
    [](SCARDCONTEXT, LPCSTR, DWORD, DWORD, LPSCARDHANDLE, LPDWORD) -> LONG {
        return SCARD_E_UNKNOWN_READER;
    },
    [](SCARDHANDLE, DWORD, DWORD, DWORD, LPDWORD active) -> LONG {
        *active = SCARD_PROTOCOL_T1;
        return SCARD_S_SUCCESS;
    },
    [](SCARDHANDLE, DWORD) -> LONG { return SCARD_S_SUCCESS; },
    [](SCARDHANDLE) -> LONG { return SCARD_S_SUCCESS; },
    [](SCARDHANDLE, DWORD) -> LONG { return SCARD_S_SUCCESS; },
    [](SCARDHANDLE, LPSTR, LPDWORD, LPDWORD state, LPDWORD, LPBYTE, LPDWORD) -> LONG {
        *state = SCARD_PRESENT | SCARD_POWERED;
        return SCARD_S_SUCCESS;
    },
    [](SCARDCONTEXT, DWORD, SCARD_READERSTATE*, DWORD) -> LONG { return SCARD_E_TIMEOUT; },
    [](SCARDHANDLE h, const SCARD_IO_REQUEST*, LPCBYTE send, DWORD sendLength, SCARD_IO_REQUEST*,
       LPBYTE recv, LPDWORD recvLength) -> LONG {
        cardsim::CardSim* card;
        {
            // Held only for the lookup and the record, so one card's work does not hold up the
            // other talkers.
            std::lock_guard<std::mutex> lock(g_mu);
            auto it = g_routes.find(h);
            if (it == g_routes.end())
                return SCARD_E_INVALID_HANDLE;
            card = it->second.card;
            // Recorded before the card answers, so a command that loses the connection is kept
            // too.
            it->second.wire.emplace_back(send, send + sendLength);
        }
        const cardsim::Bytes answer = card->transmit(cardsim::Bytes(send, send + sendLength));
        if (answer.empty() && card->droppedConnection())
            return SCARD_W_REMOVED_CARD;
        if (answer.size() > *recvLength)
            return SCARD_E_INSUFFICIENT_BUFFER;
        if (!answer.empty())
            std::memcpy(recv, answer.data(), answer.size());
        *recvLength = answer.size();
        return SCARD_S_SUCCESS;
    },
    [](SCARDCONTEXT) -> LONG { return SCARD_S_SUCCESS; },
};

SCARDHANDLE attach(cardsim::CardSim& card)
{
    std::lock_guard<std::mutex> lock(g_mu);
    // Only the first talker saves the previous table; a second one would save kSimApi itself.
    if (g_routes.empty())
        g_previous = NIMBALib::installPcscApi(&kSimApi);
    const SCARDHANDLE h = g_next++;
    g_routes[h] = Route{&card, {}};
    return h;
}

void* asPointer(intptr_t v)
{
    return reinterpret_cast<void*>(v);
}

} // namespace

// The base is built before m_handle, so it gets the value of g_next that attach then hands out:
// 0x5100 for the first talker.
CardSimTalker::CardSimTalker(cardsim::CardSim& card)
    : PcscTalker(asPointer(0x51), asPointer(static_cast<intptr_t>(g_next))), m_handle(attach(card))
{}

CardSimTalker::~CardSimTalker()
{
    std::lock_guard<std::mutex> lock(g_mu);
    g_routes.erase(m_handle);
    if (g_routes.empty())
        NIMBALib::installPcscApi(g_previous);
}

const std::vector<cardsim::Bytes>& CardSimTalker::wire() const
{
    std::lock_guard<std::mutex> lock(g_mu);
    // The reference stays valid as long as the talker, but its contents change with further
    // commands.
    return g_routes.at(m_handle).wire;
}

void CardSimTalker::clearWire()
{
    std::lock_guard<std::mutex> lock(g_mu);
    g_routes.at(m_handle).wire.clear();
}
