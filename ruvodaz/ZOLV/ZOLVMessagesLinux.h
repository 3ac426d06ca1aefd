#pragma once
// The warning boxes of the layer's retry loops (wrong PIN, length out of range, ...).

class QString;

class ZOLVMessagesLinux {
public:
    // A modal warning box without parent, OK the default button, whose informative text is the
    // tool's text for mesgID: 1 wrong PIN with tries, 2 wrong PIN, 3 PIN locked, 4 length out of
    // range, 5 PIN refused, any other "Internal error.". With addInfo, " " and *addInfo are
    // appended. Returns 0.
    int ZOLVMessageBox(const unsigned int* addInfo, int mesgID);
    // The text that box shows.
    static QString MessageText(const unsigned int* addInfo, int mesgID);
};
