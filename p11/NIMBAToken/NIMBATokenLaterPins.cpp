// NimbaToken PIN and transport-key operations that later work fills in. Until then each refuses with
// ckeFunctionNotSupported. Whoever implements a group moves it out of this file into the file of
// its theme (see NIMBAToken.h).
#include "NIMBAToken/NIMBAToken.h"
#include "token/BaseObjectId.h"

namespace {

[[noreturn]] void NotYet()
{
    throw ckeFunctionNotSupported();
}

} // namespace

// ---- PINs and transport keys ----

void NimbaToken::VerifyTransportationKey()
{
    NotYet();
}

void NimbaToken::VerifyTransportation2Key()
{
    NotYet();
}

void NimbaToken::InvalidateTransportationKey()
{
    // Nothing verifies a transport key yet, so there is nothing on the card to take back.
    m_transportKeyVerified = 0;
}
