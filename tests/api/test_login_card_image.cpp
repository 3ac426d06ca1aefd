// Writes the card image of the login bench: the simulated Token card with what the library's own
// card creation leaves and the profile lacks (tickets of the SO PIN, every settings item, the PIN
// history), so that PIN changes and initialisations work on it as on a card the library made.
//   usage: api_login_card_image FILE
#include <cstdio>

#include "NIMBAToken/PinsFixture.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    cardsim::CardSim card(NimbaTokenProfile());
    pintest::PrepareTokenCardForPins(card);
    if (!card.save(argv[1])) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
