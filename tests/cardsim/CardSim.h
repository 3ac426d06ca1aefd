// In-process front end of the simulated NIMBA card.
//
// A test builds a CardSim (a blank "factory" card, powered, T=1 ATR) and passes raw command
// APDUs to transmit(); the answer is the raw response APDU (data ‖ SW1 SW2) exactly as a reader
// would deliver it, with 61xx / GET RESPONSE left to the caller. The same model runs behind the
// nimba-cardsim program, so the bytes agree with what pcscd and vpcd carry.
//
//   cardsim::CardSim card;
//   Bytes r = card.transmit(hexBytes("00 A4 04 00 0C A0 00 00 01 64 4E 49 4D 42 41 00 01 00"));
//   // r == 90 00
//
// All members are safe to call from several threads (one lock per card).
#pragma once

#include "CardModel.h"
#include "SimBytes.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace cardsim {

enum class AtrKind {
    T1,        // 3B D5 18 FF 81 91 FE 1F C3 80 73 C8 21 13 09: T=1 offered first (default)
    T0,        // the same card offering T=0 first (case 4 arrives without Le; 61xx and 6Cxx)
    Special18, // the 18-byte credential-provider ATR (no token behind it)
    Special19, // that ATR plus one byte
};

// What a new card holds.
struct CardProfile {
    // Factory: blank card before C_InitToken. Admin: administrator card. Empty: MF only.
    // Token: a card laid out as an initialised PKCS#11 token (user key type 1, no DS
    // application), for tests that start from a ready token instead of running C_InitToken.
    enum Kind { Factory, Admin, Empty, Token } kind = Factory;
    Bytes transportCode{'9', '4', '7', '6'}; // value of transport key 0x01 on a factory card
    bool retainBioMarker = false;            // MF/1100 present
    Bytes adminMaster;                       // Admin: the 16-byte master key of key 0x02
    // Token: credentials and the label of the token information file.
    Bytes soPin{'8', '7', '6', '5', '4', '3', '2', '1'};
    Bytes userPin{'1', '2', '3', '4'};
    Bytes transport2Code{'0', '0', '0', '0', '0', '0'};
    std::string label = "NIMBA test token";
    // Token: an ECC private key object 0x42 in PRIVATE (FCP only: the card's ECC commands
    // answer 6A 81), the key object of a private key whose object number is 0x0201.
    bool eccKeyObject = false;

    // Token variants, each laid out as card creation leaves it for the profile's settings
    // (written into P11/EEEE, so the library reads the same choices back).
    // How the user proves identity: 1 user PIN 0x20; 3 fingerprint key 0x23 alone; 4 PIN or
    // finger (composite 0x24); 5 PIN and finger (composite 0x25).
    uint8_t userKeyType = 1;
    // Types 3, 4, 5: the enrolled fingers of key 0x23 (card numbers 1..10) and their templates.
    // A finger verifies (00 22 00 23, 62 { 83 01 n, 81 L template }) with exactly its template.
    std::map<int, Bytes> fingers{{1, Bytes{'f', 'i', 'n', 'g', 'e', 'r', ' ', '1'}},
                                 {2, Bytes{'f', 'i', 'n', 'g', 'e', 'r', ' ', '2'}}};
    // The SO credential: empty, the SO PIN `soPin`; 8, 16 or 24 bytes, a challenge-response
    // DES key 0x10 (single DES, two-key or three-key triple DES), answered by GET CHALLENGE and
    // EXTERNAL AUTHENTICATE 80 82 00 00 with the challenge encrypted in ECB mode.
    Bytes soChallengeKey;
    // The DS application: none; SSCD DF 3004 with composite 0x42, the empty DS keys and their
    // containers, the existence map and, with both codes, key objects 0x50/0x51 in P11 (Active);
    // the same after the deactivation: SSCD deactivated, 0x51 blocked (Deactivated).
    enum class Ds { None, Active, Deactivated } ds = Ds::None;
    uint8_t dsKeys1024 = 2, dsKeys2048 = 1; // each at most 30
    Bytes activationCode{'1', '1', '1', '1', '1', '1'};
    Bytes deactivationCode{'2', '2', '2', '2', '2', '2'};
    // Records of the user PIN history P11/B000 "UserHist" (record file, 20-byte records, the
    // SHA-1 of the user PIN in record 0) and the user PIN rules item that asks for it; 0: no
    // history file and no rules item (the database's default rules).
    uint8_t pinHistory = 0;
};

class CardSim {
public:
    explicit CardSim(const CardProfile& profile = CardProfile{});

    static Bytes atrBytes(AtrKind kind);

    // ---- transport ----
    // Raw command APDU in, raw response APDU out. Empty: no answer (powered off, or an injected
    // mute/drop fault; droppedConnection() tells the two apart).
    Bytes transmit(const Bytes& capdu);
    Bytes powerOn(); // volatile state reset; returns the ATR
    void powerOff(); // volatile state reset
    Bytes reset();   // warm reset: volatile state reset; returns the ATR
    bool powered() const;
    Bytes atr() const;
    void setAtr(AtrKind kind);      // T0 also switches the card's T=0 behaviour
    void setAtr(const Bytes& atr);  // any ATR (protocol behaviour unchanged)
    bool droppedConnection() const; // the last transmit hit an injected drop
    // Card taken out of / put back into its reader. Out: no answers, volatile state gone (as at
    // power off); in: powered, as after a power on.
    void remove();
    void insert();
    bool present() const;

    // ---- test controls ----
    void setStrict(bool strict); // false: access conditions only logged
    // true: under secure messaging a long answer is wrapped whole, in one response.
    void setSmWholeAnswers(bool whole);
    std::vector<std::string> acViolations() const;
    // The nth (1 = next) command with this INS (-1: any) answers sw instead of running.
    void injectStatus(int ins, int nth, uint16_t sw);
    void injectMute(int ins, int nth); // no answer at all
    void injectDrop(int ins, int nth); // no answer, and the connection goes
    void setApduLog(bool on);
    std::vector<ApduLogEntry> apduLog() const;
    void clearApduLog();

    // Card tree as text lines, one per object (secrets shown as lengths), for golden tests.
    std::string snapshot() const;
    // Lines only in a ("- ...") and only in b ("+ ..."), in order.
    static std::vector<std::string> diff(const std::string& a, const std::string& b);
    // Persistent image (whole card incl. key values; written with mode 0600).
    bool save(const std::string& path) const;
    bool load(const std::string& path);
    void loadProfile(const CardProfile& profile);

    // Direct access for tests that inspect counters or the verified set. Hold no reference
    // across transmit() calls from other threads.
    CardModel& model() { return model_; }

private:
    mutable std::mutex mu_;
    CardModel model_;
    Bytes atr_;
    bool powered_ = true;
    bool present_ = true;
    bool dropped_ = false;
};

// The administrator card's key diversification (INTERNAL AUTHENTICATE 80 88 01 00 with the input
// I, then the diversification data, D or D ‖ ¬D ‖ D): K' = E_K(D) ‖ E_K(D XOR FF..FF), answer
// E_K'(I). The user card's SO key is provisioned as diversifyKey(master, the user card's CCC0
// data).
Bytes diversifyKey(const Bytes& master, const Bytes& d1);

// Image text of a model (used by CardSim and nimba-cardsim).
std::string writeImage(const CardModel& m, bool secrets);
bool readImage(CardModel& m, const std::string& text);
void applyProfile(CardModel& m, const CardProfile& p);
// The token layout of CardProfile::Token below the MF (transport key and marker already there).
void buildToken(CardModel& m, const CardProfile& p);

} // namespace cardsim
