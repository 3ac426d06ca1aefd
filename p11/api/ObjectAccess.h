#pragma once
// What the object, attribute and search calls share: the reading and writing of one object's
// attributes for a template, the lookup of the token's container map object, and the rule that
// a private or maker-protected object is read only by a user session.
//
// The standard calls pass raw false, the vendor "2" calls raw true. What raw changes:
//   reading CKA_ID     a value ending in "#ZETARCH#" is given without the marker unless raw;
//   reading CKA_LABEL  a label ending in one zero byte, of an object whose maker flag is not the
//                      one-byte FALSE, is given without that byte unless raw;
//   writing CKA_ID     exempt from the object's modify rule when raw;
//   searching          the finder's vendor matching rules when raw.
#include <vector>

#include "services/zetPkcs11.h"

class CPKCSObject;
class CSession;
class ISession;

namespace ZetApi {

// Fills the template from the object, entry by entry: a type the object lacks and a value it may
// not reveal set that entry's length to CK_UNAVAILABLE_INFORMATION, a short buffer too; a null
// value pointer asks for the length. Every entry is served; the code of the last failing entry
// is the result, CKR_OK included, which the caller hands to its call frame to be answered as a
// thrown ckExcept carrying it would be (CCallHolds::AnswerWith). A null template with a count
// above 0 is ckeArgumentsBad, thrown before any entry is touched.
CK_RV GetAttributeValueInternal(ISession* session, CPKCSObject* object, CK_ATTRIBUTE* pTemplate,
                                CK_ULONG ulCount, bool raw);

// Checks the session (a token: ckeTokenNotRecognized; a token object: not in a read-only session,
// not on a write-protected token; a private or maker-protected object: a user session), then
// every entry (held by the object, a length the attribute takes, the modify rule), then the
// template as a whole, and only then changes the object (a token object on the card, with the
// container map handle). The first refusal is thrown with nothing changed.
void SetAttributeValueInternal(ISession* session, CPKCSObject* object, CK_OBJECT_HANDLE hMapFile,
                               CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, bool raw);

// A private or maker-protected object is read only by a session with a user login:
// ckeUserNotLoggedIn otherwise.
void RequireReadAccess(const ISession& session, const CPKCSObject& object);

// The handle of the token's container map object (the object whose file name is "cmapfile"),
// found with the session's finder; 0 when there is none, when the lookup fails, or while the
// session has a search of its own open (which stays as it was). The caller holds g_functionLock
// exclusively.
CK_OBJECT_HANDLE FindContainerMap(CSession& session) noexcept;

// The value of the container map object of a lookup; empty when there is none, it holds no
// value, or it cannot be read.
std::vector<unsigned char> ContainerMapData(CSession& session) noexcept;

} // namespace ZetApi
