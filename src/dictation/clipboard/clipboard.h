#pragma once
// Dictated text reaches the application in front through the clipboard: the text is promised
// to the clipboard, the application's paste keystroke is injected, the application's read of
// the promise is the receipt, and the user's earlier clipboard text is put back. The same
// machinery copies the selection out of the application, copies a text on request, and
// presses Enter in the window that received a paste.
//
// This file holds the algorithms over small interfaces; the platform files implement them.
// Texts are UTF-8. Thread rule: the operations run on blocking task threads (copyText on the main thread);
// the interfaces are called from those threads.

#include "foreground/app_classifier.h"
#include "text_result.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace pelmar::dictation {

// Keys by their Windows virtual-key codes; each platform maps them to its own.
enum class Key : std::uint16_t {
    Return = 13, Insert = 45, C = 67, V = 86, LeftWin = 91, RightWin = 92,
    LeftShift = 160, RightShift = 161, LeftCtrl = 162, RightCtrl = 163, LeftAlt = 164, RightAlt = 165,
};

struct KeyStroke {
    Key key;
    bool down;
    bool operator==(const KeyStroke&) const = default;
};

// The modifiers watched before any injection, in this order.
inline constexpr Key kWatchedModifiers[] = {Key::LeftCtrl, Key::RightCtrl, Key::LeftWin,   Key::RightWin,
                                            Key::LeftAlt,  Key::RightAlt,  Key::LeftShift, Key::RightShift};

inline constexpr const char* kClipboardHelperMissingText = "The clipboard helper isn't running.";
inline constexpr const char* kClipboardBusyText = "The clipboard is busy. Try again in a moment.";

// What a clipboard write holds, which decides how it is offered.
enum class ClipboardText {
    Own,       // the user's own text (the earlier clipboard put back, a copy they asked for)
    Dictated,  // dictated text as real data, marked secret so clipboard managers leave it out
    Promise,   // dictated text promised for a paste: served on request, its reads watched, secret
};

// The clipboard, reached through the helper thread that owns it.
class ClipboardAccess {
public:
    virtual ~ClipboardAccess() = default;
    // Fails with kClipboardHelperMissingText or kClipboardBusyText. `alsoPrimary` offers the
    // text as the X11 primary selection too, for terminals that paste that.
    virtual TextStatus writeText(const std::string& text, ClipboardText kind, bool alsoPrimary = false) = 0;
    // The clipboard's text, or none when it holds no text.
    virtual TextResult<std::optional<std::string>> readText() = 0;
    // X11's primary selection (the text selected last), which some terminals paste and which
    // holds what is selected in a terminal. Platforms without one have none.
    virtual TextResult<std::optional<std::string>> readPrimary() { return std::optional<std::string>(); }
    // Whether the program of the window `front` (0: the one with the keyboard focus) owns the
    // primary selection, so that it is what is selected there and not another program's.
    virtual bool primaryOwnedBy(std::uint64_t front)
    {
        (void)front;
        return false;
    }
    // Puts `text` back as the primary selection after a paste offered the promise through it,
    // or gives the selection up when there was none; leaves a selection someone else has
    // taken meanwhile alone.
    virtual TextStatus restorePrimary(const std::optional<std::string>& text)
    {
        (void)text;
        return succeeded();
    }
    virtual std::uint32_t sequence() = 0;           // changes with every write by anyone
    virtual std::uint32_t lastWriteSequence() = 0;  // the sequence right after our latest write or render
    // A read of the promised text, through any selection it was offered in, that counts as the
    // receipt: only after armReceipt(), only by the program of the window in front (`front`,
    // 0 when the caller does not know it; on X11 its own client or process, on Windows the
    // process of the window in front at the arm), and only by a program that did not read the
    // promise before it was armed. Anyone else's read (a clipboard manager, whatever its name)
    // is not the paste going in.
    virtual void armReceipt(std::uint64_t front) = 0;
    virtual bool receiptSeen() = 0;
    // A target that reads twice for one paste (Chromium: once to announce it to the page, once
    // for the page's own read) has read once since the arm: its second read is on its way.
    virtual bool receiptUnderWay() { return false; }
};

