#include "card/CardReachProbe.h"

#include "card/PcscApi.h"
#include "services/OSServices.h"
#include "services/PthreadHold.h"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace NIMBALib {

struct CardReachProbe::State {
    std::string reader;
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false; // under mutex
};

namespace {

// The tries this process runs, by reader, under g_triesMutex. The mutex is a plain pthread one
// that a fork's handlers hold across the fork (taken and given back by the forking thread), so a
// child never inherits it held; the child's tries are not the parent's (their threads do not
// exist there), told apart by the process id. The list is never deleted: a try may end after the
// process's static objects are gone.
struct RunningTry {
    pid_t process;
    std::weak_ptr<CardReachProbe::State> state;
};
pthread_mutex_t g_triesMutex = PTHREAD_MUTEX_INITIALIZER;
std::vector<RunningTry>* g_tries = nullptr;

void HoldTriesForFork()
{
    pthread_mutex_lock(&g_triesMutex);
}

void ReleaseTriesAfterFork()
{
    pthread_mutex_unlock(&g_triesMutex);
}

const int s_triesForkHandler =
    pthread_atfork(HoldTriesForFork, ReleaseTriesAfterFork, ReleaseTriesAfterFork);

} // namespace

std::shared_ptr<CardReachProbe::State> CardReachProbe::TryOf(const std::string& readerName,
                                                             bool& running)
{
    (void)s_triesForkHandler;
    CPthreadMutexHold hold(g_triesMutex);
    if (g_tries == nullptr)
        g_tries = new std::vector<RunningTry>();
    const pid_t self = getpid();
    std::shared_ptr<State> found;
    for (auto it = g_tries->begin(); it != g_tries->end();) {
        // A try of the parent of a fork is not looked into: its thread does not run here, and
        // its state's mutex may have been held at the fork.
        std::shared_ptr<State> state = it->process == self ? it->state.lock() : nullptr;
        bool ended = true;
        if (state != nullptr) {
            std::lock_guard<std::mutex> look(state->mutex);
            ended = state->ended;
        }
        if (ended) {
            it = g_tries->erase(it);
            continue;
        }
        if (state->reader == readerName)
            found = state;
        ++it;
    }
    running = found != nullptr;
    if (running)
        return found;
    auto state = std::make_shared<State>();
    state->reader = readerName;
    g_tries->push_back(RunningTry{self, state});
    return state;
}

CardReachProbe::CardReachProbe(const std::string& readerName)
{
    bool running = false;
    m_state = TryOf(readerName, running);
    if (running)
        return;
    try {
        std::thread([state = m_state] { Try(state); }).detach();
    } catch (...) {
        std::lock_guard<std::mutex> hold(m_state->mutex);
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
    SCARDHANDLE card = 0;
    bool connected = false;
    const bool established =
        api.establishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) == SCARD_S_SUCCESS;
    if (established) {
        DWORD active = 0;
        connected =
            api.connect(context, state->reader.c_str(), SCARD_SHARE_SHARED,
                        SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &active) == SCARD_S_SUCCESS;
    }
    // The owner goes on as soon as the connect has answered; the connection and the context go
    // meanwhile.
    {
        std::lock_guard<std::mutex> hold(state->mutex);
        state->ended = true;
    }
    state->changed.notify_all();
    if (connected)
        api.disconnect(card, SCARD_LEAVE_CARD);
    if (established)
        api.releaseContext(context);
}

} // namespace NIMBALib
