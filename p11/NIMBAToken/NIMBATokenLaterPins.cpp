// NimbaToken PIN and transport-key operations that later work fills in. Until then each refuses with
// ckeFunctionNotSupported. Whoever implements a group moves it out of this file into the file of
// its theme (see NIMBAToken.h).
#include "NIMBAToken/NIMBAToken.h"
#include "token/BaseObjectId.h"

namespace {

[[noreturn]] void NotYet()
{
    throw ckeFunctionNotSupported();
}

} // namespace

// ---- PINs and transport keys ----

void NimbaToken::SetPIN2(unsigned char*, unsigned long, unsigned char*, unsigned long,
                         unsigned char)
{
    NotYet();
}

void NimbaToken::ClearCurrentPasswords()
{
    CBaseToken::ClearCurrentPasswords();
}

void NimbaToken::InitPINInternal(unsigned char*, unsigned long, unsigned char, zetInitPINData&,
                                 unsigned char*, unsigned long, unsigned char*, unsigned long,
                                 unsigned char)
{
    NotYet();
}

void NimbaToken::CheckPinRestrictions(EFileIdObjects, unsigned char*, unsigned long)
{
    NotYet();
}

bool NimbaToken::ShouldRetainBioFingerprint()
{
    NotYet();
}

void NimbaToken::InitPIN(unsigned char*, unsigned long)
{
    NotYet();
}

void NimbaToken::InitPIN2(unsigned char*, unsigned long, unsigned char)
{
    NotYet();
}

void NimbaToken::InitPIN3(unsigned char*, unsigned long, unsigned char, unsigned char)
{
    NotYet();
}

void NimbaToken::InitPIN4(unsigned char*, unsigned long, unsigned char*, unsigned long,
                          unsigned char, unsigned char)
{
    NotYet();
}

void NimbaToken::SetPINsComplexity(unsigned char*, unsigned long)
{
    NotYet();
}

void NimbaToken::GetPINsComplexity(unsigned char*, unsigned long)
{
    NotYet();
}

void NimbaToken::GetUserPINInfo(unsigned char*, unsigned long*)
{
    NotYet();
}

void NimbaToken::CheckIfPinHasExpired(unsigned char*, unsigned long*)
{
    NotYet();
}
