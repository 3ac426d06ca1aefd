// NimbaToken's transport keys: key object 0x01 in the MF, which the card's maker puts on the card
// and which opens the MF for the token's creation and removal, and key object 0x02, which card
// creation makes and which opens the minidriver cache file. The codes come from the transport-code
// settings; they are never logged and live in self-wiping buffers only.
#include "NIMBAToken/NIMBACardAPI.h"
#include "NIMBAToken/NIMBAFID.h"
#include "NIMBAToken/NIMBAToken.h"
#include "NIMBAToken/NIMBATransportCodes.h"

namespace {

constexpr unsigned char kTransportKey1 = 0x01;

} // namespace

void NimbaToken::VerifyTransportationKey()
{
    KOInNIMBAPathFID key(NIMBAMFFID(), kTransportKey1);
    // A failure of the question itself passes on.
    if (m_pNimbaAPI->PinIsVerified(key))
        return;
    try {
        OSServices::WipedBytes code = NimbaTransportCodes::TransportPIN();
        m_pNimbaAPI->VerifyPIN(key, code.data(), code.size());
        m_transportKeyVerified = 1;
    } catch (...) {
        // Whoever needs the key finds out from the card's refusal of the next command.
    }
}

void NimbaToken::VerifyTransportation2Key()
{
    IFID* key = GetFileIdObject(FID_TRANSPORT2_KEY, false);
    if (key == nullptr)
        throw ckeGeneralError();
    OSServices::WipedBytes code = NimbaTransportCodes::Transport2Code();
    m_pNimbaAPI->VerifyPIN(*key, code.data(), code.size());
}

void NimbaToken::InvalidateTransportationKey()
{
    if (!m_transportKeyVerified)
        return;
    try {
        KOInNIMBAPathFID key(NIMBAMFFID(), kTransportKey1);
        m_pNimbaAPI->InvalidatePINByFID(key);
        m_transportKeyVerified = 0;
    } catch (...) {
        // The flag stays set: the next end of a transaction tries again.
    }
}
