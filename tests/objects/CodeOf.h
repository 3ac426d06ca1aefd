#pragma once
// The PKCS#11 return code of what an expression throws, for the object and token tests.
#include "services/ckExcept.h"
#include "services/zetPkcs11.h"

// The PKCS#11 return code of what expr throws, CKR_OK when it returns.
#define CODE_OF(expr)                                                                              \
    ([&]() -> CK_RV {                                                                              \
        try {                                                                                      \
            expr;                                                                                  \
        } catch (const ckExcept& e) {                                                              \
            return e.code;                                                                         \
        }                                                                                          \
        return CKR_OK;                                                                             \
    }())
