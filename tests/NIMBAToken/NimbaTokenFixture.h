#pragma once
// A NimbaToken over the in-process simulated card: the library's real talker runs on a PC/SC
// table that connects one reader ("Sim Reader 0"; the token names it per process) to a CardSim.
// The reader reports the ATR the test sets (the simulated card's own by default) and records
// connections and transactions, so that tests can see what the token did with the reader.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "CardSim.h"
#include "NIMBAToken/NIMBAToken.h"
#include "card/PcscApi.h"
#include "objects/HandleCollection.h"
#include "token/doubles/TestDoubles.h"

// The reader of the PC/SC table: what it holds and what was done with it.
struct SimReader {
    cardsim::CardSim* card = nullptr; // null: the reader is empty
    cardsim::Bytes atr;               // what the reader reports for its card
    // Set when the card dropped the connection (an injected drop): the card is out of the reader
    // until the test clears it, as a card pulled in the middle of a command.
    std::atomic<bool> dropped{false};
    // Atomic: a slot's try of the card connects and disconnects on a thread of its own.
    std::atomic<int> connects{0}, disconnects{0};
    int reconnects = 0, begins = 0, ends = 0;
    int openTransactions = 0;            // PC/SC transactions begun and not yet ended
    int commandsOutsideTransactions = 0; // commands sent while no PC/SC transaction was open
    std::deque<LONG> beginResults;       // one per SCardBeginTransaction; success when empty
    LONG endResult = SCARD_S_SUCCESS;
    // Run after each SCardEndTransaction: what another process may do while this one has let the
    // card go.
    std::function<void()> afterEnd;

    static SimReader*& Current()
    {
        static SimReader* reader = nullptr;
        return reader;
    }
};

