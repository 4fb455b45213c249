// One agent in detail (online, known or managed), its card, a task's system prompt, the projects
// agents worked in, and forgetting an offline agent.

#include "QvCore/QvDebug.h"
#include "QvHttpServer/QvHttpCookie.h"
#include "QvHttpServer/QvHttpRequest.h"
#include "server/QvAgentCliServer.h"
#include "server/QvAgentHttpServer.h"
#include "server/QvInprocCli.h"

namespace {

// Starts as an array and not as null, so an empty list of names would still come out as [].
Json::Value tags(std::initializer_list<const char*> names)
{
    Json::Value out(Json::arrayValue);
    for (const char* name : names)
        out.append(name);
    return out;
}

// The skill that each card lists first, before those made from the agent's nodes.
Json::Value taskSkill()
{
    Json::Value skill(Json::objectValue);
    skill["id"] = "task";
    skill["name"] = "执行任务";
    skill["description"] = "接受一条自然语言指令, 在本机工作区里用工具执行并回报结果";
    skill["tags"] = tags({"task", "remote"});
    return skill;
}

Json::Value nodeSkill(const Json::Value& node)
{
    const std::string name = qvJsonText(node, "name");
    Json::Value skill(Json::objectValue);
    skill["id"] = "node:" + name;
    // A node without a name is shown as "node"; one named "build" gets the id "node:build" and the
    // name "build". isObject() is asked first because jsoncpp allows isMember() on objects and
    // null only.
    skill["name"] = node.isObject() && node.isMember("name") ? name : std::string("node");
    skill["description"] = "远端执行节点: " + qvJsonText(node, "target");
    skill["tags"] = tags({"node"});
    return skill;
}

// The member of an object or null; never adds it.
const Json::Value& memberOrNull(const Json::Value& object, const char* key)
{
    // The function returns a reference, so the fallback must outlive the call; a local value would
    // leave the caller with a dangling one.
    static const Json::Value null;
    if (!object.isObject())
        return null;
    // jsoncpp's find() takes the start and the end of the key, and the end excludes the closing
    // zero character.
    const Json::Value* found = object.find(key, key + std::char_traits<char>::length(key));
    return found ? *found : null;
}

} // namespace

// Lays two sources over each other: the stored record first, then the live connection. An id found
// in neither still gets a card, with the id as its name, "?" as its version and online false, so
// the callers check first whether the agent exists.
Json::Value QvAgentHttpServer::agentCardJson(const std::string& agentId) const
{
    std::string name = agentId, version, rootDir, modelName, taskId, nodesText;
    int64_t firstSeen = 0, lastSeen = 0;
    int connects = 0, round = 0;
    bool online = false, busy = false;
    if (auto it = knownAgents.find(agentId); it != knownAgents.end()) {
        const KnownAgent& k = it->second;
        if (!k.name.empty())
            name = k.name;
        version = k.version;
        rootDir = k.rootDir;
        modelName = k.modelName;
        firstSeen = k.firstSeen;
        lastSeen = k.lastSeen;
        connects = k.connects;
    }
    // A connection of 0 means not connected, and a server without a hub is treated the same way.
    // The card then shows the stored values and a resting state.
    if (const uint64_t conn = hub ? hub->connOf(agentId) : 0) {
        online = true;
        if (const QvCliServerOnlineAgent* agent = hub->agentOf(conn)) {
            busy = agent->busy;
            taskId = agent->taskId;
            round = agent->round;
            nodesText = agent->nodesJson;
            lastSeen = agent->lastSeen;
            // A live model or root directory replaces the stored one only if it is not empty, so
            // an agent that has not reported one still shows the last known value.
            if (!agent->modelName.empty())
                modelName = agent->modelName;
            if (!agent->rootDir.empty())
                rootDir = agent->rootDir;
        }
    }
    Json::Value nodes;
    // The loop over the nodes and the metadata both rely on an array. Text that does not parse, or
    // that holds another kind of value, is replaced by an empty one, and so is the empty text of
    // an offline agent.
    if (!parseJsonText(nodesText, nodes) || !nodes.isArray())
        nodes = Json::Value(Json::arrayValue);

    Json::Value card(Json::objectValue);
    card["name"] = name;
    card["description"] = "QvAgent 远端执行体";
    card["version"] = version.empty() ? std::string("?") : version;
    Json::Value binding(Json::objectValue);
    binding["url"] = "qvnet://hub/" + agentId;
    binding["protocolBinding"] = "QVNET_CUSTOM";
    binding["protocolVersion"] = "1.0";
    // No array has to be created first: operator[] adds the missing key as null, and append()
    // turns null into an array. The skills below work the same way.
    card["supportedInterfaces"].append(binding);
    card["defaultInputModes"] = tags({"text/plain"});
    card["defaultOutputModes"] = tags({"text/plain"});
    card["capabilities"]["streaming"] = true;
    card["capabilities"]["pushNotifications"] = false;
    card["capabilities"]["extendedAgentCard"] = false;
    card["skills"].append(taskSkill());
    for (const Json::Value& node : nodes)
        card["skills"].append(nodeSkill(node));
    // A reference into the card and not a copy, so the fields set through it are part of what is
    // returned.
    Json::Value& meta = card["metadata"];
    meta["agentId"] = agentId;
    meta["online"] = online;
    meta["busy"] = busy;
    meta["builtin"] = false;
    meta["taskId"] = taskId;
    meta["round"] = round;
    meta["rootDir"] = rootDir;
    meta["modelName"] = modelName;
    meta["firstSeen"] = Json::Int64(firstSeen);
    meta["lastSeen"] = Json::Int64(lastSeen);
    meta["connects"] = connects;
    meta["nodes"] = nodes;
    return card;
}

