// The desktop services of a Windows session: the clipboard through its helper thread, the
// keyboard through SendInput, the window in front and the pill's place from the system.

#include "clipboard/clipboard_helper_win32.h"
#include "desktop_services.h"
#include "foreground/foreground_win32.h"
#include "hotkey/send_input_win32.h"
#include "text/unicode_text.h"

#include <windows.h>

namespace pelmar::dictation {
namespace {

// Forwards to a Win32ClipboardHelper that exists only between start() and stop(). Outside that
// span writeText and readText return a fault, receiptSeen is false and armReceipt does nothing;
// sequence() asks the system directly and needs no helper.
class Win32ClipboardAccess final : public ClipboardAccess {
public:
    bool start()
    {
        // A second start keeps the present helper; a start after stop() makes a new one.
        if (!m_helper) m_helper = std::make_unique<Win32ClipboardHelper>();
        return true;
    }
    void stop() { m_helper.reset(); }

    // The unnamed flag asks for the primary selection as well; Windows has none, so it is ignored.
    // The helper answers with an error text or with nothing, and nothing means success.
    TextStatus writeText(const std::string& text, ClipboardText kind, bool) override
    {
        if (!m_helper) return Fault{kClipboardHelperMissingText};
        if (std::optional<std::string> error = m_helper->writeText(utf16FromUtf8(text), kind)) return Fault{*error};
        return succeeded();
    }
    TextResult<std::optional<std::string>> readText() override
    {
        if (!m_helper) return Fault{kClipboardHelperMissingText};
        const ClipboardRead read = m_helper->readText();
        if (read.error) return Fault{*read.error};
        // No error and no text is a success with an empty optional, which the caller can tell
        // apart from a fault and from an empty string.
        if (!read.text) return std::optional<std::string>();
        return std::optional<std::string>(utf8FromUtf16(*read.text));
    }
    std::uint32_t sequence() override { return ::GetClipboardSequenceNumber(); }
    std::uint32_t lastWriteSequence() override { return m_helper ? m_helper->lastWriteSequence() : 0; }
    // The helper takes the process of the window in front at the arm itself.
    void armReceipt(std::uint64_t) override
    {
        if (m_helper) m_helper->armReceipt();
    }
    bool receiptSeen() override { return m_helper && m_helper->receiptSeen(); }

private:
    std::unique_ptr<Win32ClipboardHelper> m_helper;
};

class Win32DesktopInput final : public DesktopInput {
public:
    void sendKeys(const std::vector<KeyStroke>& strokes) override
    {
        std::vector<InjectedStroke> injected;
        injected.reserve(strokes.size());
        // The number behind Key goes out as the 16-bit key code, and modifiersDown casts codes
        // back the same way, so the two numberings must agree. The strokes keep their order.
        for (const KeyStroke& stroke : strokes) injected.push_back({std::uint16_t(stroke.key), stroke.down});
        sendStrokes(injected);  // a refusal (another desktop in front) shows as no receipt
    }
    std::vector<Key> modifiersDown() override
    {
        std::vector<Key> held;
        for (std::uint16_t key : modifiersHeld()) held.push_back(Key(key));
        return held;
    }
    std::uint64_t foregroundWindow() override
    {
        return std::uint64_t(reinterpret_cast<std::uintptr_t>(::GetForegroundWindow()));
    }
    // The namespace prefix is needed: without it the name would find this method, which would call
    // itself without end.
    bool foregroundIsElevated() override { return dictation::foregroundIsElevated(); }
    ForegroundApp foregroundApp() override
    {
        const std::optional<ForegroundWindow> front = dictation::foregroundWindow();
        if (!front) {
            // With no window in front, the empty process name matches no known application, so the
            // category is Other and no name is set; the count of front changes is still given.
            ForegroundApp unknown = classifyApp(std::string(), std::string_view());
            unknown.front = m_frontChanges.changes();
            return unknown;
        }
        ForegroundApp app = classifyApp(processNameFromImage(front->imagePath), front->title);
        app.process = front->processId;
        app.front = m_frontChanges.changes();
        app.before = characterBeforeCaret();
        return app;
    }
    std::uint64_t frontChanges() override { return m_frontChanges.changes(); }
    // Milliseconds since the system started, so setting the clock does not disturb a measured
    // wait.
    std::uint64_t nowMs() override { return ::GetTickCount64(); }
    void sleepMs(int ms) override { ::Sleep(DWORD(ms)); }

private:
    FrontChangeWatch m_frontChanges;
};

}  // namespace

// Windows marks injected keys itself: the list of our own keys is not needed here.
DesktopServices createDesktopServices(InjectedKeys&)
{
    DesktopServices services;
    // The lambdas below keep this plain pointer to reach start and stop of the concrete class. It
    // stays valid when the struct is moved, since the object lives on the heap, but not after
    // services.clipboard is destroyed.
    auto* clipboard = new Win32ClipboardAccess();
    services.clipboard.reset(clipboard);
    services.startClipboardHelper = [clipboard] { return clipboard->start(); };
    services.stopClipboardHelper = [clipboard] { clipboard->stop(); };
    services.input = std::make_unique<Win32DesktopInput>();
    services.keyPolicy = KeyPolicy::Windows;
    services.pillTarget = [] { return pillTargetForForeground(); };
    return services;
}

}  // namespace pelmar::dictation
