#pragma once
// A talker over the in-process simulated card: a PcscTalker whose PC/SC calls are answered by a
// cardsim::CardSim (transmit goes to the card's transmit), so command objects, GET RESPONSE and
// secure messaging run the library's real code against the simulator without pcscd.
#include "CardSim.h"

#include "card/PcscTalker.h"

class CardSimTalker : public NIMBALib::PcscTalker {
public:
    explicit CardSimTalker(cardsim::CardSim& card);
    ~CardSimTalker() override;
    CardSimTalker(const CardSimTalker&) = delete;
    CardSimTalker& operator=(const CardSimTalker&) = delete;

    // Commands as they went to the card (after wrapping), oldest first.
    const std::vector<cardsim::Bytes>& wire() const;
    void clearWire();

private:
    SCARDHANDLE m_handle;
};
