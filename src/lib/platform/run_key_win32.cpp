/*
 * Reads, writes and deletes string values under the current user's Run key, and builds the quoted
 * command line to put there. Each call opens what it needs and keeps no state between calls.
 */
#include "platform/run_key_win32.h"

#include <windows.h>

#include <algorithm>

namespace pelmar::run_key {
namespace {

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

}  // namespace

std::wstring commandFor(const std::wstring& executablePath)
{
    std::wstring path = executablePath;
    std::replace(path.begin(), path.end(), L'/', L'\\');
    // The quotes keep a path with spaces together as one program name: C:/My Apps/a.exe becomes
    // "C:\My Apps\a.exe".
    return L'"' + path + L'"';
}

std::optional<std::wstring> read(const std::wstring& name)
{
    DWORD bytes = 0;
    // With no buffer, this call only reports the size in bytes, terminator included.
    if (::RegGetValueW(HKEY_CURRENT_USER, kRunKey, name.c_str(), RRF_RT_REG_SZ, nullptr, nullptr, &bytes) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    // One spare character on top of the reported size: for "abc", 8 bytes give 4 + 1 = 5
    // characters, which the resize below cuts to 3.
    std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
    bytes = DWORD(value.size() * sizeof(wchar_t));
    if (::RegGetValueW(HKEY_CURRENT_USER, kRunKey, name.c_str(), RRF_RT_REG_SZ, nullptr, value.data(), &bytes) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    value.resize(std::wcslen(value.c_str()));
    return value;
}

bool write(const std::wstring& name, const std::wstring& command)
{
    HKEY key = nullptr;
    if (::RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS) return false;
    // The size of a REG_SZ value is in bytes and counts the terminating null.
    const LSTATUS status = ::RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                                            DWORD((command.size() + 1) * sizeof(wchar_t)));
    ::RegCloseKey(key);
    return status == ERROR_SUCCESS;
}

bool remove(const std::wstring& name)
{
    HKEY key = nullptr;
    const LSTATUS opened = ::RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_SET_VALUE, &key);
    // Without the key there can be no value, so the removal already holds.
    if (opened == ERROR_FILE_NOT_FOUND) return true;
    if (opened != ERROR_SUCCESS) return false;
    const LSTATUS status = ::RegDeleteValueW(key, name.c_str());
    ::RegCloseKey(key);
    return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND;
}

}  // namespace pelmar::run_key
