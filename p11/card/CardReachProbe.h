#pragma once
// A try of a reader's card on a PC/SC context and a thread of its own. pcsc-lite's connect to a
// card waits, without a time limit, while another process holds a transaction on it: a process
// stopped inside a card call (SIGSTOP, a debugger, a frozen container) would hold up whoever
// connects for as long as it stays stopped. The probe connects (shared) and disconnects again at
// once. Its owner waits for it as long as it likes and may leave it behind: a probe left running
// ends on its own when pcsc-lite answers, touching nothing but its own state, and the library
// stays loaded until then. A process has at most one try of a reader running: a probe made while
// one still waits (the library ended and started again while the card is still held) shares it.
#include <memory>
#include <string>

namespace NIMBALib {

class CardReachProbe {
public:
    // Starts the try. A probe whose thread cannot be started counts as ended at once: its owner
    // then connects as it would without one.
    explicit CardReachProbe(const std::string& readerName);
    // Leaves a try that still runs behind.
    ~CardReachProbe();
    CardReachProbe(const CardReachProbe&) = delete;
    CardReachProbe& operator=(const CardReachProbe&) = delete;

    // Waits up to ms for the try to end. True once it has, whatever pcsc-lite answered: the card
    // no longer waits for another process's transaction, or connecting to it fails at once.
    bool Ended(unsigned long ms);

    // What a try and its owners share (defined with the probe's code).
    struct State;

private:
    // The try itself, on its own thread.
    static void Try(const std::shared_ptr<State>& state);
    // The try of the reader that this process runs and that has not ended, if any; else a new
    // state, recorded as the reader's (its thread not started yet).
    static std::shared_ptr<State> TryOf(const std::string& readerName, bool& running);

    std::shared_ptr<State> m_state;
    bool m_pinned = false;
};

} // namespace NIMBALib
