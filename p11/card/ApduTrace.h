#pragma once
// The text trace of a talker: "C-APDU\t", "R-APDU\t" and "    SM\t" lines of hexadecimal bytes
// and "ERROR\t" lines with the raw PC/SC result, each ending in CR LF. Data bytes of commands and
// answers that carry PINs, keys, tickets or deciphered data are written as "**".
#include <cstdint>

namespace NIMBALib {

class ApduTrace {
public:
    // The talker's own buffer: a piece is written only when it fits below the capacity, so the
    // last byte is never used and a full buffer ends lines short.
    static ApduTrace bounded(uint8_t* buffer, uint32_t* length, uint32_t capacity)
    {
        return ApduTrace(buffer, length, capacity, true);
    }
    // A caller's trace area, written without a capacity check.
    static ApduTrace unbounded(uint8_t* buffer, uint32_t* length)
    {
        return ApduTrace(buffer, length, 0, false);
    }
    static ApduTrace none() { return ApduTrace(nullptr, nullptr, 0, false); }

    bool on() const { return m_buffer != nullptr; }

    // A command line; data bytes masked when the command carries secrets.
    void command(const char* head, const uint8_t* bytes, uint32_t length, bool mask);
    // A reply line (response data and status word); data masked when the answer is secret.
    void reply(const char* head, const uint8_t* bytes, uint32_t length, bool mask);
    // Bytes as they are (wrapped commands and answers, whose data is enciphered).
    void plain(const char* head, const uint8_t* bytes, uint32_t length);
    void error(int32_t result);

private:
    ApduTrace(uint8_t* b, uint32_t* l, uint32_t c, bool bounded)
        : m_buffer(b), m_length(l), m_capacity(c), m_bounded(bounded)
    {}
    void piece(const char* text, uint32_t n);
    void line(const char* head, const uint8_t* bytes, uint32_t length, uint32_t maskFrom,
              uint32_t maskTo);

    uint8_t* m_buffer;
    uint32_t* m_length;
    uint32_t m_capacity;
    bool m_bounded;
};

// Commands whose data is secret: VERIFY (20), biometric verify (22), CHANGE REFERENCE DATA and
// key change (24), RESET RETRY COUNTER (2C), EXTERNAL AUTHENTICATE (82), opening secure
// messaging (86), key creation (E0 with P1 08), PSO DECIPHER (2A with P1 80).
bool isSecretCommand(const uint8_t* command, uint32_t length);
// Answers that are secret: tickets of 20/22/82 with P1 02, deciphered data of 2A 80, GET
// CHALLENGE (84).
bool isSecretAnswer(const uint8_t* command, uint32_t length);
// True when the command carries a data field (Lc and data).
bool hasDataField(const uint8_t* command, uint32_t length);

} // namespace NIMBALib