// The keyboard and the window in front.
class DesktopInput {
public:
    virtual ~DesktopInput() = default;
    virtual void sendKeys(const std::vector<KeyStroke>& strokes) = 0;  // one uninterrupted submission
    virtual std::vector<Key> modifiersDown() = 0;                       // physically held, watched ones
    virtual std::uint64_t foregroundWindow() = 0;                       // 0 for none
    virtual bool foregroundIsElevated() = 0;                            // this process cannot type into it
    virtual ForegroundApp foregroundApp() = 0;
    // How many times the window in front has changed so far; 0 where that is not followed.
    virtual std::uint64_t frontChanges() { return 0; }
    virtual std::uint64_t nowMs() = 0;
    virtual void sleepMs(int ms) = 0;
};

// KeysHeld: the user still holds modifiers the system would add to the paste keys (X11 only:
// its server drops our releases of keys held on another device), so nothing was sent; the
// text is on the clipboard.
enum class PasteOutcome { Pasted, Elevated, NoReceipt, KeysHeld };

struct PasteResult {
    PasteOutcome outcome;
    std::uint64_t window;
    std::uint64_t front = 0;     // the count of changes of the window in front once it was over
    std::uint64_t typed = 0;     // the count of the user's keys and clicks once it was over
    std::string toJson() const;  // JSON text {"outcome", "window"[, "front", "typed" when not 0]}
};

// How each platform pastes and copies in terminals.
enum class KeyPolicy { Windows, X11 };

std::vector<KeyStroke> pasteKeys(const ForegroundApp& app, KeyPolicy policy);
std::vector<KeyStroke> copyKeys(const ForegroundApp& app, KeyPolicy policy);
// Terminals whose selection is read from the X11 primary selection with no keystroke: their
// copy keys are a signal to the program running in them (xterm sends Ctrl+Shift+C as 0x03).
bool readsSelectionFromPrimary(const ForegroundApp& app, KeyPolicy policy);
// Terminals that paste the X11 primary selection with Shift+Insert.
bool pastesPrimary(const ForegroundApp& app, KeyPolicy policy);

inline constexpr const char* kKeysHeldText = "Let go of the keys, then try again.";
inline constexpr const char* kElevatedSelectionText =
    "That window runs as administrator, so Pelmar can't type into it. Your text is on the clipboard.";

class Clipboard {
public:
    Clipboard(ClipboardAccess& clipboard, DesktopInput& desktop, KeyPolicy policy);
    ~Clipboard();
    Clipboard(const Clipboard&) = delete;
    Clipboard& operator=(const Clipboard&) = delete;

    TextResult<PasteResult> paste(const std::string& text);
    TextResult<std::string> readSelection();
    bool pressEnter(std::uint64_t window);
    TextStatus copyText(const std::string& text);

    // Waits (bounded) for the user's held modifiers to go up, then releases what is still down.
    // False when some are still held afterwards: keys sent now would carry them.
    bool releaseModifiers();

    // How long after a selection read that found nothing a late copy (a busy target answering
    // the copy keystroke after the wait) is still watched for and undone.
    static constexpr int kLateCopyWatchMs = 3000;
    // Ends the watch for a late copy, if one runs (every other operation does so first).
    void endLateCopyWatch();
    // Waits for the watch to run its course (tests).
    void awaitLateCopyWatch()
    {
        std::lock_guard lock(m_lateCopyMutex);
        if (m_lateCopyWatch.joinable()) m_lateCopyWatch.join();
    }

private:
    void watchForLateCopy(std::optional<std::string> earlier, std::uint32_t before);

    ClipboardAccess& m_clipboard;
    DesktopInput& m_desktop;
    KeyPolicy m_policy;
    std::mutex m_lateCopyMutex;  // operations may come from several task threads at once
    std::thread m_lateCopyWatch;
    std::atomic<bool> m_lateCopyWatchEnds{false};
};

}  // namespace pelmar::dictation
