#pragma once
// The Windows clipboard, reached through one helper thread ("dictation-clipboard") that owns
// a hidden message-only window: the only window of the program that opens the clipboard.
// Callers on other threads send it requests and wait for the answer, so clipboard operations
// never overlap.
//
// A delayed write only promises the text (SetClipboardData with no data), marked with the
// formats that clipboard history, the cloud clipboard and well-behaved monitors honour; the
// system asks the owner to render it when someone reads, and that render is the paste's
// receipt when the reader is the process of the window that was in front when the receipt was
// armed (just before the paste keystroke), or a reader without a window. Programs that watch
// the clipboard read every change at once: a reader seen before the receipt is armed is
// remembered by its process, and neither that read nor its later ones get the promised text
// (rendering it for them would turn the promise into data, and the target's own read would go
// unseen). Another process that reads after the arming (a monitor that ignores the formats,
// or a part of a target made of several processes) gets the text, is no receipt, and the text
// is promised again for the target's read (and until then, the target seen holding the
// clipboard open is the receipt too). The helper's own reads render without counting.
//
// Thread rule: any thread; requests block until the helper answered.

#include "clipboard/clipboard.h"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace pelmar::dictation {

struct ClipboardRead {
    std::optional<std::u16string> text;  // none when the clipboard holds no Unicode text
    std::optional<std::string> error;    // kClipboardHelperMissingText or kClipboardBusyText
};

class Win32ClipboardHelper {
public:
    // Starts the helper thread; a helper that cannot make its window answers every request
    // with kClipboardHelperMissingText after 2 s.
    Win32ClipboardHelper();
    ~Win32ClipboardHelper();
    Win32ClipboardHelper(const Win32ClipboardHelper&) = delete;
    Win32ClipboardHelper& operator=(const Win32ClipboardHelper&) = delete;

    // None on success, else the text of the failure.
    std::optional<std::string> writeText(const std::u16string& text, ClipboardText kind);
    ClipboardRead readText();
    std::uint32_t sequence() const;
    std::uint32_t lastWriteSequence() const { return m_lastWrite.load(); }
    void armReceipt();
    bool receiptSeen() const { return m_receipt.load(); }

    // How many reads of the promise were not the target's since the last delayed write (tests).
    int ignoredReads() const { return m_ignoredReads.load(); }

private:
    struct State;
    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    void run();
    void* window();  // the helper window, waiting up to 2 s for it; null when it never came
    void stopOpenWatch();

    std::unique_ptr<State> m_state;
    std::atomic<void*> m_window{nullptr};
    std::atomic<bool> m_receipt{false};
    std::atomic<std::uint32_t> m_lastWrite{0};
    std::atomic<int> m_ignoredReads{0};
    std::atomic<DWORD> m_target{0};      // the process in front when the receipt was armed
    std::atomic<bool> m_rendered{false};  // the promise is data, rendered for another reader
    std::atomic<bool> m_watchingOpens{false};
    std::thread m_openWatch;  // watches the clipboard's opener while the promise is data
    std::thread m_thread;
};

}  // namespace pelmar::dictation
