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

void CBaseToken::DeleteObject(unsigned long, IObjectFactory&, IPKCSObject*)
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

void CBaseToken::SetAttributes(IPKCSObject*, unsigned long, const CK_ATTRIBUTE*, unsigned long,
                               IObjectFactory&)
{
    NotYet();
}

void CBaseToken::UpdateMapFileObject(IPKCSObject*, IObjectFactory&, unsigned long, bool)
{
    NotYet();
}
