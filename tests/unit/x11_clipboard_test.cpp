// The X11 clipboard helper against a real X server (Xvfb started by the test), with this test
// acting as the other program: an owner that answers (or refuses) when it chooses, a reader
// of the clipboard and of the primary selection.

#include "clipboard/clipboard_x11.h"
#include "support/xvfb_server.h"

#include <gtest/gtest.h>

// After GoogleTest: Xlib's macros (None, Bool, Status) would clash with its names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

namespace pelmar::dictation {
namespace {

using namespace std::chrono_literals;

// Polls `done` until it holds, for at most 20 s (far past any start of a helper program).
template <class Done>
bool waitUntil(Done done)
{
    for (int i = 0; i < 2000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

class X11ClipboardTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_server.start(); }
    static void TearDownTestSuite() { s_server.stop(); }

    void SetUp() override
    {
        m_display = XOpenDisplay(nullptr);
        ASSERT_NE(m_display, nullptr) << "Xvfb did not start";
        m_window = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 0, 0, 1, 1, 0, 0, 0);
        m_clipboard = atom("CLIPBOARD");
        m_utf8 = atom("UTF8_STRING");
        ASSERT_TRUE(m_helper.start());
    }

    void TearDown() override
    {
        m_helper.stop();
        if (m_display) XCloseDisplay(m_display);
    }

    Atom atom(const char* name) { return XInternAtom(m_display, name, False); }

    void own(Atom selection)
    {
        XSetSelectionOwner(m_display, selection, m_window, CurrentTime);
        XSync(m_display, False);
    }

    // The next event of `type` for this test's window, within `limit`.
    std::optional<XEvent> next(int type, std::chrono::milliseconds limit)
    {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            XEvent event;
            if (XCheckTypedEvent(m_display, type, &event)) return event;
            std::this_thread::sleep_for(5ms);
        }
        return std::nullopt;
    }

    // Answers a request for this test's selection: the text, or a refusal.
    void answer(const XSelectionRequestEvent& request, const std::optional<std::string>& text)
    {
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.requestor = request.requestor;
        reply.selection = request.selection;
        reply.target = request.target;
        reply.time = request.time;
        reply.property = text ? request.property : None;
        if (text) {
            XChangeProperty(m_display, request.requestor, request.property, m_utf8, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(text->data()), int(text->size()));
        }
        XSendEvent(m_display, request.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
        XSync(m_display, False);
    }

    // Reads `selection` as `target` as another program would: the property's bytes, none when refused.
    std::optional<std::string> request(Atom selection, Atom target)
    {
        const Atom property = atom("TEST_READ");
        XConvertSelection(m_display, selection, target, property, m_window, CurrentTime);
        XSync(m_display, False);
        const std::optional<XEvent> notify = next(SelectionNotify, 2000ms);
        if (!notify || notify->xselection.property == None) return std::nullopt;
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(m_display, m_window, property, 0, 1 << 20, True, AnyPropertyType, &type, &format, &count, &after, &data);
        std::string bytes;
        if (data && format == 8) bytes.assign(reinterpret_cast<const char*>(data), count);
        if (data && format == 32) {
            for (unsigned long i = 0; i < count; ++i) {
                char* name = XGetAtomName(m_display, Atom(reinterpret_cast<const long*>(data)[i]));
                bytes += std::string(name) + " ";
                XFree(name);
            }
        }
        if (data) XFree(data);
        return bytes;
    }

    static inline test_support::XvfbServer s_server;
    Display* m_display = nullptr;
    Window m_window = 0;
    Atom m_clipboard = 0;
    Atom m_utf8 = 0;
    X11ClipboardHelper m_helper;
};

// An owner refuses a read only after the read gave up and the next one is under way: the
// refusal belongs to the first read and must not end the second with no text.
TEST_F(X11ClipboardTest, ALateRefusalIsNotTheAnswerToTheNextRead)
{
    own(m_clipboard);
    auto first = std::async(std::launch::async, [this] { return m_helper.readText(); });
    const std::optional<XEvent> firstRequest = next(SelectionRequest, 2000ms);
    ASSERT_TRUE(firstRequest);
    ASSERT_EQ(first.wait_for(6s), std::future_status::ready) << "the first read gives up";
    const auto gaveUp = first.get();
    ASSERT_TRUE(gaveUp.ok());
    EXPECT_FALSE(gaveUp.value().has_value());

    auto second = std::async(std::launch::async, [this] { return m_helper.readText(); });
    const std::optional<XEvent> secondRequest = next(SelectionRequest, 2000ms);
    ASSERT_TRUE(secondRequest);
    answer(firstRequest->xselectionrequest, std::nullopt);
    std::this_thread::sleep_for(200ms);
    answer(secondRequest->xselectionrequest, std::string("the right text"));
    const auto read = second.get();
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read.value(), std::optional<std::string>("the right text"));
}

