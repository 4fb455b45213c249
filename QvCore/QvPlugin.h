#pragma once

#include <string>
#include <vector>

// The object a plugin library makes through its C entry points "QvPluginCreate" and
// "QvPluginDestroy".
class QvPlugin
{
public:
    virtual ~QvPlugin() = default;
    virtual std::string name() const = 0;
    virtual bool init() { return true; }
    virtual void uninit() {}
};

extern "C" {
using QvPluginCreateFn = QvPlugin* (*)();
using QvPluginDestroyFn = void (*)(QvPlugin*);
}

// Loads plugin libraries and keeps their plugins until they are unloaded. A plugin object is
// always handed back to the library that made it, never deleted here.
class QvPluginManager
{
public:
    struct PluginEntry
    {
        QvPlugin* plugin = nullptr;
        void* handle = nullptr;
        QvPluginDestroyFn destroy = nullptr;
    };

    QvPluginManager();
    ~QvPluginManager(); // unloadAll()
    QvPluginManager(const QvPluginManager&) = delete;
    QvPluginManager& operator=(const QvPluginManager&) = delete;

    // Where relative plugin paths are found; the program's folder by default. A path is never
    // looked up in the loader's search path.
    void setPluginDir(const std::string& dir) { m_pluginDir = dir; }
    const std::string& pluginDir() const { return m_pluginDir; }
    // The path as given when absolute, else inside the plugin folder; empty for a relative path
    // whose "../" would leave the folder.
    std::string resolvePath(const std::string& path) const;

    // The initialised plugin, or null with errorString() set.
    QvPlugin* load(const std::string& path);
    void unload(QvPlugin* plugin);
    void unloadAll();
    static void closeEntry(PluginEntry& entry);

    const std::string& errorString() const { return m_error; }
    const std::vector<QvPlugin*>& plugins() const { return m_plugins; }

private:
    std::vector<PluginEntry> m_entries;
    std::vector<QvPlugin*> m_plugins;
    std::string m_error;
    std::string m_pluginDir;
};
