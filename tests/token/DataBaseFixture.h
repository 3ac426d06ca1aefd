#pragma once
// The settings database over the simulated Token card (its EEEE, EEEF and EEED in 3F00/3000),
// with a clock the test sets and the user logged in on the card, so that the files may be
// written.
#include <ctime>
#include <initializer_list>
#include <memory>

#include "NIMBAToken/CardApiFixture.h"
#include "NIMBAToken/NIMBAAccessCondition.h"
#include "NIMBAToken/NIMBAFID.h"
#include "services/FSSharedMemory.h"
#include "token/DataBase.h"
#include "token/FSTokenSharedMemory.h"

// A local moment, as the database's dates are local.
inline time_t LocalTime(int year, int month, int day, int hour, int minute)
{
    struct tm tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_isdst = -1;
    return mktime(&tm);
}

class DataBaseOnSimulator : public CardApiOnSimulator {
protected:
    static constexpr unsigned short kEEED = 0xEEED, kEEEE = 0xEEEE, kEEEF = 0xEEEF;

    CFSSharedMemory shared{nullptr};
    CFSTokenSharedMemory& block = *shared.GetTokenSharedMemeory();
    time_t now = LocalTime(2026, 3, 1, 12, 0);
    CDataBase db{[this] { return now; }};

    void SetUp() override
    {
        CardApiOnSimulator::SetUp();
        Bind(db, shared);
        VerifyUser();
    }

    // Binds a database to this card and a block, as the card token does.
    void Bind(CDataBase& base, CFSSharedMemory& block)
    {
        base.Init(api, &block, new FidInNIMBAPathFID(P11FID(), kEEED),
                  new FidInNIMBAPathFID(P11FID(), kEEEE), new FidInNIMBAPathFID(P11FID(), kEEEF));
    }

    cardsim::Node* File(unsigned short id)
    {
        cardsim::Node* p11 = card.model().mf().child(0x3000);
        return p11 != nullptr ? p11->child(id) : nullptr;
    }
    // A settings file's bytes on the card (empty when the file is missing).
    Bytes CardFile(unsigned short id)
    {
        cardsim::Node* n = File(id);
        return n != nullptr ? n->data : Bytes();
    }
    // Gives a settings file other contents on the card (its size becomes theirs).
    void PutCardFile(unsigned short id, const Bytes& content) { File(id)->data = content; }

    // READ BINARY commands sent since the last clearWire.
    size_t CardReads() const { return Sent(0xB0).size(); }
};
