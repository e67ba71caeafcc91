// The program's own paste, selection and Enter (the portable algorithms) over the Windows
// desktop services, against Wine's Notepad: what the dictation commands do on Windows.

#include "clipboard/clipboard.h"
#include "desktop_services.h"
#include "wine_desktop.h"

#include <windows.h>

#include <gtest/gtest.h>

namespace pelmar::dictation {
namespace {

class PasteFlow : public ::testing::Test {
protected:
    void SetUp() override
    {
        services = createDesktopServices(injected);
        ASSERT_TRUE(services.startClipboardHelper());
        clipboard = std::make_unique<Clipboard>(*services.clipboard, *services.input, services.keyPolicy);
    }
    void TearDown() override
    {
        clipboard.reset();
        services.stopClipboardHelper();
    }

    std::optional<std::string> clipboardText()
    {
        const TextResult<std::optional<std::string>> read = services.clipboard->readText();
        EXPECT_TRUE(read.ok());
        return read.ok() ? read.value() : std::nullopt;
    }

    InjectedKeys injected;
    DesktopServices services;
    std::unique_ptr<Clipboard> clipboard;
};

TEST_F(PasteFlow, DictatedTextLandsInNotepadAndTheEarlierClipboardComesBack)
{
    wine::Notepad notepad;
    ASSERT_TRUE(notepad.running());
    ASSERT_TRUE(notepad.activate());
    ASSERT_TRUE(clipboard->copyText("what the user had").ok());

    const TextResult<PasteResult> result = clipboard->paste("Dictated: naïve café ✓");
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result.value().outcome, PasteOutcome::Pasted);
    EXPECT_EQ(result.value().window, std::uint64_t(reinterpret_cast<std::uintptr_t>(notepad.window())));
    EXPECT_TRUE(wine::pumpUntil([&] { return notepad.text() == L"Dictated: naïve café ✓"; }, 2000));
    EXPECT_EQ(clipboardText(), "what the user had");

    // Enter goes to the window that took the paste, and only to it.
    EXPECT_TRUE(clipboard->pressEnter(result.value().window));
    EXPECT_TRUE(wine::pumpUntil([&] { return notepad.text() == L"Dictated: naïve café ✓\r\n"; }, 2000));
    EXPECT_FALSE(clipboard->pressEnter(result.value().window + 1));
}

TEST_F(PasteFlow, AWindowThatNeverReadsLeavesTheTextOnTheClipboard)
{
    wine::KeyWindow ignoring(L"Pelmar paste target that ignores it");
    ASSERT_TRUE(ignoring.activate());
    ASSERT_TRUE(clipboard->copyText("earlier").ok());
    const TextResult<PasteResult> result = clipboard->paste("kept for the user");
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result.value().outcome, PasteOutcome::NoReceipt);
    EXPECT_EQ(clipboardText(), "kept for the user");
}

TEST_F(PasteFlow, TheSelectionIsReadAndTheClipboardPutBack)
{
    wine::Notepad notepad;
    ASSERT_TRUE(notepad.running());
    notepad.setText(L"words to rewrite");
    ASSERT_TRUE(notepad.activate());
    notepad.selectAll();
    ASSERT_TRUE(clipboard->copyText("the user's clipboard").ok());
    const TextResult<std::string> selection = clipboard->readSelection();
    ASSERT_TRUE(selection.ok()) << selection.error();
    EXPECT_EQ(selection.value(), "words to rewrite");
    EXPECT_EQ(clipboardText(), "the user's clipboard");

    // Nothing selected: nothing copied, the empty text, the clipboard untouched.
    notepad.setText(L"");
    const std::uint32_t before = services.clipboard->sequence();
    const TextResult<std::string> none = clipboard->readSelection();
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none.value(), "");
    EXPECT_EQ(services.clipboard->sequence(), before);
}

