/*
 * Reads skill files and keeps the skills in one vector in load order. loadFromDir hands the file
 * of each subdirectory it does not skip to loadSkill, which touches no member and returns a
 * complete skill or an error, and appends the successes. Lookup runs from the front, so among
 * equal names the earliest wins. Pointers returned by find point into the vector and must not be
 * kept across add, loadFromDir or clear.
 */
#include "QvAgent/QvAgentSkills.h"

#include "QvCore/QvDebug.h"
#include "QvCore/QvDir.h"
#include "QvCore/QvFile.h"
#include "QvCore/QvString.h"

namespace {

// One pair of matching quotes around a value goes, and the rest is trimmed again.
std::string unquoted(const std::string& value)
{
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        return str_trimmed(value.substr(1, value.size() - 2));
    return value;
}

QvResult<SkillDefine> formatError(const std::string& what)
{
    return QvResult<SkillDefine>::Error(1, "Skill format error: " + what);
}

} // namespace

QvResult<SkillDefine> QvAgentSkills::loadSkill(const std::string& defaultName, const std::string& path)
{
    QvFile file;
    if (!file.open(path, "rb"))
        return QvResult<SkillDefine>::Error(1, "Failed to open skill file: " + path);
    const QvByteArray raw = file.readAll();
    std::string text(raw.constData(), size_t(raw.size()));
    // A byte order mark would otherwise stand before the opening "---" and make the first-line
    // check fail.
    if (str_startsWith(text, "\xEF\xBB\xBF"))
        text.erase(0, 3);

    const size_t firstEnd = text.find('\n');
    // Without a line end substr takes the whole text, so a file holding nothing but "---" passes
    // this check and is reported as unclosed by the next.
    if (str_trimmed(text.substr(0, firstEnd)) != "---")
        return formatError("file must start with '---' front matter: " + path);
    if (firstEnd == std::string::npos)
        return formatError("unclosed '---' front matter: " + path);

    std::string name, description;
    size_t bodyAt = std::string::npos;
    size_t at = firstEnd + 1;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        // A last line without a line end sets next to the text's size, which ends the loop.
        const size_t next = end == std::string::npos ? text.size() : end + 1;
        const std::string line = str_trimmed(text.substr(at, (end == std::string::npos ? text.size() : end) - at));
        at = next;
        if (line == "---") {
            bodyAt = next;
            break;
        }
        // The numbers are the lengths of "name:" and "description:". Values end with their line, a
        // repeated key replaces the earlier value, and other lines are ignored.
        if (str_startsWith(line, "name:"))
            name = str_trimmed(line.substr(5));
        else if (str_startsWith(line, "description:"))
            description = str_trimmed(line.substr(12));
    }
    if (bodyAt == std::string::npos)
        return formatError("unclosed '---' front matter: " + path);

    SkillDefine skill;
    skill.name = name.empty() ? defaultName : unquoted(name);
    skill.description = unquoted(description);
    skill.body = str_trimmed(text.substr(bodyAt));
    // Tested after the quotes are removed, so a description of "" counts as missing.
    if (skill.description.empty())
        return formatError("missing or invalid 'description' in front matter");
    if (skill.body.empty())
        return formatError("missing or invalid skill body");
    return QvResult<SkillDefine>::Ok(std::move(skill));
}

void QvAgentSkills::loadFromDir(const std::string& dir)
{
    QvDir root(dir);
    if (!root.exists())
        return;
    const std::string prefix = str_endsWith(dir, "/") ? dir : dir + "/";
    for (const std::string& sub : root.entryList(QvDir::FilterDirs | QvDir::FilterNoDots, QvDir::SortName)) {
        // The directory name is compared, before the file is read, and not the name its front
        // matter may give.
        if (find(sub))
            continue;
        QvResult<SkillDefine> loaded = loadSkill(sub, prefix + sub + "/skill.md");
        if (loaded)
            m_skills.push_back(std::move(loaded).value());
        else
            qvWarning() << "QvAgent: skip skill \"" << sub << "\" : " << loaded.errorMessage();
    }
}

void QvAgentSkills::add(const SkillDefine& skill) { m_skills.push_back(skill); }

const SkillDefine* QvAgentSkills::find(const std::string& name) const
{
    for (const SkillDefine& s : m_skills)
        if (s.name == name)
            return &s;
    return nullptr;
}

SkillDefine* QvAgentSkills::find(const std::string& name)
{
    // Casting const away is sound because this overload is called on a non-const object.
    return const_cast<SkillDefine*>(static_cast<const QvAgentSkills*>(this)->find(name));
}

std::vector<std::string> QvAgentSkills::names() const
{
    std::vector<std::string> out;
    for (const SkillDefine& s : m_skills)
        out.push_back(s.name);
    return out;
}

// Each skill gives one line, such as "pdf: Reads PDF files", between a heading and a closing hint
// to call read_skill first. The hint ends without a line end.
std::string QvAgentSkills::buildSummary() const
{
    if (m_skills.empty())
        return {};
    std::string out = "\n## 技能列表\n";
    for (const SkillDefine& s : m_skills)
        out += s.name + ": " + s.description + "\n";
    return out + "使用skill前先用read_skill读取技能详情";
}
