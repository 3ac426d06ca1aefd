// Hostile bytes for the decoders of card data: the TLV records (prepared as a command would
// prepare them, values at their largest) and the select-answer parser.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "card/NIMBAErrors.h"
#include "card/commands/SelectResponseParser.h"
#include "card/commands/TLVRecords.h"

namespace {

const std::vector<uint8_t> kFill(1024, 0x5A);
TLVBytes Max(uint32_t n)
{
    return TLVBytes{kFill.data(), n};
}

template <class Record>
void DecodeAndEncode(Record& record, const TLVBuffer& buffer, uint32_t limit)
{
    ConstTLVBufferIterator it = buffer.const_begin();
    try {
        const uint32_t consumed = record.Decode(buffer, it, limit);
        if (consumed > limit || it.position() != consumed)
            __builtin_trap();
        TLVBuffer again;
        record.Encode(again);
        if (again.GetSize() != record.GetSizeInOctets())
            __builtin_trap();
    } catch (const TLVBuffer::TLVBufferOutOfRangeError&) {
    } catch (const TLVError&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 65536)
        return 0;
    SelectResponse record;
    try {
        NIMBALib::ParseSelectResponse(data, static_cast<uint32_t>(size), record);
    } catch (const NIMBALib::ApduResponseDataError&) {
    }

    const TLVBuffer buffer(data, size);
    // The first byte chooses how much of the buffer the record may take.
    const uint32_t limit = size == 0 ? 0 : static_cast<uint32_t>(size - (data[0] % 4 == 0 ? 1 : 0));
    {
        TLVPrivateCRTRSAChangeKeyData rsa(Max(8), Max(512), Max(512), Max(768));
        DecodeAndEncode(rsa, buffer, limit);
    }
    {
        TLVBiometricKeyData bio(1, Max(32), Max(1000), Max(1000));
        DecodeAndEncode(bio, buffer, limit);
    }
    {
        TLVPrivateECCData ecc(0xE1, TLVCurve{Max(256), Max(256), Max(256), Max(512), Max(257)},
                              Max(512), Max(256));
        DecodeAndEncode(ecc, buffer, limit);
    }
    {
        TLVPINKeyData pin(kFill.data(), 16);
        DecodeAndEncode(pin, buffer, limit);
    }
    return 0;
}