TEST_F(PasteFlow, TheWindowInFrontAsTheCommandsReportIt)
{
    wine::Notepad notepad;
    ASSERT_TRUE(notepad.running());
    ASSERT_TRUE(notepad.activate());
    // Each time another window comes in front, the count of changes moves on. (The other window
    // is another program's: Wine tells a process of its own windows' focus only on their thread.)
    DesktopInput& input = *services.input;
    const std::uint64_t before = input.frontChanges();
    wine::Notepad other;
    ASSERT_TRUE(other.running());
    ASSERT_TRUE(other.activate());
    EXPECT_TRUE(wine::pumpUntil([&] { return input.frontChanges() > before; }, 2000)) << "the other window's coming in front was not counted";
    const std::uint64_t elsewhere = input.frontChanges();
    ASSERT_TRUE(notepad.activate());
    EXPECT_TRUE(wine::pumpUntil([&] { return input.frontChanges() > elsewhere; }, 2000)) << "Notepad's coming back was not counted";

    ForegroundApp app = input.foregroundApp();
    EXPECT_EQ(app.processName, "notepad");
    app.window = input.foregroundWindow();
    EXPECT_NE(app.process, 0u);
    EXPECT_EQ(app.toJson(), R"({"category":"other","window":)" + std::to_string(app.window) + R"(,"process":)" + std::to_string(app.process)
                                + R"(,"front":)" + std::to_string(input.frontChanges()) + R"(,"before":""})");  // an empty Notepad
    const std::optional<PillTarget> target = services.pillTarget();
    ASSERT_TRUE(target);
    EXPECT_EQ(target->toJson(), R"({"x":470,"y":)" + std::to_string(target->y) + R"(,"scale":1})");
}

// The character before the caret (or the selection a paste replaces) in Notepad's field, as the
// page decides a paste's leading space from it: a word's last letter, a space, a character
// outside the basic plane whole, nothing at the field's start.
TEST_F(PasteFlow, TheCharacterBeforeTheCaretIsRead)
{
    wine::Notepad notepad;
    ASSERT_TRUE(notepad.running());
    ASSERT_TRUE(notepad.activate());
    notepad.setText(L"Hello world \U0001F389");
    struct Case {
        int start, end;
        std::optional<std::string> before;
    };
    for (const Case& c : {Case{5, 5, "o"}, Case{6, 6, " "}, Case{7, 11, "w"}, Case{14, 14, "\xF0\x9F\x8E\x89"}, Case{0, 0, ""}, Case{0, -1, ""}}) {
        SCOPED_TRACE(std::to_string(c.start) + ".." + std::to_string(c.end));
        notepad.select(c.start, c.end);
        const ForegroundApp app = services.input->foregroundApp();
        EXPECT_EQ(app.before, c.before);
    }
}

// Without its helper thread every clipboard command fails with the same words, and nothing is
// typed into the window in front.
TEST(PasteFlowWithoutHelper, EveryClipboardCommandSaysTheHelperIsNotRunning)
{
    InjectedKeys injected;
    DesktopServices services = createDesktopServices(injected);
    Clipboard clipboard(*services.clipboard, *services.input, services.keyPolicy);
    wine::Notepad notepad;
    ASSERT_TRUE(notepad.running());
    ASSERT_TRUE(notepad.activate());
    const TextResult<PasteResult> pasted = clipboard.paste("never typed");
    ASSERT_FALSE(pasted.ok());
    EXPECT_EQ(pasted.error(), kClipboardHelperMissingText);
    const TextStatus copied = clipboard.copyText("never copied");
    ASSERT_FALSE(copied.ok());
    EXPECT_EQ(copied.error(), kClipboardHelperMissingText);
    const TextResult<std::string> selection = clipboard.readSelection();
    ASSERT_FALSE(selection.ok());
    EXPECT_EQ(selection.error(), kClipboardHelperMissingText);
    wine::pumpFor(300);
    EXPECT_EQ(notepad.text(), L"");
}

}  // namespace
}  // namespace pelmar::dictation
