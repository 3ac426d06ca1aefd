#pragma once
// The frame that every showing entry runs its dialog in: the translator of the call, the
// application object (the host's, or one created for the call), the style, and the decision
// whether a dialog can be shown in this process at all.
#include <QTranslator>

class QApplication;

class DialogFrame {
public:
    // Which trace lines the creation of an application writes.
    enum Creation {
        TraceCreation,           // the three lines, "Post creation ..." before the style is set
        TraceCreationAfterStyle, // the three lines, "Post creation ..." after the style is set
        Quiet,                   // no lines
    };

    DialogFrame() = default;
    ~DialogFrame();
    DialogFrame(const DialogFrame&) = delete;
    DialogFrame& operator=(const DialogFrame&) = delete;

    // Whether a dialog can be shown on this thread: the host's application object is a
    // QApplication of this thread, or there is none and the platform can be reached (and no other
    // thread is showing a dialog under an application of its own). False: show nothing.
    bool HostReady();
    // Loads the translation into the call's translator.
    void LoadTranslation();
    // Uses the host's application, or creates one; installs the translator and sets the style.
    void Attach(Creation trace);
    // Exits and deletes the application that Attach created, if any (also done on destruction).
    void Leave();

    bool OwnsApplication() const { return m_app != nullptr; }

private:
    void SetStyle();

    QTranslator m_translator;
    bool m_loaded = false;
    bool m_claimed = false;
    // The arguments of an application created here; they outlive it.
    int m_argc = 1;
    char m_name[13] = "zetPinDialog";
    char* m_argv[2] = {m_name, nullptr};
    QApplication* m_app = nullptr;
};
