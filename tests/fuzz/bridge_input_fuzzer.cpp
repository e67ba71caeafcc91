// Feeds arbitrary page input to the bridge's decoding and URL rules. Besides crashes and
// sanitizer reports it checks the rules' own promises: an accepted service URL stays under
// the service's API paths and passes its own check again; decoded arguments have the types
// the table asks for.
//
// Input: the first byte picks the check, the rest is the text (UTF-8). For command decoding
// the text is "name\nJSON".

#include "core/command_table.h"
#include "core/json_text.h"
#include "core/url_policy.h"

#include <QString>
#include <QUrl>

#include <cstddef>
#include <cstdint>

using namespace pelmar;

namespace {

void require(bool condition)
{
    if (!condition) __builtin_trap();
}

void decodeCommand(const QString& text)
{
    const qsizetype split = text.indexOf(u'\n');
    const QString name = split < 0 ? text : text.left(split);
    const CommandSpec* spec = findCommand(name);
    if (!spec) spec = &commandTable()[std::size_t(name.size()) % commandTable().size()];
    const Result<QJsonValue> args = parseJsonValue(split < 0 ? QString() : text.mid(split + 1));
    if (!args) return;
    const Result<DecodedArgs> decoded = decodeArguments(*spec, args.value());
    if (!decoded) {
        require(decoded.error().message().contains(QLatin1StringView(spec->name.data(), qsizetype(spec->name.size()))));
        return;
    }
    for (const ArgSpec& arg : spec->args) {
        if (arg.type == ArgType::FramesChannel) require(decoded.value().channel(arg.key) != 0);
    }
}

void checkServiceUrl(const QString& text)
{
    static const QUrl base(QStringLiteral("http://127.0.0.1:8787/svc"));
    const Result<QUrl> checked = checkServiceRequestUrl(text, base);
    if (!checked) return;
    const QString url = checked.value().toString(QUrl::FullyEncoded);
    require(url.startsWith(QLatin1StringView("http://127.0.0.1:8787/svc/api/desktop/"))
            || url.startsWith(QLatin1StringView("http://127.0.0.1:8787/svc/api/dictation/")));
    // Dot segments matter in the path only; a query may hold any text.
    const QString path = checked.value().path(QUrl::FullyEncoded);
    require(!path.contains(QLatin1StringView("/../")) && !path.contains(QLatin1StringView("/./")));
    require(checkServiceRequestUrl(url, base).ok());
}

void checkOpen(const QString& text)
{
    const Result<QUrl> checked = checkOpenUrl(text);
    if (!checked) return;
    const QString scheme = checked.value().scheme();
    require(scheme == u"http" || scheme == u"https" || scheme == u"mailto" || scheme == u"tel");
}

void checkHeader(const QString& text)
{
    const qsizetype split = text.indexOf(u':');
    const QString name = split < 0 ? text : text.left(split);
    const QString value = split < 0 ? QString() : text.mid(split + 1);
    if (!checkRequestHeader(name, value)) return;
    require(!value.contains(u'\r') && !value.contains(u'\n'));
    require(name.compare(u"host", Qt::CaseInsensitive) != 0 && name.compare(u"cookie", Qt::CaseInsensitive) != 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    switch (data[0] % 5) {
    case 0: decodeCommand(text); break;
    case 1: checkServiceUrl(text); break;
    case 2: checkOpen(text); break;
    case 3: checkHeader(text); break;
    case 4: {
        const Result<QJsonValue> parsed = parseJsonValue(text);
        if (parsed) require(parseJsonValue(toJsonText(parsed.value())).ok());
        break;
    }
    }
    return 0;
}
