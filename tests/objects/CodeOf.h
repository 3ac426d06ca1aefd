#pragma once
// The PKCS#11 return code of what a call throws, for every test above the services layer.
#include "services/ckExcept.h"
#include "services/zetPkcs11.h"

// The return code of the ckExcept that f() throws, CKR_OK when it returns.
template <class F>
CK_RV CodeOf(F&& f)
{
    try {
        f();
    } catch (const ckExcept& e) {
        return e.code;
    }
    return CKR_OK;
}
