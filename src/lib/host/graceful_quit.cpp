#include "host/graceful_quit.h"

#include "bridge/event_hub.h"
#include "core/url_policy.h"

#include <QCoreApplication>
#include <QTimer>

#include <memory>

namespace pelmar {

void quitWhenPagesAreDone(EventHub& events, std::chrono::milliseconds grace)
{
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
