#pragma once
// Whether this process can open windows. Creating a QApplication on a platform that cannot start
// (no X server, no Wayland compositor, no platform plugin) ends the process inside Qt, and the
// process is someone else's program that merely loaded the token library. So before an entry
// creates an application it asks here, and shows nothing when the answer is no.

namespace ZetDisplayProbe {

// True when Qt's platform for this process can be reached: QT_QPA_PLATFORM names a platform that
// needs no display ("offscreen", "minimal"), or the display that the platform would use (X11 by
// DISPLAY, Wayland by WAYLAND_DISPLAY) answers, and the platform plugin is installed.
bool PlatformReachable();

} // namespace ZetDisplayProbe
