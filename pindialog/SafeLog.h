#pragma once
// The opt-in line logs of the dialogs and of the PIN tool: a line is appended only when the file
// already exists and is safe to write, and the file is never created, so the log is off unless
// someone made it. Safe means: the last path component is no link (O_NOFOLLOW), nobody but the
// effective user or root can change the entries of the folder that holds the file (the user's or
// root's folder that neither group nor others may write, or a sticky folder of root's such as
// /tmp), and the file is a regular file of the effective user with one link (a planted hard link
// fails; in a sticky folder another user's file of that name is refused). The file is kept at
// mode 0600. Otherwise nothing is written and nothing reported.
//
// A line is the local date and time in Qt's text date format, one blank, the message and a line
// break, written with one write(). Callers never pass typed PINs or responses.

namespace ZetSafeLog {

// Appends one line to the file at path (see above); never fails loudly.
void AppendLine(const char* path, const char* message);

} // namespace ZetSafeLog
