// The simulated NIMBA card: file tree, key objects, security state, secure messaging and a table
// of command handlers. Front ends (CardSim.h in-process, nimba-cardsim over vpcd) feed it raw
// command APDUs and hand back the raw response.
#pragma once

#include "SimBytes.h"
#include "SimCrypto.h"

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace cardsim {

enum class NodeKind { DF, EF, Key };
enum class KeyKind { None, Pin, Logical, Des, Aes, RsaPublic, RsaPrivate, Bio, Ecc };

struct KeyObject {
    uint8_t number = 0;
    KeyKind kind = KeyKind::None;
    Bytes prop;                   // the 85 bytes as created (5 or 14)
    Bytes value;                  // PIN, DES/AES key or logical expression
    crypto::RsaKey rsa;           // RSA components (empty key: n empty)
    std::map<int, Bytes> fingers; // biometric templates by finger 1..10
    Bytes bioName;                // biometric device/algorithm name
    uint8_t maxTries = 0, remaining = 0, maxUnblocks = 0, usedUnblocks = 0;
    KeyObject() = default;
    KeyObject(const KeyObject&) = default;
    KeyObject& operator=(const KeyObject&) = default;
    // Key values and private components are wiped when the object goes.
    ~KeyObject()
    {
        wipe(value);
        wipeRsa();
        for (auto& f : fingers)
            wipe(f.second);
    }
    void wipeRsa()
    {
        for (Bytes* b : {&rsa.d, &rsa.p, &rsa.q, &rsa.dp, &rsa.dq, &rsa.qinv})
            wipe(*b);
    }
    bool ticketsAllowed() const { return !prop.empty() && (prop[0] & 0x80); }
    bool secureVerify() const { return !prop.empty() && prop[0] == 0xC0; }
};

struct Node {
    NodeKind kind = NodeKind::EF;
    uint64_t serial = 0;    // unique for the card's lifetime; keys the security state
    uint16_t fid = 0;       // key objects: 00 kk
    uint16_t sizeField = 0; // the 80 value from creation (DFs, keys)
    Bytes name;
    Bytes sec; // 8 (EF), 12 (DF), 14 (key)
    uint8_t lcs = 0x05;
    bool active = true; // DFs
    Bytes data;         // EF content; its size is the file size
    KeyObject key;
    Node* parent = nullptr;
    std::vector<std::unique_ptr<Node>> children;

    Node* child(uint16_t id) const;
    bool isMF() const { return parent == nullptr; }
};

// One command after framing, chaining and secure messaging were undone.
struct Command {
    uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0; // cla without the SM and chaining bits
    Bytes data;
    bool hasLe = false;
    size_t le = 0;       // 1..256
    bool secure = false; // arrived under secure messaging
    bool t0 = false;     // card runs T=0 (case 4 arrives without Le)
};

struct Response {
    Bytes data;
    uint16_t sw = 0x9000;
    bool framed = false; // handler chose its own 61xx/90 00 (READ BINARY): no re-splitting
    Bytes pendingAfter;  // framed answers: what a GET RESPONSE may fetch next
    static Response status(uint16_t sw)
    {
        Response r;
        r.sw = sw;
        return r;
    }
};

struct Ticket {
    uint64_t df = 0;
    uint8_t key = 0;
    Bytes secret; // T[4..19], the 2-key 3DES key of the proof
};

struct FaultRule {
    int ins = -1;         // -1: any command
    int nth = 1;          // the n-th matching command (1 = next one)
    uint16_t sw = 0x6502; // status word to answer instead
    bool mute = false;    // give no answer at all (the front end then drops or blocks)
    bool drop = false;    // the front end drops the connection
};

struct ApduLogEntry {
    Bytes command;
    Bytes response;
};

class CardModel {
public:
    using Handler = std::function<Response(CardModel&, Command&)>;

    CardModel();
    ~CardModel();

    // Raw command APDU -> raw response (data ‖ SW1 SW2). Empty result: mute (fault injection).
    Bytes process(const Bytes& apdu);
    // Volatile state (selection, security status, challenge, SM session, pending data, chain)
    // goes; tickets and the file tree stay.
    void resetVolatile();

    // Registers a handler for (CLA class 00/80, INS); later registrations replace earlier ones.
    void addHandler(uint8_t claClass, uint8_t ins, Handler h);

    // Settings and test controls.
    bool strict = true;
    bool t0 = false;
    // Under secure messaging, a long answer goes wrapped in one piece (beyond 256 bytes) instead
    // of pieces of 224 plain bytes.
    bool smWholeAnswers = false;
    std::vector<std::string> acViolations; // what lenient mode let pass
    std::vector<FaultRule> faults;
    std::vector<ApduLogEntry> apduLog; // only while logApdus is set
    bool logApdus = false;
    bool lastWasDrop = false; // set when a fault asks the front end to drop

    // Card data.
    Bytes osVersion{0x00, 0x04, 0x00, 0x02};
    Bytes serial{0x4E, 0x49, 0x4D, 0x42, 0x00, 0x00, 0x00, 0x01};
    uint32_t totalMemory = 256 * 1024;
    uint8_t capability = 0x80;
    std::map<unsigned, Bytes> dataObjects; // PUT DATA / GET DATA
    Bytes adminMasterKey;                  // administrator card: key of INTERNAL AUTH 80 88 01

    // File tree.
    Node& mf() { return *mf_; }
    const Node& mf() const { return *mf_; }
    void clearTree(); // MF alone, no keys
    Node* addNode(Node& parent, std::unique_ptr<Node> n);
    uint32_t usedMemory() const;
    uint32_t freeMemory() const
    {
        uint32_t u = usedMemory();
        return u >= totalMemory ? 0 : totalMemory - u;
    }

    // Security state (read by tests).
    bool isVerified(const Node& df, uint8_t key) const
    {
        return verified_.count({df.serial, key}) != 0;
    }
    std::vector<std::pair<uint64_t, uint8_t>> verifiedSet() const
    {
        return {verified_.begin(), verified_.end()};
    }
    size_t ticketCount() const { return tickets_.size(); }
    bool smOpen() const { return sm_.open; }
    Node* currentDF() const { return curDF_; }
    Node* currentObject() const { return curObj_; }
    Node* findBySerial(uint64_t s);

    // ---- used by the handlers ----
    Node* curDF_ = nullptr;
    Node* curObj_ = nullptr; // selected EF or key object
    std::set<std::pair<uint64_t, uint8_t>> verified_;
    Bytes challenge_;
    std::map<uint32_t, Ticket> tickets_;
    Bytes dhPrivate_;
    struct SmSession {
        bool open = false;
        Bytes kenc, kmac;
        Bytes ssc = Bytes(8, 0);
    } sm_;
    std::optional<SmSession> smSwitchTo_; // nested open: new keys after this answer

    // Access condition `entry` of `obj` for command c; false means refuse with 69 82.
    bool acMet(const Node& obj, int entry, const Command& c, const char* what);
    // Creation inside a DF (DF entry 0; the MF asks for transport key 0x01 or the SO key 0x10).
    bool createAllowed(const Node& df, const Command& c);
    void setVerified(const Node& keyNode, bool on);
    Node* ownDF(const Node& n) { return n.kind == NodeKind::DF ? const_cast<Node*>(&n) : n.parent; }
    // Key object k (0 = the selected one).
    Node* keyRef(uint8_t k);
    // The same, with the refusal when there is none: 6A88 for a number, 6986 for the selected one.
    Node* keyRef(uint8_t k, uint16_t& sw);
    void revokeTickets(const Node& keyNode);
    void removeState(const Node& n); // forget security state of a subtree before deletion
    uint64_t nextSerial_ = 1;

private:
    struct Pending {
        Bytes plain; // plain data still to deliver
        uint16_t finalSw = 0x9000;
        bool wrapped = false; // deliver as wrapped pieces
        bool bareT0 = false;  // T=0 wrapped: whole wrapped answer is pending in `raw`
        Bytes raw;            // plain pending bytes (not under SM)
    };
    Bytes processInner(const Bytes& apdu);
    Bytes deliver(Command& c, Response r, bool wasCase4NoLe);
    Bytes getResponse(const Bytes& apdu);
    // Secure messaging (card side).
    Bytes smUnwrap(const Bytes& apdu, Command& out, uint16_t& err);
    Bytes smWrap(const Bytes& data, uint16_t sw);
    Bytes smMac(const Bytes& input);
    void sscInc();
    bool evalExpression(const Node& le, int depth);
    bool keyMet(const Node& base, uint8_t kk, int depth);

    std::unique_ptr<Node> mf_;
    std::map<uint16_t, Handler> handlers_;
    std::set<uint8_t> knownIns_;
    std::optional<Pending> pending_;
    struct Chain {
        uint8_t cla, ins, p1, p2;
        bool secure;
        Bytes data; // may carry key parts or a PIN: wiped when the chain goes
        Chain(uint8_t c, uint8_t i, uint8_t a, uint8_t b, bool s)
            : cla(c), ins(i), p1(a), p2(b), secure(s)
        {}
        Chain(const Chain&) = delete;
        Chain& operator=(const Chain&) = delete;
        ~Chain() { wipe(data); }
    };
    std::optional<Chain> chain_;
    std::map<int, int> faultCounts_;
};

// Handler groups (each file registers its own commands).
void registerFileCommands(CardModel& m);
void registerAuthCommands(CardModel& m);
void registerCryptoCommands(CardModel& m);

// Parses a creation/attribute template; helpers shared by the handler files.
Bytes fcp(const CardModel& m, const Node& n);
KeyKind keyKindFromProp(const Bytes& prop);

} // namespace cardsim
