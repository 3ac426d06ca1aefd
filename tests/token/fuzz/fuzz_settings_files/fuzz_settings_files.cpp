// Hostile settings files: EEEE and EEEF contents as a card (or the shared cache) may hold them,
// read through every question of the settings database, then changed in memory as the token
// changes them. Input: one byte with the length of EEEE (times 4, so files longer than the
// shared cache occur), EEEE, the rest EEEF.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "NIMBAToken/NIMBACardAPI.h"
#include "services/FSSharedMemory.h"
#include "services/ckExcept.h"
#include "token/DataBase.h"
#include "token/FSTokenSharedMemory.h"

namespace {

// A file that fits goes to the shared cache; a longer one stays out of it, and the database, whose
// files are not bound to the card, works on its own copy.
void Place(CFSTokenSharedMemory& block, bool eeee, const uint8_t* data, size_t length)
{
    if (eeee)
        block.FillEeee(data, length);
    else
        block.FillEeef(data, length);
}

void Ask(CDataBase& db)
{
    PINsComplexityStruct record;
    std::memset(&record, 0, sizeof record);
    db.ReadPinComplexity(record);
    db.ReadPinComplexityForApplication(record, false);
    CDataBase::CPinsRestrictions r;
    unsigned char a = 0, b = 0;
    db.GetUserPINRestrictions(r);
    db.GetSOPINRestrictions(r);
    db.GetDSPINRestrictions(r, a, b);
    db.GetDSPUKRestrictions(r, a, b);
    db.GetDSMaxNumOfKeys(a, b);
    unsigned char code[256];
    unsigned char room = 255;
    db.GetActivationPINValue(code, &room);
    room = 255;
    db.GetDeactivationPINValue(code, &room);
    unsigned int threshold = 0;
    db.GetMatcherParams(a, threshold);
    db.UserPINHasExpired(1);
    db.UserPINHasExpired(3);
    db.CheckIfUserPINMustBeChanged(true);
    db.GetPINsMaxAttemptsInfo();
    db.GetSOPINHistoryCount();
    db.GetUserKeyType();
    db.IsDSSupported();
    db.GetCardType(false);
    db.GetMaxBioFingers();
    db.GetBioMaxUnlock();
    for (unsigned short tag = 704; tag <= 723; ++tag) {
        unsigned int length = 0;
        try {
            const unsigned char* v = db.GetValue(static_cast<CDataBase::ETags>(tag), length);
            volatile unsigned char sum = 0;
            for (unsigned int i = 0; i < length; ++i)
                sum = static_cast<unsigned char>(sum + v[i]);
        } catch (const ckExcept&) {
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const size_t eeeeLength = std::min<size_t>(static_cast<size_t>(data[0]) * 4, size - 1);
    const uint8_t* eeee = data + 1;
    const uint8_t* eeef = eeee + eeeeLength;
    const size_t eeefLength = size - 1 - eeeeLength;

    CFSSharedMemory shared(nullptr);
    NimbaCardAPI card(nullptr);
    CDataBase db([] { return static_cast<time_t>(1772366400); });
    db.Init(card, &shared, nullptr, nullptr, nullptr);
    CFSTokenSharedMemory& block = *shared.GetTokenSharedMemeory();
    Place(block, true, eeee, eeeeLength);
    Place(block, false, eeef, eeefLength);
    Ask(db);

    // Changes as the token makes them, in memory only (the file ids are not bound).
    try {
        PINsComplexityStruct record;
        OSServices::GetRegistryPinComplexity(record);
        db.WritePinComplexity(record, false);
    } catch (const ckExcept&) {
    }
    for (unsigned short tag = 704; tag <= 723; ++tag) {
        try {
            const unsigned char value[63] = {1, 2, 3};
            db.SetValue(static_cast<CDataBase::ETags>(tag), 1 + tag % 63, value, false);
        } catch (const ckExcept&) {
        }
    }
    Ask(db);
    return 0;
}
