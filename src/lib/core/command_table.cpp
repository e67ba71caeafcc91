/*
 * Turns a command name and JSON arguments from a page into a table entry and typed values.
 * findCommand picks the CommandSpec, whose runsOn tells the caller where the command belongs;
 * decodeArguments then walks that spec's args in order and stops at the first one that does not
 * fit. What passes lands in a DecodedArgs, which is read back through typed getters under the same
 * keys. The table is constant and no other state is shared between calls.
 */
#include "core/command_table.h"

#include <array>
#include <cmath>

namespace pelmar {
namespace {

constexpr std::array<ArgSpec, 1> kEnabledArgs{{{"enabled", ArgType::Bool}}};
constexpr std::array<ArgSpec, 1> kChordArgs{{{"chord", ArgType::NullableText}}};
constexpr std::array<ArgSpec, 1> kWatchArgs{{{"watch", ArgType::Bool}}};
constexpr std::array<ArgSpec, 2> kStartAudioArgs{
    {{"device", ArgType::NullableText}, {"frames", ArgType::FramesChannel}}};
constexpr std::array<ArgSpec, 1> kTextArgs{{{"text", ArgType::Text}}};
constexpr std::array<ArgSpec, 1> kWindowArgs{{{"window", ArgType::UInt64}}};

// The args spans point into the arrays above, so those arrays must live as long as the table. Keep
// the 13 in step with the rows: a smaller number does not compile, a larger one leaves trailing
// entries with an empty name.
constexpr std::array<CommandSpec, 13> kCommands{{
    {"dictation_status", RunsOn::MainThread, {}},
    {"dictation_set_enabled", RunsOn::MainThread, kEnabledArgs},
    {"dictation_set_shortcut", RunsOn::MainThread, kChordArgs},
    {"dictation_watch_escape", RunsOn::MainThread, kWatchArgs},
    {"dictation_start_audio", RunsOn::AudioTask, kStartAudioArgs},
    {"dictation_stop_audio", RunsOn::MainThread, {}},
    {"dictation_list_devices", RunsOn::Task, {}},  // a sound server may be slow to answer
    {"dictation_foreground_app", RunsOn::MainThread, {}},
    {"dictation_pill_target", RunsOn::MainThread, {}},
    {"dictation_read_selection", RunsOn::Task, {}},
    {"dictation_copy_text", RunsOn::MainThread, kTextArgs},
    {"dictation_paste", RunsOn::Task, kTextArgs},
    {"dictation_press_enter", RunsOn::Task, kWindowArgs},
}};

QString qs(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

Error reject(const CommandSpec& spec, const ArgSpec& arg, const char* problem)
{
    return Error::text(QStringLiteral("invalid argument `%1` for command `%2`: %3")
                           .arg(qs(arg.key), qs(spec.name), QString::fromLatin1(problem)));
}

// 2^64 as a double; every whole double below it fits an unsigned 64-bit integer.
constexpr double kTwoPow64 = 18446744073709551616.0;

// Accepts whole numbers from 0 up to but not including 2^64. For example, 7 returns through the
// integer path; 2^63 does not fit qint64, so it falls through to the double path and is still
// accepted; -5 and 1.5 are turned away there.
std::optional<std::uint64_t> wholeNonNegative(const QJsonValue& value)
{
    if (!value.isDouble()) return std::nullopt;
    const qint64 asInteger = value.toInteger(-1);
    // toInteger answers the default unless the stored number is exactly an integer that
    // fits 64 signed bits; anything larger arrives as a double.
    if (asInteger >= 0 && QJsonValue(asInteger) == value) return std::uint64_t(asInteger);
    const double d = value.toDouble();
    // The range test must come before the cast below, because converting a double that does not
    // fit the integer type is undefined behaviour.
    if (!std::isfinite(d) || d < 0 || d >= kTwoPow64 || std::floor(d) != d) return std::nullopt;
    return std::uint64_t(d);
}

}  // namespace

std::span<const CommandSpec> commandTable() { return kCommands; }

// The pointer refers to an entry of the constant table, so it stays valid for the whole run and
// nobody has to free it.
const CommandSpec* findCommand(QStringView name)
{
    for (const CommandSpec& spec : kCommands) {
        if (name == QLatin1StringView(spec.name.data(), qsizetype(spec.name.size()))) return &spec;
    }
    return nullptr;
}

Result<DecodedArgs> decodeArguments(const CommandSpec& spec, const QJsonValue& args)
{
    if (!args.isObject() && !args.isNull() && !args.isUndefined()) {
        return Error::text(QStringLiteral("invalid arguments for command `%1`: expected an object")
                               .arg(qs(spec.name)));
    }
    // Null and undefined become an empty object here and take the same path as {}: a nullable text
    // decodes to none, while an argument of another type is reported as missing.
    const QJsonObject object = args.toObject();
    DecodedArgs decoded;
    for (const ArgSpec& arg : spec.args) {
        const QJsonValue value = object.value(qs(arg.key));
        const bool absent = value.isUndefined();
        switch (arg.type) {
        case ArgType::Bool:
            if (absent) return reject(spec, arg, "missing");
            // Nothing is coerced: 1 or the text "true" is refused, not read as true.
            if (!value.isBool()) return reject(spec, arg, "expected a boolean");
            decoded.set(arg.key, {value, std::nullopt});
            break;
        case ArgType::Text:
            if (absent) return reject(spec, arg, "missing");
            if (!value.isString()) return reject(spec, arg, "expected a string");
            decoded.set(arg.key, {value, std::nullopt});
            break;
        case ArgType::NullableText:
            if (absent || value.isNull()) {
                decoded.set(arg.key, {QJsonValue(QJsonValue::Null), std::nullopt});
            } else if (value.isString()) {
                decoded.set(arg.key, {value, std::nullopt});
            } else {
                return reject(spec, arg, "expected a string or null");
            }
            break;
        case ArgType::FramesChannel: {
            if (absent) return reject(spec, arg, "missing");
            const QJsonValue id = value.toObject().value(qs(kChannelKey));
            const auto number = wholeNonNegative(id);
            // For a value that is not an object, toObject() gave an empty one, so number is
            // already empty. Ids run from 1 to 4294967295, which lets channel() narrow to 32 bits
            // without loss and leaves 0 free to mean that no channel was decoded.
            if (!value.isObject() || !number || *number == 0 || *number > 0xffffffffu) {
                return reject(spec, arg, "expected a frames channel");
            }
            decoded.set(arg.key, {value, number});
            break;
        }
        case ArgType::UInt64: {
            if (absent) return reject(spec, arg, "missing");
            const auto number = wholeNonNegative(value);
            if (!number) return reject(spec, arg, "expected an unsigned 64-bit integer");
            decoded.set(arg.key, {value, number});
            break;
        }
        }
    }
    return decoded;
}

// Meant to be called once per key: a second call would replace the JSON value but append another
// integer, and integer() answers the first one it finds.
void DecodedArgs::set(std::string_view key, DecodedArg value)
{
    m_values.insert(qs(key), value.json);
    if (value.integer) m_integers.append({qs(key), *value.integer});
}

// The getters do not report a wrong key or type; they fall back to false, empty text, none or 0.
// Callers must therefore ask with the keys and types of the spec they decoded against.
bool DecodedArgs::boolean(std::string_view key) const { return m_values.value(qs(key)).toBool(); }

QString DecodedArgs::text(std::string_view key) const { return m_values.value(qs(key)).toString(); }

std::optional<QString> DecodedArgs::optionalText(std::string_view key) const
{
    const QJsonValue value = m_values.value(qs(key));
    if (!value.isString()) return std::nullopt;
    return value.toString();
}

// 0 is also a legal UInt64 argument, so this answer alone does not show that the key was missing.
std::uint64_t DecodedArgs::integer(std::string_view key) const
{
    const QString name = qs(key);
    for (const auto& [k, v] : m_integers) {
        if (k == name) return v;
    }
    return 0;
}

std::uint32_t DecodedArgs::channel(std::string_view key) const { return std::uint32_t(integer(key)); }

}  // namespace pelmar
