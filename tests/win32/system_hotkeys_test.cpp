// System-wide shortcuts through RegisterHotKey under Wine: press and release reported, a chord
// another registration holds refused with the system's words, key names mapped.

#include "platform/system_hotkeys_win32.h"
#include "wine_desktop.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace pelmar {
namespace {

// Collects what the hotkey callback reports, as (id, pressed) pairs in order of arrival. The
// callback and the test both take the mutex, so the callback may run on another thread. The test
// compares snapshots from copy(), which holds the lock only while copying.
struct Seen {
    std::mutex mutex;
    std::vector<std::pair<int, bool>> events;
    std::vector<std::pair<int, bool>> copy()
    {
        std::lock_guard lock(mutex);
        return events;
    }
};

TEST(SystemHotkeys, APressAndItsReleaseAreReported)
{
    Seen seen;
    // The callback keeps a reference to seen, which is declared first and so outlives the hotkeys
    // object.
    SystemHotkeys hotkeys([&seen](int id, bool pressed) {
        std::lock_guard lock(seen.mutex);
        seen.events.emplace_back(id, pressed);
    });
    // add returns nothing on success and the refusal's text otherwise, so a false result means the
    // chord was registered.
    ASSERT_FALSE(hotkeys.add(7, {MOD_CONTROL | MOD_ALT, 'P'}));
    wine::KeyWindow front(L"Pelmar hotkey target");
    ASSERT_TRUE(front.activate());

    ASSERT_TRUE(wine::xdotool("keydown ctrl+alt+p"));
    EXPECT_TRUE(wine::pumpUntil([&] { return seen.copy().size() == 1; }, 2000));
    // The keys stay down for this wait, giving a repeated press time to show up as a second event.
    wine::pumpFor(200);
    EXPECT_EQ(seen.copy(), (std::vector<std::pair<int, bool>>{{7, true}})) << "held keys repeat no press";
    ASSERT_TRUE(wine::xdotool("keyup p alt ctrl"));
    EXPECT_TRUE(wine::pumpUntil([&] { return seen.copy().size() == 2; }, 2000));
    EXPECT_EQ(seen.copy(), (std::vector<std::pair<int, bool>>{{7, true}, {7, false}}));

    // Removed: the chord reaches nobody.
    hotkeys.remove(7);
    ASSERT_TRUE(wine::xdotool("key ctrl+alt+p"));
    // An event that must not come gives no condition to wait for, so the test pumps for a fixed
    // time and checks that the count is still 2.
    wine::pumpFor(300);
    EXPECT_EQ(seen.copy().size(), 2u);
}

TEST(SystemHotkeys, AChordAlreadyTakenIsRefusedWithTheSystemsWords)
{
    SystemHotkeys first([](int, bool) {});
    SystemHotkeys second([](int, bool) {});
    ASSERT_FALSE(first.add(1, {MOD_CONTROL | MOD_SHIFT, 'K'}));
    // Both objects use id 1, so ids need only be distinct within one object; it is the chord that
    // collides.
    const std::optional<std::string> refused = second.add(1, {MOD_CONTROL | MOD_SHIFT, 'K'});
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->empty());
    // Windows' own message texts usually end in a line break, which must not come through here.
    EXPECT_EQ(refused->find('\n'), std::string::npos) << *refused;
    // Free again once the first lets go.
    first.remove(1);
    EXPECT_FALSE(second.add(1, {MOD_CONTROL | MOD_SHIFT, 'K'}));
}

TEST(SystemHotkeys, KeyNamesMapToVirtualKeys)
{
    // Letters and digits map to their own character codes, so "7" gives '7' (0x37). Unknown names
    // give 0, among them F0 and F25, just outside the range F1 to F24, and the empty name.
    const std::pair<const char*, UINT> cases[] = {
        {"A", 'A'},           {"Z", 'Z'},          {"7", '7'},           {"F1", VK_F1},         {"F24", VK_F24},
        {"Space", VK_SPACE},  {"PageUp", VK_PRIOR}, {"PageDown", VK_NEXT}, {"Left", VK_LEFT},    {"Escape", VK_ESCAPE},
        {"-", VK_OEM_MINUS},  {"=", VK_OEM_PLUS},   {"\\", VK_OEM_5},     {"`", VK_OEM_3},       {"'", VK_OEM_7},
        {"F25", 0},           {"F0", 0},            {"Nothing", 0},       {"", 0},
    };
    for (const auto& [name, key] : cases) EXPECT_EQ(virtualKeyForName(name), key) << name;
}

}  // namespace
}  // namespace pelmar
