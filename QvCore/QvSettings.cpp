/*
 * Reads an INI-style file into one sorted map and answers plain and typed lookups from it; open()
 * must succeed before values can be fetched or set. Group headers and key names are joined with
 * dots into full keys, and the stack kept by beginGroup() and endGroup() is put before the keys a
 * caller passes. Setters check the text and change only the map, which sync() writes back as a
 * whole. Comments and blank lines never enter the map, so a sync drops them from the file.
 */
#include "QvCore/QvSettings.h"

#include "QvCore/QvDebug.h"
#include "QvCore/QvFile.h"
#include "QvCore/QvFileInfo.h"
#include "QvCore/QvSaveFile.h"
#include "QvCore/QvString.h"
#include "QvCore/QvTextStream.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace {

QvDebug settingsWarning() { return qvWarning().nospace().noquote(); }

// The file a write through `path` must replace: a link is followed to its target (through chains
// of links, relative ones from their own folder), so that the link stays and its target changes.
std::string writeTarget(const std::string& path)
{
    namespace fs = std::filesystem;
    constexpr int kMaxLinks = 40; // as the kernel's own limit: a loop ends
    fs::path at = path;
    std::error_code ec;
    // is_symlink gives false for a plain or missing file and on an error, so such a path comes
    // back unchanged.
    for (int i = 0; i < kMaxLinks && fs::is_symlink(at, ec); ++i) {
        const fs::path target = fs::read_symlink(at, ec);
        if (ec)
            break;
        // For example, a link /etc/a.ini that points to ../data/b.ini gives /etc/../data/b.ini,
        // whatever the working directory is.
        at = target.is_absolute() ? target : at.parent_path() / target;
    }
    return at.string();
}

bool hasOuterBlank(const std::string& s) { return !s.empty() && str_trimmed(s) != s; }

// Why the file could not give this full key and value back unchanged; empty when it can.
std::string unwritableReason(const std::string& fullKey, const std::string& value)
{
    if (fullKey.find_first_of("\r\n") != std::string::npos || value.find_first_of("\r\n") != std::string::npos)
        return "a line break";
    // open() splits a line at its first '=': key "a=b" with value "1" would come back as key "a"
    // with value "b=1".
    if (fullKey.find('=') != std::string::npos)
        return "'=' in the key";
    const auto [group, key] = QvSettings::splitGroupAndKey(fullKey);
    if (key.empty() || hasOuterBlank(key))
        return "an empty key name or blanks around it";
    // Key "[a" with value "b]" would give the line "[a=b]", which reads as a group header; a line
    // that starts with ';' is skipped as a comment.
    if (key[0] == '[' || key[0] == ';')
        return "a key name that begins with '[' or ';'";
    // ".x" would be written as "x" under "[]" and come back as the top-level key "x".
    if (fullKey.find('.') != std::string::npos && group.empty())
        return "an empty group name";
    return std::string();
}

} // namespace

QvSettings::QvSettings() = default;

QvSettings::~QvSettings() = default;

