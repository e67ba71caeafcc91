#include "host/tray.h"
#include "core/url_policy.h"

#include "bridge/event_hub.h"
#include "host/application.h"
#include "host/graceful_quit.h"
#include "host/host_services.h"
#include "host/host_state.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QMenu>
#include <QPointer>
#include <QSystemTrayIcon>

namespace pelmar {

void handleTrayMenu(const QString& id, HostServices& services, const std::function<void(bool)>& setDictationEnabled,
                    bool dictationChecked)
{
    if (id == QLatin1StringView(kTrayShow)) {
        showMainWindow();
    } else if (id == QLatin1StringView(kTraySettings)) {
        showMainWindow();
        (void)services.events->emitAll(QString(host_events::kSettings), QJsonValue(QJsonValue::Null));
    } else if (id == QLatin1StringView(kTrayDictation)) {
        setDictationEnabled(dictationChecked);
    } else if (id == QLatin1StringView(kTrayQuit)) {
        quitWhenPagesAreDone(*services.events);
    }
}

Result<QSystemTrayIcon*> buildTray(HostServices& services, std::function<void(bool)> setDictationEnabled,
                                   QObject* parent)
{
    auto* menu = new QMenu();
    auto addItem = [menu](const char* id, const QString& text) {
        QAction* action = menu->addAction(text);
        action->setObjectName(QString::fromLatin1(id));
        return action;
    };
    addItem(kTrayShow, QStringLiteral("Show Pelmar Pet"));
    QAction* dictation = addItem(kTrayDictation, QStringLiteral("Dictation"));
    dictation->setCheckable(true);
    dictation->setChecked(true);
    addItem(kTraySettings, QStringLiteral("Settings"));
    menu->addSeparator();
    addItem(kTrayQuit, QStringLiteral("Quit Pelmar Companion"));

    services.state->tray.with([dictation](TrayState& tray) { tray.dictationItem = dictation; });

    const QIcon icon = QApplication::windowIcon();
    if (icon.isNull()) return Error::text(QStringLiteral("default app icon"));
    auto* tray = new QSystemTrayIcon(icon, parent);
    tray->setToolTip(QStringLiteral("Pelmar Companion"));
    tray->setContextMenu(menu);  // right click
    // The menu goes with its icon, which the program deletes while the application is whole: a
    // menu that had the focus tells the application when it goes, and from the application's
    // own destruction that call landed in a half torn-down object and crashed the Quit.
    QObject::connect(tray, &QObject::destroyed, menu, [menu] { delete menu; });
    // A left click opens the same menu; clicks do nothing else.
    QObject::connect(tray, &QSystemTrayIcon::activated, menu, [menu](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger) menu->popup(QCursor::pos());
    });
    // A check item has flipped its mark before this runs; the handler keeps its own reference.
    QObject::connect(menu, &QMenu::triggered, menu,
                     [&services, setDictationEnabled, item = QPointer<QAction>(dictation)](QAction* action) {
                         handleTrayMenu(action->objectName(), services, setDictationEnabled,
                                        item ? item->isChecked() : true);
                     });
    tray->show();
    return tray;
}

}  // namespace pelmar
