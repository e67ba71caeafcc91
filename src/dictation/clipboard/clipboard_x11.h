#pragma once
// The clipboard on X11: a helper thread ("dictation-clipboard") with a window of its own
// that owns the CLIPBOARD selection while the program writes to it and serves the text when
// another program asks for it. X11 delivers text only on request, so every write is a
// promise; a request that arrives after armReceipt(), through the clipboard or the primary
// selection the promise was also offered in, by the window in front's own X client or process,
// is the receipt. A change counter follows
// every change of the selection's owner (XFixes).
//
// Thread rule: the helper thread alone talks to the X server; the operations post to it and
// wait for its answer (at most 2 s for the helper, 1 s for another program's text).

#include "clipboard/clipboard.h"

#include <memory>

namespace pelmar::dictation {

class X11ClipboardHelper final : public ClipboardAccess {
public:
    X11ClipboardHelper();
    ~X11ClipboardHelper() override;

    // Starts the helper thread; false when it cannot be started (the operations then fail).
    bool start();
    void stop();

    TextStatus writeText(const std::string& text, ClipboardText kind, bool alsoPrimary) override;
    TextResult<std::optional<std::string>> readText() override;
    TextResult<std::optional<std::string>> readPrimary() override;
    bool primaryOwnedBy(std::uint64_t front) override;
    TextStatus restorePrimary(const std::optional<std::string>& text) override;
    std::uint32_t sequence() override;
    std::uint32_t lastWriteSequence() override;
    void armReceipt(std::uint64_t front) override;
    bool receiptSeen() override;
    bool receiptUnderWay() override;

private:
    TextResult<std::optional<std::string>> read(bool fromPrimary);

    struct State;
    std::unique_ptr<State> m_state;
};

}  // namespace pelmar::dictation
