// The executable's resources as Windows reads them: the icon group the host loads, the
// version the Explorer shows, and the manifest the loader applies.

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelmar {
namespace {

// Copies a resource of the running executable (the null module) into a string, or returns an empty
// one when it is not found. Resource data carries no terminator, so the length comes from
// SizeofResource. The locked memory belongs to the loaded module, so there is nothing to free.
std::string resourceText(LPCWSTR name, LPCWSTR type)
{
    HRSRC found = ::FindResourceW(nullptr, name, type);
    if (!found) return {};
    HGLOBAL loaded = ::LoadResource(nullptr, found);
    const auto* bytes = static_cast<const char*>(::LockResource(loaded));
    return bytes ? std::string(bytes, ::SizeofResource(nullptr, found)) : std::string();
}

std::wstring versionString(const std::vector<std::uint8_t>& info, const wchar_t* key)
{
    void* value = nullptr;
    UINT length = 0;
    // The middle part picks one string table: language 0409 (US English) with code page 04B0
    // (1200, Unicode). Strings stored only under another pair are not found and read as empty.
    const std::wstring path = std::wstring(L"\\StringFileInfo\\040904B0\\") + key;
    if (!::VerQueryValueW(info.data(), path.c_str(), &value, &length) || length == 0) return {};
    // The length counts the terminating null, so "pelmar" arrives as 7 and gives 6 characters. The
    // check for 0 above keeps the subtraction from wrapping round.
    return std::wstring(static_cast<const wchar_t*>(value), length - 1);
}

TEST(Resources, TheIconGroupTheHostLoads)
{
    EXPECT_TRUE(::FindResourceW(nullptr, MAKEINTRESOURCEW(32512), MAKEINTRESOURCEW(14)));  // RT_GROUP_ICON
    HICON icon = static_cast<HICON>(::LoadImageW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(32512), IMAGE_ICON, 48, 48, 0));
    ASSERT_TRUE(icon);
    // GetIconInfo hands out its own copies of the colour and mask bitmaps, so both are deleted
    // below in addition to the icon.
    ICONINFO info{};
    ASSERT_TRUE(::GetIconInfo(icon, &info));
    BITMAP bitmap{};
    ::GetObjectW(info.hbmColor, sizeof bitmap, &bitmap);
    EXPECT_EQ(bitmap.bmWidth, 48);
    ::DeleteObject(info.hbmColor);
    ::DeleteObject(info.hbmMask);
    ::DestroyIcon(icon);
}

TEST(Resources, TheVersionNamesTheProgram)
{
    wchar_t self[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    const DWORD size = ::GetFileVersionInfoSizeW(self, nullptr);
    ASSERT_GT(size, 0u);
    std::vector<std::uint8_t> info(size);
    ASSERT_TRUE(::GetFileVersionInfoW(self, 0, size, info.data()));
    EXPECT_EQ(versionString(info, L"ProductName"), L"Pelmar Companion");
    EXPECT_EQ(versionString(info, L"CompanyName"), L"pelmar");
    EXPECT_EQ(versionString(info, L"OriginalFilename"), L"pelmar-companion.exe");
    EXPECT_EQ(versionString(info, L"ProductVersion"), PELMAR_TEST_VERSION);
}

TEST(Resources, TheManifestAsksForPerMonitorScalingAndNoElevation)
{
    const std::string manifest = resourceText(MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST
    ASSERT_FALSE(manifest.empty());
    // The searched text stops before the closing tag, so the element may list further modes after
    // PerMonitorV2.
    EXPECT_NE(manifest.find("<dpiAwareness xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">PerMonitorV2"),
              std::string::npos);
    EXPECT_NE(manifest.find("level=\"asInvoker\""), std::string::npos);
    EXPECT_NE(manifest.find("name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\""), std::string::npos);
}

}  // namespace
}  // namespace pelmar
