#pragma once
// The message of a card-layer error, which only the family's tests read.
#include "card/NIMBAErrors.h"

#include <string>

namespace NIMBALib {

struct ErrorMessageReader {
    static const std::string& of(const Error& e) { return e.message(); }
};

} // namespace NIMBALib

inline std::string errorMessage(const NIMBALib::Error& e)
{
    return NIMBALib::ErrorMessageReader::of(e);
}
