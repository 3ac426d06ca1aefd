#include "services/ckExcept.h"

#include "services/Logger.h"

#include <cstdint>

void ckExceptTrace(CK_RV code)
{
    if (g_logger == nullptr)
        return;
    CLoggerPID ownTag;
    try {
        // The code as a signed 32-bit number in the log's hexadecimal base: 150, 0, 8000000d.
        *g_logger << (g_loggerpid != nullptr ? *g_loggerpid : ownTag)
                  << " ***** ckExcept - code = " << std::hex
                  << static_cast<int32_t>(static_cast<uint32_t>(code)) << std::endl;
    } catch (...) {
        // The exception itself must still be raised; only its trace line is lost.
    }
}

#define ZET_CKEXCEPT_DEFINE(cls, value)                                                            \
    cls::cls() : ckExcept(kCode, #cls)                                                             \
    {                                                                                              \
        ckExceptTrace(code);                                                                       \
    }
ZET_CKEXCEPT_CLASSES(ZET_CKEXCEPT_DEFINE)
#undef ZET_CKEXCEPT_DEFINE
