#pragma once
// The context-specific login with the signature PIN that a key of the card's signature
// application needs before it is used (signing) or made (key-pair generation).
//
// Unless the token has shown its signature PIN dialog already, and when needsLogin says so (asked
// with g_functionLock held exclusively), the token prepares the login record (PreLogin, user type
// CKU_CONTEXT_SPECIFIC); the dialog is shown with no API lock held, so that other calls run while
// the user types; the typed PIN then goes to the token (LoginAsUser) under the exclusive lock
// again. Every hold looks the session up anew: it may have been closed meanwhile.
//
// On any failure the token may show its dialog again next time (ResetSignaturePINDialogOpenedOption)
// and onFailure runs (the signing calls end their operation there); failures of that clean-up are
// ignored, and the first failure goes on, unless the session can no longer be found: then
// CKR_SESSION_HANDLE_INVALID goes on, and the token of the session's slot (if this call had it
// prepare the dialog) is still told to show its dialog again. The login record, with what the
// dialog wrote into it, is wiped on every path.
#include <functional>

#include "services/zetPkcs11.h"

class CSession;

namespace ZetApi {

class CApiLock;

void SignatureLogin(CApiLock& lock, CK_SESSION_HANDLE hSession,
                    const std::function<bool(CSession&)>& needsLogin,
                    const std::function<void(CSession&)>& onFailure);

} // namespace ZetApi
