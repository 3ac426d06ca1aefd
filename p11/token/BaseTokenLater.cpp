// CBaseToken operations that later work on the token engine fills in (object files, loading
// and writing token objects, logins, PIN initialisation and change, object creation, deletion
// and key generation, token initialisation, the token's properties on the card). Until then each
// refuses with ckeFunctionNotSupported.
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

void CBaseToken::VerifySignaturePin()
{
    NotYet();
}

void CBaseToken::ClearSignaturePin()
{
    NotYet();
}

void CBaseToken::Initialize(unsigned char*, unsigned long, unsigned char*, unsigned char*,
                            unsigned int*)
{
    NotYet();
}

void CBaseToken::WipeCard()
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

void CBaseToken::GetMechanismList(unsigned long*, unsigned long*)
{
    NotYet();
}

void CBaseToken::GetMechanismInfo(unsigned long, CK_MECHANISM_INFO*)
{
    NotYet();
}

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

void CBaseToken::Logout(ISession*)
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

void CBaseToken::SetPINsComplexity(unsigned char*, unsigned long)
{
    NotYet();
}

void CBaseToken::GetPINsComplexity(unsigned char*, unsigned long)
{
    NotYet();
}

void CBaseToken::GetInfoStruct(unsigned char*, unsigned long)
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

void CBaseToken::GetUserPINInfo(unsigned char*, unsigned long*)
{
    NotYet();
}

void CBaseToken::CheckIfFIDExists(unsigned char*, unsigned long*)
{
    NotYet();
}

void CBaseToken::VerifySOPin(unsigned char*, unsigned long)
{
    NotYet();
}

void CBaseToken::GetNumOfFingersEnrolled(unsigned char*, unsigned long*)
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

void CBaseToken::SetVerificationType(unsigned char*, unsigned long)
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

void CBaseToken::ReadTokenLabel(CK_TOKEN_INFO&)
{
    NotYet();
}

void CBaseToken::WriteTokenLabel(unsigned char*, unsigned long)
{
    NotYet();
}

void CBaseToken::WritePINsComplexity(unsigned char*, unsigned long)
{
    NotYet();
}

void CBaseToken::WritePINsComplexity2()
{
    NotYet();
}

void CBaseToken::ReadPINsComplexity(unsigned char*, unsigned long, bool)
{
    NotYet();
}

unsigned char CBaseToken::GetCardVerificationType(bool)
{
    NotYet();
}

void CBaseToken::SetCardVerificationType(unsigned char)
{
    NotYet();
}

bool CBaseToken::SharedMemoryTimeElapsed(bool)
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

void CBaseToken::UpdateDSExistanceMap(CDsData*, unsigned short, const BaseObjectId&, IPKCSObject&)
{
    NotYet();
}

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
