#include "host/render_path.h"

#include <QDir>
#include <QFileInfo>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>

namespace pelmar {

bool isSoftwareGlRenderer(const QString& renderer)
{
    const QString name = renderer.toLower();
    for (const char* software : {"llvmpipe", "softpipe", "software rasterizer", "swiftshader", "swrast", "gdi generic"}) {
        if (name.contains(QLatin1StringView(software))) return true;
    }
    return false;
}

bool hasGpuDevice(const QString& deviceFolder)
{
    const QDir dev(deviceFolder);
    if (QFileInfo::exists(dev.filePath(QStringLiteral("nvidia0")))) return true;
    const QStringList nodes = QDir(dev.filePath(QStringLiteral("dri"))).entryList({QStringLiteral("card*"), QStringLiteral("renderD*")}, QDir::System | QDir::Files);
    return !nodes.isEmpty();
}

bool chooseSoftwareSceneWithoutGpu()
{
#ifdef Q_OS_LINUX
    if (qEnvironmentVariableIsSet("QT_QUICK_BACKEND") || hasGpuDevice(QStringLiteral("/dev"))) return false;
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    // Without this the X11 platform plugin still loads GLX, and with it the whole rasteriser.
    if (!qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION")) qputenv("QT_XCB_GL_INTEGRATION", "none");
    return true;
#else
    return false;  // elsewhere a GPU is not visible as a device node: the probe below decides
#endif
}

void preferSoftwareSceneOnSoftwareGl()
{
    if (qEnvironmentVariableIsSet("QT_QUICK_BACKEND")) return;
    QOffscreenSurface surface;
    surface.create();
    QOpenGLContext context;
    if (!context.create() || !context.makeCurrent(&surface)) return;  // no OpenGL at all: Qt decides
    const auto* text = reinterpret_cast<const char*>(context.functions()->glGetString(GL_RENDERER));
    const QString renderer = text ? QString::fromLatin1(text) : QString();
    context.doneCurrent();
    if (isSoftwareGlRenderer(renderer)) QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
}

}  // namespace pelmar
