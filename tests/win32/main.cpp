// The Windows backends' test executable. Started with "--inject-chord" it is the other
// program of the injected-keys test instead: it sends Ctrl+Win with SendInput (marked
// injected by the system, without our marker), holds it for 400 ms and ends.

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

void sendKey(WORD key, bool down)
{
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = key;
    input.ki.wScan = WORD(::MapVirtualKeyW(key, MAPVK_VK_TO_VSC));
    input.ki.dwFlags = (down ? 0 : KEYEVENTF_KEYUP) | (key == VK_LWIN ? KEYEVENTF_EXTENDEDKEY : 0);
    ::SendInput(1, &input, int(sizeof input));
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--inject-chord") == 0) {
        sendKey(VK_LCONTROL, true);
        sendKey(VK_LWIN, true);
        ::Sleep(400);
        sendKey(VK_LWIN, false);
        sendKey(VK_LCONTROL, false);
        return 0;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
