#pragma once
// The two tools qvcenter lends to the agents it runs in-process, "server_agents" and
// "server_task_query": proxies that run their query on the server object's thread and answer
// on the calling agent's thread.

class QvAgentHttpServer;

// Adds both factories to the agent core's extra-tool registry, bound to the server.
void qvRegisterServerExtraTools(QvAgentHttpServer* server);
void qvUnregisterServerExtraTools();
