#include "clipboard/clipboard.h"

#include <algorithm>

namespace pelmar::dictation {
namespace {

std::vector<KeyStroke> chord(std::initializer_list<Key> modifiers, Key key)
{
    std::vector<KeyStroke> strokes;
    for (Key modifier : modifiers) strokes.push_back({modifier, true});
    strokes.push_back({key, true});
    strokes.push_back({key, false});
    for (auto it = std::rbegin(modifiers); it != std::rend(modifiers); ++it) strokes.push_back({*it, false});
    return strokes;
}

bool oneOf(const std::string& name, std::initializer_list<const char*> names)
{
    return std::any_of(names.begin(), names.end(), [&](const char* n) { return name == n; });
}

// Linux terminals that paste the primary selection with Shift+Insert and have no default
// clipboard paste key (mlterm hands Ctrl+Shift+V to the program as a ^V); every other Linux
// terminal takes Ctrl+Shift+V.
bool isPrimaryTerminal(const std::string& process) { return oneOf(process, {"xterm", "uxterm", "urxvt", "rxvt", "mlterm"}); }

// By process as well as category: a terminal running a coding agent is classified "agent".
bool isX11Terminal(const ForegroundApp& app)
{
    return app.category == AppCategory::Terminal
           || oneOf(app.processName, {"gnome-terminal-server", "gnome-terminal", "kgx", "konsole", "xfce4-terminal",
                                      "xterm", "uxterm", "urxvt", "rxvt", "kitty", "tilix", "terminator", "alacritty",
                                      "wezterm", "wezterm-gui", "foot", "ghostty", "mate-terminal", "lxterminal",
                                      "qterminal", "ptyxis", "ptyxis-agent", "guake", "terminology", "st", "tilda",
                                      "yakuake", "sakura", "mlterm", "roxterm", "cool-retro-term"});
}

}  // namespace

std::string PasteResult::toJson() const
{
    const char* names[] = {"pasted", "elevated", "no-receipt", "keys-held"};
    std::string json = std::string("{\"outcome\":\"") + names[int(outcome)] + "\",\"window\":" + std::to_string(window);
    if (front) json += ",\"front\":" + std::to_string(front);
    if (typed) json += ",\"typed\":" + std::to_string(typed);
    return json + "}";
}

std::vector<KeyStroke> pasteKeys(const ForegroundApp& app, KeyPolicy policy)
{
    if (policy == KeyPolicy::Windows) {
        const bool shiftInsert =
            app.category == AppCategory::Terminal
            || oneOf(app.processName, {"mintty", "alacritty", "wezterm", "conhost", "wezterm-gui", "openconsole"});
        return shiftInsert ? chord({Key::LeftShift}, Key::Insert) : chord({Key::LeftCtrl}, Key::V);
    }
    if (isPrimaryTerminal(app.processName)) return chord({Key::LeftShift}, Key::Insert);
    if (isX11Terminal(app)) return chord({Key::LeftCtrl, Key::LeftShift}, Key::V);
    return chord({Key::LeftCtrl}, Key::V);
}

std::vector<KeyStroke> copyKeys(const ForegroundApp& app, KeyPolicy policy)
{
    if (policy == KeyPolicy::Windows) {
        return app.category == AppCategory::Terminal ? chord({Key::LeftCtrl}, Key::Insert) : chord({Key::LeftCtrl}, Key::C);
    }
    // By process, not category: Ctrl+C would interrupt an agent running in a terminal. (The
    // selection of an X11 terminal is read from the primary selection without any key:
    // xterm turns even Ctrl+Shift+C into 0x03.)
    if (isX11Terminal(app)) return chord({Key::LeftCtrl, Key::LeftShift}, Key::C);
    return chord({Key::LeftCtrl}, Key::C);
}

bool pastesPrimary(const ForegroundApp& app, KeyPolicy policy)
{
    return policy == KeyPolicy::X11 && isPrimaryTerminal(app.processName);
}

bool readsSelectionFromPrimary(const ForegroundApp& app, KeyPolicy policy)
{
    return policy == KeyPolicy::X11 && isX11Terminal(app);
}

Clipboard::Clipboard(ClipboardAccess& clipboard, DesktopInput& desktop, KeyPolicy policy)
    : m_clipboard(clipboard), m_desktop(desktop), m_policy(policy)
{
}

bool Clipboard::releaseModifiers()
{
    const std::uint64_t start = m_desktop.nowMs();
    std::vector<Key> down = m_desktop.modifiersDown();
    while (!down.empty() && m_desktop.nowMs() - start < 1500) {
        m_desktop.sleepMs(10);
        down = m_desktop.modifiersDown();
    }
    if (down.empty()) return true;
    std::vector<KeyStroke> ups;
    for (Key modifier : kWatchedModifiers) {
        if (std::find(down.begin(), down.end(), modifier) != down.end()) ups.push_back({modifier, false});
    }
    m_desktop.sendKeys(ups);
    // Windows takes injected releases into the key state. An X server takes them only for keys
    // that its test device holds itself: a key held on the real keyboard stays down, and the
    // target would get, say, Ctrl+Alt+V.
    if (m_policy == KeyPolicy::Windows) return true;
    m_desktop.sleepMs(10);
    return m_desktop.modifiersDown().empty();
}

Clipboard::~Clipboard() { endLateCopyWatch(); }

void Clipboard::endLateCopyWatch()
{
    std::lock_guard lock(m_lateCopyMutex);
    m_lateCopyWatchEnds = true;
    if (m_lateCopyWatch.joinable()) m_lateCopyWatch.join();
    m_lateCopyWatchEnds = false;
}

// The copy keystroke was sent, but the target answered nothing within the wait: a busy target
// may still copy later, over the user's clipboard. Watched for a while on a thread of its own;
// a change in that time is taken for that copy and the earlier content is put back.
void Clipboard::watchForLateCopy(std::optional<std::string> earlier, std::uint32_t before)
{
    if (!earlier) return;  // nothing in text form to put back
    std::lock_guard lock(m_lateCopyMutex);
    if (m_lateCopyWatch.joinable()) return;  // another operation's watch began meanwhile
    try {
        m_lateCopyWatch = std::thread([this, earlier = std::move(earlier), before] {
            const std::uint64_t until = m_desktop.nowMs() + kLateCopyWatchMs;
            while (!m_lateCopyWatchEnds && m_clipboard.sequence() == before && m_desktop.nowMs() < until) m_desktop.sleepMs(10);
            if (m_lateCopyWatchEnds || m_clipboard.sequence() == before) return;
            m_desktop.sleepMs(40);
            (void)m_clipboard.writeText(*earlier, ClipboardText::Own);
        });
    } catch (const std::system_error&) {
        // No thread: a late copy stays, as it would have without the watch.
    }
}

TextResult<PasteResult> Clipboard::paste(const std::string& text)
{
    endLateCopyWatch();
    const bool keysClear = releaseModifiers();
    const std::uint64_t window = m_desktop.foregroundWindow();
    if (!keysClear) {
        if (const TextStatus written = m_clipboard.writeText(text, ClipboardText::Dictated); !written) return written.fault();
        return PasteResult{PasteOutcome::KeysHeld, window};
    }
    if (m_desktop.foregroundIsElevated()) {
        if (const TextStatus written = m_clipboard.writeText(text, ClipboardText::Dictated); !written) return written.fault();
        return PasteResult{PasteOutcome::Elevated, window};
    }
    const ForegroundApp app = m_desktop.foregroundApp();
    const TextResult<std::optional<std::string>> earlier = m_clipboard.readText();
    if (!earlier) return earlier.fault();
    // A terminal that pastes the primary selection gets the promise there too; what the user
    // had selected comes back afterwards, as the clipboard does.
    const bool primary = pastesPrimary(app, m_policy);
    std::optional<std::string> earlierPrimary;
    if (primary) {
        const TextResult<std::optional<std::string>> selected = m_clipboard.readPrimary();
        if (!selected) return selected.fault();
        earlierPrimary = selected.value();
    }
    if (const TextStatus promised = m_clipboard.writeText(text, ClipboardText::Promise, primary); !promised) return promised.fault();
    // Armed before the keystroke, so a target that reads at once is not missed. Only the window
    // in front's read counts: taking anyone else's (a clipboard manager's) for the receipt would
    // report a paste that never happened and put the earlier text back over the only copy.
    m_clipboard.armReceipt(window);
    m_desktop.sendKeys(pasteKeys(app, m_policy));
    const std::uint64_t sent = m_desktop.nowMs();
    // A receipt under way (the first of a target's two reads came) gets longer: a busy page
    // may take a while to ask for the text.
    auto waiting = [&] {
        const std::uint64_t waited = m_desktop.nowMs() - sent;
        return waited < 1500 || (m_clipboard.receiptUnderWay() && waited < 4000);
    };
    while (!m_clipboard.receiptSeen() && waiting()) m_desktop.sleepMs(5);

    if (m_clipboard.receiptSeen()) {
        m_desktop.sleepMs(220);
        if (earlier.value() && m_clipboard.sequence() == m_clipboard.lastWriteSequence()) {
            if (const TextStatus restored = m_clipboard.writeText(*earlier.value(), ClipboardText::Own); !restored) return restored.fault();
        }
        if (primary) {
            if (const TextStatus restored = m_clipboard.restorePrimary(earlierPrimary); !restored) return restored.fault();
        }
        return PasteResult{PasteOutcome::Pasted, window, m_desktop.frontChanges()};
    }
    if (m_clipboard.sequence() == m_clipboard.lastWriteSequence()) {
        (void)m_clipboard.writeText(text, ClipboardText::Dictated);  // kept as real data, still secret
    }
    // The text stays on the clipboard; the user's selection is theirs again.
    if (primary) (void)m_clipboard.restorePrimary(earlierPrimary);
    return PasteResult{PasteOutcome::NoReceipt, window};
}

TextResult<std::string> Clipboard::readSelection()
{
    endLateCopyWatch();
    if (!releaseModifiers()) return Fault{kKeysHeldText};
    if (m_desktop.foregroundIsElevated()) return Fault{kElevatedSelectionText};
    const ForegroundApp app = m_desktop.foregroundApp();
    // What a terminal shows selected is already the primary selection: reading it injects
    // nothing into the program running there. Owned by another program, it is that program's
    // selection, and nothing is selected in the terminal.
    if (readsSelectionFromPrimary(app, m_policy)) {
        if (!m_clipboard.primaryOwnedBy(m_desktop.foregroundWindow())) return std::string();
        const TextResult<std::optional<std::string>> selected = m_clipboard.readPrimary();
        if (!selected) return selected.fault();
        return selected.value().value_or(std::string());
    }
    const TextResult<std::optional<std::string>> earlier = m_clipboard.readText();
    if (!earlier) return earlier.fault();
    const std::uint32_t before = m_clipboard.sequence();
    m_desktop.sendKeys(copyKeys(app, m_policy));
    const std::uint64_t sent = m_desktop.nowMs();
    while (m_clipboard.sequence() == before && m_desktop.nowMs() - sent < 800) m_desktop.sleepMs(10);
    if (m_clipboard.sequence() == before) {
        watchForLateCopy(earlier.value(), before);
        return std::string();
    }
    m_desktop.sleepMs(40);
    const TextResult<std::optional<std::string>> selected = m_clipboard.readText();
    if (!selected) return selected.fault();
    if (earlier.value()) {
        if (const TextStatus restored = m_clipboard.writeText(*earlier.value(), ClipboardText::Own); !restored) return restored.fault();
    }
    return selected.value().value_or(std::string());
}

bool Clipboard::pressEnter(std::uint64_t window)
{
    if (m_desktop.foregroundWindow() != window) return false;
    if (!releaseModifiers()) return false;
    m_desktop.sendKeys({{Key::Return, true}, {Key::Return, false}});
    return true;
}

// The text is the user's to paste, but it is dictated text: clipboard managers are asked to
// leave it out of their histories as with every other copy of it.
TextStatus Clipboard::copyText(const std::string& text)
{
    endLateCopyWatch();
    return m_clipboard.writeText(text, ClipboardText::Dictated);
}

}  // namespace pelmar::dictation
