// The token's access-condition factories: each condition carries the token's user key type.
#include "NIMBAToken/NIMBAAccessCondition.h"
#include "NIMBAToken/NIMBAToken.h"

// Builds the EF, IEF and DF access conditions with the token's m_userKeyType filled in, so that
// callers choose only the kind and its options; each call returns a fresh object made with new,
// which the caller must own, as SetUpDSPuk does with std::unique_ptr.
IEFAccessCondition* NimbaToken::CreateEFAccessCondition(IEFAccessCondition::ETypes kind) const
{
    return new NimbaEFAccessCondition(kind, m_userKeyType, 0);
}

IIEFAccessCondition* NimbaToken::CreateIEFAccessCondition(IIEFAccessCondition::ETypes kind,
                                                          unsigned int attempts,
                                                          IBaseCardAPI::ESMTypes sm) const
{
    return new NimbaIEFAccessCondition(kind, m_userKeyType, attempts, sm);
}

IDFAccessCondition* NimbaToken::CreateDFAccessCondition(IDFAccessCondition::ETypes kind, bool flag,
                                                        IBaseCardAPI::ESMTypes sm) const
{
    return new NimbaDFAccessCondition(kind, m_userKeyType, flag, sm);
}
