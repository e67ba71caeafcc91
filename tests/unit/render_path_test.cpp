// Which OpenGL renderers count as software rasterisers, where Qt's software scene is cheaper,
// and which device nodes mean a GPU is there at all.

#include "host/render_path.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace pelmar {
namespace {

TEST(RenderPath, SoftwareRasterisersAreKnownByTheirRendererString)
{
    // Matching has to ignore the differences in form here: some strings carry a version and vector
    // width, others are a bare name.
    for (const char* software : {"llvmpipe (LLVM 15.0.6, 256 bits)", "Mesa softpipe", "Software Rasterizer",
                                 "Google SwiftShader", "GDI Generic"}) {
        EXPECT_TRUE(isSoftwareGlRenderer(QString::fromLatin1(software))) << software;
    }
    // The AMD string mentions LLVM too, as its driver's shader compiler, so "LLVM" alone can't
    // mark a software renderer. An empty string counts as not software.
    for (const char* gpu : {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", "NVIDIA GeForce RTX 3060/PCIe/SSE2",
                            "AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49)", ""}) {
        EXPECT_FALSE(isSoftwareGlRenderer(QString::fromLatin1(gpu))) << gpu;
    }
}

TEST(RenderPath, AGpuIsADrmNodeOrAnNvidiaDevice)
{
    struct Case {
        const char* name;
        QStringList files;
        bool gpu;
    };
    // A trailing slash asks for a folder, other names for a file. "dri/by-path/" shows that a
    // non-empty dri folder isn't enough.
    const Case cases[] = {
        {"no dri folder", {}, false},
        {"an empty dri folder", {QStringLiteral("dri/")}, false},
        {"a card", {QStringLiteral("dri/card0")}, true},
        {"a render node only", {QStringLiteral("dri/renderD128")}, true},
        {"other dri entries", {QStringLiteral("dri/by-path/")}, false},
        {"an NVIDIA device", {QStringLiteral("nvidia0")}, true},
    };
    for (const Case& c : cases) {
        // A new folder for each case keeps the nodes of one from being found in the next.
        QTemporaryDir dev;
        ASSERT_TRUE(dev.isValid());
        for (const QString& file : c.files) {
            if (file.endsWith(u'/')) {
                ASSERT_TRUE(QDir(dev.path()).mkpath(file));
            } else {
                // Creates dri first, since opening a file for writing doesn't create its parent
                // folder.
                QDir(dev.path()).mkpath(QFileInfo(dev.filePath(file)).path());
                // An ordinary empty file plays the device node, so detection must go by the name
                // and not require a character device.
                QFile node(dev.filePath(file));
                ASSERT_TRUE(node.open(QIODevice::WriteOnly));
            }
        }
        EXPECT_EQ(hasGpuDevice(dev.path()), c.gpu) << c.name;
    }
    EXPECT_FALSE(hasGpuDevice(QStringLiteral("/nonexistent-device-folder")));
}

}  // namespace
}  // namespace pelmar
