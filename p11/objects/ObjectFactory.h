#pragma once
// Makes the empty object of the right class for a token object kind; the token engine calls it
// back for every object it must build.
#include "objects/PKCSObject.h"

class IObjectFactory {
public:
    // A new object of the class for type (keyKind: 0 RSA, 3 EC for the key kinds), made as a
    // token object of token; null for an unknown type or key kind.
    virtual CPKCSObject* GetNewObject(TokenObjectType_t type, IToken* token,
                                      unsigned long keyKind) = 0;

protected:
    ~IObjectFactory() = default;
};

class ObjectFactory : public IObjectFactory {
public:
    CPKCSObject* GetNewObject(TokenObjectType_t type, IToken* token,
                              unsigned long keyKind) override;
};
