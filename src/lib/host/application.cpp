#include "host/application.h"

#include "bridge/command_registry.h"
#include "bridge/event_hub.h"
#include "bridge/http_proxy.h"
#include "bridge/bridge.h"
#include "host/app_info.h"
#include "host/host_services.h"
#include "host/host_state.h"
#include "host/host_window.h"
#include "host/render_path.h"
#include "host/page_scheme.h"
#include "host/storage_scrub.h"
#include "host/tray.h"
#include "host/window_position.h"
#include "platform/global_shortcuts.h"
#include "platform/compositor_watch.h"
#include "platform/display_loss.h"
#include "platform/launch_at_login.h"
#include "platform/secret_store.h"
#include "host/graceful_quit.h"
#include "platform/quit_signals.h"
#include "platform/single_instance.h"

#include <QApplication>
#include <QCursor>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QScreen>
#include <QIcon>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QThreadPool>
#include <QPointer>
#include <QProcess>
#include <QTimer>
#include <QWindow>
#include <QStandardPaths>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

#include <cstdio>
#include <cstdlib>
#include <memory>

#ifdef Q_OS_WIN
#include <windows.h>
#endif
#include <utility>
#include <vector>

#ifndef Q_OS_WIN
#include <unistd.h>
#endif

namespace pelmar {
namespace {

QList<QPointer<HostWindow>>& windows()
{
    static QList<QPointer<HostWindow>> list;
    return list;
}

[[noreturn]] void abortWith(const QString& message)
{
    std::fprintf(stderr, "%s\n", qPrintable(message));
    std::fflush(stderr);
#ifdef Q_OS_WIN
    // A program of the GUI subsystem has no console: the same words in a message box.
    ::MessageBoxW(nullptr, reinterpret_cast<const wchar_t*>(message.utf16()), L"Pelmar Companion", MB_OK | MB_ICONERROR);
#endif
    std::abort();
}

[[noreturn]] void failStartup(const QString& error)
{
    abortWith(QStringLiteral("error while running Pelmar Companion: %1").arg(error));
}

// The page's bridge client needs Qt's web channel script before any page script runs. It is
// injected into the main frame only, so no embedded frame ever sees the bridge.
Status installWebChannelScript(QWebEngineProfile* profile)
{
    QFile file(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    if (!file.open(QIODevice::ReadOnly)) return failure(QStringLiteral("the web channel script is missing"));
    QWebEngineScript script;
    script.setName(QStringLiteral("qwebchannel"));
    script.setSourceCode(QString::fromUtf8(file.readAll()));
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    profile->scripts()->insert(script);
    return success();
}

// How long xdg-open may keep a browser's start to itself before it counts as opened.
constexpr int kOpenUrlWaitMs = 5000;

bool revealInFolder(const QString& path)
{
    const QFileInfo info(path);
    if (!info.isAbsolute() || !info.exists()) return false;
    return QDesktopServices::openUrl(QUrl::fromLocalFile(info.isDir() ? info.absoluteFilePath() : info.absolutePath()));
}

// Opens `url` in the user's browser and tells whether that worked. On Linux desktops handing
// the address to xdg-open always "succeeds", browser or not; xdg-open's own exit code says
// (0 opened, 3 no tool for it, 4 the tool failed). A handler that keeps xdg-open waiting (a
// terminal browser) counts as opened after a few seconds. Elsewhere the system answers at once.
void openUrlReported(const QUrl& url, std::function<void(bool opened)> done)
{
#ifdef Q_OS_UNIX
    auto* process = new QProcess(qApp);
    auto told = std::make_shared<bool>(false);
    auto tell = [told, done](bool opened) {
        if (std::exchange(*told, true)) return;
        done(opened);
    };
    QObject::connect(process, &QProcess::finished, process, [process, tell](int code, QProcess::ExitStatus status) {
        tell(status == QProcess::NormalExit && code == 0);
        process->deleteLater();
    });
    QObject::connect(process, &QProcess::errorOccurred, process, [process, tell, url](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart) return;
        tell(QDesktopServices::openUrl(url));  // no xdg-open: Qt's own way
        process->deleteLater();
    });
    QTimer::singleShot(kOpenUrlWaitMs, process, [tell] { tell(true); });
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    process->start(QStringLiteral("xdg-open"), {url.toString(QUrl::FullyEncoded)});
#else
    done(QDesktopServices::openUrl(url));
#endif
}

// The screens' geometries and work areas, in Qt's logical pixels.
QList<QRect> screenGeometries()
{
    QList<QRect> all;
    for (const QScreen* screen : QGuiApplication::screens()) all << screen->geometry();
    return all;
}

QList<QRect> workAreas()
{
    QList<QRect> all;
    for (const QScreen* screen : QGuiApplication::screens()) all << screen->availableGeometry();
    return all;
}

// Puts `window` where it was on this arrangement of screens (inside a work area) and
// remembers every move the user makes, once the window has settled for half a second.
void keepPlace(HostWindow* window, WindowPositions* positions)
{
    if (const std::optional<QPoint> at = positions->recall(screenLayoutKey(screenGeometries()))) {
        window->move(placeWithin(QRect(*at, window->size()), workAreas()));
    } else if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        window->move(firstPlace(window->size(), screen->availableGeometry()));
    }
    auto* settle = new QTimer(window);
    settle->setSingleShot(true);
    settle->setInterval(500);
    QObject::connect(window, &HostWindow::moved, settle, qOverload<>(&QTimer::start));
    QObject::connect(settle, &QTimer::timeout, window, [window, positions] {
        positions->remember(screenLayoutKey(screenGeometries()), window->pos());
    });
}

// How long the end waits for task commands still running (a paste waits at most a few seconds).
constexpr int kTaskDrainMs = 8000;
// How long the end waits for the engine to write page storage and close its database.
constexpr int kStorageCloseMs = 2000;
// The pill's page loads once the pet window is on screen, so the two pages do not share the
// start's CPU; at the latest this long after the start (a pet page that never shows itself).
constexpr int kPillLoadLatestMs = 3000;

// The hotkey, the window in front and the paste speak X11. In a Wayland session the program
// runs through XWayland, and says once what that means rather than failing quietly (here for
// the terminal; the pet window says it in its warning line).
void runOnXWaylandIfWayland()
{
#ifndef Q_OS_WIN
    if (!inWaylandSession()) return;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "xcb");
    std::fputs("Pelmar Companion: this is a Wayland session, so the program runs through XWayland: the "
               "dictation keys work only while an XWayland window has the focus, and text is pasted only "
               "into XWayland windows.\n",
               stderr);
#endif
}

