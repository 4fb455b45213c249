#pragma once
// The built-in tool "read_skill": answers with the body of the named skill, so a skill's full
// text enters the conversation only when the model asks for it. The agent creates one as its
// child and binds it to its own skills right after construction (setSkills(&m_skills)); the
// tool reads them live, so skills added between calls are seen by the next call.

#include "QvAgent/QvAgentTool.h"

class QvAgentSkills;

class ReadSkillTool : public QvAgentTool
{
public:
    ReadSkillTool();

    void setSkills(const QvAgentSkills* skills) { m_skills = skills; }

    // Answers before it returns: ok and the body, or not ok and "没有对应的skill".
    void call(const ToolCall& call) override;

private:
    const QvAgentSkills* m_skills = nullptr; // the owning agent's, never owned here
};
