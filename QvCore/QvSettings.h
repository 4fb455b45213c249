#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

// An INI-style file held in memory: full keys join the group path and the key name with '.';
// changes reach the file only through sync().
class QvSettings
{
public:
    QvSettings();
    ~QvSettings();
    QvSettings(const QvSettings&) = delete;
    QvSettings& operator=(const QvSettings&) = delete;

    // Loads the file, or creates it empty when it does not exist.
    bool open(const std::string& path);
    // Rewrites the whole file (top-level keys first, then the groups in key order).
    void sync();

    std::string getValue(std::string key, const std::string& defaultValue = std::string()) const;
    bool hasValue(std::string key) const;
    bool getBool(const std::string& key, bool defaultValue = false) const;
    int getInt(const std::string& key, int defaultValue = 0) const;
    double getDouble(const std::string& key, double defaultValue = 0.0) const;

    // Refuses, with a warning, a key or value that the file could not give back unchanged (a line
    // break, '=' in the key, a key name that would read as a comment, a group or another key).
    void setValue(std::string key, std::string value);
    void setBool(const std::string& key, bool value);
    void setInt(const std::string& key, int value);
    // Written with 17 significant digits, so that the value reads back as the same double.
    void setDouble(const std::string& key, double value);

    bool beginGroup(const std::string& name);
    void endGroup();
    bool hasGroup(const std::string& name) const;

    std::string getFullKey(const std::string& key) const;
    static std::pair<std::string, std::string> splitGroupAndKey(const std::string& fullKey);

private:
    // The value text of a typed read, or null when it is absent or empty (the default applies).
    const std::string* typedValue(const std::string& key) const;
    bool anyKeyStartsWith(const std::string& prefix) const;

    std::map<std::string, std::string> m_values;
    std::string m_path;
    bool m_opened = false;
    std::vector<std::string> m_groups;
};
