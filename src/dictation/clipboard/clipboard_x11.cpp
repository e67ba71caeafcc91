#include "clipboard/clipboard_x11.h"

#include "foreground/desktop_x11.h"

#include "platform/x11_errors.h"

#include "platform/thread_name.h"

#include <QByteArray>

#include <QString>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#undef Status

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace pelmar::dictation {
namespace {

// How long another program may take to answer a read, and how long it may pause between the
// pieces of an incremental (INCR) answer; the whole read never takes longer than the last.
constexpr std::chrono::milliseconds kFirstAnswer{3000};
constexpr std::chrono::milliseconds kBetweenPieces{2000};
constexpr std::chrono::milliseconds kWholeRead{30000};
// Reads take turns through a few windows of their own, so a late answer to a read that timed
// out, a refusal too (it names no property, only the window that asked), is never taken for
// the answer to the next one.
constexpr unsigned kReadWindows = 8;
// How long the clipboard manager may take to save our text when the program ends.
constexpr std::chrono::milliseconds kHandOver{2000};

}  // namespace

struct X11ClipboardHelper::State {
    std::thread thread;
    std::atomic<bool> running{false};
    std::atomic<bool> stopping{false};
    int wake[2] = {-1, -1};
    std::mutex queueMutex;
    std::deque<std::function<void()>> queue;

    // Owned by the helper thread.
    Display* display = nullptr;
    Window window = 0;
    Atom clipboard = 0, targets = 0, utf8 = 0, textAtom = 0, plain = 0, primary = XA_PRIMARY;
    Atom incr = 0, manager = 0, saveTargets = 0, handOverProperty = 0, readProperty = 0;
    // Clipboard managers leave text offered with this hint out of their history (dictated text
    // is on the clipboard only for the moment of the paste).
    Atom passwordManagerHint = 0;
    Window readWindows[kReadWindows] = {};
    unsigned readCount = 0;
    int fixesEvent = 0;
    QByteArray owned;            // the text we offer as the clipboard, UTF-8; null: none
    QByteArray ownedPrimary;     // the text we offer as the primary selection; null: none
    bool promised = false;       // the latest write was a paste's promise
    // Dictated text is offered with the secret hint, per selection: the clipboard's latest
    // write, and the primary selection's unless the user's own was put back there.
    bool secret = false;
    bool secretPrimary = false;
    bool primaryIsPromise = false;  // ... offered as the primary selection too
    // A read of another program's text in progress: the property it asked for, whether the
    // answer comes in pieces, what has come so far.
    std::function<void(std::optional<QByteArray>)> pendingRead;
    std::chrono::steady_clock::time_point readDeadline;
    std::chrono::steady_clock::time_point readGiveUp;
    Window readWindow = 0;
    bool readInPieces = false;
    QByteArray readSoFar;
    Atom readType = 0;
    // Programs that read a paste's promise before the receipt was armed (clipboard managers):
    // their later reads are not the target's.
    std::vector<Window> earlyReaders;
    // Reads of a paste's promise after the arm, by reader; and which readers are Chromium's.
    std::map<Window, int> armedReads;
    std::map<Window, int> armedTargetAsks;  // requests for the targets after the arm, by reader
    std::map<Window, bool> chromiumReaders;
    // The program in front for this paste, once a read after the arm asked (none: nothing in
    // front, no read is the receipt).
    std::optional<std::optional<X11Client>> front;

    // Shared with the paste worker.
    std::atomic<std::uint32_t> sequence{0};
    std::atomic<std::uint32_t> lastWrite{0};
    std::atomic<bool> armed{false};
    std::atomic<std::uint64_t> armedFront{0};  // the window in front at the arm; 0: not known
    std::atomic<bool> receipt{false};
    std::atomic<bool> receiptUnderWay{false};  // Chromium has read once since the arm
    std::atomic<bool> awaitingOwnNotify{false};

    void post(std::function<void()> task)
    {
        {
            std::lock_guard lock(queueMutex);
            queue.push_back(std::move(task));
        }
        const char byte = 1;
        [[maybe_unused]] const ssize_t written = ::write(wake[1], &byte, 1);
    }

    // Runs `task` on the helper thread and waits for its answer.
    template <class T>
    std::optional<T> call(std::function<void(std::function<void(T)>)> task, std::chrono::milliseconds limit)
    {
        auto promise = std::make_shared<std::promise<T>>();
        std::future<T> future = promise->get_future();
        post([task = std::move(task), promise] {
            task([promise](T value) { promise->set_value(std::move(value)); });
        });
        if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
        return future.get();
    }

    void run()
    {
        setCurrentThreadName("dictation-clipboard");
        display = x11::openDisplay();
        if (!display) return;
        const Window root = DefaultRootWindow(display);
        window = XCreateSimpleWindow(display, root, -10, -10, 1, 1, 0, 0, 0);
        XSelectInput(display, window, PropertyChangeMask);
        clipboard = XInternAtom(display, "CLIPBOARD", False);
        targets = XInternAtom(display, "TARGETS", False);
        utf8 = XInternAtom(display, "UTF8_STRING", False);
        textAtom = XInternAtom(display, "TEXT", False);
        plain = XInternAtom(display, "text/plain;charset=utf-8", False);
        incr = XInternAtom(display, "INCR", False);
        manager = XInternAtom(display, "CLIPBOARD_MANAGER", False);
        saveTargets = XInternAtom(display, "SAVE_TARGETS", False);
        handOverProperty = XInternAtom(display, "PELMAR_SAVE_TARGETS", False);
        readProperty = XInternAtom(display, "PELMAR_CLIPBOARD", False);
        passwordManagerHint = XInternAtom(display, "x-kde-passwordManagerHint", False);
        for (Window& reader : readWindows) {
            reader = XCreateSimpleWindow(display, root, -10, -10, 1, 1, 0, 0, 0);
            XSelectInput(display, reader, PropertyChangeMask);
        }
        int fixesError = 0;
        if (XFixesQueryExtension(display, &fixesEvent, &fixesError)) {
            XFixesSelectSelectionInput(display, root, clipboard, XFixesSetSelectionOwnerNotifyMask
                                                                     | XFixesSelectionWindowDestroyNotifyMask
                                                                     | XFixesSelectionClientCloseNotifyMask);
        }
        XSync(display, False);
        running = true;

        while (!stopping) {
            pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake[0], POLLIN, 0}};
            if (XPending(display) == 0) ::poll(fds, 2, pendingRead ? 20 : -1);
            char buffer[64];
            while (::read(wake[0], buffer, sizeof buffer) > 0) {
            }
            std::deque<std::function<void()>> tasks;
            {
                std::lock_guard lock(queueMutex);
                tasks.swap(queue);
            }
            for (auto& task : tasks) task();
            while (XPending(display) > 0) {
                XEvent event;
                XNextEvent(display, &event);
                handle(event);
            }
            if (pendingRead && std::chrono::steady_clock::now() > readDeadline) finishRead(std::nullopt);
        }
        running = false;
        handOver();
        for (Window reader : readWindows) XDestroyWindow(display, reader);
        XDestroyWindow(display, window);
        x11::closeDisplay(display);
    }

    void handle(XEvent& event)
    {
        if (fixesEvent && event.type == fixesEvent + XFixesSelectionNotify) {
            const auto& notify = reinterpret_cast<XFixesSelectionNotifyEvent&>(event);
            if (notify.selection != clipboard) return;
            const std::uint32_t now = ++sequence;
            if (notify.owner == window && awaitingOwnNotify.exchange(false)) lastWrite = now;
            return;
        }
        switch (event.type) {
        case SelectionRequest: serve(event.xselectionrequest); break;
        case SelectionClear:
            if (event.xselectionclear.selection == clipboard) owned = QByteArray();
            if (event.xselectionclear.selection == primary) ownedPrimary = QByteArray();
            break;
        case SelectionNotify: {
            const XSelectionEvent& notify = event.xselection;
            // Only the answer to the read under way, sent to its own window.
            if (!pendingRead || readInPieces || notify.requestor != readWindow) break;
            if (notify.property == None) {
                finishRead(std::nullopt);
            } else if (notify.property == readProperty) {
                takeAnswer();
            }
            break;
        }
        case PropertyNotify:
            // The next piece of an incremental answer.
            if (pendingRead && readInPieces && event.xproperty.window == readWindow && event.xproperty.atom == readProperty
                && event.xproperty.state == PropertyNewValue) {
                takePiece();
            }
            break;
        default: break;
        }
    }

    struct Property {
        Atom type = 0;
        int format = 0;
        QByteArray bytes;
        bool ok = false;
    };

    // Reads and deletes the read property (deleting it asks an incremental sender for more).
    Property takeReadProperty()
    {
        Property property;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, readWindow, readProperty, 0, 1 << 24, True, AnyPropertyType, &property.type,
                               &property.format, &count, &after, &data) != Success) {
            return property;
        }
        property.ok = true;
        if (data) {
            const int unit = property.format == 32 ? int(sizeof(long)) : property.format / 8;
            property.bytes = QByteArray(reinterpret_cast<const char*>(data), qsizetype(count) * std::max(unit, 1));
            XFree(data);
        }
        return property;
    }

    bool isText(Atom type) const { return type == utf8 || type == XA_STRING || type == plain || type == textAtom; }

    std::optional<QByteArray> asUtf8(Atom type, const QByteArray& bytes) const
    {
        if (!isText(type)) return std::nullopt;
        return type == XA_STRING ? QString::fromLatin1(bytes).toUtf8() : bytes;
    }

    void takeAnswer()
    {
        const Property property = takeReadProperty();
        if (!property.ok) return finishRead(std::nullopt);
        if (property.type == incr) {
            // Large text comes in pieces, each announced by a new value of the property.
            readInPieces = true;
            readSoFar.clear();
            readType = 0;
            readDeadline = std::min(std::chrono::steady_clock::now() + kBetweenPieces, readGiveUp);
            XFlush(display);
            return;
        }
        if (property.format != 8) return finishRead(std::nullopt);
        finishRead(asUtf8(property.type, property.bytes));
    }

    void takePiece()
    {
        const Property piece = takeReadProperty();
        XFlush(display);
        if (!piece.ok || (piece.format != 8 && !piece.bytes.isEmpty())) return finishRead(std::nullopt);
        if (piece.bytes.isEmpty()) return finishRead(asUtf8(readType, readSoFar));  // the empty piece ends it
        if (readType == 0) readType = piece.type;
        readSoFar += piece.bytes;
        // An owner that keeps sending is waited for, up to the whole read's limit.
        readDeadline = std::min(std::chrono::steady_clock::now() + kBetweenPieces, readGiveUp);
    }

    void finishRead(std::optional<QByteArray> received)
    {
        auto done = std::move(pendingRead);
        pendingRead = nullptr;
        readInPieces = false;
        readSoFar.clear();
        if (done) done(std::move(received));
    }

    void startRead(Atom selection, std::function<void(std::optional<QByteArray>)> done)
    {
        pendingRead = std::move(done);
        readWindow = readWindows[readCount++ % kReadWindows];
        readInPieces = false;
        readSoFar.clear();
        const auto now = std::chrono::steady_clock::now();
        readDeadline = now + kFirstAnswer;
        readGiveUp = now + kWholeRead;
        XDeleteProperty(display, readWindow, readProperty);
        XConvertSelection(display, selection, utf8, readProperty, readWindow, CurrentTime);
        XFlush(display);
    }

    // At the end, text we still own would vanish with us: a clipboard manager (the owner of
    // CLIPBOARD_MANAGER) is asked to keep it, and its reads are served until it says done.
    void handOver()
    {
        if (owned.isNull() || XGetSelectionOwner(display, clipboard) != window) return;
        if (XGetSelectionOwner(display, manager) == None) return;
        XConvertSelection(display, manager, saveTargets, handOverProperty, window, CurrentTime);
        XFlush(display);
        const auto until = std::chrono::steady_clock::now() + kHandOver;
        while (std::chrono::steady_clock::now() < until) {
            if (XPending(display) == 0) {
                pollfd fd{ConnectionNumber(display), POLLIN, 0};
                ::poll(&fd, 1, 20);
                continue;
            }
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == SelectionNotify && event.xselection.selection == manager) return;
            if (event.type == SelectionRequest) serve(event.xselectionrequest);
        }
    }

    // Chromium (and the browsers and apps built on it) reads the text once on every paste
    // keystroke in a page before the page has any of it, even with nothing there to paste
    // into; the page's own read, or its editor's, is a second one. So a single read by
    // Chromium is not a paste that went in, unless it asked for the targets more than once
    // before it (its own fields, the address bar, do: they read only once). Its reads come
    // through a window of its own named "Chromium clipboard".
    bool isChromium(Window reader)
    {
        if (auto known = chromiumReaders.find(reader); known != chromiumReaders.end()) return known->second;
        char* name = nullptr;
        x11::beginErrorTrap();
        const bool named = XFetchName(display, reader, &name) != 0 && name;
        XSync(display, False);
        const bool gone = x11::endErrorTrap() != 0;
        const bool chromium = named && !gone && std::strcmp(name, "Chromium clipboard") == 0;
        if (name) XFree(name);
        chromiumReaders.emplace(reader, chromium);
        return chromium;
    }

    // The program of the window in front: the window named, else (no window manager's hint)
    // the one with the keyboard focus.
    std::optional<X11Client> clientInFront(std::uint64_t named)
    {
        Window inFront = Window(named);
        if (inFront == 0) {
            int revert = 0;
            XGetInputFocus(display, &inFront, &revert);
            if (inFront == None || inFront == PointerRoot) return std::nullopt;
        }
        x11::beginErrorTrap();
        std::optional<X11Client> client = x11ClientOf(display, inFront);
        XSync(display, False);
        if (x11::endErrorTrap() != 0) return std::nullopt;
        return client;
    }

    // Whether `made` was made by the program `client` (its X client, or its process).
    bool madeBy(Window made, const X11Client& client)
    {
        x11::beginErrorTrap();
        const std::optional<X11Client> maker = x11ClientOf(display, made);
        XSync(display, False);
        if (x11::endErrorTrap() != 0 || !maker) return false;
        return maker->base == client.base || (maker->pid != 0 && maker->pid == client.pid);
    }

    // The receipt is the window in front's read: a reader of its own X client, or of its
    // process (a program may read through another connection). Anyone else who reads just
    // after the keystroke (a clipboard manager under any name, autocutsel) is not the paste.
    bool isFrontsReader(Window reader)
    {
        if (!front) front = clientInFront(armedFront.load());
        return *front && madeBy(reader, **front);
    }

    void serve(const XSelectionRequestEvent& request)
    {
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = request.display;
        reply.requestor = request.requestor;
        reply.selection = request.selection;
        reply.target = request.target;
        reply.time = request.time;
        reply.property = request.property == None ? request.target : request.property;
        const QByteArray& text = request.selection == primary ? ownedPrimary : owned;
        const bool ours = (request.selection == clipboard || request.selection == primary) && !text.isNull();
        const bool hinted = request.selection == primary ? secretPrimary : secret;
        if (!ours) {
            reply.property = None;
        } else if (request.target == targets) {
            if (armed && promised && request.selection == clipboard) ++armedTargetAsks[request.requestor];
            const Atom offered[] = {targets, utf8, plain, XA_STRING, textAtom, passwordManagerHint};
            // The hint is offered with dictated text only: the user's own text is theirs to keep.
            const int count = int(std::size(offered)) - (hinted ? 0 : 1);
            XChangeProperty(display, request.requestor, reply.property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(offered), count);
        } else if (request.target == passwordManagerHint && hinted) {
            static const char kSecret[] = "secret";
            XChangeProperty(display, request.requestor, reply.property, utf8, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(kSecret), int(sizeof kSecret - 1));
        } else if (request.target == utf8 || request.target == plain || request.target == textAtom || request.target == XA_STRING) {
            const QByteArray data = request.target == XA_STRING ? QString::fromUtf8(text).toLatin1() : text;
            XChangeProperty(display, request.requestor, reply.property, request.target == XA_STRING ? XA_STRING : utf8,
                            8, PropModeReplace, reinterpret_cast<const unsigned char*>(data.constData()), int(data.size()));
            // A read of the promise through either selection (a terminal pastes the primary one).
            if (promised && (request.selection == clipboard || primaryIsPromise)) {
                const bool early = std::find(earlyReaders.begin(), earlyReaders.end(), request.requestor) != earlyReaders.end();
                if (!armed && !early) earlyReaders.push_back(request.requestor);
                if (armed && !early && isFrontsReader(request.requestor)) {
                    // Chromium's own fields (the address bar) read the text once, after asking for
                    // the targets several times; a page's announcement read follows one ask.
                    const bool twice = isChromium(request.requestor) && armedTargetAsks[request.requestor] < 2;
                    if (!twice || ++armedReads[request.requestor] >= 2) receipt = true;
                    else receiptUnderWay = true;
                }
            }
        } else {
            reply.property = None;
        }
        XSendEvent(display, request.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
        XFlush(display);
    }

    bool own(const std::string& value, ClipboardText kind, bool alsoPrimary)
    {
        const bool delayed = kind == ClipboardText::Promise;
        secret = kind != ClipboardText::Own;
        owned = QByteArray::fromStdString(value);
        if (owned.isNull()) owned = QByteArray("");
        promised = delayed;
        armed = false;
        receipt = false;
        receiptUnderWay = false;
        earlyReaders.clear();
        armedReads.clear();
        armedTargetAsks.clear();
        chromiumReaders.clear();
        front.reset();
        awaitingOwnNotify = true;
        XSetSelectionOwner(display, clipboard, window, CurrentTime);
        primaryIsPromise = delayed && alsoPrimary;
        if (alsoPrimary) {
            ownedPrimary = owned;
            secretPrimary = secret;
            XSetSelectionOwner(display, primary, window, CurrentTime);
        }
        XSync(display, False);
        if (XGetSelectionOwner(display, clipboard) != window) {
            awaitingOwnNotify = false;
            return false;
        }
        if (!fixesEvent) {
            lastWrite = ++sequence;  // without XFixes, count our own writes at least
            return true;
        }
        // The server sent the owner change's notice before the answers above, so it is queued
        // by now: counted here, the writer need not wait for the loop to come round to it.
        XEvent event;
        while (XCheckTypedEvent(display, fixesEvent + XFixesSelectionNotify, &event)) handle(event);
        return true;
    }
};

