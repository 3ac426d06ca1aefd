/*
 * Wraps the card model as a card in a reader that can be powered, reset, removed and inserted
 * while several threads use it. Each command goes through transmit to the model, provided the card
 * is present and powered, and comes back as the raw response. One mutex guards the model and the
 * reader state; it isn't recursive, so code holding it must not call another locking method. Power
 * changes and card movements clear the model's volatile state but keep its files and tickets. The
 * rest sets up faults and logging, and saves, loads or compares card images as text.
 */
#include "CardSim.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

namespace cardsim {

namespace {

// A fault on the nth command with instruction ins (-1: any), answered as the caller then sets.
FaultRule faultAt(int ins, int nth)
{
    FaultRule f;
    f.ins = ins;
    f.nth = nth;
    return f;
}

} // namespace

// Takes no lock, so both the constructor and setAtr, which already holds it, can call it.
Bytes CardSim::atrBytes(AtrKind kind)
{
    switch (kind) {
    case AtrKind::T1:
        return hexBytes("3B D5 18 FF 81 91 FE 1F C3 80 73 C8 21 13 09");
    case AtrKind::T0: {
        Bytes a = hexBytes("3B D5 18 FF 80 91 FE 1F C3 80 73 C8 21 13 00");
        uint8_t tck = 0;
        // The check byte is the XOR of everything after the first byte and before the last, so the
        // bytes from the second to the end XOR to zero.
        for (size_t i = 1; i + 1 < a.size(); ++i)
            tck ^= a[i];
        a.back() = tck;
        return a;
    }
    case AtrKind::Special18:
        return hexBytes("3B D7 18 00 81 B1 80 7D 1F 03 80 51 00 61 90 30 30 3E");
    case AtrKind::Special19:
        return hexBytes("3B D7 18 00 81 B1 80 7D 1F 03 80 51 00 61 90 30 30 3E 00");
    }
    return {};
}

// No lock is needed while no other thread can hold the object. The T=1 ATR matches the model's
// default of t0 being false.
CardSim::CardSim(const CardProfile& profile) : atr_(atrBytes(AtrKind::T1))
{
    applyProfile(model_, profile);
}

// An empty result can mean no power, no card, a mute or a drop. Only a drop sets dropped_, which
// is cleared first so it describes the latest call alone.
Bytes CardSim::transmit(const Bytes& capdu)
{
    std::lock_guard<std::mutex> l(mu_);
    dropped_ = false;
    if (!powered_ || !present_)
        return {};
    Bytes r = model_.process(capdu);
    dropped_ = model_.lastWasDrop;
    return r;
}

// The ATR is returned even when no card is present; powered() tells whether the card really came
// up.
Bytes CardSim::powerOn()
{
    std::lock_guard<std::mutex> l(mu_);
    model_.resetVolatile();
    powered_ = present_;
    return atr_;
}

void CardSim::powerOff()
{
    std::lock_guard<std::mutex> l(mu_);
    model_.resetVolatile();
    powered_ = false;
}

Bytes CardSim::reset()
{
    std::lock_guard<std::mutex> l(mu_);
    model_.resetVolatile();
    powered_ = present_;
    return atr_;
}

bool CardSim::powered() const
{
    std::lock_guard<std::mutex> l(mu_);
    return powered_;
}

Bytes CardSim::atr() const
{
    std::lock_guard<std::mutex> l(mu_);
    return atr_;
}

// Also switches the model's protocol, which takes effect with the next command. The overload
// taking raw bytes leaves the protocol alone.
void CardSim::setAtr(AtrKind kind)
{
    std::lock_guard<std::mutex> l(mu_);
    atr_ = atrBytes(kind);
    model_.t0 = kind == AtrKind::T0;
}

void CardSim::setAtr(const Bytes& atr)
{
    std::lock_guard<std::mutex> l(mu_);
    atr_ = atr;
}

void CardSim::remove()
{
    std::lock_guard<std::mutex> l(mu_);
    model_.resetVolatile();
    present_ = false;
    powered_ = false;
}

// The card is powered at once, so transmit works without a powerOn call.
void CardSim::insert()
{
    std::lock_guard<std::mutex> l(mu_);
    model_.resetVolatile();
    present_ = true;
    powered_ = true;
}

bool CardSim::present() const
{
    std::lock_guard<std::mutex> l(mu_);
    return present_;
}

bool CardSim::droppedConnection() const
{
    std::lock_guard<std::mutex> l(mu_);
    return dropped_;
}

void CardSim::setStrict(bool strict)
{
    std::lock_guard<std::mutex> l(mu_);
    model_.strict = strict;
}

void CardSim::setSmWholeAnswers(bool whole)
{
    std::lock_guard<std::mutex> l(mu_);
    model_.smWholeAnswers = whole;
}

std::vector<std::string> CardSim::acViolations() const
{
    std::lock_guard<std::mutex> l(mu_);
    return model_.acViolations;
}

// Rules add up and count separately. With ins B0, nth 2 and a status, the first such command runs
// normally and the second gets only that status.
void CardSim::injectStatus(int ins, int nth, uint16_t sw)
{
    FaultRule f = faultAt(ins, nth);
    f.sw = sw;
    std::lock_guard<std::mutex> l(mu_);
    model_.faults.push_back(f);
}

void CardSim::injectMute(int ins, int nth)
{
    FaultRule f = faultAt(ins, nth);
    f.mute = true;
    std::lock_guard<std::mutex> l(mu_);
    model_.faults.push_back(f);
}

void CardSim::injectDrop(int ins, int nth)
{
    FaultRule f = faultAt(ins, nth);
    f.drop = true;
    std::lock_guard<std::mutex> l(mu_);
    model_.faults.push_back(f);
}

void CardSim::setApduLog(bool on)
{
    // Switching off keeps the entries recorded so far; clearApduLog removes them.
    std::lock_guard<std::mutex> l(mu_);
    model_.logApdus = on;
}

std::vector<ApduLogEntry> CardSim::apduLog() const
{
    std::lock_guard<std::mutex> l(mu_);
    return model_.apduLog;
}

void CardSim::clearApduLog()
{
    std::lock_guard<std::mutex> l(mu_);
    model_.apduLog.clear();
}

std::string CardSim::snapshot() const
{
    std::lock_guard<std::mutex> l(mu_);
    return writeImage(model_, false);
}

// Compares by presence, not position: a line that merely moved isn't reported, and a changed line
// appears twice, its old text with a minus and its new text with a plus. All removals come before
// the additions.
std::vector<std::string> CardSim::diff(const std::string& a, const std::string& b)
{
    auto lines = [](const std::string& s) {
        std::vector<std::string> v;
        std::istringstream in(s);
        for (std::string x; std::getline(in, x);)
            v.push_back(x);
        return v;
    };
    auto la = lines(a), lb = lines(b);
    std::multiset<std::string> sa(la.begin(), la.end()), sb(lb.begin(), lb.end());
    std::vector<std::string> out;
    for (const auto& x : la)
        if (!sb.count(x))
            out.push_back("- " + x);
    for (const auto& x : lb)
        if (!sa.count(x))
            out.push_back("+ " + x);
    return out;
}

bool CardSim::save(const std::string& path) const
{
    std::string text;
    {
        std::lock_guard<std::mutex> l(mu_);
        text = writeImage(model_, true);
    }
    std::string tmp = path + ".tmp";
    // Written beside the target and renamed at the end, so a failed write leaves the previous
    // image intact. Mode 0600 keeps a newly created file readable by its owner only.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return false;
    // A short write counts as failure. close comes first in the next test, so the descriptor is
    // released even then.
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = (::close(fd) == 0) && ok;
    // explicit_bzero isn't optimised away, as a plain memset just before destruction could be.
    explicit_bzero(text.data(), text.size());
    return ok && std::rename(tmp.c_str(), path.c_str()) == 0;
}

bool CardSim::load(const std::string& path)
{
    std::ifstream in(path);
    if (!in)
        return false;
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    // Locked only once the file has been read, so commands wait just while the image is parsed.
    std::lock_guard<std::mutex> l(mu_);
    bool ok = readImage(model_, text);
    explicit_bzero(text.data(), text.size());
    return ok;
}

void CardSim::loadProfile(const CardProfile& profile)
{
    std::lock_guard<std::mutex> l(mu_);
    applyProfile(model_, profile);
}

} // namespace cardsim
