#pragma once
// The host's rules for text that arrives from a page and reaches the network or the system:
// which URLs the HTTP operation may request, which URLs may be handed to the system's default
// handler, which request headers a page may set, and which event names may be sent.
//
// Thread rule: pure functions, callable from any thread.

#include "core/result.h"

#include <QByteArray>
#include <QLatin1StringView>
#include <QStringView>
#include <QUrl>

namespace pelmar {

// A URL the HTTP operation may request: exactly the base URL's scheme, host and port, no
// user-info, and a path under the base path followed by "/api/desktop/" or "/api/dictation/".
// The path is judged segment by segment: dot segments, empty segments and percent-encoded
// dots, slashes and backslashes are refused rather than resolved. On success the answer is
// the URL rebuilt from the base's own authority, so nothing the page wrote around the host
// survives.
Result<QUrl> checkServiceRequestUrl(QStringView raw, const QUrl& base);

// A URL the system's default handler may open: http, https, mailto or tel, well formed.
Result<QUrl> checkOpenUrl(QStringView raw);

// HTTP methods a page may use through the host.
Status checkHttpMethod(QStringView method);

// A request header a page supplies: a token name, no line breaks or NUL in the value, and
// neither "host" nor "cookie" (the host owns both).
Status checkRequestHeader(QStringView name, QStringView value);

// Headers that describe one hop of the connection, not the request: the host's HTTP stack
// sets them itself, so a page's values are dropped (a page's Content-Length or
// Transfer-Encoding could otherwise frame a body differently from what is sent).
bool isConnectionHeader(QStringView name);

// How long a proxied request may go without an answer: the page's `timeoutMs` when it is a
// whole number of 1 to 300 000, otherwise 30 s.
int proxyTimeoutMs(const QJsonValue& requested);

// Event names are letters, digits and "-", "/", ":", "_"; never empty.
bool isValidEventName(QStringView name);

// The events the host itself emits, one list that its emitters name them from: pages listen to
// them but may not emit them, so no page can forge a hotkey, a setting, a locked screen or a
// window's state.
namespace host_events {
inline constexpr QLatin1StringView kHotkey{"dictation:hotkey"};
inline constexpr QLatin1StringView kEnabled{"dictation:enabled"};
inline constexpr QLatin1StringView kSettings{"pelmar:settings"};
inline constexpr QLatin1StringView kSessionLocked{"session:locked"};
inline constexpr QLatin1StringView kWindowCovered{"window:covered"};
inline constexpr QLatin1StringView kWindowComposited{"window:composited"};
inline constexpr QLatin1StringView kQuitting{"app:quitting"};
inline constexpr QLatin1StringView kAll[] = {kHotkey, kEnabled, kSettings, kSessionLocked, kWindowCovered, kWindowComposited, kQuitting};
}  // namespace host_events

bool isHostEvent(QStringView name);

}  // namespace pelmar
