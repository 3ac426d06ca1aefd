/*
 * Turns a token object kind, and for public and private keys also the key kind, into a new empty
 * object of the matching class. The caller owns the result and has to test it for null.
 */
#include "objects/ObjectFactory.h"

#include "objects/PKCSObjectClasses.h"

CPKCSObject* ObjectFactory::GetNewObject(TokenObjectType_t type, IToken* token,
                                         unsigned long keyKind)
{
    CPKCSObject* obj = nullptr;
    switch (type) {
    case TOKEN_OBJECT_PUBLIC_KEY:
        // The key kind matters only for the two asymmetric kinds. Any other value, such as 1,
        // leaves obj null and raises no error.
        if (keyKind == KEY_KIND_RSA)
            obj = new CRSAPublicKeyPKCSObject(true, token);
        else if (keyKind == KEY_KIND_EC)
            obj = new CECCPublicKeyPKCSObject(true, token);
        break;
    case TOKEN_OBJECT_PRIVATE_KEY:
        if (keyKind == KEY_KIND_RSA)
            obj = new CRSAPrivateKeyPKCSObject(true, token);
        else if (keyKind == KEY_KIND_EC)
            obj = new CECCPrivateKeyPKCSObject(true, token);
        break;
    case TOKEN_OBJECT_SECRET_KEY:
        obj = new CKorvelSecretKeyPKCSObject(true, token);
        break;
    case TOKEN_OBJECT_X509_CERTIFICATE:
        obj = new CX509CertificatePKCSObject(true, token);
        break;
    case TOKEN_OBJECT_ATTRIBUTE_CERTIFICATE:
        obj = new CX509AttributeCertificatePKCSObject(true, token);
        break;
    case TOKEN_OBJECT_DATA:
        obj = new CDataPKCSObject(true, token);
        break;
    default:
        break;
    }
    // The constructors are not given the kind, so it is recorded here, over the TOKEN_OBJECT_NONE
    // default.
    if (obj != nullptr)
        obj->SetTokenType(type);
    return obj;
}
