// libFuzzer target over the parser of the transport-code configuration file: any bytes give
// either no value or a value that lies inside one line of the input, after its "name=".
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "NIMBAToken/NIMBATransportCodes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    for (const char* name : {"TransportPIN", "Transport2Code"}) {
        OSServices::WipedBytes value;
        if (!NimbaTransportCodes::ConfigValueOf(data, size, name, value)) {
            if (!value.empty())
                __builtin_trap();
            continue;
        }
        const size_t prefix = std::strlen(name) + 1;
        if (value.size() + prefix > size)
            __builtin_trap();
        for (uint8_t c : value)
            if (c == '\n')
                __builtin_trap();
    }
    return 0;
}
