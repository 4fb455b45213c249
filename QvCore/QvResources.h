#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// One registered resource: bytes, size and the modification time given at registration.
struct QvResourceData
{
    const unsigned char* data = nullptr;
    int size = 0;
    int64_t lastModified = 0; // ms since the Unix epoch
};

// Process-wide registry of read-only ":/" resources. Registration happens at start-up, before
// the registry is read from several threads; nothing in it is locked.
class QvResources
{
public:
    static constexpr int PackHeaderSize = 20;

    static QvResources* instance();

    // Raw data stays where the caller keeps it; a resource pack is unscrambled, verified and stored.
    void add(const std::string& name, const unsigned char* data, int size, long lastModified);
    const QvResourceData* find(const std::string& path) const;
    bool contains(const std::string& path) const;
    std::vector<std::string> resourcesList() const;

    // Builds the pack form of a payload with the given keystream seed (what add() accepts as a pack).
    static std::vector<unsigned char> makePack(const unsigned char* payload, int size, uint32_t seed);

    ~QvResources();
    QvResources(const QvResources&) = delete;
    QvResources& operator=(const QvResources&) = delete;

private:
    QvResources() = default;

    std::map<std::string, QvResourceData> m_entries;
    std::map<std::string, std::vector<unsigned char>> m_packs;
};