bool QvSettings::open(const std::string& path)
{
    QvFile file;
    // A directory opens as a stream that fails at the first read: it is no readable file.
    if (QvFileInfo(path).isDir() || !file.open(path, "rt")) {
        // errno is read before exists() can change it. Both must say the file is absent, because
        // the "wt" open below would empty a file that exists but can't be read.
        const bool missing = errno == ENOENT && !QvFile::exists(path);
        // A failed open leaves the object closed: the getters then return their defaults and
        // sync() writes nothing.
        m_opened = false;
        m_path.clear();
        if (!missing || !file.open(path, "wt"))
            return false;
        file.close();
        m_values.clear();
        m_path = path;
        m_opened = true;
        return true;
    }
    m_path = path;
    m_opened = true;
    m_values.clear();
    QvTextStream in(&file);
    in.setCodec(QvTextStream::Utf8);
    std::string group;
    int lineNo = 0;
    while (!in.atEnd()) {
        const std::string line = str_trimmed(in.readLine());
        ++lineNo;
        if (line.empty() || line[0] == ';')
            continue;
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            // The header holds the whole group path, not a step below the last one: "c=1" under
            // "[a.b]" becomes "a.b.c". "[]" leads back to the top level.
            group = line.substr(1, line.size() - 2);
            continue;
        }
        const size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string key = str_trimmed(line.substr(0, eq));
        std::string value = str_trimmed(line.substr(eq + 1));
        if (key.empty()) {
            settingsWarning() << "QvSettings: Empty key found at line " << lineNo << ", skipped: " << line;
            continue;
        }
        // Quotes are taken off after the trim, so blanks inside them survive. A lone quote mark
        // has length 1 and is kept with a warning; without the length test it would become an
        // empty value.
        if (!value.empty() && value.front() == '"') {
            if (value.size() >= 2 && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            else
                settingsWarning() << "QvSettings: Unmatched quote at line " << lineNo << ": " << key << "=" << value
                                  << " (keeping original value)";
        }
        const std::string fullKey = group.empty() ? key : group + "." + key;
        // The last value wins. Two spellings can meet here: "a.b=1" at the top level and "b=1"
        // under "[a]" are the same full key.
        auto it = m_values.find(fullKey);
        if (it != m_values.end()) {
            settingsWarning() << "QvSettings: Duplicate key '" << fullKey << "' at line " << lineNo
                              << ", overwriting previous value '" << it->second << "'";
            it->second = value;
        } else {
            m_values.emplace(fullKey, value);
        }
    }
    file.close();
    return true;
}

void QvSettings::sync()
{
    if (!m_opened || m_path.empty())
        return;
    std::string text;
    // Keys without a group must stand before the first header, or they would be read back as part
    // of the group above them.
    for (const auto& [fullKey, value] : m_values)
        if (fullKey.find('.') == std::string::npos)
            text += fullKey + "=" + value + "\n";
    bool first = true;
    std::string lastGroup;
    for (const auto& [fullKey, value] : m_values) {
        if (fullKey.find('.') == std::string::npos)
            continue;
        const auto [group, key] = splitGroupAndKey(fullKey);
        // Keys sort by their full text, so a group can come up twice: a.b, a.b.c and a.c give
        // "[a]", "[a.b]" and "[a]" again. Reading them back still yields the same full keys.
        if (first || group != lastGroup)
            text += "\n[" + group + "]\n";
        first = false;
        lastGroup = group;
        text += key + "=" + value + "\n";
    }
    // Written beside the file and renamed over it: a failed write leaves the old file whole.
    QvSaveFile out(writeTarget(m_path));
    // An empty map writes 0 bytes, which matches the text's size, so the file is emptied. After a
    // failed open or a short write, the destructor of out removes the temporary file.
    if (out.open() && out.write(str_toUtf8(text)) == int(text.size()))
        out.commit();
}

std::string QvSettings::getValue(std::string key, const std::string& defaultValue) const
{
    if (!m_opened || key.empty())
        return defaultValue;
    auto it = m_values.find(getFullKey(key));
    // A stored empty value is returned as it is, while the typed getters treat it as absent.
    return it == m_values.end() ? defaultValue : it->second;
}

bool QvSettings::hasValue(std::string key) const { return m_values.count(getFullKey(key)) != 0; }

const std::string* QvSettings::typedValue(const std::string& key) const
{
    if (!m_opened || key.empty())
        return nullptr;
    auto it = m_values.find(getFullKey(key));
    if (it == m_values.end() || it->second.empty())
        return nullptr;
    // Points into m_values, so it must not be kept across an open(), which clears the map.
    return &it->second;
}

bool QvSettings::getBool(const std::string& key, bool defaultValue) const
{
    const std::string* value = typedValue(key);
    if (!value)
        return defaultValue;
    // The match is exact: "True" or "yes" ends in the warning and the default.
    if (*value == "1" || *value == "true")
        return true;
    if (*value == "0" || *value == "false")
        return false;
    settingsWarning() << "QvSettings::getBool(\"" << key << "\") failed: value \"" << *value
                      << "\" is not a valid bool (expected true/false, 1/0)";
    return defaultValue;
}