// A paste into a terminal that pastes the primary selection: its read there is the receipt,
// and afterwards the primary selection holds what the user had, or nobody holds it.
TEST_F(X11ClipboardTest, APromiseThroughThePrimarySelectionIsReceivedAndPutBack)
{
    const Atom primary = XA_PRIMARY;
    for (const std::optional<std::string>& earlier : {std::optional<std::string>("ls -la"), std::optional<std::string>()}) {
        SCOPED_TRACE(earlier.value_or("nothing selected before"));
        ASSERT_TRUE(m_helper.writeText("hello xterm", ClipboardText::Promise, true).ok());
        m_helper.armReceipt(m_window);  // the terminal in front is this test's client
        EXPECT_FALSE(m_helper.receiptSeen());
        EXPECT_EQ(request(primary, m_utf8), std::optional<std::string>("hello xterm"));
        EXPECT_TRUE(m_helper.receiptSeen());
        ASSERT_TRUE(m_helper.restorePrimary(earlier).ok());
        EXPECT_EQ(request(primary, m_utf8), earlier) << "refused when there was nothing";
        if (!earlier) {
            EXPECT_EQ(XGetSelectionOwner(m_display, primary), Window(None));
        }
    }
}

// Someone selects text between the paste and the restore: their selection stands.
TEST_F(X11ClipboardTest, ASelectionMadeMeanwhileIsLeftAlone)
{
    ASSERT_TRUE(m_helper.writeText("hello xterm", ClipboardText::Promise, true).ok());
    own(XA_PRIMARY);
    ASSERT_TRUE(m_helper.restorePrimary(std::string("ls -la")).ok());
    EXPECT_EQ(XGetSelectionOwner(m_display, XA_PRIMARY), m_window);
}

// Clipboard managers keep what is offered with the password manager's hint out of their
// history: every copy of dictated text carries it (the promise, and the text kept on the
// clipboard after a paste nobody took), the user's own text does not, nor the user's primary
// selection put back beside a dictated clipboard.
TEST_F(X11ClipboardTest, DictatedTextAsksClipboardManagersNotToKeepIt)
{
    const Atom hint = atom("x-kde-passwordManagerHint");
    const Atom primary = XA_PRIMARY;
    auto hinted = [&](Atom selection) {
        const bool listed = request(selection, atom("TARGETS")).value_or("").find("x-kde-passwordManagerHint") != std::string::npos;
        const std::optional<std::string> value = request(selection, hint);
        EXPECT_EQ(listed, value.has_value()) << "the hint listed and served differ";
        return listed && value == std::optional<std::string>("secret");
    };
    struct Case {
        ClipboardText kind;
        bool secret;
    };
    for (const Case c : {Case{ClipboardText::Promise, true}, Case{ClipboardText::Dictated, true}, Case{ClipboardText::Own, false}}) {
        SCOPED_TRACE(int(c.kind));
        ASSERT_TRUE(m_helper.writeText("words", c.kind, true).ok());
        EXPECT_EQ(hinted(m_clipboard), c.secret);
        EXPECT_EQ(hinted(primary), c.secret);
        EXPECT_EQ(request(m_clipboard, m_utf8), std::optional<std::string>("words"));
    }

    ASSERT_TRUE(m_helper.writeText("dictated", ClipboardText::Dictated, true).ok());
    ASSERT_TRUE(m_helper.restorePrimary(std::string("selected by the user")).ok());
    EXPECT_TRUE(hinted(m_clipboard));
    EXPECT_FALSE(hinted(primary));
    EXPECT_EQ(request(primary, m_utf8), std::optional<std::string>("selected by the user"));
}

// The receipt is a read by the window in front: its own X client, or its process. Anyone else
// who reads the promise after the keystroke (a clipboard manager under any name, autocutsel, a
// manager that is on no list) still gets the text, but its read is not the paste going in.
TEST_F(X11ClipboardTest, OnlyTheWindowInFrontsReadIsTheReceipt)
{
    char folder[] = "/tmp/pelmar-manager-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    auto readAs = [](const std::string& program) {
        std::string out;
        if (FILE* pipe = popen((program + " -o -selection clipboard -t UTF8_STRING").c_str(), "r")) {
            char buffer[256];
            while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, got);
            pclose(pipe);
        }
        return out;
    };
    // xclip under a manager's name, under a name on no list, and as itself.
    for (const std::string name : {"copyq", "my-clipboard-keeper", "xclip"}) {
        SCOPED_TRACE(name);
        const std::string reader = std::string(folder) + "/" + name;
        ASSERT_EQ(std::system(("cp /usr/bin/xclip " + reader).c_str()), 0) << "xclip is needed";
        ASSERT_TRUE(m_helper.writeText("dictated", ClipboardText::Promise, false).ok());
        m_helper.armReceipt(m_window);
        EXPECT_EQ(readAs(reader), "dictated");
        EXPECT_FALSE(m_helper.receiptSeen()) << "another program's read was taken for the paste";
        EXPECT_EQ(request(m_clipboard, m_utf8), std::optional<std::string>("dictated"));
        EXPECT_TRUE(m_helper.receiptSeen());
        std::remove(reader.c_str());
    }
    rmdir(folder);
}

