/*
 * Runs the command table end to end: a command is looked up by name, JSON text is parsed, and the
 * arguments are decoded against the spec that was found. The outcome is either a set of typed
 * values, read back by argument name, or an error whose message is checked as text. Lookup comes
 * first because decoding needs the spec, and parsing has to succeed before decoding can be judged.
 * Two further tests look at the table itself: which names are found, and on which kind of task a
 * command runs.
 */
#include "core/command_table.h"
#include "core/json_text.h"

#include <gtest/gtest.h>

namespace pelmar {
namespace {

// One row of the decoding test. The rejection is searched for inside the message, so a short
// fragment such as "missing" pins the reason alone, while a long one pins the wording around the
// argument and command too. The args text must be valid JSON, because a parse failure ends the
// test before decoding.
struct DecodeCase {
    const char* command;
    const char* args;      // JSON text
    const char* rejection;  // expected fragment of the rejection, or nullptr when accepted
};

// Numeric rows sit on the edges of their ranges. A channel id may be 4294967295 (2^32 - 1) but not
// 4294967296, and neither 0 nor a fraction is accepted. A window may be 0 and may reach
// 18446744073709549568, which is 2^64 - 2048 and the largest double below 2^64; 2^64 itself is
// refused. Keys are case-sensitive, so "Enabled" leaves "enabled" missing.
const DecodeCase kDecodeCases[] = {
    // Commands without arguments accept an empty object, null and extra keys.
    {"dictation_status", "{}", nullptr},
    {"dictation_status", "null", nullptr},
    {"dictation_status", R"({"unexpected": 1})", nullptr},
    {"dictation_status", "[]", "invalid arguments for command `dictation_status`: expected an object"},
    {"dictation_status", "true", "expected an object"},
    // Booleans must be present and boolean.
    {"dictation_set_enabled", R"({"enabled": true})", nullptr},
    {"dictation_set_enabled", R"({"enabled": false, "extra": "x"})", nullptr},
    {"dictation_set_enabled", "{}", "invalid argument `enabled` for command `dictation_set_enabled`: missing"},
    {"dictation_set_enabled", R"({"enabled": null})", "argument `enabled` for command `dictation_set_enabled`"},
    {"dictation_set_enabled", R"({"enabled": 1})", "expected a boolean"},
    {"dictation_set_enabled", R"({"Enabled": true})", "missing"},
    {"dictation_watch_escape", R"({"watch": "yes"})", "argument `watch` for command `dictation_watch_escape`"},
    // Nullable texts: null and absent are both "none".
    {"dictation_set_shortcut", R"({"chord": null})", nullptr},
    {"dictation_set_shortcut", "{}", nullptr},
    {"dictation_set_shortcut", R"({"chord": "Ctrl+Alt+Space"})", nullptr},
    {"dictation_set_shortcut", R"({"chord": 5})", "argument `chord` for command `dictation_set_shortcut`"},
    // Texts.
    {"dictation_paste", R"({"text": ""})", nullptr},
    {"dictation_paste", R"({"text": null})", "argument `text` for command `dictation_paste`: expected a string"},
    {"dictation_copy_text", "{}", "argument `text` for command `dictation_copy_text`: missing"},
    // Frames channels.
    {"dictation_start_audio", R"({"frames": {"__pelmarChannel": 3}})", nullptr},
    {"dictation_start_audio", R"({"device": null, "frames": {"__pelmarChannel": 3}})", nullptr},
    {"dictation_start_audio", R"({"device": "pulse:mic", "frames": {"__pelmarChannel": 4294967295}})", nullptr},
    {"dictation_start_audio", R"({"device": null})", "argument `frames` for command `dictation_start_audio`: missing"},
    {"dictation_start_audio", R"({"frames": 3})", "expected a frames channel"},
    {"dictation_start_audio", R"({"frames": {"__pelmarChannel": 0}})", "expected a frames channel"},
    {"dictation_start_audio", R"({"frames": {"__pelmarChannel": 1.5}})", "expected a frames channel"},
    {"dictation_start_audio", R"({"frames": {"__pelmarChannel": 4294967296}})", "expected a frames channel"},
    {"dictation_start_audio", R"({"device": 7, "frames": {"__pelmarChannel": 1}})", "argument `device`"},
    // Unsigned 64-bit window handles.
    {"dictation_press_enter", R"({"window": 0})", nullptr},
    {"dictation_press_enter", R"({"window": 9007199254740993})", nullptr},
    {"dictation_press_enter", R"({"window": 18446744073709549568})", nullptr},
    {"dictation_press_enter", R"({"window": 18446744073709551616})", "expected an unsigned 64-bit integer"},
    {"dictation_press_enter", R"({"window": -1})", "expected an unsigned 64-bit integer"},
    {"dictation_press_enter", R"({"window": 2.5})", "expected an unsigned 64-bit integer"},
    {"dictation_press_enter", R"({"window": "12"})", "argument `window` for command `dictation_press_enter`"},
};

TEST(CommandTable, DecodesArgumentsOrNamesTheArgumentAndCommand)
{
    for (const DecodeCase& c : kDecodeCases) {
        // Puts the command and its JSON into the failure output, as the assertions below are
        // shared by the whole table.
        SCOPED_TRACE(std::string(c.command) + " " + c.args);
        const CommandSpec* spec = findCommand(QString::fromLatin1(c.command));
        // An ASSERT rather than an EXPECT, since the spec is dereferenced below. It leaves the
        // test function, so later rows don't run after a failure here.
        ASSERT_NE(spec, nullptr);
        const Result<QJsonValue> args = parseJsonValue(QString::fromUtf8(c.args));
        // Separates the two stages: past this point a rejection can come from decodeArguments
        // alone, not from the JSON parser.
        ASSERT_TRUE(args.ok());
        const Result<DecodedArgs> decoded = decodeArguments(*spec, args.value());
        if (c.rejection == nullptr) {
            // The streamed message is evaluated when the expectation fails, so error() isn't asked
            // of a successful result.
            EXPECT_TRUE(decoded.ok()) << decoded.error().message().toStdString();
        } else {
            // Must hold before error() is read in the next check.
            ASSERT_FALSE(decoded.ok());
            EXPECT_TRUE(decoded.error().message().contains(QString::fromUtf8(c.rejection)))
                << decoded.error().message().toStdString();
        }
    }
}

// Acceptance alone doesn't show that a value survived, so this reads decoded values back through
// the accessor for their type: integer, optionalText and channel.
TEST(CommandTable, DecodedValuesKeepTheirMeaning)
{
    const CommandSpec* enter = findCommand(u"dictation_press_enter");
    const auto big = decodeArguments(*enter, parseJsonValue(R"({"window": 9007199254740993})").value());
    ASSERT_TRUE(big.ok());
    // 2^53 + 1 is not a double; JSON readers keep it as a 64-bit integer.
    EXPECT_EQ(big.value().integer("window"), 9007199254740993ULL);

    const CommandSpec* shortcut = findCommand(u"dictation_set_shortcut");
    const auto none = decodeArguments(*shortcut, parseJsonValue("{}").value());
    ASSERT_TRUE(none.ok());
    // An absent key is accepted and comes back as an empty optional, which keeps "no chord"
    // distinct from an empty string.
    EXPECT_FALSE(none.value().optionalText("chord").has_value());
    const auto some = decodeArguments(*shortcut, parseJsonValue(R"({"chord": "Ctrl+Alt+D"})").value());
    EXPECT_EQ(some.value().optionalText("chord").value(), QStringLiteral("Ctrl+Alt+D"));

    const CommandSpec* audio = findCommand(u"dictation_start_audio");
    const auto channel = decodeArguments(*audio, parseJsonValue(R"({"frames": {"__pelmarChannel": 42}})").value());
    EXPECT_EQ(channel.value().channel("frames"), 42u);
}

// Checks lookup in both directions: listed names must be found, and near misses must give a null
// pointer. A new command is covered here once its name is added to the list.
TEST(CommandTable, NamesMatchExactly)
{
    const char* const names[] = {"dictation_status", "dictation_set_enabled", "dictation_set_shortcut",
                                 "dictation_watch_escape", "dictation_start_audio", "dictation_stop_audio",
                                 "dictation_list_devices", "dictation_foreground_app", "dictation_pill_target",
                                 "dictation_read_selection", "dictation_copy_text", "dictation_paste",
                                 "dictation_press_enter"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const CommandSpec* spec = findCommand(QString::fromLatin1(name));
        ASSERT_NE(spec, nullptr);
        // Catches a lookup that returns some other entry instead of the one asked for.
        EXPECT_EQ(spec->name, name);
    }
    // Each entry is close to a real name but differs in case, surrounding space, one look-alike
    // letter or length, so a lookup that trims, folds case or matches prefixes would fail.
    for (const char* wrong : {"Dictation_status", "DICTATION_PASTE", "dictation_paste ", " dictation_paste",
                              "dictation_pastе" /* Cyrillic e */, "dictation", ""}) {
        SCOPED_TRACE(wrong);
        // Decoded as UTF-8, unlike the names above, because the Cyrillic letter takes two bytes;
        // Latin-1 would turn it into two unrelated characters.
        EXPECT_EQ(findCommand(QString::fromUtf8(wrong)), nullptr);
    }
}

TEST(CommandTable, TaskCommandsAreTheOnesThatMayWait)
{
    // Walks the real table, so a command added later is checked as well and must be named below if
    // it runs as a Task.
    for (const CommandSpec& spec : commandTable()) {
        const bool task = spec.name == "dictation_read_selection" || spec.name == "dictation_paste"
                          || spec.name == "dictation_press_enter" || spec.name == "dictation_list_devices";
        // Comparing two booleans tests both directions: a listed command that isn't a Task fails,
        // and so does an unlisted one that is.
        EXPECT_EQ(spec.runsOn == RunsOn::Task, task) << spec.name;
        EXPECT_EQ(spec.runsOn == RunsOn::AudioTask, spec.name == "dictation_start_audio") << spec.name;
    }
}

}  // namespace
}  // namespace pelmar
