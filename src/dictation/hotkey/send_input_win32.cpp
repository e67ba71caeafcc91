/*
 * Turns strokes into keyboard INPUT records in the order given and submits the whole list at once;
 * keyboardInputs only builds the records, while sendStrokes supplies the system's scan-code lookup
 * and compares the accepted count with the list's size.
 */
#include "hotkey/send_input_win32.h"

namespace pelmar::dictation {
namespace {

WORD systemScanCode(std::uint16_t virtualKey) { return WORD(::MapVirtualKeyW(virtualKey, MAPVK_VK_TO_VSC)); }

}  // namespace

bool isExtendedKey(std::uint16_t virtualKey)
{
    switch (virtualKey) {
    case VK_INSERT:
    case VK_LWIN:
    case VK_RWIN:
    case VK_RCONTROL:
    case VK_RMENU: return true;
    default: return false;
    }
}

std::vector<INPUT> keyboardInputs(const std::vector<InjectedStroke>& strokes, ScanCodeOf scanCode)
{
    std::vector<INPUT> inputs;
    inputs.reserve(strokes.size());
    for (const InjectedStroke& stroke : strokes) {
        INPUT input{};
        input.type = INPUT_KEYBOARD;
        input.ki.wVk = stroke.virtualKey;
        input.ki.wScan = scanCode(stroke.virtualKey);
        // Releasing right Ctrl gives KEYEVENTF_KEYUP | KEYEVENTF_EXTENDEDKEY (3), pressing A gives
        // 0; without the extended flag, right Ctrl would read as left Ctrl.
        input.ki.dwFlags = (stroke.down ? 0 : KEYEVENTF_KEYUP) | (isExtendedKey(stroke.virtualKey) ? KEYEVENTF_EXTENDEDKEY : 0);
        input.ki.time = 0;
        input.ki.dwExtraInfo = kOwnInputMarker;
        inputs.push_back(input);
    }
    return inputs;
}

bool sendStrokes(const std::vector<InjectedStroke>& strokes)
{
    std::vector<INPUT> inputs = keyboardInputs(strokes, systemScanCode);
    if (inputs.empty()) return true;
    return ::SendInput(UINT(inputs.size()), inputs.data(), int(sizeof(INPUT))) == inputs.size();
}

}  // namespace pelmar::dictation
