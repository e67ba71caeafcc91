#include "clipboard/clipboard_x11.h"

#include "platform/x11_errors.h"

#include "thread_name.h"

#include <QByteArray>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#undef Status

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <future>
#include <mutex>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace pelmar::dictation {
namespace {

const QString kHelperMissing = QStringLiteral("The clipboard helper isn't running.");
const QString kBusy = QStringLiteral("The clipboard is busy. Try again in a moment.");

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
    Atom clipboard = 0, targets = 0, utf8 = 0, textAtom = 0, plain = 0, incoming = 0, primary = XA_PRIMARY;
    int fixesEvent = 0;
    QByteArray owned;            // the text we offer, UTF-8
    bool ownsPrimary = false;
    bool promised = false;       // the latest write was a paste's promise
    // A read of another program's text in progress.
    std::function<void(std::optional<QByteArray>)> pendingRead;
    std::chrono::steady_clock::time_point readDeadline;

    // Shared with the paste worker.
    std::atomic<std::uint32_t> sequence{0};
    std::atomic<std::uint32_t> lastWrite{0};
    std::atomic<bool> armed{false};
    std::atomic<bool> receipt{false};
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
        incoming = XInternAtom(display, "PELMAR_CLIPBOARD", False);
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
            if (event.xselectionclear.selection == clipboard) owned.clear();
            if (event.xselectionclear.selection == primary) ownsPrimary = false;
            break;
        case SelectionNotify:
            if (pendingRead && event.xselection.requestor == window) {
                if (event.xselection.property == None) {
                    finishRead(std::nullopt);
                } else {
                    finishRead(takeProperty());
                }
            }
            break;
        default: break;
        }
    }

    std::optional<QByteArray> takeProperty()
    {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, window, incoming, 0, 1 << 24, True, AnyPropertyType, &type, &format, &count,
                               &after, &data) != Success) {
            return std::nullopt;
        }
        std::optional<QByteArray> result;
        if (data && format == 8 && (type == utf8 || type == XA_STRING || type == plain || type == textAtom)) {
            result = QByteArray(reinterpret_cast<const char*>(data), qsizetype(count));
            if (type == XA_STRING) result = QString::fromLatin1(*result).toUtf8();
        }
        if (data) XFree(data);
        return result;  // an INCR transfer (very large text) is not read: counted as no text
    }

    void finishRead(std::optional<QByteArray> received)
    {
        auto done = std::move(pendingRead);
        pendingRead = nullptr;
        if (done) done(std::move(received));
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
        const bool ours = (request.selection == clipboard && !owned.isNull()) || (request.selection == primary && ownsPrimary);
        if (!ours) {
            reply.property = None;
        } else if (request.target == targets) {
            const Atom offered[] = {targets, utf8, plain, XA_STRING, textAtom};
            XChangeProperty(display, request.requestor, reply.property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(offered), int(std::size(offered)));
        } else if (request.target == utf8 || request.target == plain || request.target == textAtom || request.target == XA_STRING) {
            const QByteArray data = request.target == XA_STRING ? QString::fromUtf8(owned).toLatin1() : owned;
            XChangeProperty(display, request.requestor, reply.property, request.target == XA_STRING ? XA_STRING : utf8,
                            8, PropModeReplace, reinterpret_cast<const unsigned char*>(data.constData()), int(data.size()));
            if (promised && armed) receipt = true;
        } else {
            reply.property = None;
        }
        XSendEvent(display, request.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
        XFlush(display);
    }

    bool own(const QString& value, bool delayed, bool alsoPrimary)
    {
        owned = value.toUtf8();
        if (owned.isNull()) owned = QByteArray("");
        promised = delayed;
        armed = false;
        receipt = false;
        awaitingOwnNotify = true;
        XSetSelectionOwner(display, clipboard, window, CurrentTime);
        ownsPrimary = alsoPrimary;
        if (alsoPrimary) XSetSelectionOwner(display, primary, window, CurrentTime);
        XSync(display, False);
        if (XGetSelectionOwner(display, clipboard) != window) {
            awaitingOwnNotify = false;
            return false;
        }
        if (!fixesEvent) lastWrite = ++sequence;  // without XFixes, count our own writes at least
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

Status X11ClipboardHelper::writeText(const QString& text, bool delayed, bool alsoPrimary)
{
    if (!helperRunning(m_state->running)) return failure(kHelperMissing);
    State* state = m_state.get();
    const std::optional<bool> owned = state->call<bool>(
        [state, text, delayed, alsoPrimary](std::function<void(bool)> answer) { answer(state->own(text, delayed, alsoPrimary)); },
        std::chrono::seconds(2));
    if (!owned) return failure(kHelperMissing);
    if (!*owned) return failure(kBusy);
    // Wait briefly for our own owner change to be counted, so lastWriteSequence() is current.
    for (int i = 0; i < 100 && state->awaitingOwnNotify; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return success();
}

Result<std::optional<QString>> X11ClipboardHelper::readText()
{
    if (!helperRunning(m_state->running)) return Error::text(kHelperMissing);
    State* state = m_state.get();
    using Answer = std::optional<std::optional<QByteArray>>;  // outer empty: busy
    const std::optional<Answer> answer = state->call<Answer>(
        [state](std::function<void(Answer)> reply) {
            if (!state->owned.isNull() && XGetSelectionOwner(state->display, state->clipboard) == state->window) {
                reply(std::optional<QByteArray>(state->owned));  // our own text, without a round trip
                return;
            }
            if (state->pendingRead) {
                reply(std::nullopt);
                return;
            }
            if (XGetSelectionOwner(state->display, state->clipboard) == None) {
                reply(std::optional<QByteArray>(std::nullopt));
                return;
            }
            state->pendingRead = [reply](std::optional<QByteArray> text) { reply(Answer(std::move(text))); };
            state->readDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            XConvertSelection(state->display, state->clipboard, state->utf8, state->incoming, state->window, CurrentTime);
            XFlush(state->display);
        },
        std::chrono::seconds(3));
    if (!answer) return Error::text(kHelperMissing);
    if (!*answer) return Error::text(kBusy);
    const std::optional<QByteArray>& text = **answer;
    if (!text) return std::optional<QString>();
    return std::optional<QString>(QString::fromUtf8(*text));
}

std::uint32_t X11ClipboardHelper::sequence() { return m_state->sequence; }
std::uint32_t X11ClipboardHelper::lastWriteSequence() { return m_state->lastWrite; }
void X11ClipboardHelper::armReceipt() { m_state->armed = true; }
bool X11ClipboardHelper::receiptSeen() { return m_state->receipt; }

}  // namespace pelmar::dictation
