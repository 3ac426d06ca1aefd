#pragma once
// The ticket blob of a login (C_LoginWithTicket's input, the biometric-ticket control's answer):
// FF, the number of bytes that follow, then the elements 70 (a user PIN), 80 (the user PIN
// ticket), 90 (the biometric ticket) and A0 (the PIN-pad ticket), in that order, each at most
// once, each a tag, a length byte and the value. The elements point into the parsed bytes.
#include <cstddef>

struct CTicketBlob {
    struct Element {
        const unsigned char* value = nullptr;
        unsigned long length = 0;
        bool present = false;
    };
    enum : int { PIN = 0, USER_TICKET = 1, BIO_TICKET = 2, PINPAD_TICKET = 3, COUNT = 4 };
    static constexpr unsigned char kTags[COUNT] = {0x70, 0x80, 0x90, 0xA0};

    Element elements[COUNT];

    // The elements of a blob; a malformed one (too short, no FF, a count of 2 or less, an
    // element past the end, a count that is not the bytes taken) is ckeArgumentsBad.
    static CTicketBlob Parse(const unsigned char* blob, unsigned long length);
};
