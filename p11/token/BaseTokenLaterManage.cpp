// CBaseToken operations that later work on the token engine fills in: object creation and key generation on the token, token initialisation and the token's properties on the card.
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

void CBaseToken::Initialize(unsigned char*, unsigned long, unsigned char*, unsigned char*,
                            unsigned int*)
{
    NotYet();
}

void CBaseToken::CreateObject(unsigned long, IObjectFactory&, ObjectType_t, IPKCSObject*,
                              unsigned char*, unsigned long)
{
    NotYet();
}

void CBaseToken::GenerateKeyPairObjects(unsigned long, IObjectFactory&, IPKCSObject*, IPKCSObject*,
                                        unsigned char*, unsigned long)
{
    NotYet();
}

void CBaseToken::GetDiversifyData(unsigned char*, unsigned long*)
{
    NotYet();
}

void CBaseToken::SetDiversifyData(unsigned char*, unsigned long)
{
    NotYet();
}

void CBaseToken::ReadTokenLabel(CK_TOKEN_INFO&)
{
    NotYet();
}

void CBaseToken::WriteTokenLabel(unsigned char*, unsigned long)
{
    NotYet();
}

void CBaseToken::SetCardVerificationType(unsigned char)
{
    NotYet();
}

void CBaseToken::UpdateDSExistanceMap(CDsData*, unsigned short, const BaseObjectId&, IPKCSObject&)
{
    NotYet();
}

void CBaseToken::PreInitialize(unsigned char*&, unsigned long&, unsigned char*, bool&, bool&,
                               unsigned long&)
{
    NotYet();
}

void CBaseToken::WipeCardContents()
{
    NotYet();
}

void CBaseToken::BuildAll(unsigned char*, unsigned long, unsigned char*, bool, bool, unsigned long)
{
    NotYet();
}
