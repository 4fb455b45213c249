#pragma once
// A view of bytes that someone else owns: a pointer and a signed 32-bit size.

#include "QvCore/QvByteArray.h"

#include <cstdint>

class QvByteArrayView
{
public:
    QvByteArrayView() = default;
    QvByteArrayView(const char* data, int32_t size) : m_data(data), m_size(size) {}
    QvByteArrayView(const QvByteArray& bytes) : m_data(bytes.constData()), m_size(bytes.size()) {}

    const char* data() const { return m_data; }
    int32_t size() const { return m_size; }
    bool isEmpty() const { return m_size <= 0; }

private:
    const char* m_data = nullptr;
    int32_t m_size = 0;
};
