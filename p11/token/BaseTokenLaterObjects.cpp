// CBaseToken operations that later work on the token engine fills in: loading, refreshing, writing, updating and deleting token objects.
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

void CBaseToken::GenerateSecretKeyObject(IPKCSObject*, unsigned long)
{
    NotYet();
}

void CBaseToken::DeleteObject(unsigned long, IObjectFactory&, IPKCSObject*)
{
    NotYet();
}

unsigned int CBaseToken::GetObjectSizeOnToken(IPKCSObject*)
{
    NotYet();
}

void CBaseToken::InitializeObject(IPKCSObject*, ObjectType_t, IObjectId&, unsigned long*, bool)
{
    NotYet();
}

bool CBaseToken::ShouldObjectBeUpdatedFromToken(IPKCSObject*)
{
    NotYet();
}

void CBaseToken::CheckAndUpdateObjectFromToken(IPKCSObject*, bool)
{
    NotYet();
}

void CBaseToken::GetObjectIds(ObjectType_t, std::vector<IObjectId*>&, int)
{
    NotYet();
}

std::vector<unsigned long> CBaseToken::GetObjects(ObjectType_t, IObjectId&)
{
    NotYet();
}

void CBaseToken::UpdateAttribute(const IPKCSObject*, const CAttribute*, unsigned long, bool, bool)
{
    NotYet();
}

void CBaseToken::SetAttributes(IPKCSObject*, unsigned long, const CK_ATTRIBUTE*, unsigned long,
                               IObjectFactory&)
{
    NotYet();
}

void CBaseToken::UpdateMapFileObject(IPKCSObject*, IObjectFactory&, unsigned long, bool)
{
    NotYet();
}

void CBaseToken::EraseObjectHash(const IPKCSObject*)
{
    NotYet();
}

void CBaseToken::CopyObjectVersion(const IPKCSObject*, IPKCSObject*)
{
    NotYet();
}

void CBaseToken::InitializeObjectNoTokenVersionChange(IPKCSObject*, ObjectType_t, IObjectId&,
                                                      unsigned long*)
{
    NotYet();
}

void CBaseToken::InitializeObjectFromFile(IObjectId::ObjectScope_t, ObjectType_t, IObjectId&,
                                          unsigned char*, unsigned short*, unsigned char*,
                                          unsigned int*)
{
    NotYet();
}

void CBaseToken::WriteObjectToFileAndHashToCard(const IPKCSObject*, bool, bool)
{
    NotYet();
}

void CBaseToken::SetObjectValidity(ObjectType_t, IObjectId&, unsigned char)
{
    NotYet();
}

IPKCSObject* CBaseToken::GetObjectForUpdate(unsigned long)
{
    NotYet();
}

IPKCSObject* CBaseToken::GetObjectForUpdateNoLockOnCollection(unsigned long)
{
    NotYet();
}

void CBaseToken::ReleaseObjectAfterUpdate(IPKCSObject*)
{
    NotYet();
}

void CBaseToken::ReleaseObjectAfterUpdateNoLockOnCollection(IPKCSObject*)
{
    NotYet();
}

void CBaseToken::BeginObjectUpdating(IPKCSObject*, bool)
{
    NotYet();
}

void CBaseToken::EndObjectUpdating(IPKCSObject*, bool, unsigned short)
{
    NotYet();
}

void CBaseToken::RecoverPrivateObjectUpdating()
{
    NotYet();
}

void CBaseToken::RecoverPublicObjectUpdating()
{
    NotYet();
}

void CBaseToken::RecoverKorvelObjectUpdating()
{
    NotYet();
}
