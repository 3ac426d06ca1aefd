/*
 * Splits a login ticket blob into its tagged elements in one forward pass, copying nothing, so the
 * blob must outlive the result.
 */
#include "token/TicketBlob.h"

#include "services/ckExcept.h"

constexpr unsigned char CTicketBlob::kTags[CTicketBlob::COUNT];

CTicketBlob CTicketBlob::Parse(const unsigned char* blob, unsigned long length)
{
    if (blob == nullptr || length < 5 || blob[0] != 0xFF || blob[1] <= 2)
        throw ckeArgumentsBad();
    CTicketBlob parsed;
    unsigned long position = 2;
    for (int i = 0; i < COUNT; ++i) {
        if (position >= length || blob[position] != kTags[i])
            continue;
        if (position + 1 >= length)
            throw ckeArgumentsBad();
        const unsigned long valueLength = blob[position + 1];
        position += 2;
        // The first test also refuses an empty element at the very end of the blob.
        if (position >= length || position + valueLength > length)
            throw ckeArgumentsBad();
        parsed.elements[i].value = blob + position;
        parsed.elements[i].length = valueLength;
        parsed.elements[i].present = true;
        position += valueLength;
    }
    // An unknown or misplaced tag is not consumed and fails here. FF 03 70 01 31 passes: position
    // ends at 5, which is 3 + 2.
    if (static_cast<unsigned long>(blob[1]) + 2 != position)
        throw ckeArgumentsBad();
    return parsed;
}
