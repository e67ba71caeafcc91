#include "host/graceful_quit.h"

#include "bridge/event_hub.h"
#include "core/url_policy.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

namespace pelmar {

void endProcessAfter(std::chrono::milliseconds deadline)
{
    static std::once_flag armed;
    std::call_once(armed, [deadline] {
        // Detached and sharing nothing, so an ordinary end of the process simply takes it along.
        std::thread([deadline] {
            std::this_thread::sleep_for(deadline);
            std::fputs("Pelmar Companion: quitting took too long; ending now.\n", stderr);
            std::fflush(stderr);
            // No destructors: whatever held the end up would hold them up too. The lock of the
            // single instance is released with the process.
            std::_Exit(0);
        }).detach();
    });
}

void quitWhenPagesAreDone(EventHub& events, std::chrono::milliseconds grace, std::chrono::milliseconds deadline)
{
    endProcessAfter(deadline);
    const auto exit = [] { QCoreApplication::exit(0); };
    static bool quitting = false;
    if (quitting || !events.anyListens(QStringLiteral("main"), QString(host_events::kQuitting))) {
        exit();
        return;
    }
    quitting = true;
    // Whichever comes first ends the program, once.
    auto done = std::make_shared<bool>(false);
    auto end = [done, exit] {
        if (*done) return;
        *done = true;
        exit();
    };
    events.listen(QStringLiteral("app:quit-ready"), [end](const QJsonValue&) { end(); });
    QTimer::singleShot(grace, &events, end);
    (void)events.emitTo(QStringLiteral("main"), QString(host_events::kQuitting), QJsonValue(QJsonValue::Null));
}

}  // namespace pelmar