// Looks for the id among the online agents, then in the stored records, then among the managed
// ones, and the first match wins. A stored agent that is connected is therefore described by its
// live data. The kind tells the page which source matched, and the fields of info depend on it.
void QvAgentHttpServer::onApiAgentDetail(QvHttpServerClient* client, const QvHttpRequest& request)
{
    const std::string& id = request.queryParam("id");
    if (id.empty()) {
        respondJson(client, request, 400, Json::Value("缺少 id"));
        return;
    }
    Json::Value out(Json::objectValue);
    // Fetched once and kept, so the list of ids in the 404 below comes from the same snapshot that
    // was searched.
    const Json::Value online = hub ? hub->onlineAgentsJson() : Json::Value(Json::arrayValue);
    for (const Json::Value& agent : online)
        if (qvJsonText(agent, "agentId") == id) {
            out["kind"] = "hub";
            out["info"] = agent;
            break;
        }
    if (out.empty()) {
        if (auto known = knownAgents.find(id); known != knownAgents.end()) {
            const KnownAgent& k = known->second;
            Json::Value info(Json::objectValue);
            info["agentId"] = k.agentId;
            info["name"] = k.name;
            info["version"] = k.version;
            info["rootDir"] = k.rootDir;
            info["modelName"] = k.modelName;
            // A stored record has no live state, so this and the task, round, event and node
            // fields get fixed resting values.
            info["online"] = false;
            info["busy"] = false;
            info["taskId"] = "";
            info["round"] = 0;
            info["lastSeen"] = Json::Int64(k.lastSeen);
            info["firstSeen"] = Json::Int64(k.firstSeen);
            info["connects"] = k.connects;
            info["lastEventType"] = "";
            info["nodes"] = Json::Value(Json::arrayValue);
            out["kind"] = "offline";
            out["info"] = info;
        } else if (auto managed = managedAgents.find(id); managed != managedAgents.end()) {
            Json::Value info(Json::objectValue);
            info["agentId"] = id;
            info["name"] = id;
            info["kind"] = "inproc";
            info["state"] = managed->second->state;
            info["startTime"] = Json::Int64(managed->second->startTime);
            info["nodes"] = Json::Value(Json::arrayValue);
            out["kind"] = "inproc";
            out["info"] = info;
        }
    }
    // Each match sets kind, so out is empty only if no source had the id. The refusal then names
    // the online and the managed agents as possible ids, but not the stored offline ones.
    if (out.empty()) {
        Json::Value refusal(Json::objectValue);
        refusal["error"] = "没有这个 agent: " + id + "(既不在线, 也不是本地子进程)";
        refusal["known"] = Json::Value(Json::arrayValue);
        for (const Json::Value& agent : online)
            refusal["known"].append(qvJsonText(agent, "agentId"));
        for (const auto& entry : managedAgents)
            refusal["known"].append(entry.first);
        respondJson(client, request, 404, refusal);
        return;
    }
    out["tasks"] = hub ? hub->taskRecords.tasksJson(id, "", 20, "", "user") : Json::Value(Json::arrayValue);
    out["card"] = agentCardJson(id);
    // Keeps the agent last looked at for 2592000 seconds, which is 30 days. It is set only on
    // success, so a wrong id does not replace the remembered one. Being httpOnly, it is hidden
    // from page scripts and reaches only the server.
    QvHttpCookie cookie("qv_agent", id);
    cookie.path = "/";
    cookie.maxAge = 2592000;
    cookie.httpOnly = true;
    cookie.sameSite = "Lax";
    cookie.secure = isClientHttps(request);
    respondJson(client, request, 200, out, &cookie);
}

