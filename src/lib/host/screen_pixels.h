#pragma once
// Native (physical) pixels and Qt's logical ones on a desktop of several screens. Qt keeps each
// screen's top-left corner in native pixels and scales the rest of it from there, so screens of
// different pixel ratios never overlap: a logical point p on a screen whose corner is o and
// whose ratio is r is the native point o + (p - o) * r. Multiplying p by r alone is right only
// for a screen at the origin.
//
// Thread rule: main thread (screens are GUI objects).

#include <QPoint>
#include <QRect>

class QScreen;

namespace pelmar {

QPoint toNativePixels(const QScreen& screen, QPoint logical);
QPoint fromNativePixels(const QScreen& screen, QPoint native);
QRect nativeGeometry(const QScreen& screen);
QRect nativeAvailableGeometry(const QScreen& screen);
// The screen that holds `native`, else the nearest one; null without screens.
QScreen* screenAtNativePoint(QPoint native);

}  // namespace pelmar
