// Where the pet window goes back to: per arrangement of screens, inside a work area.

#include "host/window_position.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace pelmar {
namespace {

TEST(WindowPosition, TheLayoutKeyNamesEachScreenWhateverTheirOrder)
{
    const QRect laptop(0, 0, 1920, 1080);
    const QRect desk(1920, -200, 2560, 1440);
    EXPECT_EQ(screenLayoutKey({desk, laptop}), screenLayoutKey({laptop, desk}));
    EXPECT_EQ(screenLayoutKey({laptop, desk}), QStringLiteral("0,0,1920x1080;1920,-200,2560x1440"));
    EXPECT_NE(screenLayoutKey({laptop}), screenLayoutKey({laptop, desk}));
}

TEST(WindowPosition, APlaceComesBackInsideAWorkArea)
{
    const QList<QRect> areas{QRect(0, 0, 1920, 1040), QRect(1920, 0, 2560, 1400)};
    struct Case {
        QRect window;
        QPoint expected;
        const char* what;
    };
    const Case cases[] = {
        {QRect(100, 200, 360, 410), QPoint(100, 200), "inside: unchanged"},
        {QRect(1650, 800, 360, 410), QPoint(1560, 630), "over the first's bottom right corner, mostly in it: pulled in"},
        {QRect(1800, 900, 360, 410), QPoint(1920, 900), "across both, mostly on the second: onto the second"},
        {QRect(2000, -50, 360, 410), QPoint(2000, 0), "above the second: pulled down"},
        {QRect(9000, 9000, 360, 410), QPoint(4120, 990), "far off: into the nearest area"},
        {QRect(-500, 300, 360, 410), QPoint(0, 300), "left of everything"},
        {QRect(100, 100, 3000, 2000), QPoint(0, 0), "larger than the area: its corner inside"},
    };
    for (const Case& c : cases) EXPECT_EQ(placeWithin(c.window, areas), c.expected) << c.what;
    EXPECT_EQ(placeWithin(QRect(-500, 300, 360, 410), {}), QPoint(-500, 300));
}

TEST(WindowPosition, TheFirstPlaceIsTheWorkAreasBottomRightCorner)
{
    // A 1280 × 800 screen with a 28 px panel at the bottom; a second screen to the right.
    EXPECT_EQ(firstPlace(QSize(360, 410), QRect(0, 0, 1280, 772)), QPoint(1280 - 24 - 360, 772 - 24 - 410));
    EXPECT_EQ(firstPlace(QSize(360, 410), QRect(1280, 0, 1920, 1040)), QPoint(1280 + 1920 - 24 - 360, 1040 - 24 - 410));
    EXPECT_EQ(firstPlace(QSize(360, 410), QRect(0, 0, 300, 400)), QPoint(0, 0)) << "larger than the area";
}

TEST(WindowPosition, PlacesAreKeptPerLayoutAcrossRuns)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("positions.json"));
    {
        WindowPositions positions(file);
        EXPECT_FALSE(positions.recall(QStringLiteral("a")));
        EXPECT_TRUE(positions.remember(QStringLiteral("a"), QPoint(10, 20)));
        EXPECT_TRUE(positions.remember(QStringLiteral("b"), QPoint(-300, 40)));
    }
    WindowPositions again(file);
    EXPECT_EQ(again.recall(QStringLiteral("a")), QPoint(10, 20));
    EXPECT_EQ(again.recall(QStringLiteral("b")), QPoint(-300, 40));
    EXPECT_FALSE(again.recall(QStringLiteral("c")));

    QFile broken(file);
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    broken.write("{not json");
    broken.close();
    EXPECT_FALSE(WindowPositions(file).recall(QStringLiteral("a"))) << "a damaged file remembers nothing";
    EXPECT_FALSE(WindowPositions(dir.filePath(QStringLiteral("missing/positions.json"))).remember(QStringLiteral("a"), QPoint(1, 1)));
}

}  // namespace
}  // namespace pelmar
