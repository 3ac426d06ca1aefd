#pragma once
// The front end's side of the PIN dialog library: the special "no PIN" value, the login dialog
// shown when a user or context-specific login comes without a PIN, its answer turned into an
// exception, and the clean-up after a failed dialog login.
//
// The dialog library is the process's one CPinDialogLibrary (shared with the token engine, so
// the file is opened once): loaded on first need through the library's checked loader from its
// build-time path (<root>/usr/local/lib/libZetPinDialog.so, the root empty in an installed
// build), never closed; a failed load is tried again at the next request. Every entry point is
// looked up by name on every call, in the dialog library's own handle.
#include "pindialog/pkcsPinDialog.h"

// The dialog library's handle as this process loaded it, null until a front-end dialog request
// has loaded it. Published for code outside that reads it; the library itself never reads it
// back (its own lookups go through CPinDialogLibrary), so a value written from outside cannot
// redirect the library's dialogs.
extern "C" void* hPinDialogLib;

// Whether a PIN argument is the special value that stands for "no PIN given": the four
// characters "NULL" with length 4, or the same followed by one zero byte with length 5. Bytewise
// and case-sensitive; false for a null pointer. Never throws.
bool CheckIfNULLPinWasPassed(const unsigned char* pin, unsigned long length) noexcept;

// The login dialog of a user (1) or context-specific (2) login without a PIN; nothing for any
// other user type or a given PIN. A context-specific login whose signature PIN the token already
// holds (verification policy 2) asks nothing. The record's status is preset to PB_STATUS_FAIL,
// so that a missing library or entry point reads as a failure, and the answer is read from the
// status alone: PB_STATUS_OK and PB_STATUS_OK_CHANGE go on; PB_STATUS_ABORT raises
// ckeFunctionCancelled, PB_STATUS_REMOVED ckeDeviceRemoved; any other status (no dialog shown
// included) raises, on a PIN pad, ckePinLocked for 0x63C0 and ckePinIncorrect for 0x6300 and
// 0x63C1..0x63CF, and ckeFunctionFailed in every other case.
void LoginDialog(unsigned long userType, unsigned char* pin, unsigned long pinLen,
                 zetVerifyData& record);
// The same for C_Login2: user logins (1) only, no signature-PIN shortcut.
void LoginDialog2(unsigned long userType, unsigned char* pin, unsigned long pinLen,
                  zetVerifyData& record);
// Lets the dialog library drop what it kept for a dialog login of the user without a PIN that
// did not end in a login; nothing otherwise. Never throws.
void LoginCleanup(unsigned long userType, unsigned char* pin, unsigned long pinLen,
                  zetVerifyData& record) noexcept;

// n random bytes, none of them zero, from the library's CSPRNG (nothing of the application's own
// rand() state is used or reseeded). n 0 writes nothing.
void GenerateHostPseudoRandom(unsigned long n, unsigned char* out);

// HMAC-SHA1 of the first 8 bytes of challenge under a 64-byte key block made from the PIN (the
// PIN bytes, then one byte holding the PIN's length, then zeros; a 64-byte PIN fills the block
// and has no length byte). 20 bytes go to response. A PIN over 64 bytes raises ckePinLenRange.
// The key block and both pads are wiped before it returns.
void PrepareFIPSPinResponse(const unsigned char* challenge, const unsigned char* pin,
                            unsigned int pinLen, unsigned char* response);
