/*
 * Turns a failed check into an early return from the test case. On failure the macros build a
 * message from the source text of their arguments, for a comparison also from both values as
 * toString() renders them, and fail() prints it and supplies the false that is returned. They
 * therefore fit only functions whose return type takes a bool, and a case that gets past its
 * checks must return true itself.
 */
#pragma once
// Assertions for the cases of a QvTestSuite: each prints where and why it failed and makes the
// case return false.

#include <cstddef>
#include <iostream>
#include <sstream>
#include <string>
#include <type_traits>

namespace QvTestInternal {

template <typename T>
std::string toString(const T& value)
{
    // The first matching branch wins, so the order matters: bool comes before streaming, which
    // would print 1, and text before pointers, so that a literal shows its characters and not an
    // address.
    if constexpr (std::is_same_v<T, std::nullptr_t>) {
        return "nullptr";
    } else if constexpr (std::is_same_v<T, bool>) {
        return value ? "true" : "false";
    } else if constexpr (std::is_convertible_v<const T&, std::string>) {
        return "\"" + std::string(value) + "\"";
    } else if constexpr (std::is_pointer_v<T>) {
        if (!value)
            return "nullptr";
        std::ostringstream out;
        // Without the cast an unsigned char pointer would be streamed as text.
        out << static_cast<const void*>(value);
        return out.str();
    } else if constexpr (requires(std::ostream & o) { o << value; }) {
        std::ostringstream out;
        out << value;
        return out.str();
    } else {
        // A type without operator<< can still be compared; only its value is missing from the
        // message.
        return "<value>";
    }
}

inline bool fail(const char* file, int line, const std::string& message)
{
    std::cout << file << ":" << line << ": " << message << std::endl;
    return false;
}

} // namespace QvTestInternal

#define QVTEST_VERIFY(condition)                                                                                       \
    do {                                                                                                               \
        if (!(condition))                                                                                              \
            return QvTestInternal::fail(__FILE__, __LINE__, "QVTEST_VERIFY(" #condition ") failed");                   \
    } while (0)

// Each argument is evaluated once, and the references keep temporaries alive until the message is
// built. With n at 2, QVTEST_COMPARE(n, 3) reports "QVTEST_COMPARE(n, 3) failed: 2 != 3".
#define QVTEST_COMPARE(actual, expected)                                                                               \
    do {                                                                                                               \
        const auto& qvActual = (actual);                                                                               \
        const auto& qvExpected = (expected);                                                                           \
        if (!(qvActual == qvExpected))                                                                                 \
            return QvTestInternal::fail(__FILE__, __LINE__,                                                            \
                "QVTEST_COMPARE(" #actual ", " #expected ") failed: " + QvTestInternal::toString(qvActual)             \
                    + " != " + QvTestInternal::toString(qvExpected));                                                  \
    } while (0)
