#pragma once
// A value, or the text of why it could not be had: the portable cores' result, free of Qt.
// The host turns it into the bridge's own result where a command answers.

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace pelmar::dictation {

// Why something failed, worded for the user.
struct Fault {
    std::string text;
};

template <class T>
class [[nodiscard]] TextResult {
public:
    TextResult(T value) : m_state(std::in_place_index<0>, std::move(value)) {}  // NOLINT: a value is a result
    TextResult(Fault fault) : m_state(std::in_place_index<1>, std::move(fault)) {}  // NOLINT: so is a fault
    template <class U>
        requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::decay_t<U>, T>
                 && !std::is_same_v<std::decay_t<U>, Fault> && !std::is_same_v<std::decay_t<U>, TextResult>)
    TextResult(U&& value) : m_state(std::in_place_index<0>, T(std::forward<U>(value)))  // NOLINT
    {
    }

    bool ok() const { return m_state.index() == 0; }
    explicit operator bool() const { return ok(); }
    const T& value() const& { return std::get<0>(m_state); }
    T&& value() && { return std::get<0>(std::move(m_state)); }
    const std::string& error() const { return std::get<1>(m_state).text; }
    Fault fault() const { return std::get<1>(m_state); }

private:
    std::variant<T, Fault> m_state;
};

struct Nothing {};
using TextStatus = TextResult<Nothing>;
inline TextStatus succeeded() { return Nothing{}; }

}  // namespace pelmar::dictation