void QvAgentHttpServer::onApiAgentCard(QvHttpServerClient* client, const QvHttpRequest& request)
{
    const std::string& id = request.queryParam("id");
    if (id.empty())
        respondJson(client, request, 400, Json::Value("缺少 id"));
    else if (agentKnown(id))
        respondJson(client, request, 200, agentCardJson(id));
    else
        respondJson(client, request, 404, Json::Value("没有这个 agent: " + id));
}

// Takes the prompt, skills and tools from the task's own events and fills what is missing from the
// record of its context. Each of the three is filled separately, so they may come from different
// places. Only a missing text leads to a 404; empty lists go out as [].
void QvAgentHttpServer::onApiAgentSystemPrompt(QvHttpServerClient* client, const QvHttpRequest& request)
{
    const std::string& taskId = request.queryParam("taskId");
    if (taskId.empty()) {
        respondJson(client, request, 400, Json::Value("缺少 taskId"));
        return;
    }
    QvAgentTaskRecord* record = hub ? hub->taskRecords.findTask(taskId) : nullptr;
    if (!record) {
        respondJson(client, request, 404, Json::Value("没有这条任务: " + taskId));
        return;
    }
    // Must run before the loop reads the events. A record was found, so the hub is known to exist
    // and is used unchecked from here on.
    hub->taskRecords.ensureTaskDetail(*record);
    std::string text;
    Json::Value skills(Json::arrayValue), tools(Json::arrayValue);
    // There is no break, so the last event with a text wins, and an event without text is skipped
    // with its lists. If the first has text A and tools [x], and the second has text B and no
    // tools, the result is B with [x].
    for (const Json::Value& event : record->events) {
        if (qvJsonText(event, "type") != "system_prompt")
            continue;
        const Json::Value& data = memberOrNull(event, "data");
        const std::string t = qvJsonText(data, "text");
        if (t.empty())
            continue;
        text = t;
        if (memberOrNull(data, "skills").isArray())
            skills = memberOrNull(data, "skills");
        if (memberOrNull(data, "tools").isArray())
            tools = memberOrNull(data, "tools");
    }
    if (!record->contextId.empty() && (text.empty() || skills.empty() || tools.empty())) {
        const Json::Value r = hub->taskRecords.contexts().systemPromptRecord(record->contextId, taskId);
        if (r.isObject()) {
            if (text.empty())
                text = qvJsonText(r, "text");
            if (skills.empty() && memberOrNull(r, "skills").isArray())
                skills = memberOrNull(r, "skills");
            if (tools.empty() && memberOrNull(r, "tools").isArray())
                tools = memberOrNull(r, "tools");
        }
    }
    if (text.empty()) {
        respondJson(client, request, 404, Json::Value("这条会话还没有记录到系统提示词"));
        return;
    }
    Json::Value out(Json::objectValue);
    out["taskId"] = taskId;
    out["systemPrompt"] = text;
    out["skills"] = skills;
    out["tools"] = tools;
    respondJson(client, request, 200, out);
}

