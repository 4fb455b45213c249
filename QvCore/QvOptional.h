/*
 * Wraps std::optional so that reading an absent value trips an assertion with a message. The void
 * form carries a flag alone, for results that tell success from failure without any data.
 */
#pragma once

#include "QvCore/QvAssert.h"

#include <optional>
#include <utility>

template <typename T>
class QvOptional
{
public:
    QvOptional() = default;
    /* Implicit on purpose of use: a function returning QvOptional<T> can simply return a T. */
    QvOptional(T value) : m_value(std::move(value)) {}

    static QvOptional Some(T value) { return QvOptional(std::move(value)); }
    static QvOptional None() { return QvOptional(); }

    bool isSome() const { return m_value.has_value(); }
    bool isNone() const { return !m_value.has_value(); }
    explicit operator bool() const { return isSome(); }
    void reset() { m_value.reset(); }

    /* The caller must test isSome() first. The reference points into this object and ends with
       reset() or its destruction. */
    const T& value() const
    {
        QV_ASSERT_X(isSome(), "QvOptional::value() called on None");
        return *m_value;
    }
    T& value()
    {
        QV_ASSERT_X(isSome(), "QvOptional::value() called on None");
        return *m_value;
    }
    const T* operator->() const
    {
        QV_ASSERT_X(isSome(), "QvOptional::operator-> called on None");
        return &*m_value;
    }
    T* operator->()
    {
        QV_ASSERT_X(isSome(), "QvOptional::operator-> called on None");
        return &*m_value;
    }

private:
    std::optional<T> m_value;
};

/* std::optional cannot hold void, so this specialisation has no value() or operator->. */
template <>
class QvOptional<void>
{
public:
    QvOptional() = default;

    static QvOptional Some()
    {
        QvOptional o;
        o.m_hasValue = true;
        return o;
    }
    static QvOptional None() { return QvOptional(); }

    bool isSome() const { return m_hasValue; }
    bool isNone() const { return !m_hasValue; }
    explicit operator bool() const { return m_hasValue; }
    void reset() { m_hasValue = false; }

private:
    bool m_hasValue = false;
};
