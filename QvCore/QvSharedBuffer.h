#pragma once

#include <memory>

// One block of raw memory, owned (from alloc) or borrowed (fromRaw).
struct QvSharedBufferData
{
    QvSharedBufferData() = default;
    ~QvSharedBufferData();
    QvSharedBufferData(const QvSharedBufferData&) = delete;
    QvSharedBufferData& operator=(const QvSharedBufferData&) = delete;

    void release();
    void alloc(int n);

    bool owned = false;
    char* data = nullptr;
    int size = 0;
};

// Reference-counted handle: copies share one record, so alloc or release through any copy is seen
// by all; only clone() copies bytes.
class QvSharedBuffer
{
public:
    QvSharedBuffer();
    ~QvSharedBuffer();

    void alloc(int n) { m_data->alloc(n); }
    void release() { m_data->release(); }
    char* data() { return m_data->data; }
    const char* data() const { return m_data->data; }
    int size() const { return m_data->size; }

    static QvSharedBuffer fromRaw(char* p, int n);
    QvSharedBuffer clone() const;

private:
    std::shared_ptr<QvSharedBufferData> m_data;
};
