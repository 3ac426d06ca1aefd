// The one place where NIMBA card answers become the library's errors: the shared check of every
// command's answer, and the table of the verification and authentication commands.
#include "NIMBAToken/NIMBACardAPI.h"

void NimbaCardAPI::CheckAPDUResults(unsigned char sw1, unsigned char sw2) const
{
    // A failed exchange, whatever status word is left from before.
    if (m_lastResult != 0)
        throw ckeDeviceError();
    // Memory failure on the card, whatever was expected.
    if (m_lastSW == 0x6502)
        throw ckeDeviceMemory();
    const uint16_t expected = static_cast<uint16_t>(sw1 << 8 | sw2);
    if (expected == 0x9000 && m_lastSW == 0x9001)
        return;
    if (m_lastSW == expected)
        return;
    throw ckeDeviceError();
}

void NimbaCardAPI::CheckAuthResult() const
{
    if (m_lastResult != 0)
        throw ckeFunctionFailed();
    const uint16_t sw = m_lastSW;
    if (sw == 0x9000)
        return;
    if (sw == 0x6983)
        throw ckePinLocked();
    if (sw == 0x6985 || sw == 0x6300 || (sw & 0xFFF0) == 0x63C0)
        throw ckePinIncorrect();
    throw ckeFunctionFailed();
}

// The inner selection runs; a failure whose status word may come from a card that left the
// applet (anything but "not found", "deactivated", "more data", or a failure that is not the
// card's answer at all) selects the applet and runs the selection once more.
template <class Inner>
void NimbaCardAPI::WithAppletReselection(Inner inner)
{
    // A refusal before any command (an identifier of a kind that is not selected) leaves no
    // card answer behind that could ask for the applet.
    Keep(0, 0x9000);
    try {
        inner();
        return;
    } catch (const ckExcept&) {
        const uint16_t sw = m_lastSW;
        const bool cardRefused = m_lastResult == 0 && sw != 0x9000 && sw != 0x9001 &&
                                 sw != 0x6A82 && sw != 0x6283 && (sw & 0xFF00) != 0x6100;
        if (!cardRefused)
            throw;
    }
    SelectApplet();
    inner();
}

void NimbaCardAPI::SelectMF()
{
    WithAppletReselection([&] { _SelectMF(); });
}

void NimbaCardAPI::SelectDF(IFID& df)
{
    WithAppletReselection([&] { _SelectDF(df); });
}

void NimbaCardAPI::SelectEF(IFID& ef, bool* flag)
{
    WithAppletReselection([&] { _SelectEF(ef, flag); });
}

namespace {

// An FCI answer takes 64 bytes: without a buffer the caller learns that size, a shorter buffer
// is too small. True when the FCI is to be read into the buffer.
bool FCIWanted(unsigned short* len, const unsigned char* buf)
{
    if (len == nullptr)
        throw ckeArgumentsBad();
    if (buf == nullptr) {
        *len = 64;
        return false;
    }
    if (*len < 64) {
        *len = 64;
        throw ckeBufferTooSmall();
    }
    return true;
}

} // namespace

void NimbaCardAPI::GetEFFCI(IFID& ef, unsigned short* len, unsigned char* buf)
{
    if (FCIWanted(len, buf))
        WithAppletReselection([&] { _GetEFFCI(ef, len, buf); });
}

void NimbaCardAPI::GetDFFCI(IFID& df, unsigned short* len, unsigned char* buf)
{
    if (FCIWanted(len, buf))
        WithAppletReselection([&] { _GetDFFCI(df, len, buf); });
}
