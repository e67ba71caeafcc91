#pragma once
// A value or an error carrying the text the user (or the calling page) sees. Failures are
// values here: nothing in the host throws across a module boundary.

#include <QJsonValue>
#include <QString>

#include <type_traits>
#include <utility>
#include <variant>

namespace pelmar {

// An error answered to a page: a plain text, or a JSON object such as {code, message}.
struct Error {
    QJsonValue value;

    static Error text(QString message) { return Error{QJsonValue(std::move(message))}; }
    QString message() const;
};

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : m_state(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : m_state(std::in_place_index<1>, std::move(error)) {}
    // Anything T is built from, such as a QJsonObject for a Result<QJsonValue>.
    template <class U>
        requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::decay_t<U>, T>
                 && !std::is_same_v<std::decay_t<U>, Error> && !std::is_same_v<std::decay_t<U>, Result>)
    Result(U&& value) : m_state(std::in_place_index<0>, T(std::forward<U>(value)))
    {
    }

    bool ok() const { return m_state.index() == 0; }
    explicit operator bool() const { return ok(); }
    const T& value() const& { return std::get<0>(m_state); }
    T&& value() && { return std::get<0>(std::move(m_state)); }
    const Error& error() const { return std::get<1>(m_state); }

private:
    std::variant<T, Error> m_state;
};

// Result of an operation that has nothing to return but may fail.
struct Done {};
using Status = Result<Done>;
inline Status success() { return Done{}; }
inline Error failure(QString message) { return Error::text(std::move(message)); }

}  // namespace pelmar