QtMessageHandler g_nextHandler = nullptr;
bool g_saidWithoutSandbox = false;  // the program's own line said why the sandbox is off

// What Qt says at every start on a machine without a GPU, where drawing in software is the
// plan and not a fault: said, it pushed the start's instructions off a small terminal.
constexpr const char* kExpectedWithoutGpu[] = {
    "Cannot create platform OpenGL context, neither GLX nor EGL are enabled",
    "No suitable graphics backend found",
};

void leaveOutExpected(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    for (const char* expected : kExpectedWithoutGpu) {
        if (message.contains(QLatin1StringView(expected))) return;
    }
    // The engine's bare note that the user turned the sandbox off, when it was the program.
    if (g_saidWithoutSandbox && message.contains(QLatin1StringView("Sandboxing disabled by user"))) return;
    if (g_nextHandler) g_nextHandler(type, context, message);
}

// The browser engine's report of its start-up settings (thirty lines) is for debugging; it
// comes back with QT_LOGGING_RULES="qt.webenginecontext.info=true", which wins over this.
void quietExpectedStartMessages(bool softwareScene)
{
    QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.info=false"));
    if (softwareScene || g_saidWithoutSandbox) g_nextHandler = qInstallMessageHandler(leaveOutExpected);
}

// The browser engine's sandbox cannot run as root, and without it the engine refuses to start
// at all: started as root (from a menu, a terminal or a script), the program runs it without
// the sandbox and says so in one line (the engine's own note, which blames the user, is left
// out then).
void runWithoutSandboxAsRoot()
{
#ifndef Q_OS_WIN
    if (::geteuid() != 0 || !qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX")) return;
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    g_saidWithoutSandbox = true;
    std::fputs("Pelmar Companion: running as root, so the browser engine runs without its sandbox; "
               "start it as your own user to keep it.\n",
               stderr);
#endif
}

}  // namespace

void showMainWindow()
{
    for (const QPointer<HostWindow>& window : std::as_const(windows())) {
        if (window && window->label() == QLatin1StringView("main")) window->showAndFocus();
    }
}

