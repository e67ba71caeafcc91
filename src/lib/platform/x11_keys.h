#pragma once
// Which keys are physically down, by what they do. A key is known by the symbol on its first
// level, and every key carrying a symbol counts: a layout may give one symbol to several keys
// (Caps Lock made a second Control by `ctrl:nocaps`), so the first key found for a symbol is
// not enough.

#include <vector>

struct _XDisplay;

namespace pelmar::x11 {

// The first-level symbols (X KeySyms) of every key held now, read from the server's current
// key map (a layout changed while the program runs counts at once). Empty when nothing is held.
std::vector<unsigned long> heldKeySymbols(_XDisplay* display);

}  // namespace pelmar::x11
