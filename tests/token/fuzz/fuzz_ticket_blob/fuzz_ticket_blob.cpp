// Hostile ticket blobs, as an application hands them to C_LoginWithTicket: the parser either
// refuses a blob or hands out elements that lie inside it, in their order, whose bytes add up to
// the blob's own count.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "services/ckExcept.h"
#include "token/TicketBlob.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CTicketBlob blob;
    try {
        blob = CTicketBlob::Parse(data, static_cast<unsigned long>(size));
    } catch (const ckeArgumentsBad&) {
        return 0;
    }
    size_t taken = 2;
    const uint8_t* last = data + 2;
    for (const CTicketBlob::Element& e : blob.elements) {
        if (!e.present)
            continue;
        if (e.value < last + 2 || e.value + e.length > data + size)
            std::abort();
        last = e.value + e.length;
        taken += 2 + e.length;
    }
    if (taken != static_cast<size_t>(data[1]) + 2)
        std::abort();
    return 0;
}
