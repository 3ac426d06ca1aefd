// Raw bytes as the plaintext of an unwrapped key, into the key parser. The input sits in a buffer
// of exactly its length and each number buffer has exactly its capacity, so that a read past the
// plaintext or a write past a buffer is caught. Every failure must be one of the parser's two
// codes, and every copied length must fit its buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "api/UnwrappedKeyParser.h"
#include "services/ckExcept.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 70000)
        return 0;
    std::unique_ptr<unsigned char[]> input(new unsigned char[size == 0 ? 1 : size]);
    for (size_t i = 0; i < size; ++i)
        input[i] = data[i];
    std::vector<std::unique_ptr<unsigned char[]>> buffers;
    unsigned int capacities[8] = {512, 8, 512, 512, 512, 512, 512, 512};
    unsigned int lengths[8];
    ZetApi::CKeyNumber numbers[8];
    for (int i = 0; i < 8; ++i) {
        buffers.emplace_back(new unsigned char[capacities[i]]);
        lengths[i] = capacities[i];
        numbers[i] = {buffers.back().get(), &lengths[i]};
    }
    try {
        ZetApi::ParseKeyData(input.get(), static_cast<unsigned int>(size), numbers[0], numbers[1],
                             numbers[2], numbers[3], numbers[4], numbers[5], numbers[6],
                             numbers[7]);
    } catch (const ckExcept& e) {
        if (e.code != CKR_DATA_INVALID && e.code != CKR_DEVICE_ERROR)
            std::abort();
    }
    for (int i = 0; i < 8; ++i)
        if (lengths[i] > capacities[i])
            std::abort();
    return 0;
}
