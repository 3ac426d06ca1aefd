// Writes a card image for the PIN tool's bench runs: the simulated Token card with what the
// library's own card creation leaves and the profile lacks (see PrepareTokenCardForPins), so that
// PIN changes, unlocks and initialisations work on it as on a card the library made.
//   usage: ruvodaz_bench_card_image FILE pin          SO key a PIN (87654321), the PUK
//          ruvodaz_bench_card_image FILE key HEX      SO key a challenge/response DES key
//          ruvodaz_bench_card_image FILE ds           SO PIN, the DS application (no DS PIN yet)
//          ruvodaz_bench_card_image FILE divkey MASTER D [ds]
//                                                     SO key the challenge/response key an
//                                                     administrator card with the 16-byte master
//                                                     key MASTER derives for the 8 bytes D:
//                                                     E_MASTER(D) || E_MASTER(~D); with ds also
//                                                     the DS application
#include <cstdio>
#include <cstring>

#include "NIMBAToken/PinsFixture.h"

int main(int argc, char** argv)
{
    const bool key = argc == 4 && std::strcmp(argv[2], "key") == 0;
    const bool divkey = (argc == 5 || (argc == 6 && std::strcmp(argv[5], "ds") == 0)) &&
                        std::strcmp(argv[2], "divkey") == 0;
    const bool ds = (argc == 3 && std::strcmp(argv[2], "ds") == 0) || (divkey && argc == 6);
    const bool pin = argc == 3 && std::strcmp(argv[2], "pin") == 0;
    if (!key && !ds && !pin && !divkey) {
        std::fprintf(stderr, "usage: %s FILE pin|ds|key HEX|divkey MASTER D [ds]\n", argv[0]);
        return 2;
    }
    cardsim::CardProfile profile = NimbaTokenProfile();
    if (key) {
        profile.soChallengeKey = hexBytes(argv[3]);
        const size_t n = profile.soChallengeKey.size();
        if (n != 8 && n != 16 && n != 24) {
            std::fprintf(stderr, "%s: the key has 8, 16 or 24 bytes\n", argv[0]);
            return 2;
        }
    }
    if (divkey) {
        const cardsim::Bytes master = hexBytes(argv[3]), d = hexBytes(argv[4]);
        if (master.size() != 16 || d.size() != 8) {
            std::fprintf(stderr, "%s: the master key has 16 bytes, D 8\n", argv[0]);
            return 2;
        }
        profile.soChallengeKey = cardsim::diversifyKey(master, d);
    }
    cardsim::CardSim card(profile);
    pintest::PrepareTokenCardForPins(card, 0, ds);
    if (!card.save(argv[1])) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