X11ClipboardHelper::X11ClipboardHelper() : m_state(std::make_unique<State>()) {}

X11ClipboardHelper::~X11ClipboardHelper() { stop(); }

bool X11ClipboardHelper::start()
{
    if (::pipe2(m_state->wake, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    try {
        m_state->thread = std::thread([state = m_state.get()] { state->run(); });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void X11ClipboardHelper::stop()
{
    if (!m_state->thread.joinable()) return;
    m_state->stopping = true;
    m_state->post([] {});
    m_state->thread.join();
    for (int fd : m_state->wake) ::close(fd);
}

namespace {

// Waits up to 2 s for the helper, as a request would.
bool helperRunning(std::atomic<bool>& running)
{
    for (int waited = 0; !running && waited < 2000; waited += 20) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return running;
}

}  // namespace

TextStatus X11ClipboardHelper::writeText(const std::string& text, ClipboardText kind, bool alsoPrimary)
{
    if (!helperRunning(m_state->running)) return Fault{kClipboardHelperMissingText};
    State* state = m_state.get();
    const std::optional<bool> owned = state->call<bool>(
        [state, text, kind, alsoPrimary](std::function<void(bool)> answer) { answer(state->own(text, kind, alsoPrimary)); },
        std::chrono::seconds(2));
    if (!owned) return Fault{kClipboardHelperMissingText};
    if (!*owned) return Fault{kClipboardBusyText};
    // Wait briefly for our own owner change to be counted, so lastWriteSequence() is current.
    for (int i = 0; i < 100 && state->awaitingOwnNotify; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return succeeded();
}

TextResult<std::optional<std::string>> X11ClipboardHelper::readText() { return read(false); }

TextResult<std::optional<std::string>> X11ClipboardHelper::readPrimary() { return read(true); }

bool X11ClipboardHelper::primaryOwnedBy(std::uint64_t front)
{
    if (!helperRunning(m_state->running)) return false;
    State* state = m_state.get();
    const std::optional<bool> owned = state->call<bool>(
        [state, front](std::function<void(bool)> reply) {
            const Window owner = XGetSelectionOwner(state->display, state->primary);
            const std::optional<X11Client> inFront = state->clientInFront(front);
            reply(owner != None && inFront && state->madeBy(owner, *inFront));
        },
        std::chrono::seconds(2));
    return owned.value_or(false);
}

TextResult<std::optional<std::string>> X11ClipboardHelper::read(bool fromPrimary)
{
    if (!helperRunning(m_state->running)) return Fault{kClipboardHelperMissingText};
    State* state = m_state.get();
    using Answer = std::optional<std::optional<QByteArray>>;  // outer empty: busy
    const std::optional<Answer> answer = state->call<Answer>(
        [state, fromPrimary](std::function<void(Answer)> reply) {
            const Atom selection = fromPrimary ? state->primary : state->clipboard;
            const QByteArray& ours = fromPrimary ? state->ownedPrimary : state->owned;
            const Window owner = XGetSelectionOwner(state->display, selection);
            if (!ours.isNull() && owner == state->window) {
                reply(std::optional<QByteArray>(ours));  // our own text, without a round trip
                return;
            }
            if (state->pendingRead) {
                reply(std::nullopt);
                return;
            }
            if (owner == None) {
                reply(std::optional<QByteArray>(std::nullopt));
                return;
            }
            state->startRead(selection, [reply](std::optional<QByteArray> text) { reply(Answer(std::move(text))); });
        },
        kWholeRead + std::chrono::seconds(2));
    if (!answer) return Fault{kClipboardHelperMissingText};
    if (!*answer) return Fault{kClipboardBusyText};
    const std::optional<QByteArray>& text = **answer;
    if (!text) return std::optional<std::string>();
    return std::optional<std::string>(text->toStdString());
}

TextStatus X11ClipboardHelper::restorePrimary(const std::optional<std::string>& text)
{
    if (!helperRunning(m_state->running)) return Fault{kClipboardHelperMissingText};
    State* state = m_state.get();
    const std::optional<bool> done = state->call<bool>(
        [state, text](std::function<void(bool)> answer) {
            // Someone selected something since: theirs stands.
            if (state->ownedPrimary.isNull() || XGetSelectionOwner(state->display, state->primary) != state->window) {
                answer(true);
                return;
            }
            state->primaryIsPromise = false;
            state->secretPrimary = false;
            if (text) {
                state->ownedPrimary = QByteArray::fromStdString(*text);
                if (state->ownedPrimary.isNull()) state->ownedPrimary = QByteArray("");
            } else {
                // Nothing was selected before: give the selection up rather than keep it and
                // refuse every request.
                state->ownedPrimary = QByteArray();
                XSetSelectionOwner(state->display, state->primary, None, CurrentTime);
                XFlush(state->display);
            }
            answer(true);
        },
        std::chrono::seconds(2));
    if (!done) return Fault{kClipboardHelperMissingText};
    return succeeded();
}

std::uint32_t X11ClipboardHelper::sequence() { return m_state->sequence; }
std::uint32_t X11ClipboardHelper::lastWriteSequence() { return m_state->lastWrite; }
void X11ClipboardHelper::armReceipt(std::uint64_t front)
{
    m_state->armedFront = front;
    m_state->armed = true;
}
bool X11ClipboardHelper::receiptSeen() { return m_state->receipt; }
bool X11ClipboardHelper::receiptUnderWay() { return m_state->receiptUnderWay; }

}  // namespace pelmar::dictation
