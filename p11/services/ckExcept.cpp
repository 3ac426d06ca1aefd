#include "services/ckExcept.h"

void ckExceptTrace(CK_RV code)
{
    (void)code;  // the trace line arrives with the loggers
}

#define ZET_CKEXCEPT_DEFINE(cls, value)                 \
    cls::cls() : ckExcept(kCode, #cls) { ckExceptTrace(code); }
ZET_CKEXCEPT_CLASSES(ZET_CKEXCEPT_DEFINE)
#undef ZET_CKEXCEPT_DEFINE
