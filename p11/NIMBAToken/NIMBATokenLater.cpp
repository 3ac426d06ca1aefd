// NimbaToken operations that later work fills in. Until then each refuses with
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

// ---- card layout and card creation ----

void NimbaToken::BuildAll(unsigned char*, unsigned long, unsigned char*, bool, bool, unsigned long)
{
    NotYet();
}

void NimbaToken::CreateLE()
{
    NotYet();
}

void NimbaToken::CreateZETPKCS(unsigned long)
{
    NotYet();
}

void NimbaToken::WipeCard()
{
    NotYet();
}
