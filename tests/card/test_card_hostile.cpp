// A hostile card in a sanitizer build: random answers (lengths, status words, broken secure
// messaging objects, failures) through transmit, chaining and the reply parser.
#include "HostileCard.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

TEST(HostileCard, RandomAnswersRaiseCardErrorsOnly)
{
    std::mt19937 rng(77);
    std::vector<uint8_t> input;
    for (int i = 0; i < 5000; ++i) {
        input.resize(rng() % 600);
        for (auto& b : input)
            b = static_cast<uint8_t>(rng());
        // Status words the loops act on, often enough to drive them.
        for (size_t k = 3; k + 1 < input.size(); k += 1 + rng() % 40) {
            static const uint8_t sw1[] = {0x61, 0x6C, 0x90, 0x99, 0x87, 0x8E};
            input[k] = sw1[rng() % 6];
        }
        runHostileCard(input.data(), input.size());
    }
}
