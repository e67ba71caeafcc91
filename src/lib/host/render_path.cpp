#include "host/render_path.h"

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
