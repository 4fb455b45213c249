#include "QvAgent/QvReadSkillTool.h"

#include "QvAgent/QvAgentSkills.h"

namespace {

// The argument "name" as text; empty when absent, null, or of a kind that is no text (an
// array or object, or arguments that are not an object), which then finds no skill.
std::string nameArgument(const Json::Value& args)
{
    if (!args.isObject())
        return {};
    const Json::Value& name = args["name"];
    if (!name.isString() && !name.isNumeric() && !name.isBool())
        return {};
    return name.asString();
}

} // namespace

ReadSkillTool::ReadSkillTool()
{
    ParamSchema name;
    name.name = "name";
    name.type = ParamString;
    name.description = "技能名称";
    ToolDefine define;
    define.name = "read_skill";
    define.description = "读取技能详情";
    define.parameters.push_back(name);
    define.required.push_back("name");
    setToolDefine(define);
}

void ReadSkillTool::call(const ToolCall& call)
{
    const std::string name = nameArgument(call.args);
    const SkillDefine* skill = m_skills && !name.empty() ? m_skills->find(name) : nullptr;
    if (skill)
        sigResult.emit(ToolCallResult(call.id, true, skill->body));
    else
        sigResult.emit(ToolCallResult(call.id, false, "没有对应的skill"));
}