// The primary selection is the terminal's selection only while the terminal's program owns it.
TEST_F(X11ClipboardTest, ThePrimarySelectionsOwnerIsTold)
{
    own(XA_PRIMARY);
    EXPECT_TRUE(m_helper.primaryOwnedBy(m_window));
    ASSERT_EQ(std::system("printf 'elsewhere' | xclip -selection primary -loops 1 -quiet >/dev/null 2>&1 &"), 0);
    ASSERT_TRUE(waitUntil([&] { return XGetSelectionOwner(m_display, XA_PRIMARY) != m_window && XGetSelectionOwner(m_display, XA_PRIMARY) != None; }));
    EXPECT_FALSE(m_helper.primaryOwnedBy(m_window));
    EXPECT_EQ(m_helper.readPrimary().value(), std::optional<std::string>("elsewhere"));  // which ends xclip
}

// With nothing in front (no active window, no focus), no read is the receipt.
TEST_F(X11ClipboardTest, WithNothingInFrontNoReadIsTheReceipt)
{
    XSetInputFocus(m_display, None, RevertToNone, CurrentTime);
    XSync(m_display, False);
    ASSERT_TRUE(m_helper.writeText("dictated", ClipboardText::Promise, false).ok());
    m_helper.armReceipt(0);
    EXPECT_EQ(request(m_clipboard, m_utf8), std::optional<std::string>("dictated"));
    EXPECT_FALSE(m_helper.receiptSeen());
}

// Without the window manager's hint the window with the keyboard focus is the one in front.
TEST_F(X11ClipboardTest, WithoutAnActiveWindowTheFocusedOneIsInFront)
{
    XMapWindow(m_display, m_window);
    XSync(m_display, False);
    std::this_thread::sleep_for(100ms);
    XSetInputFocus(m_display, m_window, RevertToNone, CurrentTime);
    XSync(m_display, False);
    ASSERT_TRUE(m_helper.writeText("dictated", ClipboardText::Promise, false).ok());
    m_helper.armReceipt(0);
    EXPECT_EQ(request(m_clipboard, m_utf8), std::optional<std::string>("dictated"));
    EXPECT_TRUE(m_helper.receiptSeen());
    XUnmapWindow(m_display, m_window);
    XSync(m_display, False);
}

// Chromium reads once to announce a paste to a page, after one ask for the targets, and the
// page's read is a second one; its own fields (the address bar) read once, after asking for
// the targets several times: that one read is the paste.
TEST_F(X11ClipboardTest, ChromiumsReadsCountByWhatItAskedFirst)
{
    XStoreName(m_display, m_window, "Chromium clipboard");
    XSync(m_display, False);
    struct Case {
        const char* name;
        int asks;
        bool receiptAfterOneRead;
    };
    for (const Case c : {Case{"a page's announcement", 1, false}, Case{"the address bar", 3, true}}) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(m_helper.writeText("dictated", ClipboardText::Promise, false).ok());
        m_helper.armReceipt(m_window);
        for (int i = 0; i < c.asks; ++i) ASSERT_TRUE(request(m_clipboard, atom("TARGETS")).has_value());
        EXPECT_EQ(request(m_clipboard, m_utf8), std::optional<std::string>("dictated"));
        EXPECT_EQ(m_helper.receiptSeen(), c.receiptAfterOneRead);
        EXPECT_EQ(m_helper.receiptUnderWay(), !c.receiptAfterOneRead);
        EXPECT_EQ(request(m_clipboard, m_utf8), std::optional<std::string>("dictated"));
        EXPECT_TRUE(m_helper.receiptSeen()) << "the second read";
    }
}

// A program that read the promise before the paste keystroke (a manager reading every new
// content) is never the receipt, even when it is the window in front.
TEST_F(X11ClipboardTest, AReaderFromBeforeTheArmIsNeverTheReceipt)
{
    ASSERT_TRUE(m_helper.writeText("dictated", ClipboardText::Promise, false).ok());
    EXPECT_EQ(request(m_clipboard, m_utf8), std::optional<std::string>("dictated"));
    m_helper.armReceipt(m_window);
    EXPECT_EQ(request(m_clipboard, m_utf8), std::optional<std::string>("dictated"));
    EXPECT_FALSE(m_helper.receiptSeen());
}

}  // namespace
}  // namespace pelmar::dictation
