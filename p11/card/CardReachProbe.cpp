#include "card/CardReachProbe.h"

#include "card/PcscApi.h"
#include "services/OSServices.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace NIMBALib {

struct CardReachProbe::State {
    std::string reader;
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false; // under mutex
};

CardReachProbe::CardReachProbe(const std::string& readerName) : m_state(std::make_shared<State>())
{
    m_state->reader = readerName;
    try {
        std::thread([state = m_state] { Try(state); }).detach();
    } catch (...) {
        m_state->ended = true;
    }
}

CardReachProbe::~CardReachProbe() = default;

bool CardReachProbe::Ended(unsigned long ms)
{
    std::unique_lock<std::mutex> hold(m_state->mutex);
    if (m_state->changed.wait_for(hold, std::chrono::milliseconds(ms),
                                  [this] { return m_state->ended; }))
        return true;
    hold.unlock();
    // The try may outlast its owner and the library's C_Finalize: its code stays mapped.
    if (!m_pinned) {
        OSServices::KeepLibraryLoaded();
        m_pinned = true;
    }
    return false;
}

// Every call passes the fork gate, as the talkers' do: a fork does not wait for the connect,
// which waits for the service.
void CardReachProbe::Try(const std::shared_ptr<State>& state)
{
    const PcscApi& api = pcscApi();
    SCARDCONTEXT context = 0;
    if (api.establishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) == SCARD_S_SUCCESS) {
        SCARDHANDLE card = 0;
        DWORD active = 0;
        if (api.connect(context, state->reader.c_str(), SCARD_SHARE_SHARED,
                        SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &active) == SCARD_S_SUCCESS)
            api.disconnect(card, SCARD_LEAVE_CARD);
        api.releaseContext(context);
    }
    {
        std::lock_guard<std::mutex> hold(state->mutex);
        state->ended = true;
    }
    state->changed.notify_all();
}

} // namespace NIMBALib
