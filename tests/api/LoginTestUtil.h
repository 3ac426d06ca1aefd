#pragma once
// The front end over the in-process simulated token card: C_Initialize finds one reader (named
// per process, since the per-reader and per-token shared blocks are keyed by the reader name)
// holding a CardSim of the Token profile, and the slot's listener sleeps between its polls. The
// card's PINs are set here to values that occur nowhere else, so that a trace can be searched
// for them as text and as hex.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "ApiTestUtil.h"
#include "CardSim.h"
#include "HexText.h"
#include "NIMBAToken/NimbaTokenFixture.h"
#include "NIMBAToken/PinsFixture.h"
#include "api/LoginCalls.h"
#include "card/PcscApi.h"

namespace apitest {

inline const std::string& LoginReaderName()
{
    static const std::string name = "Sim Reader login " + std::to_string(getpid());
    return name;
}

// The simulated reader's PC/SC table with the per-process reader name and a status wait that
// sleeps (as pcsc-lite does) while nothing changed, so the listener does not spin.
inline const NIMBALib::PcscApi& LoginReaderApi()
{
    static const NIMBALib::PcscApi api = [] {
        NIMBALib::PcscApi a = SimReaderApi();
        a.listReaders = [](SCARDCONTEXT, LPCSTR, LPSTR readers, LPDWORD length) -> LONG {
            const std::string& name = LoginReaderName();
            const DWORD needed = static_cast<DWORD>(name.size() + 2);
            if (readers != nullptr) {
                if (*length < needed)
                    return SCARD_E_INSUFFICIENT_BUFFER;
                std::memcpy(readers, name.c_str(), name.size() + 1);
                readers[name.size() + 1] = '\0';
            }
            *length = needed;
            return SCARD_S_SUCCESS;
        };
        a.getStatusChange = [](SCARDCONTEXT, DWORD timeout, SCARD_READERSTATE* states,
                               DWORD count) -> LONG {
            SimReader& r = *SimReader::Current();
            bool changed = false;
            for (DWORD i = 0; i < count; ++i) {
                SCARD_READERSTATE& s = states[i];
                const bool in = r.card != nullptr && !r.dropped;
                const DWORD now = in ? SCARD_STATE_PRESENT : SCARD_STATE_EMPTY;
                s.cbAtr = in ? static_cast<DWORD>(r.atr.size()) : 0;
                if (in)
                    std::memcpy(s.rgbAtr, r.atr.data(), r.atr.size());
                const DWORD before = s.dwCurrentState & (SCARD_STATE_PRESENT | SCARD_STATE_EMPTY);
                if (s.dwCurrentState == SCARD_STATE_UNAWARE || before != now) {
                    s.dwEventState = now | SCARD_STATE_CHANGED;
                    changed = true;
                } else {
                    s.dwEventState = now;
                }
            }
            if (changed)
                return SCARD_S_SUCCESS;
            usleep(1000 * (timeout < 50 ? timeout : 50));
            return SCARD_E_TIMEOUT;
        };
        return a;
    }();
    return api;
}

inline cardsim::CardProfile LoginCardProfile()
{
    cardsim::CardProfile p;
    p.kind = cardsim::CardProfile::Token;
    p.userPin = {'7', '3', '9', '1', '4', '6'};
    p.soPin = {'5', '8', '2', '0', '6', '3', '1', '7'};
    return p;
}

class LoginFixture : public RootFixture {
protected:
    void SetUp() override
    {
        RootFixture::SetUp();
        card = std::make_unique<cardsim::CardSim>(profile);
        // What the library's card creation leaves and the profile lacks (tickets of the SO PIN,
        // every settings item, the PIN history), on a strict card.
        pintest::PrepareTokenCardForPins(*card, 0, dsApplication);
        reader.card = card.get();
        reader.atr = card->atr();
        SimReader::Current() = &reader;
        m_previousApi = NIMBALib::installPcscApi(&ReaderApi());
        ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
        CK_ULONG count = 1;
        ASSERT_EQ(CKR_OK, C_GetSlotList(CK_TRUE, &slot, &count));
        ASSERT_EQ(1u, count);
    }
    void TearDown() override
    {
        while (sInitCount.load() > 0)
            C_Finalize(nullptr);
        NIMBALib::installPcscApi(m_previousApi);
        SimReader::Current() = nullptr;
        RootFixture::TearDown();
    }

    // The PC/SC table SetUp installs: the login reader's, or a fixture's own around it.
    virtual const NIMBALib::PcscApi& ReaderApi() const { return LoginReaderApi(); }

    CK_SESSION_HANDLE Open(CK_FLAGS flags = CKF_SERIAL_SESSION | CKF_RW_SESSION)
    {
        CK_SESSION_HANDLE h = 0;
        EXPECT_EQ(CKR_OK, C_OpenSession(slot, flags, nullptr, nullptr, &h));
        return h;
    }
    CK_STATE State(CK_SESSION_HANDLE h)
    {
        CK_SESSION_INFO info{};
        EXPECT_EQ(CKR_OK, C_GetSessionInfo(h, &info));
        return info.state;
    }
    cardsim::Node* Key(uint16_t number) { return card->model().mf().child(number); }
    uint8_t UserTries() { return Key(0x20)->key.remaining; }
    std::string UserPin() const
    {
        return std::string(profile.userPin.begin(), profile.userPin.end());
    }
    std::string SoPin() const { return std::string(profile.soPin.begin(), profile.soPin.end()); }

    // A text as the calls take it.
    static CK_BYTE_PTR P(std::string& text) { return reinterpret_cast<CK_BYTE_PTR>(&text[0]); }

    CK_RV LoginUser(CK_SESSION_HANDLE h, std::string pin)
    {
        return C_Login(h, CKU_USER, P(pin), pin.size());
    }

    // Neither PIN of the card appears in the trace, as text or as hex (either case).
    void ExpectNoPinInTrace()
    {
        const std::string trace = Trace();
        for (const std::string& pin : {UserPin(), SoPin()}) {
            const Bytes bytes(pin.begin(), pin.end());
            for (const std::string& form : {pin, hexString(bytes), hexString(bytes, kDigestHex),
                                            hexString(bytes, {"", false})})
                EXPECT_EQ(std::string::npos, trace.find(form)) << form;
        }
    }

    cardsim::CardProfile profile = LoginCardProfile();
    // Whether the card's settings give the DS application (with profile.ds set before SetUp).
    bool dsApplication = false;
    std::unique_ptr<cardsim::CardSim> card;
    SimReader reader;
    CK_SLOT_ID slot = 0;

private:
    const NIMBALib::PcscApi* m_previousApi = nullptr;
};

} // namespace apitest
