/*
 * Tests the parsing of shortcut text such as "Ctrl+Alt+Space" into modifier flags and one key
 * name. Accepted texts are compared with a complete ShortcutKeys value, and refused ones by a
 * fragment of the error message.
 */
#include "core/shortcut_text.h"

#include <gtest/gtest.h>

namespace pelmar {
namespace {

TEST(ShortcutText, ModifiersAndOneKey)
{
    struct Case {
        const char* text;
        ShortcutKeys keys;
    };
    // The flags stand in the order Ctrl, Alt, Shift, Super. Win and Meta set the same flag as
    // Super, Control the same as Ctrl, and Return is stored as Enter. Letter case and spaces
    // around the plus signs don't matter.
    const Case cases[] = {
        {"Ctrl+Alt+Space", {true, true, false, false, QStringLiteral("Space")}},
        {"ctrl + shift + d", {true, false, true, false, QStringLiteral("D")}},
        {"Super+F12", {false, false, false, true, QStringLiteral("F12")}},
        {"Win+Control+7", {true, false, false, true, QStringLiteral("7")}},
        {"Alt+PageDown", {false, true, false, false, QStringLiteral("PageDown")}},
        {"Ctrl+/", {true, false, false, false, QStringLiteral("/")}},
        {"F5", {false, false, false, false, QStringLiteral("F5")}},
        {"Meta+Return", {false, false, false, true, QStringLiteral("Enter")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const Result<ShortcutKeys> parsed = parseShortcutText(QString::fromUtf8(c.text));
        ASSERT_TRUE(parsed.ok()) << parsed.error().message().toStdString();
        EXPECT_EQ(parsed.value(), c.keys);
    }
}

TEST(ShortcutText, RejectionsSayWhatIsWrong)
{
    struct Case {
        const char* text;
        const char* why;
    };
    // Blank text is reported as empty as a whole, while "Ctrl+" fails for the empty part after its
    // plus sign. F05 is refused although F5 is valid, so numbers with a leading zero don't pass as
    // function keys.
    const Case cases[] = {
        {"", "empty"},
        {"   ", "empty"},
        {"Ctrl+Bogus", "\"Bogus\" is not a key name"},
        {"Ctrl+", "empty part"},
        {"Ctrl+Alt", "needs a key"},
        {"Ctrl+Ctrl+A", "appears twice"},
        {"A+B", "\"A\" is not a modifier key"},
        {"Ctrl+F25", "not a key name"},
        {"Ctrl+F05", "not a key name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const Result<ShortcutKeys> parsed = parseShortcutText(QString::fromUtf8(c.text));
        // Stops here if the text was accepted, as there would be no error to read below.
        ASSERT_FALSE(parsed.ok());
        EXPECT_TRUE(parsed.error().message().contains(QString::fromUtf8(c.why))) << parsed.error().message().toStdString();
    }
}

}  // namespace
}  // namespace pelmar
