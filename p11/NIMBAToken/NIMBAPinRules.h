#pragma once
// The database's PIN rules in the form the card's own check takes.
#include <cstring>

#include "card/commands/NIMBACard.h"
#include "token/DataBase.h"

// A rule set in the card's FCI form (bytes 54 to 62: the restriction bytes 0-5 and 7-9), so that
// a PIN is checked against the database's rules as the card would check it.
inline _SelectEFResponseStruct RulesAsFCI(CDataBase::CPinsRestrictions& rules)
{
    _SelectEFResponseStruct fci;
    std::memset(&fci, 0, sizeof fci);
    const unsigned char* r = rules.Bytes();
    std::memcpy(fci.proprietaryTail, r, 6);
    std::memcpy(fci.proprietaryTail + 6, r + 7, 3);
    return fci;
}