inline const NIMBALib::PcscApi& SimReaderApi()
{
    static constexpr SCARDHANDLE kCard = 0x6100;
    static const NIMBALib::PcscApi api = {
        [](DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT c) -> LONG {
            *c = 0x61;
            return SCARD_S_SUCCESS;
        },
        [](SCARDCONTEXT) -> LONG { return SCARD_S_SUCCESS; },
        [](SCARDCONTEXT, LPCSTR, LPSTR readers, LPDWORD length) -> LONG {
            static const char kList[] = "Sim Reader 0\0";
            if (readers != nullptr) {
                if (*length < sizeof kList)
                    return SCARD_E_INSUFFICIENT_BUFFER;
                std::memcpy(readers, kList, sizeof kList);
            }
            *length = sizeof kList;
            return SCARD_S_SUCCESS;
        },
        [](SCARDCONTEXT, LPCSTR, DWORD, DWORD, LPSCARDHANDLE card, LPDWORD active) -> LONG {
            SimReader& r = *SimReader::Current();
            if (r.card == nullptr || r.dropped)
                return SCARD_E_NO_SMARTCARD;
            ++r.connects;
            *card = kCard;
            *active = SCARD_PROTOCOL_T1;
            return SCARD_S_SUCCESS;
        },
        [](SCARDHANDLE, DWORD, DWORD, DWORD, LPDWORD active) -> LONG {
            ++SimReader::Current()->reconnects;
            if (SimReader::Current()->dropped)
                return SCARD_W_REMOVED_CARD;
            *active = SCARD_PROTOCOL_T1;
            return SCARD_S_SUCCESS;
        },
        [](SCARDHANDLE, DWORD) -> LONG {
            ++SimReader::Current()->disconnects;
            return SCARD_S_SUCCESS;
        },
        [](SCARDHANDLE) -> LONG {
            SimReader& r = *SimReader::Current();
            ++r.begins;
            LONG rv = SCARD_S_SUCCESS;
            if (!r.beginResults.empty()) {
                rv = r.beginResults.front();
                r.beginResults.pop_front();
            }
            if (rv == SCARD_S_SUCCESS)
                ++r.openTransactions;
            return rv;
        },
        [](SCARDHANDLE, DWORD) -> LONG {
            SimReader& r = *SimReader::Current();
            ++r.ends;
            if (r.openTransactions > 0)
                --r.openTransactions;
            const LONG rv = r.endResult;
            if (r.afterEnd)
                r.afterEnd();
            return rv;
        },
        [](SCARDHANDLE, LPSTR, LPDWORD, LPDWORD state, LPDWORD, LPBYTE, LPDWORD) -> LONG {
            const SimReader& r = *SimReader::Current();
            *state = r.card != nullptr && !r.dropped ? SCARD_PRESENT | SCARD_POWERED : SCARD_ABSENT;
            return SCARD_S_SUCCESS;
        },
        [](SCARDCONTEXT, DWORD, SCARD_READERSTATE* states, DWORD count) -> LONG {
            SimReader& r = *SimReader::Current();
            for (DWORD i = 0; i < count; ++i) {
                SCARD_READERSTATE& s = states[i];
                if (r.card == nullptr || r.dropped) {
                    s.dwEventState = SCARD_STATE_EMPTY;
                    s.cbAtr = 0;
                    continue;
                }
                s.dwEventState = SCARD_STATE_PRESENT;
                s.cbAtr = static_cast<DWORD>(r.atr.size());
                std::memcpy(s.rgbAtr, r.atr.data(), r.atr.size());
            }
            return SCARD_S_SUCCESS;
        },
        [](SCARDHANDLE, const SCARD_IO_REQUEST*, LPCBYTE send, DWORD sendLength, SCARD_IO_REQUEST*,
           LPBYTE recv, LPDWORD recvLength) -> LONG {
            SimReader& r = *SimReader::Current();
            if (r.card == nullptr || r.dropped)
                return SCARD_W_REMOVED_CARD;
            if (r.openTransactions == 0)
                ++r.commandsOutsideTransactions;
            const cardsim::Bytes answer = r.card->transmit(cardsim::Bytes(send, send + sendLength));
            if (answer.empty() && r.card->droppedConnection()) {
                r.dropped = true;
                return SCARD_W_REMOVED_CARD;
            }
            if (answer.size() > *recvLength)
                return SCARD_E_INSUFFICIENT_BUFFER;
            if (!answer.empty())
                std::memcpy(recv, answer.data(), answer.size());
            *recvLength = static_cast<DWORD>(answer.size());
            return SCARD_S_SUCCESS;
        },
        [](SCARDCONTEXT) -> LONG { return SCARD_S_SUCCESS; },
    };
    return api;
}

// The token with the engine state a test needs to set.
class NimbaTokenProbe : public NimbaToken {
public:
    using NimbaToken::NimbaToken;
    void SetLoginState(unsigned long state) { m_loginUser = state; }
    void SetUserKeyTypeForTest(unsigned char type) { m_userKeyType = type; }
    void SetTokenStateForTest(uint32_t state) { m_tokenState = state; }
    // The login tests' view: the cached token flags and the per-token block.
    void SetTokenInfoFlagsForTest(CK_FLAGS flags) { m_tokenInfo.flags = flags; }
    void SetCredential(ECredential which, const unsigned char* data, unsigned long length)
    {
        m_credentials.Set(which, data, length);
    }
    using CBaseToken::TokenBlock;
    // The minutes a user login lasts (0: no limit).
    uint32_t LoginLimitForTest() const { return m_timeLimitedLogin ? m_loginValidity : 0; }
    // The PIN tests' view: a time-limited login (started `minutesAgo` before now) and the
    // engine's copy of the PIN freshness.
    void SetLoginTimeLimitForTest(bool limited, unsigned int minutes, long minutesAgo)
    {
        m_timeLimitedLogin = limited ? 1 : 0;
        m_loginValidity = minutes;
        m_loginTime = time(nullptr) - minutesAgo * 60;
    }
    unsigned char PinFreshnessCopy() const { return m_userPinFreshness; }
    // What VerifyTheToken leaves: the current login's PIN verified for this operation.
    void SetTokenVerifiedForTest(bool verified) { m_tokenVerified = verified ? 1 : 0; }
    // The host's PIN policy with another user key type (the built-in policy says 1): what
    // C_InitToken merges into the settings then makes a card of that key type. 0: as built.
    unsigned char m_hostUserKeyType = 0;
    void WritePINsComplexity2() override
    {
        auto patch = [&] {
            if (m_hostUserKeyType == 0)
                return;
            unsigned int length = 0;
            const unsigned char* policy =
                m_dataBase.GetCharBuffer(CDataBase::TAG_PIN_POLICY, length);
            if (policy == nullptr || length < 7)
                return;
            std::vector<unsigned char> copy(policy, policy + length);
            copy[6] = m_hostUserKeyType;
            m_dataBase.SetValue(CDataBase::TAG_PIN_POLICY, length, copy.data(), false);
        };
        try {
            NimbaToken::WritePINsComplexity2();
        } catch (...) {
            patch();
            throw;
        }
        patch();
    }
};

