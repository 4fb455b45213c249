#pragma once
// Skills: named instructions kept in "skill.md" files (a "---" front matter with name and
// description, then the body) under the skill directories of an agent. The agent lists only
// names and descriptions in its system prompt; the model reads a body through "read_skill".
//
// QvAgent keeps one QvAgentSkills as m_skills and answers with it: loadSkill ->
// QvAgentSkills::loadSkill, loadSkillsFromDir -> loadFromDir, addSkill -> add (after its own
// run-state check), skill -> find, skillNames -> names, buildSkillSummary -> buildSummary.

#include "QvCore/QvResult.h"

#include <string>
#include <vector>

struct SkillDefine
{
    std::string name;
    std::string description;
    std::string body;
};

class QvAgentSkills
{
public:
    // Parses one skill file; on failure the error (code 1) names the fault and, where it is the
    // file's, the path. The skill is added nowhere.
    static QvResult<SkillDefine> loadSkill(const std::string& defaultName, const std::string& path);

    // Loads every subdirectory's "skill.md", sorted by name, skipping a subdirectory whose name
    // is already a loaded skill's; a skill that fails is logged as a warning and left out. A
    // directory that does not exist is ignored.
    void loadFromDir(const std::string& dir);
    // Appends a copy, duplicates included.
    void add(const SkillDefine& skill);
    void clear() { m_skills.clear(); }

    // The first skill of that name (byte for byte), or null.
    const SkillDefine* find(const std::string& name) const;
    SkillDefine* find(const std::string& name);
    std::vector<std::string> names() const;
    bool empty() const { return m_skills.empty(); }
    const std::vector<SkillDefine>& list() const { return m_skills; }

    // The skill list of the system prompt; empty without skills.
    std::string buildSummary() const;

private:
    std::vector<SkillDefine> m_skills; // in load order
};
