#pragma once

#include <map>
#include <memory>
#include <string>

class QvDataStream;
struct sqlite3;

// A value of the key-value store: stored as its type id followed by what save() writes.
class QvKvAbstractData
{
public:
    virtual ~QvKvAbstractData() = default;
    virtual int dataType() const = 0;
    virtual void save(QvDataStream& stream) const = 0;
    virtual void load(QvDataStream& stream) = 0;
};

// Process-wide map from type id to the function that makes a default value of that type.
// Registration belongs before concurrent use: the map is not locked.
class QvKvDataManager
{
public:
    using Creator = std::shared_ptr<QvKvAbstractData> (*)();

    static QvKvDataManager& instance();

    // False, keeping the first creator, when the id is taken or the creator is null.
    bool registerType(int typeId, Creator creator);
    // Registers T under the id its default object reports.
    template <typename T>
    bool registerType()
    {
        return registerType(T().dataType(), [] { return std::shared_ptr<QvKvAbstractData>(std::make_shared<T>()); });
    }
    bool isRegistered(int typeId) const;
    std::shared_ptr<QvKvAbstractData> createData(int typeId) const;

private:
    QvKvDataManager() = default;
    std::map<int, Creator> m_creators;
};

// Typed values under string keys in the SQLite table "kv".
class QvKvDatabase
{
public:
    QvKvDatabase();
    ~QvKvDatabase();
    QvKvDatabase(const QvKvDatabase&) = delete;
    QvKvDatabase& operator=(const QvKvDatabase&) = delete;

    bool open(const std::string& path);
    bool openInMemory();
    void close();
    bool createTable();

    // A null value removes the key.
    bool set(const std::string& key, std::shared_ptr<QvKvAbstractData> value);
    // Null when the key is absent, its type is not registered or its bytes do not load whole.
    std::shared_ptr<QvKvAbstractData> get(const std::string& key);
    bool contains(const std::string& key) const;
    bool remove(const std::string& key);

private:
    sqlite3* m_db = nullptr;
};
