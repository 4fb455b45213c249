/*
 * Stores one value of a type chosen at run time, together with the id of that type. Constructors
 * and fromValue set the id and the payload; typed reads go through valueRef, which checks the id
 * and then returns a reference to the inline member or to the holder's object. No read converts
 * between types. The id also tells copy, move and release whether there is a holder to clone, hand
 * over or delete, so id and payload must always be changed as a pair.
 */
#pragma once

#include "QvCore/QvAssert.h"
#include "QvCore/QvByteArray.h"
#include "QvCore/QvMeta.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Tagged value: scalars (ids 1 to 10) inline, other types in an owned holder that copies deeply.
// Typed access under another id is an assertion.
class QvVariant
{
public:
    using Map = QvVariantMap;
    using List = QvVariantList;

    QvVariant() = default;
    // Each scalar constructor fixes an id for one exact C++ type, and the value must be read back
    // as that type: a variant built from an int answers value<int>(), while value<long>() fails
    // the assertion.
    QvVariant(bool v) { setScalar(QvMetaType::Bool, v); }
    QvVariant(short v) { setScalar(QvMetaType::Int16, v); }
    QvVariant(unsigned short v) { setScalar(QvMetaType::UInt16, v); }
    QvVariant(int v) { setScalar(QvMetaType::Int, v); }
    QvVariant(unsigned int v) { setScalar(QvMetaType::UInt, v); }
    QvVariant(long v) { setScalar(QvMetaType::Int64, v); }
    QvVariant(unsigned long v) { setScalar(QvMetaType::UInt64, v); }
    QvVariant(float v) { setScalar(QvMetaType::Float, v); }
    QvVariant(double v) { setScalar(QvMetaType::Double, v); }
    QvVariant(const char* text);
    QvVariant(const std::string& text);
    QvVariant(const List& list);
    QvVariant(const Map& map);
    // Object pointers would silently become bool; pointers go through fromValue<void*>.
    QvVariant(const void*) = delete;

    QvVariant(const QvVariant& other);
    QvVariant& operator=(const QvVariant& other);
    QvVariant(QvVariant&& other) noexcept;
    QvVariant& operator=(QvVariant&& other) noexcept;
    ~QvVariant() { release(); }

    void release();

    // Builds a variant for a type given explicitly, which is the way in for types that have no
    // constructor here, such as void* and QvByteArray.
    template <typename T>
    static QvVariant fromValue(const T& value);
    static const QvVariant& None();

    int typeId() const { return m_type; }
    bool isValid() const { return m_type != 0; }

    // Returns a copy; use valueRef to avoid copying a large map or list.
    template <typename T>
    T value() const
    {
        return valueRef<T>();
    }
    // The reference points into the variant or its holder, so it ends with the next assignment,
    // release or destruction.
    template <typename T>
    T& valueRef();
    template <typename T>
    const T& valueRef() const
    {
        // The cast only reuses the checked lookup; the const return type keeps callers from
        // writing.
        return const_cast<QvVariant*>(this)->valueRef<T>();
    }

    // The scalar getters need exactly their own type. An empty variant has id 0 and fails their
    // assertion too.
    bool toBool() const { return value<bool>(); }
    int toInt() const { return value<int>(); }
    long toInt64() const { return value<long>(); }
    float toFloat() const { return value<float>(); }
    double toDouble() const { return value<double>(); }
    // Unlike the scalar getters, these four accept an empty variant and return an empty value. A
    // variant holding another type still fails the assertion.
    std::string toString() const { return holderOrEmpty<std::string>(); }
    QvByteArray toByteArray() const { return holderOrEmpty<QvByteArray>(); }
    List toList() const { return holderOrEmpty<List>(); }
    Map toMap() const { return holderOrEmpty<Map>(); }

    void* data();
    const void* data() const { return const_cast<QvVariant*>(this)->data(); }

    bool operator==(const QvVariant& other) const;
    bool operator!=(const QvVariant& other) const { return !(*this == other); }

private:
    // The type id names the live member. The word member overlays the others, so that clearing and
    // comparing it covers an inline value as a whole.
    union Payload
    {
        uint64_t word;
        bool b;
        short i16;
        unsigned short u16;
        int i32;
        unsigned int u32;
        long i64;
        unsigned long u64;
        float f;
        double d;
        void* p;
        QvMetaBase* holder;
    };

