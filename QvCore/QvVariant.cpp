/*
 * Manages what a variant owns: construction, copy, move and release of the inline word or the heap
 * holder. The type id decides which payload member is live, so the two change together. Assignment
 * first empties the target, then fills it.
 */
#include "QvCore/QvVariant.h"

template class QvMeta<std::string>;
template class QvMeta<QvByteArray>;
template class QvMeta<QvVariant::Map>;
template class QvMeta<QvVariant::List>;

QvVariant::QvVariant(const char* text) { setHolder(std::string(text)); }

QvVariant::QvVariant(const std::string& text) { setHolder(text); }

QvVariant::QvVariant(const List& list) { setHolder(list); }

QvVariant::QvVariant(const Map& map) { setHolder(map); }

QvVariant::QvVariant(const QvVariant& other) { copyFrom(other); }

QvVariant& QvVariant::operator=(const QvVariant& other)
{
    // Without this test release() would destroy the value about to be copied.
    if (this != &other) {
        release();
        copyFrom(other);
    }
    return *this;
}

QvVariant::QvVariant(QvVariant&& other) noexcept { takeFrom(other); }

QvVariant& QvVariant::operator=(QvVariant&& other) noexcept
{
    if (this != &other) {
        release();
        takeFrom(other);
    }
    return *this;
}

void QvVariant::copyFrom(const QvVariant& other)
{
    m_type = other.m_type;
    m_payload = other.m_payload;
    // The copied pointer still belongs to other until clone() supplies a holder of our own.
    if (m_type >= QvMetaFirstHolderId)
        m_payload.holder = m_payload.holder->clone();
}

void QvVariant::takeFrom(QvVariant& other)
{
    m_type = other.m_type;
    m_payload = other.m_payload;
    // The source is left empty, or both destructors would delete the same holder.
    other.m_type = 0;
    other.m_payload.word = 0;
}

void QvVariant::release()
{
    if (m_type >= QvMetaFirstHolderId)
        delete m_payload.holder;
    m_type = 0;
    m_payload.word = 0;
}

const QvVariant& QvVariant::None()
{
    static const QvVariant none;
    return none;
}

void* QvVariant::data()
{
    // For inline values the pointer leads into this variant itself and lasts no longer than it
    // does.
    return m_type >= QvMetaFirstHolderId ? m_payload.holder->ptr() : static_cast<void*>(&m_payload);
}

bool QvVariant::operator==(const QvVariant& other) const
{
    if (this == &other)
        return true;
    // Holders are never compared by content.
    if (m_type != other.m_type || m_type >= QvMetaFirstHolderId)
        return false;
    // Floating-point values compare by their bits: 0.0 and -0.0 differ. Two empty variants are
    // equal.
    return m_payload.word == other.m_payload.word;
}
