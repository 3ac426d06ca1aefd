#pragma once
// What a failure to read one token object from the card stands for, for the lookups and the
// search: the object alone is gone or damaged (its handle is refused, a search leaves it out), or
// the card, the token, the session or the login went (the caller answers that loss: a search never
// answers a shorter list instead).
//
// CKR_OBJECT_HANDLE_INVALID is the answer of a current listing that no longer has the object. The
// codes of a loss pass on as they are. Any other failure (a card answer refused or malformed, an
// object file that cannot be parsed) may be either: the card is asked once more (its cache
// counter); when it does not answer, its failure is the loss, else the object alone is damaged.
class IToken;

namespace ObjectReadFailure {

// Whether the code stands for the loss of the card, the token, the session or the login.
bool IsLoss(unsigned long code);

// Call inside a catch block only, with no object, token or reader lock held. Returns when the
// failure in flight means that the object alone is gone or damaged; otherwise it throws the loss
// (the failure itself, or the card's failure to answer once more).
void PassOnUnlessObjectAlone(IToken* token);

} // namespace ObjectReadFailure
