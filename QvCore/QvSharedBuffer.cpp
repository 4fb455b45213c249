/*
 * Manages the memory record that the buffer handles share: only an owned block is freed, and a
 * borrowed one is merely forgotten. A failed or non-positive alloc() leaves the record empty.
 */
#include "QvCore/QvSharedBuffer.h"

#include "QvCore/QvPlatform.h"

#include <cstring>

QvSharedBufferData::~QvSharedBufferData() { release(); }

void QvSharedBufferData::release()
{
    if (owned)
        QvPlatform::free(data);
    owned = false;
    data = nullptr;
    size = 0;
}

void QvSharedBufferData::alloc(int n)
{
    release();
    if (n <= 0)
        return;
    data = static_cast<char*>(QvPlatform::malloc(size_t(n)));
    if (!data)
        return;
    owned = true;
    size = n;
}

QvSharedBuffer::QvSharedBuffer() : m_data(std::make_shared<QvSharedBufferData>()) {}

QvSharedBuffer::~QvSharedBuffer() = default;

QvSharedBuffer QvSharedBuffer::fromRaw(char* p, int n)
{
    QvSharedBuffer buffer;
    buffer.m_data->data = p;
    buffer.m_data->size = n;
    return buffer;
}

QvSharedBuffer QvSharedBuffer::clone() const
{
    QvSharedBuffer copy;
    // The copy owns its bytes even when this buffer only borrows them, so it may outlive the
    // caller's memory.
    copy.alloc(size());
    if (copy.data() && data())
        std::memcpy(copy.data(), data(), size_t(size()));
    return copy;
}
