#pragma once
// The user's Run key (HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run): a value
// there names a command the system starts when the user logs in. Launch at login on Windows is
// one value named after the product holding the quoted path of the executable.
//
// Thread rule: any thread.

#include <optional>
#include <string>

namespace pelmar::run_key {

// The command that starts `executablePath` (backslashes, in double quotes).
std::wstring commandFor(const std::wstring& executablePath);
// The value `name`, none when it is not there or not text.
std::optional<std::wstring> read(const std::wstring& name);
// Sets the value `name` to `command`; false when the system refused.
bool write(const std::wstring& name, const std::wstring& command);
// Removes the value `name`; true when it is gone (also when it was never there).
bool remove(const std::wstring& name);

}  // namespace pelmar::run_key
