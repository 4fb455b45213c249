/*
 * Carries either a value or an error code with a message out of a call. The base holds the flag,
 * code and text that both forms share; the template adds the value, and the void form tells only
 * success from failure. Results are made through Ok and Error, and value() may be called only once
 * isOk() is true.
 */
#pragma once

#include "QvCore/QvAssert.h"

#include <optional>
#include <string>
#include <utility>

struct QvResultStatus
{
    int code = 0;
    std::string message;
};

// The error state both result forms share.
class QvResultBase
{
public:
    bool isOk() const { return m_ok; }
    bool isError() const { return !m_ok; }
    explicit operator bool() const { return m_ok; }
    int errorCode() const { return m_code; }
    const std::string& errorMessage() const { return m_message; }
    QvResultStatus status() const { return {m_code, m_message}; }

protected:
    // Starts false, so a result that is returned without being filled in can't pass for a success.
    bool m_ok = false;
    int m_code = 1;
    std::string m_message = "undefine";
};

// Result of the newer interfaces: ok (code 0) or an error code with a message. A default result
// is the error {1, "undefine"}.
template <typename T>
class QvResult : public QvResultBase
{
public:
    QvResult() = default;

    static QvResult Ok(T value)
    {
        QvResult r;
        // Built in place from the moved argument, so T needs no default constructor and may be
        // move-only.
        r.m_value.emplace(std::move(value));
        r.m_ok = true;
        r.m_code = 0;
        return r;
    }
    static QvResult Error(int code, const std::string& message)
    {
        QvResult r;
        r.m_code = code;
        r.m_message = message;
        return r;
    }
    static QvResult Error(const std::string& message) { return Error(1, message); }

    const T& value() const&
    {
        QV_ASSERT_X(isOk(), "QvResult::value() called on Error");
        return *m_value;
    }
    T& value() &
    {
        QV_ASSERT_X(isOk(), "QvResult::value() called on Error");
        return *m_value;
    }
    // Picked for a temporary or moved result: the value is moved out instead of copied, and the
    // result still reports ok afterwards.
    T&& value() &&
    {
        QV_ASSERT_X(isOk(), "QvResult::value() called on Error");
        return std::move(*m_value);
    }

private:
    std::optional<T> m_value;
};

template <>
class QvResult<void> : public QvResultBase
{
public:
    QvResult() = default;
    // A result made from a status is an error, even with code 0.
    explicit QvResult(const QvResultStatus& status)
    {
        m_code = status.code;
        m_message = status.message;
    }

    static QvResult Ok()
    {
        QvResult r;
        r.m_ok = true;
        r.m_code = 0;
        // Clears the starting text "undefine", so that status() of a success is {0, ""}.
        r.m_message.clear();
        return r;
    }
    static QvResult Error(int code, const std::string& message) { return QvResult(QvResultStatus{code, message}); }
    static QvResult Error(const std::string& message) { return Error(1, message); }
};
