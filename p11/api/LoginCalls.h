#pragma once
// The vendor login and PIN calls, reached by symbol lookup (they are not in the function list).
// The standard C_Login, C_Logout, C_InitToken, C_InitPIN and C_SetPIN are declared with the
// function list.
#include "services/zetPkcs11.h"

extern "C" {
// A user login (userType 1 only) that never shows a dialog: without a PIN it answers
// CKR_FUNCTION_FAILED where a dialog would be needed.
CK_RV C_Login3(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_BYTE_PTR pPin,
               CK_ULONG ulPinLen);
// The login of the token's second PIN scheme (0 the security officer, else the user, with the
// login dialog when no PIN is given). A failure once the token's login step was reached logs the
// session out.
CK_RV C_Login2(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_BYTE_PTR pPin,
               CK_ULONG ulPinLen);
// A user login with a ticket blob that the token checks; logs out on a failure of the login.
CK_RV C_LoginWithTicket(CK_SESSION_HANDLE hSession, int ticketKind, CK_BYTE_PTR pTicket,
                        CK_ULONG ulTicketLen);
// PIN change of the PIN p11UserType names (1 user, 3 signature PIN, 4 its unblocking key).
CK_RV C_SetPIN2(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOldPin, CK_ULONG ulOldLen,
                CK_BYTE_PTR pNewPin, CK_ULONG ulNewLen, CK_BYTE p11UserType);
// C_InitPIN with a flags byte, for a logged-in security officer.
CK_RV C_InitPIN2(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPin, CK_ULONG ulPinLen, CK_BYTE flags);
// C_InitPIN of the PIN part (1), the biometric part (3) or both, or an unblock only.
CK_RV C_InitPIN3(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPin, CK_ULONG ulPinLen,
                 CK_BYTE whichKeyType, CK_BYTE unblockOnly);
// C_InitPIN with the unblocking key and the new PIN (either may be null: the token asks).
CK_RV C_InitPIN4(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pUnblockKey, CK_ULONG ulUnblockKeyLen,
                 CK_BYTE_PTR pNewPin, CK_ULONG ulNewLen, CK_BYTE p11UserType, CK_BYTE unblockOnly);
}

namespace ZetApi {

// The longest PIN the login and PIN calls pass on.
constexpr CK_ULONG kMaxPinLength = 24;

} // namespace ZetApi
