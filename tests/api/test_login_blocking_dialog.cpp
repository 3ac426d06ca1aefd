// A PIN dialog library for the login tests whose login dialog stays open until the test closes
// it: zetLogin reports that it was entered and waits; the test then answers it with a status and
// a PIN. zetLoginCleanup is counted.
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "pindialog/pkcsPinDialog.h"

#define BLOCKING_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
std::mutex g_mutex;
std::condition_variable g_changed;
bool g_open = false;
bool g_answered = false;
int g_status = PB_STATUS_ABORT;
unsigned char g_pin[64];
long g_pinLength = 0;
int g_cleanups = 0;
} // namespace

BLOCKING_EXPORT bool zetLogin(zetVerifyData& record)
{
    std::unique_lock<std::mutex> hold(g_mutex);
    g_open = true;
    g_changed.notify_all();
    g_changed.wait(hold, [] { return g_answered; });
    g_answered = false;
    g_open = false;
    record.status = g_status;
    std::memcpy(record.pin_data, g_pin, sizeof record.pin_data);
    record.pin_data_size = g_pinLength;
    std::memset(g_pin, 0, sizeof g_pin);
    return true;
}

BLOCKING_EXPORT bool zetLoginCleanup(zetVerifyData&)
{
    std::lock_guard<std::mutex> hold(g_mutex);
    ++g_cleanups;
    return true;
}

// Waits until a login dialog is open; false when none opened within the milliseconds given.
BLOCKING_EXPORT bool BlockingDialogWaitOpen(int milliseconds)
{
    std::unique_lock<std::mutex> hold(g_mutex);
    return g_changed.wait_for(hold, std::chrono::milliseconds(milliseconds), [] { return g_open; });
}

// Closes the open dialog (or the next one) with this status and PIN.
BLOCKING_EXPORT void BlockingDialogAnswer(int status, const unsigned char* pin, long length)
{
    std::lock_guard<std::mutex> hold(g_mutex);
    g_status = status;
    g_pinLength = length < 0 ? 0 : (length > 63 ? 63 : length);
    std::memset(g_pin, 0, sizeof g_pin);
    if (pin != nullptr)
        std::memcpy(g_pin, pin, static_cast<size_t>(g_pinLength));
    g_answered = true;
    g_changed.notify_all();
}

BLOCKING_EXPORT int BlockingDialogCleanups()
{
    std::lock_guard<std::mutex> hold(g_mutex);
    return g_cleanups;
}
