#pragma once
// The fixed table of host commands a page may call, and the decoding of a call's JSON
// arguments against it. Portable and free of any window or thread: the bridge and the
// fuzz target both use it as it is.
//
// Thread rule: everything here is pure and may be called from any thread.

#include "core/result.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QStringView>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace pelmar {

enum class ArgType {
    Bool,
    Text,
    NullableText,   // null or an absent key both mean "none"
    FramesChannel,  // a channel the page created, sent as {"__pelmarChannel": id}
    UInt64,         // a non-negative integer up to 2^64 - 1
};

struct ArgSpec {
    std::string_view key;
    ArgType type;
};

// MainThread: at once, on the event loop. Task: on the shared task pool, as it may wait.
// AudioTask: on a pool of its own, so starting the microphone never waits behind a paste or a
// selection read (the first words would be lost on a machine with few cores).
enum class RunsOn { MainThread, Task, AudioTask };

struct CommandSpec {
    std::string_view name;
    RunsOn runsOn;
    std::span<const ArgSpec> args;
};

// Every command of the bridge, in the order the command table lists them.
std::span<const CommandSpec> commandTable();

// Exact, case-sensitive lookup; nullptr for a name that is not in the table.
const CommandSpec* findCommand(QStringView name);

// A decoded argument. Text, bool and null keep their JSON form; a frames channel is its id;
// a 64-bit integer is kept exactly (JSON numbers above 2^53 arrive as doubles and are
// accepted only when they are whole).
struct DecodedArg {
    QJsonValue json;
    std::optional<std::uint64_t> integer;
};

class DecodedArgs {
public:
    bool boolean(std::string_view key) const;
    QString text(std::string_view key) const;
    std::optional<QString> optionalText(std::string_view key) const;
    std::uint64_t integer(std::string_view key) const;
    std::uint32_t channel(std::string_view key) const;

    void set(std::string_view key, DecodedArg value);

private:
    QJsonObject m_values;
    QList<std::pair<QString, std::uint64_t>> m_integers;
};

// Decodes `args` (an object, or null/absent for "no arguments") for `spec`. The rejection
// text names the argument and the command. Extra keys are ignored.
Result<DecodedArgs> decodeArguments(const CommandSpec& spec, const QJsonValue& args);

// The key under which a frames channel travels inside an argument object.
inline constexpr std::string_view kChannelKey = "__pelmarChannel";

}  // namespace pelmar
