#pragma once
// How the windows' web content reaches the screen. Qt's own drawing of each web frame goes
// through OpenGL; where that OpenGL is a software rasteriser (no GPU: virtual machines, remote
// desktops, Xvfb) Qt's software scene draws the same picture for a fraction of the processor and
// memory. Chosen once, before the first window.

#include <QString>

namespace pelmar {

// Whether an OpenGL renderer string names a software rasteriser (llvmpipe, softpipe, ...).
bool isSoftwareGlRenderer(const QString& renderer);

// Switches Qt's scene to software drawing when OpenGL here is a software rasteriser, unless
// QT_QUICK_BACKEND already chose. Needs the application object; call before any window.
void preferSoftwareSceneOnSoftwareGl();

}  // namespace pelmar
