/*
 * Sorts the exception in flight by rethrowing it inside Judge: a loss code, std::bad_alloc or
 * CardFailedTwice goes on to the caller, the rest becomes a verdict. IsLoss holds the one list of
 * loss codes, which CardStep uses too. A failure of no known kind is laid on the object only after
 * the card has answered AskTheCardAgain.
 */
#include "operations/ObjectReadFailure.h"

#include "token/IToken.h"

namespace ObjectReadFailure {

bool IsLoss(unsigned long code)
{
    switch (code) {
    case CKR_DEVICE_REMOVED:
    case CKR_TOKEN_NOT_PRESENT:
    case CKR_TOKEN_NOT_RECOGNIZED:
    case CKR_SESSION_HANDLE_INVALID:
    case CKR_SESSION_CLOSED:
    case CKR_CRYPTOKI_NOT_INITIALIZED:
    case CKR_HOST_MEMORY:
    case CKR_USER_NOT_LOGGED_IN:
    case CKR_PIN_INCORRECT:
    case CKR_PIN_LOCKED:
    case CKR_PIN_EXPIRED:
    case CKR_ZET_PIN_HAS_CHANGED:
    case CKR_ZET_TICKET_INVALID:
    case CKR_ZET_DS_PIN_IS_LOCKED:
        return true;
    default:
        return false;
    }
}

namespace {

// The card asked once more: its failure goes on as the loss.
void AskTheCardAgain(IToken* token)
{
    if (token == nullptr)
        throw ckeTokenNotPresent();
    token->RefreshCacheCounterFromCard();
}

} // namespace

Verdict Judge(IToken* token)
{
    try {
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const CardFailedTwice&) {
        throw;
    } catch (const ckExcept& e) {
        if (e.code == CKR_OBJECT_HANDLE_INVALID)
            return Verdict::ObjectAlone;
        if (IsLoss(e.code))
            throw;
        if (e.code == CKR_DEVICE_ERROR || e.code == CKR_DEVICE_MEMORY)
            return Verdict::CardFailure;
    } catch (...) {
    }
    // Other codes and foreign exceptions arrive here; a throw from this call replaces the original
    // failure.
    AskTheCardAgain(token);
    return Verdict::ObjectAlone;
}

} // namespace ObjectReadFailure
