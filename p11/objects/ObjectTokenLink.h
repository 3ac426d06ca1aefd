#pragma once
// How an object in memory reaches the token that stores it. The object model lies below the token
// layer and knows IToken only by name; the token layer installs the one implementation of this
// link when it builds a token, and an object that must reach its token without one fails.
#include <atomic>

#include "services/zetPkcs11.h"

class IToken;
class IPKCSObject;
class CAttribute;

class IObjectTokenLink {
public:
    // Rewrites one changed attribute of a token object on the card (the token's UpdateAttribute),
    // under secure messaging or not, in the object file or in its backup.
    virtual void UpdateAttribute(IToken& token, const IPKCSObject& object,
                                 const CAttribute& attribute, unsigned long oldLength,
                                 bool secureMessaging, bool toBackup) = 0;
    // The size of the object's file on the card (the token's GetObjectSizeOnToken).
    virtual unsigned int GetObjectSizeOnToken(IToken& token, IPKCSObject& object) = 0;

    // Set by every token constructor (to the same link), read by any thread.
    static std::atomic<IObjectTokenLink*> ms_pLink;

protected:
    ~IObjectTokenLink() = default;
};
