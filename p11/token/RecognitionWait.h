#pragma once
// The slot calls' wait for a token that is still being recognised: while the slot reports a card,
// has a token and that token is recognising, sleep a step and look again. The wait is bounded: a
// recognition that does not finish in time (a card that stopped answering, a process that died
// while holding the reader) gives ckeTokenNotRecognized instead of blocking the caller, who holds
// the front end's locks meanwhile, for ever.
#include "services/OSServices.h"
#include "services/ckExcept.h"
#include "token/ISlot.h"
#include "token/IToken.h"

namespace TokenRecognition {

constexpr unsigned long kWaitLimitMs = 30000;
constexpr unsigned long kWaitStepMs = 10;

// Returns once the slot has no card, no token, or a token that is no longer recognising;
// ckeTokenNotRecognized when that has not happened within limitMs.
inline void WaitWhileRecognising(const ISlot& slot, unsigned long limitMs = kWaitLimitMs,
                                 unsigned long stepMs = kWaitStepMs)
{
    unsigned long waited = 0;
    for (;;) {
        IToken* token = slot.GetToken();
        if (!slot.TokenPresent() || token == nullptr || !token->InTokenRecognition())
            return;
        if (waited >= limitMs)
            throw ckeTokenNotRecognized();
        OSServices::sleep(stepMs);
        waited += stepMs;
    }
}

} // namespace TokenRecognition