int runPelmarCompanion(int argc, char** argv, const HostModules& modules)
{
    const AppInfo& info = appInfo();

    // The browser engine reads its switches from the application's arguments that follow
    // "--webEngineArgs". The program has no options of its own, so the arguments are exactly
    // the program name and the extra browser arguments.
    std::vector<char*> engineArgs{argc > 0 ? argv[0] : const_cast<char*>("pelmar-companion"),
                                  const_cast<char*>("--webEngineArgs")};
    for (const char* extra : kExtraBrowserArguments) engineArgs.push_back(const_cast<char*>(extra));
    engineArgs.push_back(nullptr);
    int engineArgc = int(engineArgs.size() - 1);

    runOnXWaylandIfWayland();
    if (const QString problem = displayUnreachable(); !problem.isEmpty()) {
        std::fprintf(stderr, "Pelmar Companion: %s\n", qPrintable(problem));
        return 1;
    }
    runWithoutSandboxAsRoot();
    registerPageScheme();
    // The browser engine draws through a shared OpenGL context, unless there is no GPU to share.
    const bool softwareScene = chooseSoftwareSceneWithoutGpu();
    if (!softwareScene) QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    quietExpectedStartMessages(softwareScene);
    QCoreApplication::setApplicationName(info.identifier);  // keys the per-user data folder
    QCoreApplication::setApplicationVersion(info.version);
    // Ties the windows to the installed menu entry (its name is the identifier), so the desktop
    // shows the entry's name and icon for them.
    QGuiApplication::setDesktopFileName(info.identifier);
    QApplication app(engineArgc, engineArgs.data());
    app.setQuitOnLastWindowClosed(false);
    if (!softwareScene) preferSoftwareSceneOnSoftwareGl();
    QIcon productIcon;
    for (int size : {16, 24, 32, 48, 64, 256}) productIcon.addFile(QStringLiteral(":/icons/pelmar-%1.png").arg(size));
    app.setWindowIcon(productIcon);

    // 1. Single instance, before anything else happens.
    SingleInstance instance(info.identifier, SingleInstance::defaultFolder(info.identifier));
    switch (instance.acquire()) {
    case SingleInstance::Role::HandedOver:
        return 0;
    case SingleInstance::Role::Failed:
        failStartup(instance.errorText());
    case SingleInstance::Role::Primary:
        break;
    }
    instance.setHandOverHandler(showMainWindow);

    // 1. The shell's facilities: opening URLs, HTTP through the host, launch at login.
    const QString dataDir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (!QDir().mkpath(dataDir)) failStartup(QStringLiteral("cannot create %1").arg(dataDir));
    HostServices services;
    services.openUrl = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    services.openUrlReported = openUrlReported;
    services.revealFile = revealInFolder;
    HttpProxy http(info.serviceBaseUrl, dataDir + QStringLiteral("/.cookies"));
    services.http = &http;
    const std::unique_ptr<LaunchAtLogin> launchAtLogin =
        createLaunchAtLogin(info.identifier, info.productName, QCoreApplication::applicationFilePath());
    services.launchAtLogin = launchAtLogin.get();
    const std::unique_ptr<GlobalShortcuts> shortcuts = createGlobalShortcuts();
    services.shortcuts = shortcuts.get();
    const std::unique_ptr<SecretStore> secrets = createSystemSecretStore(info.identifier);
    services.secrets = secrets.get();
    // The pairing's secret strings (every member but the desktop's id, which page storage keeps).
    QList<QString> secretsSeen;
    services.secretSeen = [&secretsSeen](const QByteArray& value) {
        const QJsonObject fields = QJsonDocument::fromJson(value).object();
        for (auto it = fields.begin(); it != fields.end(); ++it) {
            if (it.key() != u"deviceId" && it->isString() && !secretsSeen.contains(it->toString())) secretsSeen << it->toString();
        }
    };

    // 2. The host-wide state objects, empty.
    HostState state;
    services.state = &state;

    // 3. The command dispatcher and the event hub.
    EventHub events;
    CommandRegistry commands;
    services.events = &events;
    services.commands = &commands;
    if (modules.registerCommands) modules.registerCommands(commands, services);

    // 4. The page's browser environment: a persistent profile under the data folder.
    auto* profile = new QWebEngineProfile(QStringLiteral("pelmar"));
    profile->setPersistentStoragePath(dataDir + QStringLiteral("/webprofile"));
    profile->setCachePath(QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + QStringLiteral("/webprofile"));
    auto* scheme = new PageSchemeHandler(contentSecurityPolicy(info.serviceBaseUrl), profile);
    profile->installUrlSchemeHandler(kPageScheme, scheme);
    if (const Status ok = installWebChannelScript(profile); !ok) failStartup(ok.error().message());

    // 5. Both windows, hidden; the pet window where it was last time on this arrangement of
    // screens. Without a compositor their transparent parts would come out black: they are
    // opaque, rounded cards then (for this run; a translucent window that loses its compositor
    // takes the card's shape and backdrop until one runs again).
    const std::unique_ptr<CompositorWatch> compositor = CompositorWatch::create([](bool composited) {
        for (const QPointer<HostWindow>& window : std::as_const(windows())) {
            if (window) window->setComposited(composited);
        }
    });
    const auto positions = std::make_unique<WindowPositions>(dataDir + QStringLiteral("/window-positions.json"));
    QPointer<HostWindow> pet;
    for (const WindowSpec* spec : {&petWindowSpec(), &pillWindowSpec()}) {
        auto* window = new HostWindow(*spec, profile, services, compositor->composited());
        window->winId();  // creates the native window now, so a failure shows here
        if (!window->windowHandle()) abortWith(QStringLiteral("cannot create the window `%1`").arg(spec->label));
        windows().append(window);
        if (spec == &petWindowSpec()) {
            keepPlace(window, positions.get());
            window->followCover();  // only the pet's page pauses for it
            window->loadPage(pageEntryUrl());
            pet = window;
            continue;
        }
        // The pill: what the user waits for at the start is the pet window.
        auto loadOnce = [pill = QPointer<HostWindow>(window), loaded = std::make_shared<bool>(false)] {
            if (!pill || *loaded) return;
            *loaded = true;
            pill->loadPage(pageEntryUrl());
        };
        QObject::connect(pet->windowHandle(), &QWindow::visibleChanged, window, [loadOnce](bool visible) {
            if (visible) loadOnce();
        });
        QTimer::singleShot(kPillLoadLatestMs, window, loadOnce);
    }

    // 6. The setup step: the tray, then the worker threads.
    const Result<QSystemTrayIcon*> tray = buildTray(services, modules.setDictationEnabled, &app);
    if (!tray) abortWith(tray.error().message());
    for (const QPointer<HostWindow>& window : std::as_const(windows())) {
        if (window->label() == petWindowSpec().label) window->setContextMenu(tray.value()->contextMenu());
    }
    services.popupMenu = [menu = QPointer<QMenu>(tray.value()->contextMenu())] {
        if (!menu) return false;
        menu->popup(QCursor::pos());
        return true;
    };
    if (modules.startThreads) {
        if (const Status ok = modules.startThreads(services); !ok) abortWith(ok.error().message());
    }

    quitOnTerminationSignals(&app, [&services] { quitWhenPagesAreDone(*services.events); });

    // The end, whether the event loop returns or the display goes away under it: the worker
    // threads stop, then the pages go before their profile, so the profile writes its storage.
    QSystemTrayIcon* trayIcon = tray.value();
    auto tearDown = [&modules, trayIcon, profile, &secretsSeen, dataDir] {
        if (modules.shutdown) modules.shutdown();
        // Task commands still running use the registry and the host state, which go when this
        // function returns: they finish first (stopped capture and threads let them return).
        QThreadPool::globalInstance()->waitForDone(kTaskDrainMs);
        audioStartPool().waitForDone(kTaskDrainMs);
        delete trayIcon;
        for (const QPointer<HostWindow>& window : std::as_const(windows())) delete window.data();
        windows().clear();
        delete profile;
        const QString storage = dataDir + QStringLiteral("/webprofile/Local Storage/leveldb");
        // The engine writes page storage and closes its database on its own thread after the
        // profile goes; the end of the process must not overtake it (after a lost display the
        // process ends right after this, without the engine's own shutdown).
        waitForLevelDbClosed(storage, kStorageCloseMs);
        // An older version kept the pairing secrets in page storage; whatever copies its log
        // and tables still hold go now that the database is closed.
        const ScrubReport scrubbed = scrubLevelDb(storage, secretsSeen);
        if (!scrubbed.error.isEmpty() || scrubbed.copiesLeft > 0) {
            qWarning("page storage: %d copies of a pairing secret could not be erased (%s)", scrubbed.copiesLeft,
                     qUtf8Printable(scrubbed.error));
        }
    };
    armDisplayLoss(tearDown);

    // 7. The event loop.
    const int code = app.exec();
    disarmDisplayLoss();
    tearDown();
    return code;
}

}  // namespace pelmar
