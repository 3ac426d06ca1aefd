// The last step of C_SetAttributeValue: the template applied to a session object in memory, or
// through the token to a token object's card file and memory. While it runs the object counts
// as not valid, so that a token object whose update failed half-way is refused by every lookup
// and read again from the card once the token dropped it.
#include "objects/ObjectFactory.h"
#include "objects/PKCSObject.h"
#include "services/ckExcept.h"
#include "token/IToken.h"

void CPKCSObject::SetAttributes(unsigned long mapFileHandle, const CK_ATTRIBUTE* templ,
                                unsigned long count)
{
    if (templ == nullptr && count != 0)
        throw ckeArgumentsBad();
    SetValid(false);
    if (!IsToken()) {
        try {
            SetAttributesInMemory(templ, count);
        } catch (...) {
            // Nothing of a session object changed.
            SetValid(true);
            throw;
        }
        SetValid(true);
        return;
    }
    if (Token() == nullptr)
        throw ckeGeneralError();
    ObjectFactory factory;
    Token()->SetAttributes(this, mapFileHandle, templ, count, factory);
    SetValid(true);
}
