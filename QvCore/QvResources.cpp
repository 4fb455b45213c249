/*
 * Keeps a process-wide table of named byte blocks that callers register with add and look up with
 * find. Plain data is entered as given, while data carrying the pack header is first unscrambled
 * and checked against its hash. The unpacked bytes live in m_packs, and the entry in m_entries
 * points into them. makePack builds the same layout that add reads, so the two must change
 * together.
 */
#include "QvCore/QvResources.h"

#include "QvCore/QvDebug.h"

#include <cstring>

namespace {

const unsigned char PackMagic[4] = {'Q', 'V', 'R', 'E'};
constexpr uint32_t FnvOffsetBasis = 2166136261u;
constexpr uint32_t FnvPrime = 16777619u;

uint32_t readLe32(const unsigned char* p)
{
    // Widening each byte before the shift keeps the top one out of the sign bit of int; bytes 01
    // 02 00 00 give 513 on any host.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void writeLe32(unsigned char* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// XOR with an xorshift32 keystream; applying it twice restores the bytes.
void scramble(unsigned char* p, size_t n, uint32_t seed)
{
    uint32_t state = seed;
    for (size_t i = 0; i < n; ++i) {
        // The first byte meets the low byte of the seed itself, as the state advances only after
        // use.
        p[i] ^= static_cast<unsigned char>(state & 0xFF);
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
    }
}

uint32_t fnv1a(const unsigned char* p, size_t n)
{
    uint32_t h = FnvOffsetBasis;
    for (size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= FnvPrime;
    }
    return h;
}

// Data that fails this test is not rejected: add registers it as a plain resource.
bool isPack(const unsigned char* data, int size)
{
    return data && size >= QvResources::PackHeaderSize && std::memcmp(data, PackMagic, 4) == 0 && data[4] == 1
        && data[5] == 1;
}

} // namespace

QvResources* QvResources::instance()
{
    static QvResources registry;
    return &registry;
}

QvResources::~QvResources() = default;

void QvResources::add(const std::string& name, const unsigned char* data, int size, long lastModified)
{
    if (!isPack(data, size)) {
        m_entries[name] = QvResourceData{data, size, lastModified};
        return;
    }
    const uint32_t length = readLe32(data + 8);
    // The stored length must equal the bytes after the header exactly, which also bounds the copy
    // below.
    if (length != uint32_t(size - PackHeaderSize)) {
        qvWarning() << "QvResources::add: packed resource" << name << "size mismatch, skip";
        return;
    }
    // An empty payload still gets one byte, so its entry has a non-null pointer with size 0.
    std::vector<unsigned char> payload(length > 0 ? length : 1, 0);
    std::memcpy(payload.data(), data + PackHeaderSize, length);
    scramble(payload.data(), length, readLe32(data + 12));
    if (fnv1a(payload.data(), length) != readLe32(data + 16)) {
        qvWarning() << "QvResources::add: packed resource" << name << "unpack failed (corrupted data), skip";
        return;
    }
    // Adding a pack again under the same name replaces these bytes, which ends pointers into the
    // old ones.
    std::vector<unsigned char>& stored = m_packs[name];
    stored = std::move(payload);
    m_entries[name] = QvResourceData{stored.data(), int(length), lastModified};
}

const QvResourceData* QvResources::find(const std::string& path) const
{
    auto it = m_entries.find(path);
    if (it != m_entries.end())
        return &it->second;
    // The lookup used the path unchanged; the prefix is dropped only to name the bundle in the
    // warning: ":/icons/a.png" gives "icons" and "qvres_icons_init()".
    size_t start = 0;
    if (path.compare(0, 2, ":/") == 0)
        start = 2;
    else if (!path.empty() && (path[0] == ':' || path[0] == '/'))
        start = 1;
    const size_t end = path.find('/', start);
    const std::string bundle = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!bundle.empty()) {
        const std::string init = "qvres_" + bundle + "_init()";
        qvWarning() << "QvResources::find: resource \"" << path << "\" faild, "
                    << "please check is" << init.c_str() << "invoke";
    } else {
        qvWarning() << "QvResources::find: invalid res" << path;
    }
    return nullptr;
}

bool QvResources::contains(const std::string& path) const { return m_entries.count(path) != 0; }

std::vector<std::string> QvResources::resourcesList() const
{
    std::vector<std::string> names;
    names.reserve(m_entries.size());
    for (const auto& entry : m_entries)
        names.push_back(entry.first);
    return names;
}

std::vector<unsigned char> QvResources::makePack(const unsigned char* payload, int size, uint32_t seed)
{
    const size_t length = size > 0 ? size_t(size) : 0;
    std::vector<unsigned char> pack(PackHeaderSize + length, 0);
    std::memcpy(pack.data(), PackMagic, 4);
    pack[4] = 1;
    pack[5] = 1;
    writeLe32(&pack[8], uint32_t(length));
    writeLe32(&pack[12], seed);
    if (length > 0)
        std::memcpy(pack.data() + PackHeaderSize, payload, length);
    // The hash covers the plain payload, so it is taken before scrambling; add unscrambles first
    // and then compares.
    writeLe32(&pack[16], fnv1a(pack.data() + PackHeaderSize, length));
    scramble(pack.data() + PackHeaderSize, length, seed);
    return pack;
}
