// Native and logical pixels on two screens side by side, the right one at twice the pixel
// ratio: Qt's own scaling on the offscreen platform, configured with two screens, as it scales
// an X11 desktop of two monitors.

#include "host/screen_pixels.h"

#include <QFile>
#include <QGuiApplication>
#include <QScreen>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace pelmar {
namespace {

TEST(ScreenPixels, TwoScreensOfDifferentRatios)
{
    const QList<QScreen*> screens = QGuiApplication::screens();
    ASSERT_EQ(screens.size(), 2);
    QScreen& left = *screens[0];
    QScreen& right = *screens[1];
    ASSERT_EQ(left.devicePixelRatio(), 1.0);
    ASSERT_EQ(right.devicePixelRatio(), 2.0);

    EXPECT_EQ(nativeGeometry(left), QRect(0, 0, 1280, 800));
    EXPECT_EQ(nativeGeometry(right), QRect(1280, 0, 1280, 800));  // not (2560, 0) as ratio × corner gives
    EXPECT_EQ(nativeAvailableGeometry(right), QRect(1280, 0, 1280, 800));

    struct Case {
        QPoint native;
        QScreen* screen;
        QPoint logical;
    };
    const Case cases[] = {
        {{470, 696}, &left, {470, 696}},
        {{1580, 592}, &right, {1430, 296}},
        {{1280, 0}, &right, {1280, 0}},
        {{2559, 799}, &right, {1920, 400}},  // rounded
        {{3000, 100}, &right, {2140, 50}},   // beyond every screen: the nearest
        {{-50, 100}, &left, {-50, 100}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QStringLiteral("%1,%2").arg(c.native.x()).arg(c.native.y()).toStdString());
        EXPECT_EQ(screenAtNativePoint(c.native), c.screen);
        const QPoint logical = fromNativePixels(*c.screen, c.native);
        EXPECT_EQ(logical, c.logical);
        if (c.native.x() <= 2558) {
            EXPECT_EQ(toNativePixels(*c.screen, logical), c.native);
        }
    }
}

}  // namespace
}  // namespace pelmar

int main(int argc, char** argv)
{
    QTemporaryDir dir;
    const QString config = dir.filePath(QStringLiteral("screens.json"));
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly)) return 2;
    file.write(R"({"screens": [
        {"name": "left", "x": 0, "y": 0, "width": 1280, "height": 800, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1},
        {"name": "right", "x": 1280, "y": 0, "width": 1280, "height": 800, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}
    ]})");
    file.close();
    qputenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + config).toUtf8());
    qputenv("QT_SCREEN_SCALE_FACTORS", "left=1;right=2");
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
