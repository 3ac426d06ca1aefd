// The well-known card files and key objects of a NIMBA token: where each lies and whether (and
// under which name) the token creates it. The card token turns the entries into its identifier
// kinds when it fills the file-identifier map.
#include "token/BaseToken.h"

namespace {

using F = CBaseToken::WellKnownFile;

// Each row gives the id, the directory the entry lies in, whether it is a key object (true) or a
// file (false), its number there, whether the token creates it, and a name or null. A number
// identifies an entry only together with its directory: 0xEEED stands under PKCS11_DF for
// FID_DATABASE_EEED and under MF for FID_OLD_DATABASE_EEED. A row may be created and still have no
// name, as FID_DIVERSIFICATION_DATA is.
constexpr F kFiles[CBaseToken::FID_COUNT] = {
    {CBaseToken::FID_PUBLIC_DF, F::PKCS11_DF, false, 0x3001, true, "PUBLIC"},
    {CBaseToken::FID_PRIVATE_DF, F::PKCS11_DF, false, 0x3002, true, "PRIVATE"},
    {CBaseToken::FID_PKCS11_DF, F::MF, false, 0x3000, true, "ZETPKCS"},
    {CBaseToken::FID_MINIDRIVER_DF, F::PKCS11_DF, false, 0x3003, false, nullptr},
    {CBaseToken::FID_SSCD_DF, F::PKCS11_DF, false, 0x3004, false, nullptr},
    {CBaseToken::FID_VERIFICATION_TYPE, F::MF, false, 0x1000, true, "Verification"},
    {CBaseToken::FID_TOKEN_INFO, F::PKCS11_DF, false, 0xC000, true, "TokenInfo"},
    {CBaseToken::FID_USER_PIN_HISTORY, F::PKCS11_DF, false, 0xB000, true, "UserHist"},
    {CBaseToken::FID_DIVERSIFICATION_DATA, F::PKCS11_DF, false, 0xCCC0, true, nullptr},
    {CBaseToken::FID_DATABASE_EEED, F::PKCS11_DF, false, 0xEEED, true, "EEED"},
    {CBaseToken::FID_OLD_DATABASE_EEED, F::MF, false, 0xEEED, false, nullptr},
    {CBaseToken::FID_DATABASE_EEEE, F::PKCS11_DF, false, 0xEEEE, true, "EEEE"},
    {CBaseToken::FID_OLD_DATABASE_EEEE, F::MF, false, 0xEEEE, false, nullptr},
    {CBaseToken::FID_DATABASE_EEEF, F::PKCS11_DF, false, 0xEEEF, true, "EEEF"},
    {CBaseToken::FID_OLD_DATABASE_EEEF, F::MF, false, 0xEEEF, false, nullptr},
    {CBaseToken::FID_DS_EXISTENCE_MAP, F::SSCD_DF, false, 0x4000, false, nullptr},
    {CBaseToken::FID_CARDCF, F::MINIDRIVER_DF, false, 0x4001, true, "cardcf"},
    {CBaseToken::FID_CACHE_BACKUP, F::MF, false, 0x1001, true, "CACHE"},
    {CBaseToken::FID_USER_PIN, F::MF, true, 0x20, false, nullptr},
    {CBaseToken::FID_SO_PIN, F::MF, true, 0x10, false, nullptr},
    {CBaseToken::FID_DS_PIN, F::SSCD_DF, true, 0x40, false, nullptr},
    {CBaseToken::FID_DS_PUK, F::SSCD_DF, true, 0x41, false, nullptr},
    {CBaseToken::FID_DS_ACTIVATION_KEY, F::PKCS11_DF, true, 0x50, false, nullptr},
    {CBaseToken::FID_DS_DEACTIVATION_KEY, F::PKCS11_DF, true, 0x51, false, nullptr},
    {CBaseToken::FID_COMPOSITE_USER_KEY, F::MF, true, 0x23, false, nullptr},
    {CBaseToken::FID_TRANSPORT2_KEY, F::MF, true, 0x02, false, nullptr},
    {CBaseToken::FID_KEY_30, F::MF, true, 0x30, false, nullptr},
    {CBaseToken::FID_KEY_35, F::MF, true, 0x35, false, nullptr},
    {CBaseToken::FID_KEY_32, F::MF, true, 0x32, false, nullptr},
    {CBaseToken::FID_KEY_24, F::MF, true, 0x24, false, nullptr},
    {CBaseToken::FID_KEY_25, F::MF, true, 0x25, false, nullptr},
};

// Every entry sits at the index of its id.
constexpr bool InOrder()
{
    // This catches a forgotten row as well as a misplaced one: with one row too few the last
    // element is zero-filled, so its id is 0 and differs from its index. A row too many does not
    // compile at all, because the array is sized by FID_COUNT.
    for (int i = 0; i < CBaseToken::FID_COUNT; ++i)
        if (kFiles[i].id != i)
            return false;
    return true;
}
// A new id therefore needs its row at the same position, or the build stops here.
static_assert(InOrder(), "the table of well-known files follows EFileIdObjects");

} // namespace

// Hands out the static table itself, FID_COUNT entries long, so a caller may index it directly
// with an id and must not free it.
const CBaseToken::WellKnownFile* CBaseToken::WellKnownFiles()
{
    return kFiles;
}
