#pragma once

#include "QvCore/QvMutex.h"

#include <map>
#include <string>
#include <type_traits>
#include <vector>

class QvByteArray;
class QvVariant;
using QvVariantMap = std::map<std::string, QvVariant>;
using QvVariantList = std::vector<QvVariant>;

// Fixed type ids of the inline scalars. Further fixed ids without names: 12 std::string,
// 13 QvByteArray, 14 variant map, 15 variant list, 16 std::shared_ptr<QvNetPack>; run-time ids
// start at 256 and are valid only inside one process.
enum class QvMetaType : int {
    Bool = 1,
    Int16 = 2,
    UInt16 = 3,
    Int = 4,
    UInt = 5,
    Int64 = 6,
    UInt64 = 7,
    Float = 8,
    Double = 9,
    Pointer = 10,
};

// Ids from 11 upward live in a holder on the heap.
constexpr int QvMetaFirstHolderId = 11;
constexpr int QvMetaFirstRuntimeId = 256;

// Type-erased holder of one heap value of a variant.
class QvMetaBase
{
public:
    virtual ~QvMetaBase() = default;
    virtual void* ptr() = 0;
    virtual QvMetaBase* clone() const = 0;
};

template <typename T>
class QvMeta : public QvMetaBase
{
public:
    explicit QvMeta(const T& value) : m_value(value) {}
    void* ptr() override { return &m_value; }
    QvMetaBase* clone() const override { return new QvMeta<T>(m_value); }

private:
    T m_value;
};

// Issues the run-time type ids, from 256 upward; ids are never reused.
class QvMetaRegister
{
public:
    static QvMetaRegister* instance();
    int genId();

private:
    QvMetaRegister() = default;

    QvMutex m_mutex;
    int m_nextId = QvMetaFirstRuntimeId;
};

// The id of a type: a specialisation of QvMetaTypeIdOf with a static id(). Types without one
// have no id, and QvHasMetaTypeId tells them apart.
template <typename T>
struct QvMetaTypeIdOf;

template <typename T>
concept QvHasMetaTypeId = requires
{
    QvMetaTypeIdOf<std::remove_cvref_t<T>>::id();
};

template <typename T>
constexpr int qvMetaTypeId()
{
    return QvMetaTypeIdOf<std::remove_cvref_t<T>>::id();
}

// Gives Type the fixed id Id (the networking code declares 16 for std::shared_ptr<QvNetPack>).
#define QV_DECLARE_METATYPE(Type, Id)                                                                                  \
    template <>                                                                                                        \
    struct QvMetaTypeIdOf<Type>                                                                                        \
    {                                                                                                                  \
        static constexpr int id() { return Id; }                                                                       \
    };

// Gives Type an id from QvMetaRegister on first use.
#define QV_DECLARE_RUNTIME_METATYPE(Type)                                                                              \
    template <>                                                                                                        \
    struct QvMetaTypeIdOf<Type>                                                                                        \
    {                                                                                                                  \
        static int id()                                                                                                \
        {                                                                                                              \
            static const int registered = QvMetaRegister::instance()->genId();                                         \
            return registered;                                                                                         \
        }                                                                                                              \
    };

QV_DECLARE_METATYPE(bool, 1)
QV_DECLARE_METATYPE(short, 2)
QV_DECLARE_METATYPE(unsigned short, 3)
QV_DECLARE_METATYPE(int, 4)
QV_DECLARE_METATYPE(unsigned int, 5)
QV_DECLARE_METATYPE(long, 6)
QV_DECLARE_METATYPE(unsigned long, 7)
QV_DECLARE_METATYPE(float, 8)
QV_DECLARE_METATYPE(double, 9)
QV_DECLARE_METATYPE(void*, 10)
QV_DECLARE_METATYPE(std::string, 12)
QV_DECLARE_METATYPE(QvByteArray, 13)
QV_DECLARE_METATYPE(QvVariantMap, 14)
QV_DECLARE_METATYPE(QvVariantList, 15)
