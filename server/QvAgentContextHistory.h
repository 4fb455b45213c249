#pragma once
// The context history files: one JSON-lines file per conversation context in the directory "ctx"
// of the data directory, holding the conversation entries the agents report and the system
// prompts they ran with. Files are only appended to, one whole record per write call, so a write
// that stops part way leaves at most a torn last line, which the reader skips. The loaded
// contexts of recently active conversations stay in a bounded cache. Main thread only.

#include "server/QvAgentTaskRecord.h"

#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>

// The text of a request's "message": the "text" of its parts joined by "\n" between two
// non-empty texts; empty for any other request.
std::string messageText(const Json::Value& request);

class QvAgentContextHistory
{
public:
    static constexpr size_t kDefaultCacheLimit = 64;

    // The directory of the files; while it is empty nothing is written or read.
    void setDir(const std::string& dir) { ctxDir = dir; }
    const std::string& dir() const { return ctxDir; }
    // How many contexts the cache holds at most (at least one); the least recently used go first.
    void setCacheLimit(size_t limit);
    size_t cacheSize() const { return contextCache.size(); }

    // The file of a context: only [A-Za-z0-9_-] in its name, with a hash of the id whenever the
    // id had to be changed to get there.
    std::string contextFile(const std::string& contextId) const;
    // Appends one record object as one line; a non-object, an empty id or no directory does nothing.
    void appendContextRecord(const std::string& contextId, const Json::Value& record);
    // Records one conversation entry of the record's task in its context, file and cache.
    void applyContextMessage(const QvAgentTaskRecord& record, const Json::Value& message);
    // Records the system prompt the record's task ran with, stamped `atMs`.
    void applyContextSystemPrompt(const QvAgentTaskRecord& record, const Json::Value& data, int64_t atMs);

    // {"history": [...], "usage": {...}} from the file; null without a directory, an id, a
    // readable file or any message or usage record in it.
    Json::Value loadContextFile(const std::string& contextId) const;
    // The same from the cache, where a context read from its file stays; null for none. The
    // reference holds until the cache next changes.
    const Json::Value& context(const std::string& contextId) const;
    // The newest system prompt recorded for that task in that context, or null.
    Json::Value systemPromptRecord(const std::string& contextId, const std::string& taskId) const;
    // The task events rebuilt from the record's entries in its context.
    Json::Value eventsFromContext(const QvAgentTaskRecord& record) const;
    // Role and error of the task's newest entry that is not a summary; both empty without one.
    std::pair<std::string, std::string> lastHistory(const QvAgentTaskRecord& record) const;
    // Removes the context's cache entry and file (a missing file is no error).
    void dropContext(const std::string& contextId);

private:
    // The cached context (made the most recent), or null.
    Json::Value* cached(const std::string& contextId) const;
    void storeInCache(const std::string& contextId, Json::Value context) const;
    // Drops the least recently used entries beyond the limit.
    void trimCache() const;

    using CacheList = std::list<std::pair<std::string, Json::Value>>;

    std::string ctxDir;
    size_t cacheLimit = kDefaultCacheLimit;
    // Most recently used first; reading an entry moves it to the front.
    mutable CacheList cacheOrder;
    mutable std::unordered_map<std::string, CacheList::iterator> contextCache;
};
