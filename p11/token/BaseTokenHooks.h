#pragma once
// The token engine's free functions beside CBaseToken: the card-verification hooks and the
// predicates over the elements of a token's session collection.
#include <utility>

#include "services/zetPkcs11.h"

class CHandleObject;
struct zetInitPINData;
struct zetVerifyData;

// The card-verification hooks of this system: all three are empty (they answer 0 and change
// nothing); a biometric component may take their place.
int myZetCardVerify(zetVerifyData& record, int cardType);
int myZetCardVerifyNoTrans(zetVerifyData& record, int cardType);
int myZetCardInit(zetInitPINData& record, int cardType);

// Predicates over session-collection elements for the handle collections' FindIf / ForEach; an
// element that is not a session is ckeGeneralError.
bool IsReadOnlySession(const CHandleObject* element);
// Sets the session's state to states.first when it is read-only, else to states.second.
bool SetSessionState(CHandleObject* element, std::pair<CK_ULONG, CK_ULONG> states);
// The per-session step of a logout: deletes every private object (not maker-protected) of the
// session's own collection, whose lock the caller holds. Returns true (the walk goes on).
bool DeleteSessionObjects(CHandleObject* element);
