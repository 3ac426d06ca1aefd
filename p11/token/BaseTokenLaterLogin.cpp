// CBaseToken operations that later work on the token engine fills in: logins, PIN tickets, PIN change and logout, PIN initialisation and PIN policy.
// Until then each refuses with ckeFunctionNotSupported.
#include <vector>

#include "pindialog/pkcsPinDialog.h"
#include "token/BaseObjectId.h"
#include "token/BaseToken.h"

namespace {

// Throws on every call, and [[noreturn]] tells the compiler so, which lets a function with a
// result end in this call without a return statement. The unnamed namespace keeps the name local
// to this source file, so other files can define their own NotYet without a clash at link time.
[[noreturn]] void NotYet()
{
    throw ckeFunctionNotSupported();
}

} // namespace

// GenerateKeyPairObjects calls this for a digital-signature key just before the card generates the
// pair. An exception here therefore stops the generation before any key is made, and the handler
// there takes back a reserved public id with its object file and unlocks the slot.
void CBaseToken::VerifySignaturePin()
{
    NotYet();
}

// Called twice in GenerateKeyPairObjects: after the modulus is read for a digital-signature key,
// where an exception fails the generation, and in the error handler for either kind of key. The
// handler wraps the call in its own try, so an exception from here cannot replace the error being
// reported.
void CBaseToken::ClearSignaturePin()
{
    NotYet();
}

void CBaseToken::InitPIN(unsigned char*, unsigned long)
{
    NotYet();
}

void CBaseToken::InitPIN2(unsigned char*, unsigned long, unsigned char)
{
    NotYet();
}

void CBaseToken::InitPIN3(unsigned char*, unsigned long, unsigned char, unsigned char)
{
    NotYet();
}

void CBaseToken::SetPIN(unsigned char*, unsigned long, unsigned char*, unsigned long)
{
    NotYet();
}

// The verify data and the flag passed by reference keep the values the caller gave them.
void CBaseToken::PreLogin(unsigned long, unsigned char*, unsigned long, zetVerifyData&, bool&)
{
    NotYet();
}

void CBaseToken::LoginAsUser(unsigned long, unsigned char*, unsigned long, zetVerifyData&)
{
    NotYet();
}

void CBaseToken::LoginAsSO(unsigned long, unsigned char*, unsigned long)
{
    NotYet();
}

void CBaseToken::PreLogin2(unsigned long, unsigned char*, unsigned long, zetVerifyData&, bool&)
{
    NotYet();
}

void CBaseToken::LoginAsUser2(unsigned long, unsigned char*, unsigned long, zetVerifyData&)
{
    NotYet();
}

void CBaseToken::LoginAsSO2(unsigned long, unsigned char*, unsigned long)
{
    NotYet();
}

void CBaseToken::LoginAsUserWithTicket(int, unsigned char*, unsigned long)
{
    NotYet();
}

// The session pointer is not dereferenced, so null ends in the same exception; a caller's own
// cleanup must not depend on this call returning.
void CBaseToken::Logout(ISession*)
{
    NotYet();
}

void CBaseToken::SetPINsComplexity(unsigned char*, unsigned long)
{
    NotYet();
}

void CBaseToken::GetPINsComplexity(unsigned char*, unsigned long)
{
    NotYet();
}

void CBaseToken::SetUserMustChange()
{
    NotYet();
}

void CBaseToken::SetUserMustChangeAfterUnlock(unsigned char*, unsigned long)
{
    NotYet();
}

void CBaseToken::SetUserHowManyDays(unsigned char*, unsigned long)
{
    NotYet();
}

void CBaseToken::SetUserHowManyMinutes(unsigned char*, unsigned long)
{
    NotYet();
}

// Neither the buffer nor the length is written, so the length still holds what the caller put
// there.
void CBaseToken::GetUserPINInfo(unsigned char*, unsigned long*)
{
    NotYet();
}

void CBaseToken::VerifySOPin(unsigned char*, unsigned long)
{
    NotYet();
}

void CBaseToken::GetBioTicket(unsigned char*, unsigned long*)
{
    NotYet();
}

void CBaseToken::CheckIfPinHasExpired(unsigned char*, unsigned long*)
{
    NotYet();
}

void CBaseToken::SetUserToPIN()
{
    NotYet();
}

void CBaseToken::WritePINsComplexity(unsigned char*, unsigned long)
{
    NotYet();
}

void CBaseToken::ReadPINsComplexity(unsigned char*, unsigned long, bool)
{
    NotYet();
}

// The caller gets an exception, neither true nor false, so elapsed time cannot be concluded from
// it.
bool CBaseToken::SharedMemoryTimeElapsed(bool)
{
    NotYet();
}

void CBaseToken::InitPINGui(unsigned char*, unsigned long, bool*, bool, unsigned char,
                            zetInitPINData&, bool, unsigned char*, unsigned long*, unsigned char*,
                            unsigned long*, unsigned char*, unsigned long*, unsigned char*,
                            unsigned long*, unsigned char*, unsigned char)
{
    NotYet();
}

void CBaseToken::InitPINImpl(unsigned char*, unsigned long, bool, unsigned char, bool)
{
    NotYet();
}

void CBaseToken::VerifyPINAfterSMCheck()
{
    NotYet();
}

void CBaseToken::VerifyToken()
{
    NotYet();
}

// Takes no lock and releases none: a caller that holds one must release it as the exception
// passes, as GenerateKeyPairObjects does with UnlockSM.
void CBaseToken::SetUserPinTicketsInSMNoLocks()
{
    NotYet();
}

void CBaseToken::GetUserTicketsFromSMNoLocks()
{
    NotYet();
}

void CBaseToken::VerifyBiometricPIN(unsigned char*, unsigned int, unsigned char*, unsigned int,
                                    unsigned char)
{
    NotYet();
}
