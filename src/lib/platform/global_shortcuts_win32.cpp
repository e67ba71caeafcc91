// System-wide shortcuts on Windows: the text is parsed as on every platform, its key mapped to
// a virtual key, and the registration held by the shortcuts thread (RegisterHotKey); each
// press and release is handed to the main thread.

#include "platform/global_shortcuts.h"

#include "core/shortcut_text.h"
#include "platform/system_hotkeys_win32.h"

#include <QCoreApplication>
#include <QHash>
#include <QMetaObject>
#include <QPointer>

namespace pelmar {
namespace {

class Win32GlobalShortcuts final : public GlobalShortcuts {
public:
    Win32GlobalShortcuts()
        : m_hotkeys([this](int id, bool pressed) {
              // On the shortcuts thread: the handler runs on the main thread.
              QMetaObject::invokeMethod(
                  &m_context,
                  [this, id, pressed] {
                      const auto found = m_handlers.constFind(id);
                      if (found == m_handlers.constEnd()) return;
                      const Handler handler = found.value();  // the handler may unregister itself
                      handler(pressed);
                  },
                  Qt::QueuedConnection);
          })
    {
    }

    Status registerShortcut(const QString& text, Handler handler) override
    {
        const Result<SystemHotkey> hotkey = resolve(text);
        if (!hotkey) return hotkey.error();
        if (m_ids.contains(text)) return failure(QStringLiteral("%1 is already registered").arg(text));
        const int id = ++m_lastId;
        if (const std::optional<std::string> refused = m_hotkeys.add(id, hotkey.value())) {
            return failure(QString::fromStdString(*refused));
        }
        m_ids.insert(text, id);
        m_handlers.insert(id, std::move(handler));
        return success();
    }

    Status unregisterShortcut(const QString& text) override
    {
        const auto found = m_ids.constFind(text);
        if (found == m_ids.constEnd()) return failure(QStringLiteral("%1 is not registered").arg(text));
        m_hotkeys.remove(found.value());
        m_handlers.remove(found.value());
        m_ids.erase(found);
        return success();
    }

private:
    static Result<SystemHotkey> resolve(const QString& text)
    {
        const Result<ShortcutKeys> parsed = parseShortcutText(text);
        if (!parsed) return parsed.error();
        const ShortcutKeys& keys = parsed.value();
        SystemHotkey hotkey;
        hotkey.virtualKey = virtualKeyForName(keys.key.toStdString());
        if (hotkey.virtualKey == 0) return Error::text(QStringLiteral("Windows has no %1 key").arg(keys.key));
        if (keys.ctrl) hotkey.modifiers |= MOD_CONTROL;
        if (keys.alt) hotkey.modifiers |= MOD_ALT;
        if (keys.shift) hotkey.modifiers |= MOD_SHIFT;
        if (keys.super) hotkey.modifiers |= MOD_WIN;
        return hotkey;
    }

    QObject m_context;  // lives on the main thread: the handlers' queue
    QHash<QString, int> m_ids;
    QHash<int, Handler> m_handlers;
    int m_lastId = 0;
    SystemHotkeys m_hotkeys;  // last: its thread stops first
};

}  // namespace

std::unique_ptr<GlobalShortcuts> createGlobalShortcuts() { return std::make_unique<Win32GlobalShortcuts>(); }

}  // namespace pelmar
