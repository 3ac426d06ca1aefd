// CBaseToken operations that later work on the token engine fills in: the NIMBA token's own card operations (card wiping, mechanisms, token records).
// Until then each refuses with ckeFunctionNotSupported.
#include <vector>

#include "pindialog/pkcsPinDialog.h"
#include "token/BaseObjectId.h"
#include "token/BaseToken.h"

namespace {

[[noreturn]] void NotYet()
{
    throw ckeFunctionNotSupported();
}

} // namespace

void CBaseToken::SetReaderAsDisconnected()
{
    NotYet();
}

void CBaseToken::WipeCard()
{
    NotYet();
}

void CBaseToken::GetMechanismList(unsigned long*, unsigned long*)
{
    NotYet();
}

void CBaseToken::GetMechanismInfo(unsigned long, CK_MECHANISM_INFO*)
{
    NotYet();
}

void CBaseToken::GetInfoStruct(unsigned char*, unsigned long)
{
    NotYet();
}

void CBaseToken::CheckIfFIDExists(unsigned char*, unsigned long*)
{
    NotYet();
}

void CBaseToken::GetNumOfFingersEnrolled(unsigned char*, unsigned long*)
{
    NotYet();
}

void CBaseToken::SetVerificationType(unsigned char*, unsigned long)
{
    NotYet();
}
