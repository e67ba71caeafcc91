#pragma once
// Keystrokes this program injects on Windows: one keyboard INPUT per stroke, with the scan
// code of its virtual key and the extended-key flag where the key has one, all submitted in
// one SendInput call so no other input lands between them. Every stroke carries our marker
// in its extra information, so the keyboard hook knows its own keys beyond the system's
// injected flag.
//
// Thread rule: any thread.

#include <windows.h>

#include <cstdint>
#include <vector>

namespace pelmar::dictation {

// The extra information of every key this program injects ("PLMR").
inline constexpr ULONG_PTR kOwnInputMarker = 0x504C4D52;

// The Start-menu guard's key: unassigned, so no application acts on it.
inline constexpr std::uint16_t kGuardKey = 0xE8;

struct InjectedStroke {
    std::uint16_t virtualKey;
    bool down;
};

// Insert, the Windows keys, right Ctrl and right Alt.
bool isExtendedKey(std::uint16_t virtualKey);

// The INPUT records for `strokes`, scan codes from `scanCode` (MapVirtualKeyW in use; a
// parameter so tests can see the records without a keyboard layout).
using ScanCodeOf = WORD (*)(std::uint16_t virtualKey);
std::vector<INPUT> keyboardInputs(const std::vector<InjectedStroke>& strokes, ScanCodeOf scanCode);

// Sends `strokes` in one call; false when the system took fewer than all of them (another
// desktop in front, or input blocked).
bool sendStrokes(const std::vector<InjectedStroke>& strokes);

}  // namespace pelmar::dictation