// Starts with the online agents, so one without tasks still appears with an empty project list.
// Then it adds the agent of each task record that names a project, online or not. The maps keep
// agents sorted by id and projects by path.
void QvAgentHttpServer::onApiProjects(QvHttpServerClient* client, const QvHttpRequest& request)
{
    SlowReqGuard guard(m_clock, "api/projects");
    struct Project
    {
        int64_t lastMs = 0;
        int count = 0;
    };
    struct Entry
    {
        bool online = false;
        std::string rootDir;
        std::map<std::string, Project> projects;
    };
    std::map<std::string, Entry> entries;
    if (hub) {
        for (const std::string& agentId : hub->onlineAgentIds())
            if (const QvCliServerOnlineAgent* agent = hub->agentOf(hub->connOf(agentId))) {
                Entry& entry = entries[agentId];
                entry.online = true;
                entry.rootDir = agent->rootDir.empty() ? agent->project : agent->rootDir;
            }
        for (const std::string& taskId : hub->taskRecords.order()) {
            const QvAgentTaskRecord* record = hub->taskRecords.findTask(taskId);
            if (!record || record->project.empty())
                continue;
            // Both lookups create what is missing. An agent met here for the first time is not
            // online, so it keeps online = false and an empty rootDir.
            Project& project = entries[record->agentId].projects[record->project];
            // A count of 0 marks the first record, so the increment must stay after this line.
            // Later records can only raise the time, whatever their order: starts of 500, 900 and
            // 700 give a lastMs of 900 and a count of 3.
            project.lastMs = project.count == 0 ? record->startMs : std::max(project.lastMs, record->startMs);
            ++project.count;
        }
    }
    Json::Value out(Json::arrayValue);
    for (const auto& [agentId, entry] : entries) {
        Json::Value item(Json::objectValue);
        item["agentId"] = agentId;
        item["online"] = entry.online;
        item["rootDir"] = entry.rootDir;
        item["projects"] = Json::Value(Json::arrayValue);
        for (const auto& [path, project] : entry.projects) {
            Json::Value p(Json::objectValue);
            p["path"] = path;
            p["lastMs"] = Json::Int64(project.lastMs);
            p["count"] = project.count;
            item["projects"].append(p);
        }
        out.append(item);
    }
    respondJson(client, request, 200, out);
}

// Refuses without changing anything if the id is missing (400), the agent is connected (409) or it
// is not in the stored list (404). Its task records are kept unless the request asks for their
// removal too.
void QvAgentHttpServer::onApiAgentForget(QvHttpServerClient* client, const QvHttpRequest& request)
{
    if (!requirePost(client, request))
        return;
    // The agentId parameter is preferred, and id is read only if that one is empty.
    std::string agentId = request.queryParam("agentId");
    if (agentId.empty())
        agentId = request.queryParam("id");
    if (agentId.empty()) {
        respondJson(client, request, 400, Json::Value("缺少 agentId"));
        return;
    }
    if (hub && hub->connOf(agentId) != 0) {
        Json::Value refusal(Json::objectValue);
        refusal["error"] = "这台 agent 还在线, 先停掉它(或等它掉线)再删";
        refusal["online"] = true;
        respondJson(client, request, 409, refusal);
        return;
    }
    // Lookup and removal in one step: erase() returns 0 if the id is not there. The list is saved
    // only after a real removal.
    if (!knownAgents.erase(agentId)) {
        respondJson(client, request, 404, Json::Value("列表里没有这台 agent"));
        return;
    }
    saveAgentStore();
    // Stays 0 without a hub or without withTasks=1, and the note in the answer is chosen by this
    // number.
    const int removed =
        hub && request.queryParam("withTasks") == "1" ? hub->taskRecords.deleteTasksOfAgent(agentId) : 0;
    qvInfo().noquote().nospace() << "agent 档案删除: " << agentId << "  tasks=" << removed;
    Json::Value out(Json::objectValue);
    out["ok"] = true;
    out["agentId"] = agentId;
    out["removedTasks"] = removed;
    out["note"] = removed != 0 ? "已删除 agent 及其任务记录" : "只从列表移除; 任务记录保留(加 withTasks=1 可一并删除)";
    respondJson(client, request, 200, out);
}
