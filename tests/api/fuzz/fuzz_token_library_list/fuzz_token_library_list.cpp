// libFuzzer target over the parser of the token-library configuration file: any bytes give at
// most the bounded number of absolute paths of printable characters, each taken from one line of
// the input after its "TokenLibrary=".
#include <cstddef>
#include <cstdint>
#include <string>

#include "api/VendorCalls.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<std::string> paths = ZetApi::TokenLibraryListOf(data, size);
    if (paths.size() > ZetApi::kMaxTokenLibraries)
        __builtin_trap();
    const std::string input(reinterpret_cast<const char*>(data), size);
    for (const std::string& path : paths) {
        if (path.empty() || path[0] != '/' || path.size() > size)
            __builtin_trap();
        for (char c : path)
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F)
                __builtin_trap();
        if (input.find("TokenLibrary=" + path) == std::string::npos)
            __builtin_trap();
    }
    return 0;
}
