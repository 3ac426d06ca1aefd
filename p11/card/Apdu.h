#pragma once
// A card command: header, data field, Le and, once sent, the card's reply. send cuts a long data
// field into chunks sent with the chaining bit (CLA | 0x10) on every chunk but the last.
#include "services/WipedBytes.h"

#include <cstdint>

namespace NIMBALib {

class IApduTalker;

class IApdu {
public:
    virtual ~IApdu() = default;
    virtual int32_t send(IApduTalker& talker, uint8_t* traceBuffer, uint32_t* traceLength) = 0;
    virtual uint16_t status() = 0;
    virtual uint8_t* begin() = 0;
    virtual uint8_t* end() = 0;
};

class Apdu : public IApdu {
public:
    // Short-form Lc and Le (ISO 7816-4) carry at most this many bytes per command.
    static constexpr uint32_t kDefaultChunkBase = 260;

    Apdu(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2);
    // Copies every field; the target's old data and reply are wiped before they go.
    Apdu(const Apdu& other);
    Apdu& operator=(const Apdu& other);
    ~Apdu() override;

    // 0 when every chunk was transmitted, else the nonzero result of the talker's transmit.
    int32_t send(IApduTalker& talker, uint8_t* traceBuffer, uint32_t* traceLength) override;
    // SW1 << 8 | SW2 of the reply; NoStatusAvailableError when it holds fewer than two bytes.
    uint16_t status() override;
    // The response data [begin, end), or null when the reply holds only a status word.
    uint8_t* begin() override;
    uint8_t* end() override;

    // Appends to the data field; a field that would grow beyond kMaxCommandLength is refused
    // with InvalidParametersError and stays as it was.
    virtual void setOutData(const uint8_t* data, uint32_t length);
    virtual void setLe(uint32_t le);
    virtual void setNeedResponse();
    virtual void printCmd(uint8_t* buffer, uint32_t* length);
    virtual void clear();

    const OSServices::WipedBytes& reply() const { return m_reply; }
    const OSServices::WipedBytes& data() const { return m_data; }
    uint32_t le() const { return m_le; }

protected:
    bool m_needResponse;
    uint32_t m_le;
    uint8_t m_cla;
    uint8_t m_ins;
    uint8_t m_p1;
    uint8_t m_p2;
    // Data field and reply may carry PINs, keys or tickets: their storage wipes itself.
    OSServices::WipedBytes m_data;
    OSServices::WipedBytes m_reply;
    bool m_shortForm;
};

} // namespace NIMBALib