    // Both conditions count: a scalar type whose id is not below QvMetaFirstHolderId lives in a
    // holder like a class type.
    template <typename T>
    static constexpr bool isInline = std::is_scalar_v<T> && (qvMetaTypeId<T>() < QvMetaFirstHolderId);

    // Both expect an empty variant.
    void copyFrom(const QvVariant& other);
    void takeFrom(QvVariant& other);

    template <typename T>
    void setScalar(QvMetaType type, T v)
    {
        // The whole word is cleared first: equality compares it.
        m_payload.word = 0;
        payloadRef<T>() = v;
        m_type = static_cast<int>(type);
    }
    // Expects an empty variant, since the old payload is overwritten without being deleted. The id
    // is set last: if copying v throws, the variant is still empty.
    template <typename T>
    void setHolder(const T& v)
    {
        m_payload.holder = new QvMeta<T>(v);
        m_type = qvMetaTypeId<T>();
    }
    template <typename T>
    T& payloadRef();
    template <typename T>
    T holderOrEmpty() const
    {
        return m_type == 0 ? T() : value<T>();
    }

    int m_type = 0;
    Payload m_payload{};
};

// Picks the union member by C++ type, without checking the id. The last branch fits void* only;
// another type does not compile, because the reference cannot bind.
template <typename T>
T& QvVariant::payloadRef()
{
    if constexpr (std::is_same_v<T, bool>)
        return m_payload.b;
    else if constexpr (std::is_same_v<T, short>)
        return m_payload.i16;
    else if constexpr (std::is_same_v<T, unsigned short>)
        return m_payload.u16;
    else if constexpr (std::is_same_v<T, int>)
        return m_payload.i32;
    else if constexpr (std::is_same_v<T, unsigned int>)
        return m_payload.u32;
    else if constexpr (std::is_same_v<T, long>)
        return m_payload.i64;
    else if constexpr (std::is_same_v<T, unsigned long>)
        return m_payload.u64;
    else if constexpr (std::is_same_v<T, float>)
        return m_payload.f;
    else if constexpr (std::is_same_v<T, double>)
        return m_payload.d;
    else
        return m_payload.p;
}

namespace QvVariantDetail {

// The assertion text of typed access, naming the scalar enumerator.
template <typename T>
constexpr const char* checkText()
{
    // Indexed by type id, so the order must follow the QvMetaType values; int, for example, has id
    // 4 and takes entry 4. Entry 0 serves the non-scalar types.
    constexpr const char* names[] = {"m_type == qvMetaTypeId<T>()", "m_type == QvMetaType::Bool",
        "m_type == QvMetaType::Int16", "m_type == QvMetaType::UInt16", "m_type == QvMetaType::Int",
        "m_type == QvMetaType::UInt", "m_type == QvMetaType::Int64", "m_type == QvMetaType::UInt64",
        "m_type == QvMetaType::Float", "m_type == QvMetaType::Double", "m_type == QvMetaType::Pointer"};
    if constexpr (std::is_scalar_v<T>)
        return names[qvMetaTypeId<T>()];
    else
        return names[0];
}

} // namespace QvVariantDetail

template <typename T>
T& QvVariant::valueRef()
{
    QV_ASSERT_X(m_type == qvMetaTypeId<T>(), QvVariantDetail::checkText<T>());
    if constexpr (isInline<T>)
        return payloadRef<T>();
    else
        return *static_cast<T*>(m_payload.holder->ptr());
}

template <typename T>
QvVariant QvVariant::fromValue(const T& value)
{
    QvVariant v;
    // The void* case comes first because the constructor for pointers is deleted.
    if constexpr (std::is_same_v<T, void*>)
        v.setScalar(QvMetaType::Pointer, value);
    else if constexpr (isInline<T>)
        v = QvVariant(value);
    else
        v.setHolder(value);
    return v;
}

// Keeps each including source from instantiating these holders again; QvVariant.cpp holds the
// matching definitions.
extern template class QvMeta<std::string>;
extern template class QvMeta<QvByteArray>;
extern template class QvMeta<QvVariant::Map>;
extern template class QvMeta<QvVariant::List>;
