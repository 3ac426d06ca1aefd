// Hostile PIN-complexity records as applications pass them through the control call: any length
// and version completed into a whole record, then merged into a stored record and back (the
// merge must keep every value within the limits the card accepts). Input: the caller's record;
// its first half also serves as the host's settings of the merge.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "services/ckExcept.h"
#include "token/PinComplexity.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    PINsComplexityStruct record;
    try {
        CompletePINsComplexity(data, size, record);
    } catch (const ckExcept&) {
        return 0;
    }
    PINsComplexityStruct setting;
    std::memset(&setting, 0xFF, sizeof setting);
    std::memcpy(&setting, data, std::min(size, sizeof setting) / 2);
    PINsComplexityStruct merged = record;
    MergePINsComplexity(merged, setting);
    if (merged.userKeyType > 4 && merged.userKeyType != record.userKeyType)
        abort();
    if (merged.bioMaxFingers > 10 && merged.bioMaxFingers != record.bioMaxFingers)
        abort();
    return 0;
}
