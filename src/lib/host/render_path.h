#pragma once
// How the windows' web content reaches the screen. Qt's own drawing of each web frame goes
// through OpenGL; where that OpenGL is a software rasteriser (no GPU: virtual machines, remote
// desktops, Xvfb) Qt's software scene draws the same picture for a fraction of the processor and
// memory. Chosen once, before the first window.

#include <QString>

namespace pelmar {

// Whether an OpenGL renderer string names a software rasteriser (llvmpipe, softpipe, ...).
bool isSoftwareGlRenderer(const QString& renderer);

// Whether the device folder (`/dev`) holds a GPU the OpenGL driver could use: a DRM node under
// dri/ or an NVIDIA device. Without one, OpenGL can only be a software rasteriser.
bool hasGpuDevice(const QString& deviceFolder);

// Where this machine has no GPU device (and QT_QUICK_BACKEND did not choose), switches Qt's
// scene to software drawing before the application object exists, so that no OpenGL is ever
// loaded (the rasteriser's libraries alone are some 30 MiB); answers whether it did. Call before
// the application object; then share OpenGL contexts and call preferSoftwareSceneOnSoftwareGl()
// only when it answered false.
bool chooseSoftwareSceneWithoutGpu();

// Switches Qt's scene to software drawing when OpenGL here is a software rasteriser, unless
// QT_QUICK_BACKEND already chose. Needs the application object; call before any window.
void preferSoftwareSceneOnSoftwareGl();

}  // namespace pelmar
