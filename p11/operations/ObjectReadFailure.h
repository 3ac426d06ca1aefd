#pragma once
// What a failure to read one token object from the card stands for, for the lookups and the
// search: the object alone is gone or damaged (its handle is refused, a search leaves it out), the
// card failed the call, or the card, the token, the session or the login went (the caller answers
// that loss: a search never answers a shorter list instead).
//
// Only two things are the object's own trouble: the current listing no longer has it
// (CKR_OBJECT_HANDLE_INVALID, also for a file or key that the card answers is not there), or the
// card delivered its file and the file does not parse. A command the card refused or an answer it
// gave that cannot be used (CKR_DEVICE_ERROR, CKR_DEVICE_MEMORY), and a refusal of the PIN
// verification that opens a transaction (CardStep), are the card's failure: the read is made once
// more, and a second failure of the card is the failure of the call (CKR_DEVICE_ERROR). The codes
// of a loss pass on as they are. Before a damaged file is taken for the object's own trouble the
// card is asked once more (its cache counter): when it does not answer, that is the loss.
#include <new>

#include "services/ckExcept.h"

class IToken;

namespace ObjectReadFailure {

// The card failed a read of an object twice: the call fails, no caller reads it again.
struct CardFailedTwice : ckeDeviceError {};

// Whether the code stands for the loss of the card, the token, the session or the login.
bool IsLoss(unsigned long code);

enum class Verdict { ObjectAlone, CardFailure };

// Call inside a catch block only, with no object, token or reader lock held. Throws the loss (the
// failure itself, or the card's failure to answer once more) and a CardFailedTwice; otherwise
// says whether the failure in flight is the object's own trouble or the card's failure.
Verdict Judge(IToken* token);

// Runs a step that talks to the card for a read but reads no object (a transaction's opening and
// its PIN verification): a failure of it that is no loss is the card's failure (ckeDeviceError).
template <typename F>
void CardStep(F step)
{
    try {
        step();
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const ckExcept& e) {
        if (IsLoss(e.code) || e.code == CKR_DEVICE_ERROR)
            throw;
        throw ckeDeviceError();
    } catch (...) {
        throw ckeDeviceError();
    }
}

// Runs a read once, and once more after a failure of the card; `before` runs ahead of each try
// and `after` after each failed one (with the failure in flight, before it is judged: to give
// back the holds that Judge must not see). True when the read succeeded, false when the object
// alone is gone or damaged; a loss passes on, and the card's second failure throws
// CardFailedTwice.
template <typename Before, typename Read, typename After>
bool ReadOnceMoreAfterCardFailure(IToken* token, Before before, Read read, After after)
{
    for (int attempt = 0;; ++attempt) {
        before();
        try {
            read();
            return true;
        } catch (...) {
            after();
            if (Judge(token) == Verdict::ObjectAlone)
                return false;
            if (attempt > 0)
                throw CardFailedTwice();
        }
    }
}

} // namespace ObjectReadFailure
