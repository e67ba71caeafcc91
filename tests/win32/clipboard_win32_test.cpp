// The clipboard helper against Wine's clipboard and Wine's Notepad: delayed rendering read by
// the target as the receipt, the earlier text put back, no receipt when nothing reads,
// clipboard monitors never taken for the target nor hiding its read, a reader without a
// window, and the selection copied out.

#include "clipboard/clipboard_helper_win32.h"
#include "foreground/foreground_win32.h"
#include "hotkey/send_input_win32.h"
#include "wine_desktop.h"

#include <windows.h>

#include <gtest/gtest.h>

namespace pelmar::dictation {
namespace {

using wine::Notepad;
using wine::pumpFor;
using wine::pumpUntil;

const std::vector<InjectedStroke> kCtrlV = {{VK_LCONTROL, true}, {'V', true}, {'V', false}, {VK_LCONTROL, false}};
const std::vector<InjectedStroke> kCtrlC = {{VK_LCONTROL, true}, {'C', true}, {'C', false}, {VK_LCONTROL, false}};


std::optional<std::u16string> clipboardText(Win32ClipboardHelper& helper)
{
    const ClipboardRead read = helper.readText();
    EXPECT_FALSE(read.error) << *read.error;
    return read.text;
}

// The paste as the program makes it: promise, arm, keystroke, wait for the receipt.
bool pasteAndWait(Win32ClipboardHelper& helper, const std::u16string& text)
{
    EXPECT_FALSE(helper.writeText(text, ClipboardText::Promise));
    helper.armReceipt();
    EXPECT_TRUE(sendStrokes(kCtrlV));
    return pumpUntil([&] { return helper.receiptSeen(); }, 1500);
}

TEST(Win32Clipboard, APasteLandsInNotepadAndTheEarlierTextComesBack)
{
    Win32ClipboardHelper helper;
    Notepad notepad;
    ASSERT_TRUE(notepad.running());
    ASSERT_TRUE(notepad.activate());

    ASSERT_FALSE(helper.writeText(u"earlier text", ClipboardText::Own));
    const std::optional<std::u16string> earlier = clipboardText(helper);
    ASSERT_EQ(earlier, u"earlier text");

    ASSERT_TRUE(pasteAndWait(helper, u"dictated words, ünïcode ✓")) << "Notepad's read never came";
    EXPECT_TRUE(pumpUntil([&] { return notepad.text() == L"dictated words, ünïcode ✓"; }, 2000))
        << "Notepad holds: " << std::string(notepad.text().begin(), notepad.text().end());

    pumpFor(220);
    ASSERT_EQ(helper.sequence(), helper.lastWriteSequence()) << "someone else wrote to the clipboard";
    ASSERT_FALSE(helper.writeText(*earlier, ClipboardText::Own));
    EXPECT_EQ(clipboardText(helper), u"earlier text");
    EXPECT_EQ(helper.ignoredReads(), 0);
}

// Another program holding the clipboard open: a write waits for it a little (a dozen tries
// 15 ms apart), then says the clipboard is busy; the text it failed to write is not half there.
TEST(Win32Clipboard, AWriteWaitsBrieflyForAnotherProgramThatHoldsTheClipboard)
{
    Win32ClipboardHelper helper;
    struct Case {
        const wchar_t* holdMs;
        std::optional<std::string> error;
        std::u16string after;
    };
    for (const Case& c : {Case{L"60", std::nullopt, u"written"}, Case{L"1500", std::string(kClipboardBusyText), u"before"}}) {
        SCOPED_TRACE(std::string(c.holdMs, c.holdMs + std::wcslen(c.holdMs)) + " ms");
        ASSERT_FALSE(helper.writeText(u"before", ClipboardText::Own));
        HANDLE held = ::CreateEventW(nullptr, TRUE, FALSE, L"PelmarTestClipboardHeld");
        HANDLE holder = wine::startThisProgram(std::wstring(L"--hold-clipboard ") + c.holdMs);
        ASSERT_NE(holder, nullptr);
        ASSERT_TRUE(pumpUntil([&] { return ::WaitForSingleObject(held, 0) == WAIT_OBJECT_0; }, 10000)) << "the holder never opened the clipboard";
        EXPECT_EQ(helper.writeText(u"written", ClipboardText::Own), c.error);
        pumpUntil([&] { return ::WaitForSingleObject(holder, 0) == WAIT_OBJECT_0; }, 5000);
        EXPECT_EQ(clipboardText(helper), c.after);
        ::CloseHandle(holder);
        ::CloseHandle(held);
    }
}

// A helper that goes while its promise is outstanding turns it into real data first: the text
// stays on the clipboard for whoever pastes next.
TEST(Win32Clipboard, APromiseOutstandingWhenTheHelperGoesBecomesRealData)
{
    {
        Win32ClipboardHelper helper;
        ASSERT_FALSE(helper.writeText(u"kept after the helper went", ClipboardText::Promise));
    }
    ASSERT_TRUE(::OpenClipboard(nullptr));
    std::u16string text;
    if (HANDLE block = ::GetClipboardData(CF_UNICODETEXT)) {
        if (const auto* units = static_cast<const char16_t*>(::GlobalLock(block))) {
            text = units;
            ::GlobalUnlock(block);
        }
    }
    ::CloseClipboard();
    EXPECT_EQ(text, u"kept after the helper went");
}

TEST(Win32Clipboard, NoReceiptWhenNothingReadsAndTheHelpersOwnReadDoesNotCount)
{
    Win32ClipboardHelper helper;
    wine::KeyWindow ignoring(L"Pelmar ignores pastes");
    ASSERT_TRUE(ignoring.activate());
    EXPECT_FALSE(pasteAndWait(helper, u"nobody reads this"));
    // The text is there for whoever reads it, and our own look does not count.
    EXPECT_EQ(clipboardText(helper), u"nobody reads this");
    EXPECT_FALSE(helper.receiptSeen());
}

// Clipboard monitors, one that reads every change and one that honours the exclusion formats:
// neither is taken for the target, the target's own read still is the receipt, and the one
// that honours the formats never gets the dictated text.
TEST(Win32Clipboard, ClipboardMonitorsAreNeverTakenForTheTargetNorHideItsRead)
{
    for (const bool honouring : {false, true}) {
        SCOPED_TRACE(honouring ? "a monitor honouring the exclusion formats" : "a monitor reading everything");
        HANDLE ready = ::CreateEventW(nullptr, TRUE, FALSE, L"PelmarTestWatcherReady");
        HANDLE read = ::CreateEventW(nullptr, FALSE, FALSE, L"PelmarTestWatcherRead");
        HANDLE gotText = ::CreateEventW(nullptr, FALSE, FALSE, L"PelmarTestWatcherGotText");
        HANDLE stop = ::CreateEventW(nullptr, TRUE, FALSE, L"PelmarTestWatcherStop");
        HANDLE watcher = wine::startThisProgram(honouring ? L"--clipboard-watcher honouring" : L"--clipboard-watcher");
        ASSERT_TRUE(watcher);
        ASSERT_EQ(::WaitForSingleObject(ready, 10000), WAIT_OBJECT_0) << "the watcher never listened";

        Win32ClipboardHelper helper;
        {
            wine::KeyWindow ignoring(L"Pelmar ignores pastes too");
            ASSERT_TRUE(ignoring.activate());
            ::ResetEvent(read);
            EXPECT_FALSE(pasteAndWait(helper, u"watched text")) << "the watcher's read was taken for the receipt";
            if (!honouring) {
                EXPECT_EQ(::WaitForSingleObject(read, 0), WAIT_OBJECT_0) << "the watcher never read, so this showed nothing";
                EXPECT_GE(helper.ignoredReads(), 1);
            }
        }

        // With the watcher still watching, Notepad's own read is the receipt, five times over.
        Notepad notepad;
        ASSERT_TRUE(notepad.running());
        ASSERT_TRUE(notepad.activate());
        ASSERT_FALSE(helper.writeText(u"earlier text", ClipboardText::Own));
        pumpFor(100);
        ::ResetEvent(gotText);
        std::wstring expected;
        for (int paste = 0; paste < 5; ++paste) {
            EXPECT_TRUE(pasteAndWait(helper, u"for the target ")) << "paste " << paste << ": Notepad's read went unseen; ignored " << helper.ignoredReads();
            expected += L"for the target ";
            EXPECT_TRUE(pumpUntil([&] { return notepad.text() == expected; }, 2000)) << std::string(notepad.text().begin(), notepad.text().end());
        }
        if (honouring) {
            EXPECT_EQ(::WaitForSingleObject(gotText, 0), WAIT_TIMEOUT) << "the monitor got the dictated text";
        }
        notepad.setText(L"");

        ::SetEvent(stop);
        ::WaitForSingleObject(watcher, 5000);
        for (HANDLE handle : {watcher, ready, read, gotText, stop}) ::CloseHandle(handle);
    }
}

// Every copy of dictated text, promised or real, carries the formats clipboard history and
// well-behaved monitors honour; the user's own text put back carries none.
TEST(Win32Clipboard, DictatedTextIsMarkedNotForHistoryAndTheUsersOwnIsNot)
{
    Win32ClipboardHelper helper;
    const UINT exclude = ::RegisterClipboardFormatW(L"ExcludeClipboardContentFromMonitorProcessing");
    const UINT history = ::RegisterClipboardFormatW(L"CanIncludeInClipboardHistory");
    struct Case {
        ClipboardText kind;
        bool marked;
    };
    for (const Case c : {Case{ClipboardText::Dictated, true}, Case{ClipboardText::Own, false}, Case{ClipboardText::Promise, true}}) {
        SCOPED_TRACE(int(c.kind));
        ASSERT_FALSE(helper.writeText(u"words", c.kind));
        EXPECT_EQ(::IsClipboardFormatAvailable(exclude) != FALSE, c.marked);
        EXPECT_EQ(::IsClipboardFormatAvailable(history) != FALSE, c.marked);
    }
    EXPECT_EQ(clipboardText(helper), u"words");
}

// A program that opens the clipboard without a window to paste: its read is the receipt.
TEST(Win32Clipboard, AReadWithoutAWindowAfterTheKeystrokeIsTheReceipt)
{
    HANDLE now = ::CreateEventW(nullptr, TRUE, FALSE, L"PelmarTestReadNow");
    HANDLE reader = wine::startThisProgram(L"--windowless-reader");
    ASSERT_TRUE(reader);
    Win32ClipboardHelper helper;
    wine::KeyWindow ignoring(L"Pelmar pastes without a window");
    ASSERT_TRUE(ignoring.activate());
    ASSERT_FALSE(helper.writeText(u"read without a window", ClipboardText::Promise));
    helper.armReceipt();
    ::SetEvent(now);
    EXPECT_TRUE(pumpUntil([&] { return helper.receiptSeen(); }, 3000));
    ASSERT_EQ(::WaitForSingleObject(reader, 5000), WAIT_OBJECT_0);
    DWORD code = 9;
    ::GetExitCodeProcess(reader, &code);
    EXPECT_EQ(code, 0u) << "the reader got no text";
    for (HANDLE handle : {reader, now}) ::CloseHandle(handle);
}

// Another program reads the promise after the keystroke was armed, before the target pastes:
// it gets the text, the text is promised again over what was rendered for it, and the
// target's own read is still the receipt, after which the earlier text comes back.
TEST(Win32Clipboard, ATargetsReadAfterAnotherProgramsIsStillTheReceipt)
{
    HANDLE now = ::CreateEventW(nullptr, TRUE, FALSE, L"PelmarTestReadNow");
    HANDLE reader = wine::startThisProgram(L"--late-reader");
    ASSERT_TRUE(reader);
    Win32ClipboardHelper helper;
    Notepad notepad;
    ASSERT_TRUE(notepad.running());
    ASSERT_TRUE(notepad.activate());
    ASSERT_FALSE(helper.writeText(u"earlier text", ClipboardText::Own));

    ASSERT_FALSE(helper.writeText(u"read twice", ClipboardText::Promise));
    helper.armReceipt();
    ::SetEvent(now);
    ASSERT_EQ(::WaitForSingleObject(reader, 5000), WAIT_OBJECT_0);
    DWORD code = 9;
    ::GetExitCodeProcess(reader, &code);
    ASSERT_EQ(code, 0u) << "the other program got no text";
    EXPECT_FALSE(helper.receiptSeen()) << "another program's read was taken for the target's";
    pumpFor(100);  // the promise is made again once the reader has closed the clipboard

    ASSERT_TRUE(sendStrokes(kCtrlV));
    EXPECT_TRUE(pumpUntil([&] { return helper.receiptSeen(); }, 1500)) << "Notepad's read went unseen";
    EXPECT_TRUE(pumpUntil([&] { return notepad.text() == L"read twice"; }, 2000));
    pumpFor(220);
    EXPECT_EQ(helper.sequence(), helper.lastWriteSequence()) << "the earlier text would not be put back";
    for (HANDLE handle : {reader, now}) ::CloseHandle(handle);
}

TEST(Win32Clipboard, TheSelectionIsCopiedWithTheCopyKeystrokeAndTheClipboardRestored)
{
    Win32ClipboardHelper helper;
    Notepad notepad;
    ASSERT_TRUE(notepad.running());
    notepad.setText(L"the selected words");
    ASSERT_TRUE(notepad.activate());
    notepad.selectAll();
    ASSERT_FALSE(helper.writeText(u"kept meanwhile", ClipboardText::Own));

    const std::optional<std::u16string> earlier = clipboardText(helper);
    const std::uint32_t before = helper.sequence();
    ASSERT_TRUE(sendStrokes(kCtrlC));
    ASSERT_TRUE(pumpUntil([&] { return helper.sequence() != before; }, 800)) << "the copy never reached the clipboard";
    pumpFor(40);
    EXPECT_EQ(clipboardText(helper), u"the selected words");
    ASSERT_FALSE(helper.writeText(*earlier, ClipboardText::Own));
    EXPECT_EQ(clipboardText(helper), u"kept meanwhile");
}

// The window in front as the paste sees it, with Notepad in front.
TEST(Win32Foreground, NotepadsRecordAndItsProcess)
{
    Notepad notepad;
    ASSERT_TRUE(notepad.running());
    ASSERT_TRUE(notepad.activate());
    const std::optional<ForegroundWindow> front = foregroundWindow();
    ASSERT_TRUE(front);
    EXPECT_EQ(front->window, std::uint64_t(reinterpret_cast<std::uintptr_t>(notepad.window())));
    EXPECT_EQ(front->processId, notepad.processId());
    EXPECT_EQ(front->title.rfind("Pelmar notepad ", 0), 0u) << front->title;  // the title the test gave it
    std::string image = front->imagePath;
    for (char& c : image) c = char(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_TRUE(image.size() > 12 && image.compare(image.size() - 12, 12, "\\notepad.exe") == 0) << front->imagePath;
    // Wine runs every process at the same level: not elevated.
    EXPECT_FALSE(foregroundIsElevated());
    EXPECT_TRUE(modifiersHeld().empty());

    const std::optional<PillTarget> target = pillTargetForForeground();
    ASSERT_TRUE(target);
    EXPECT_EQ(target->scale, 1.0);  // Wine reports 96 DPI
    EXPECT_EQ(target->x, (1280 - 340) / 2);
}

// The pill's place over made-up answers: no window in front, its monitor gone, other DPIs.
TEST(Win32Foreground, ThePillsPlaceFromTheSystemsAnswers)
{
    static HWND front;
    static RECT area;
    static bool monitorKnown;
    static UINT dpi;
    const WindowQueries fake{[] { return front; },
                             [](HWND, RECT& work) {
                                 work = area;
                                 return monitorKnown;
                             },
                             [](HWND) { return dpi; }};
    front = nullptr;
    EXPECT_FALSE(pillTargetForForeground(fake)) << "no window in front";

    front = reinterpret_cast<HWND>(std::uintptr_t(0x1234));
    area = RECT{1920, 0, 4800, 1560};  // a second monitor, to the right
    monitorKnown = false;
    EXPECT_FALSE(pillTargetForForeground(fake)) << "no monitor for the window";

    monitorKnown = true;
    struct Case {
        UINT dpi;
        PillTarget expected;
    };
    for (const Case& c : {Case{144, {3105, 1404, 1.5}}, Case{96, {3190, 1456, 1.0}}, Case{0, {3190, 1456, 1.0}}}) {
        dpi = c.dpi;
        EXPECT_EQ(pillTargetForForeground(fake), c.expected) << c.dpi;
    }
}

// Elevation over made-up answers of the system (Wine runs every process at one level).
TEST(Win32Foreground, ElevationFromTheIntegrityAnswers)
{
    constexpr DWORD kMedium = 0x2000;
    constexpr DWORD kHigh = 0x3000;
    struct Case {
        IntegrityAnswers answers;
        bool elevated;
        const char* what;
    };
    const Case cases[] = {
        {{true, 0, kHigh, 0, kMedium}, true, "a higher level"},
        {{true, 0, kMedium, 0, kMedium}, false, "the same level"},
        {{true, 0, kMedium, 0, kHigh}, false, "a lower level"},
        {{false, ERROR_ACCESS_DENIED, std::nullopt, 0, kMedium}, true, "opening refused"},
        {{false, ERROR_INVALID_PARAMETER, std::nullopt, 0, kMedium}, false, "the process is gone"},
        {{true, 0, std::nullopt, ERROR_ACCESS_DENIED, kMedium}, true, "its level refused"},
        {{true, 0, std::nullopt, ERROR_INVALID_HANDLE, kMedium}, false, "its level unreadable otherwise"},
        {{true, 0, kHigh, 0, std::nullopt}, false, "our own level unreadable"},
    };
    for (const Case& c : cases) EXPECT_EQ(isElevated(c.answers), c.elevated) << c.what;
}

}  // namespace
}  // namespace pelmar::dictation