int QvSettings::getInt(const std::string& key, int defaultValue) const
{
    const std::string* value = typedValue(key);
    if (!value)
        return defaultValue;
    // Tells a stored 0 from text that is no number.
    bool ok = false;
    const int result = str_toInt(*value, &ok, 10);
    if (ok)
        return result;
    settingsWarning() << "QvSettings::getInt(\"" << key << "\") failed: value \"" << *value
                      << "\" is not a valid integer, using default: " << defaultValue;
    return defaultValue;
}

double QvSettings::getDouble(const std::string& key, double defaultValue) const
{
    const std::string* value = typedValue(key);
    if (!value)
        return defaultValue;
    bool ok = false;
    const double result = str_toDouble(*value, &ok);
    if (ok)
        return result;
    settingsWarning() << "QvSettings::getDouble(\"" << key << "\") failed: value \"" << *value
                      << "\" is not a valid double, using default: " << defaultValue;
    return defaultValue;
}

void QvSettings::setValue(std::string key, std::string value)
{
    if (!m_opened || key.empty())
        return;
    const std::string fullKey = getFullKey(key);
    // The check covers the joined key, so a bad name given to beginGroup() is caught here too.
    const std::string reason = unwritableReason(fullKey, value);
    if (!reason.empty()) {
        settingsWarning() << "QvSettings::setValue(\"" << fullKey << "\") refused: " << reason
                          << " would not read back from the file";
        return;
    }
    m_values[fullKey] = std::move(value);
}

void QvSettings::setBool(const std::string& key, bool value) { setValue(key, value ? "true" : "false"); }

void QvSettings::setInt(const std::string& key, int value) { setValue(key, std::to_string(value)); }

void QvSettings::setDouble(const std::string& key, double value) { setValue(key, str_asprintf("%.17g", value)); }

bool QvSettings::beginGroup(const std::string& name)
{
    if (name.empty()) {
        settingsWarning() << "QvSettings::beginGroup: group name cannot be empty";
        return false;
    }
    // The group is entered even when the result is false, so that new groups can be filled;
    // endGroup() is then still due. Only an empty name leaves the stack as it was.
    m_groups.push_back(name);
    if (anyKeyStartsWith(str_join(m_groups, ".") + "."))
        return true;
    settingsWarning() << "QvSettings::beginGroup: group [" << name << "] not exists in ini data";
    return false;
}

void QvSettings::endGroup()
{
    if (!m_groups.empty())
        m_groups.pop_back();
}

bool QvSettings::hasGroup(const std::string& name) const { return anyKeyStartsWith(getFullKey(name) + "."); }

bool QvSettings::anyKeyStartsWith(const std::string& prefix) const
{
    // Keys with the prefix stand together in the map, so the first key not below it decides.
    // Callers end the prefix with '.', which keeps "ab.x" from counting as part of group "a".
    auto it = m_values.lower_bound(prefix);
    return it != m_values.end() && str_startsWith(it->first, prefix);
}

std::string QvSettings::getFullKey(const std::string& key) const
{
    const std::string group = str_join(m_groups, ".");
    if (group.empty())
        return key;
    // An empty key names the current group itself: inside "a" and then "b" the result is "a.b".
    if (key.empty())
        return group;
    return group + "." + key;
}

std::pair<std::string, std::string> QvSettings::splitGroupAndKey(const std::string& fullKey)
{
    // The last dot splits: "a.b.c" gives "a.b" and "c", so a key name never holds a dot once a
    // group is split off.
    const size_t dot = fullKey.rfind('.');
    if (dot == std::string::npos)
        return {std::string(), fullKey};
    return {fullKey.substr(0, dot), fullKey.substr(dot + 1)};
}