// Adds the biometric key object 0x23 to the card's MF with the fingers given (card numbers
// 1..10, each template 40 bytes of 0xA0 + its number) and the tries left of 3.
inline void AddBioKeyObject(cardsim::CardSim& card, const std::vector<int>& fingers,
                            uint8_t remaining)
{
    auto n = std::make_unique<cardsim::Node>();
    n->kind = cardsim::NodeKind::Key;
    n->fid = 0x0023;
    n->sec = cardsim::Bytes(14, 0x00);
    n->key.number = 0x23;
    n->key.kind = cardsim::KeyKind::Bio;
    n->key.prop = cardsim::Bytes{0x80, 0x01, 0x00, 0x00, 0x00};
    n->key.maxTries = 3;
    n->key.remaining = remaining;
    for (int f : fingers)
        n->key.fingers[f] = cardsim::Bytes(40, static_cast<uint8_t>(0xA0 + f));
    card.model().addNode(card.model().mf(), std::move(n));
}

inline cardsim::CardProfile NimbaTokenProfile()
{
    cardsim::CardProfile p;
    p.kind = cardsim::CardProfile::Token;
    return p;
}

// The token of a slot whose reader holds `card` (made by MakeToken, after the test set up the
// card and the reader).
class NimbaTokenOnSimulator : public ::testing::Test {
protected:
    cardsim::CardProfile profile = NimbaTokenProfile();
    std::unique_ptr<cardsim::CardSim> card = std::make_unique<cardsim::CardSim>(profile);
    SimReader reader;
    CObjectModelGlobals globals;
    CTestSlot slot;
    std::unique_ptr<NimbaTokenProbe> token;

    void SetUp() override
    {
        reader.card = card.get();
        reader.atr = card->atr();
        SimReader::Current() = &reader;
        m_previous = NIMBALib::installPcscApi(&SimReaderApi());
    }

public:
    // DropToken for the helpers of a test body.
    void DropTokenNow() { DropToken(); }

protected:
    void TearDown() override
    {
        DropToken();
        NIMBALib::installPcscApi(m_previous);
        SimReader::Current() = nullptr;
    }
    // Takes the card out of the reader.
    void RemoveCard()
    {
        reader.card = nullptr;
        slot.m_present = false;
    }
    // The token's reader name, one per test process: the per-token shared block is keyed by the
    // reader name, and test programs run side by side must not share one.
    static unsigned char* TokenReaderName()
    {
        static unsigned char name[64];
        if (name[0] == 0)
            std::snprintf(reinterpret_cast<char*>(name), sizeof name, "Sim Reader 0 token %ld",
                          static_cast<long>(getpid()));
        return name;
    }
    void MakeToken()
    {
        token = std::make_unique<NimbaTokenProbe>(slot, TokenReaderName());
        CSuperCollection::ms_pCollections->AddHandleCollection(&token->SessionCollection());
    }
    // What the slot does before it deletes its token.
    void DropToken()
    {
        if (!token)
            return;
        CSuperCollection::ms_pCollections->RemoveHandleCollection(&token->SessionCollection());
        token.reset();
    }

private:
    const NIMBALib::PcscApi* m_previous = nullptr;
};
