// Which OpenGL renderers count as software rasterisers, where Qt's software scene is cheaper.

#include "host/render_path.h"

#include <gtest/gtest.h>

namespace pelmar {
namespace {

TEST(RenderPath, SoftwareRasterisersAreKnownByTheirRendererString)
{
    for (const char* software : {"llvmpipe (LLVM 15.0.6, 256 bits)", "Mesa softpipe", "Software Rasterizer",
                                 "Google SwiftShader", "GDI Generic"}) {
        EXPECT_TRUE(isSoftwareGlRenderer(QString::fromLatin1(software))) << software;
    }
    for (const char* gpu : {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", "NVIDIA GeForce RTX 3060/PCIe/SSE2",
                            "AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49)", ""}) {
        EXPECT_FALSE(isSoftwareGlRenderer(QString::fromLatin1(gpu))) << gpu;
    }
}

}  // namespace
}  // namespace pelmar
