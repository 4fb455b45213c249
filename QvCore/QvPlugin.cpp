/*
 * Opens plugin libraries, creates one plugin object from each and takes both down again. An entry
 * ties the plugin to its library handle and destroy function, while m_plugins lists the same
 * plugins in the same order for callers. The order matters throughout: init after create, then
 * uninit, destroy and finally dlclose, because the plugin's code lives in the library.
 */
#include "QvCore/QvPlugin.h"

#include "QvCore/QvPlatform.h"

#include <algorithm>
#include <dlfcn.h>
#include <filesystem>

QvPluginManager::QvPluginManager() : m_pluginDir(QvPlatform::applicationDirPath()) {}

QvPluginManager::~QvPluginManager() { unloadAll(); }

std::string QvPluginManager::resolvePath(const std::string& path) const
{
    if (path.empty() || path[0] == '/')
        return path;
    // "../" that climbs above the folder would load a library from outside it.
    const std::filesystem::path inside = std::filesystem::path(path).lexically_normal();
    // Normalising is done on the text alone: "a/../b.so" becomes "b.so" and passes, "a/../../b.so"
    // becomes "../b.so" and is refused.
    if (!inside.empty() && *inside.begin() == "..")
        return std::string();
    // The "." keeps a slash in the result, so dlopen treats it as a path, and makes dir.back()
    // valid.
    const std::string dir = m_pluginDir.empty() ? std::string(".") : m_pluginDir;
    return dir + (dir.back() == '/' ? "" : "/") + path;
}

QvPlugin* QvPluginManager::load(const std::string& path)
{
    m_error.clear();
    // A name with a slash is opened as that file, never searched for.
    const std::string file = resolvePath(path);
    // An empty result from a non-empty path means it was refused; an empty path itself fails just
    // below.
    if (file.empty() && !path.empty()) {
        m_error = "plugin path outside the plugin folder: " + path;
        return nullptr;
    }
    // RTLD_NOW resolves all functions at once, so a missing symbol fails here and not at a later
    // call.
    void* handle = file.empty() ? nullptr : dlopen(file.c_str(), RTLD_NOW);
    if (!handle) {
        // dlerror is asked only if dlopen really ran; otherwise it could report an unrelated
        // error.
        const char* reason = file.empty() ? nullptr : dlerror();
        m_error = "dlopen failed: " + std::string(reason ? reason : path);
        return nullptr;
    }
    auto create = reinterpret_cast<QvPluginCreateFn>(dlsym(handle, "QvPluginCreate"));
    auto destroy = reinterpret_cast<QvPluginDestroyFn>(dlsym(handle, "QvPluginDestroy"));
    if (!create || !destroy) {
        m_error = "plugin entrypoint missing: QvPluginCreate / QvPluginDestroy";
        dlclose(handle);
        return nullptr;
    }
    QvPlugin* plugin = create();
    if (!plugin) {
        m_error = "QvPluginCreate returned null";
        dlclose(handle);
        return nullptr;
    }
    if (!plugin->init()) {
        // The name is read before destroy, and destroy runs before dlclose unmaps its code.
        m_error = "plugin init failed: " + plugin->name();
        destroy(plugin);
        dlclose(handle);
        return nullptr;
    }
    m_entries.push_back({plugin, handle, destroy});
    m_plugins.push_back(plugin);
    return plugin;
}

void QvPluginManager::unload(QvPlugin* plugin)
{
    auto it =
        std::find_if(m_entries.begin(), m_entries.end(), [&](const PluginEntry& e) { return e.plugin == plugin; });
    // An unknown pointer is ignored without being dereferenced, so unloading the same plugin twice
    // does nothing the second time.
    if (it == m_entries.end() || !plugin)
        return;
    plugin->uninit();
    closeEntry(*it);
    m_entries.erase(it);
    m_plugins.erase(std::find(m_plugins.begin(), m_plugins.end(), plugin));
}

void QvPluginManager::unloadAll()
{
    for (PluginEntry& entry : m_entries) {
        if (entry.plugin)
            entry.plugin->uninit();
        closeEntry(entry);
    }
    m_entries.clear();
    m_plugins.clear();
}

// Clears each field after use, so closing an entry again has no effect. It does not call uninit;
// callers do that first.
void QvPluginManager::closeEntry(PluginEntry& entry)
{
    if (entry.plugin && entry.destroy)
        entry.destroy(entry.plugin);
    entry.plugin = nullptr;
    entry.destroy = nullptr;
    if (entry.handle)
        dlclose(entry.handle);
    entry.handle = nullptr;
}
