#pragma once
// The dictation chord (any Ctrl with any Windows/Super key) as a small state machine: one
// step per key signal, giving the actions to emit in order.
//
// Thread rule: owned by the hotkey thread. step() is pure apart from the state it is given
// and never allocates.

#include "hotkey/key_signal.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace pelmar::dictation {

enum class ChordPhase { Idle, Armed, Active, WaitRelease };
enum class DictationMode { Talk, Command };

inline constexpr std::uint64_t kChordStartMs = 250;

struct ChordState {
    ChordPhase phase = ChordPhase::Idle;
    DictationMode mode = DictationMode::Talk;
    bool handsFree = false;
    std::uint64_t armedAt = 0;
    bool ctrl = false;
    bool win = false;
    bool alt = false;
};

enum class ActionKind { Arm, Disarm, Start, HandsFree, Finish, Cancel };

// The action's name in the hotkey event: "arm", "disarm", "start", "handsfree", "finish", "cancel".
const char* actionName(ActionKind action);

struct ChordOutput {
    enum class Type { Action, Guard } type;
    ActionKind action = ActionKind::Arm;
    DictationMode mode = DictationMode::Talk;  // meaningful for Start
    bool handsFree = false;                    // meaningful for Start

    static ChordOutput guard() { return {Type::Guard}; }
    static ChordOutput act(ActionKind kind, DictationMode mode = DictationMode::Talk, bool handsFree = false)
    {
        return {Type::Action, kind, mode, handsFree};
    }
    bool operator==(const ChordOutput&) const = default;
};

// A short ordered list without allocation: one step gives at most two outputs, and the
// hotkey thread's recovery appends two steps to a time-out's start.
class ChordOutputs {
public:
    void push(const ChordOutput& output)
    {
        if (m_size < m_items.size()) m_items[m_size++] = output;
    }
    void append(const ChordOutputs& other)
    {
        for (const ChordOutput& output : other) push(output);
    }
    const ChordOutput* begin() const { return m_items.data(); }
    const ChordOutput* end() const { return m_items.data() + m_size; }
    std::size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }

private:
    std::array<ChordOutput, 8> m_items{};
    std::size_t m_size = 0;
};

ChordOutputs stepChord(ChordState& state, const KeySignal& signal);

}  // namespace pelmar::dictation
