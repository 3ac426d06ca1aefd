#pragma once
// Parses the FCP template (tag 62) of a select-file answer into the 64-byte select record. Every
// data object is bounded by the template and the template by the answer: one that does not fit
// raises NIMBALib::ApduResponseDataError.
#include <cstdint>

#include "card/Apdu.h"
#include "card/commands/NIMBACard.h"

namespace NIMBALib {

void ParseSelectResponse(const uint8_t* data, uint32_t length, SelectResponse& record);
// The command's response data; none leaves the record all zero.
void ParseSelectResponse(Apdu& command, SelectResponse& record);

} // namespace NIMBALib
