/*
 * Writes variants to a data stream and reads them back, recursing through maps and lists. Both
 * directions switch on the same numeric type ids, so a new case has to be added to both with the
 * same order of fields. Failures are not returned but left as the stream's error, which the
 * container loops of the reader test to stop early.
 */
#include "QvCore/QvVariantStream.h"

#include <map>
#include <string>
#include <vector>

namespace {

const char* const NoFormText = "QvDataStream: variant type has no stream form";
const char* const TooDeepText = "QvDataStream: variant nesting too deep";

// Maps and lists nested deeper than this are damaged input: reading them would recurse until
// the stack ran out.
constexpr int MaxContainerNesting = 512;

// The stream's error names its first cause.
void keepFirstError(QvDataStream& s, const char* text)
{
    if (!s.hasError())
        s.setError(text);
}

// The QvVariant constructor for T sets the id, so the result carries the id that was read.
template <typename T>
QvVariant readScalar(QvDataStream& s)
{
    T value{};
    s >> value;
    return QvVariant(value);
}

} // namespace

QvDataStream& operator<<(QvDataStream& s, const QvVariant& v)
{
    const int id = v.typeId();
    // The id goes out before it is judged, so a type without a stream form leaves its id in the
    // stream along with the error.
    s << id;
    switch (id) {
    case 0: break;
    case 1: s << static_cast<signed char>(v.value<bool>() ? 1 : 0); break;
    case 2: s << v.value<short>(); break;
    case 3: s << v.value<unsigned short>(); break;
    case 4: s << v.value<int>(); break;
    case 5: s << v.value<unsigned int>(); break;
    case 6: s << v.value<long>(); break;
    case 7: s << v.value<unsigned long>(); break;
    case 8: s << v.value<float>(); break;
    case 9: s << v.value<double>(); break;
    case 12: s << v.valueRef<std::string>(); break;
    case 13: s << v.valueRef<QvByteArray>(); break;
    case 14: {
        const auto& map = v.valueRef<std::map<std::string, QvVariant>>();
        // The count comes first, then key and value in turn, in the sorted order of the map.
        s << int(map.size());
        for (const auto& entry : map)
            s << entry.first << entry.second;
        break;
    }
    case 15: {
        const auto& list = v.valueRef<std::vector<QvVariant>>();
        s << int(list.size());
        for (const QvVariant& item : list)
            s << item;
        break;
    }
    default: keepFirstError(s, NoFormText); break;
    }
    return s;
}

namespace {

// depth: the maps and lists around the variant being read.
QvVariant readVariant(QvDataStream& s, int depth)
{
    int id = 0;
    s >> id;
    // The outermost container has depth 0, so depths 0 to 511 are read and the 513th level is
    // refused. The error set here also ends the loops of all the containers around it.
    if ((id == 14 || id == 15) && depth >= MaxContainerNesting) {
        keepFirstError(s, TooDeepText);
        return id == 14 ? QvVariant(std::map<std::string, QvVariant>()) : QvVariant(std::vector<QvVariant>());
    }
    QvVariant read;
    switch (id) {
    case 0: break;
    case 1: read = readScalar<bool>(s); break;
    case 2: read = readScalar<short>(s); break;
    case 3: read = readScalar<unsigned short>(s); break;
    case 4: read = readScalar<int>(s); break;
    case 5: read = readScalar<unsigned int>(s); break;
    case 6: read = readScalar<long>(s); break;
    case 7: read = readScalar<unsigned long>(s); break;
    case 8: read = readScalar<float>(s); break;
    case 9: read = readScalar<double>(s); break;
    case 12: {
        std::string text;
        s >> text;
        read = QvVariant(text);
        break;
    }
    case 13: {
        QvByteArray bytes;
        s >> bytes;
        // No constructor takes a QvByteArray, hence fromValue.
        read = QvVariant::fromValue(bytes);
        break;
    }
    case 14: {
        int count = 0;
        s >> count;
        std::map<std::string, QvVariant> map;
        // A zero or negative count gives an empty map, and the error test keeps a huge count from
        // looping on after the data has run out.
        for (int i = 0; i < count && !s.hasError(); ++i) {
            std::string key;
            s >> key;
            QvVariant value = readVariant(s, depth + 1);
            // An entry that failed part-way is not stored. When a key occurs twice, the later
            // value wins.
            if (!s.hasError())
                map[key] = std::move(value);
        }
        read = QvVariant(map);
        break;
    }
    case 15: {
        int count = 0;
        s >> count;
        // Items are appended one by one: a damaged count reserves nothing.
        std::vector<QvVariant> list;
        // Unlike a map, a list also keeps the item during which the error arose.
        for (int i = 0; i < count && !s.hasError(); ++i)
            list.push_back(readVariant(s, depth + 1));
        read = QvVariant(list);
        break;
    }
    default: keepFirstError(s, NoFormText); break;
    }
    return read;
}

} // namespace

QvDataStream& operator>>(QvDataStream& s, QvVariant& v)
{
    // The target is replaced even after an error, by whatever was read up to then; callers must
    // check the stream.
    v = readVariant(s, 0);
    return s;
}
