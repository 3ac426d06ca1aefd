// libFuzzer target over the argument record of the administrator-card operations: any bytes give
// either ckeArgumentsBad or two values that lie inside the record, each right after a header of
// its own tag.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "NIMBAToken/NIMBAAdminCard.h"
#include "services/ckExcept.h"

namespace {

void CheckInside(const AdminCard::CElement& e, const uint8_t* begin, size_t size, uint8_t tag)
{
    if (!e.present || e.value < begin + 2 || e.value + e.length > begin + size)
        __builtin_trap();
    // The tag byte stands before the length header (1, 2 or 3 bytes).
    const uint8_t* header = e.value;
    const bool tagged = header[-2] == tag || (header - 3 >= begin && header[-3] == tag) ||
                        (header - 4 >= begin && header[-4] == tag);
    if (!tagged)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A copy of exactly the input: any read past it is caught.
    std::vector<uint8_t> record(data, data + size);
    try {
        const AdminCard::CArguments args =
            AdminCard::ParseArguments(record.empty() ? data : record.data(), size);
        CheckInside(args.response, record.data(), size, 0x80);
        CheckInside(args.secret, record.data(), size, 0x82);
    } catch (const ckExcept& e) {
        if (e.code != 0x7)
            __builtin_trap();
    }
    return 0;
}
