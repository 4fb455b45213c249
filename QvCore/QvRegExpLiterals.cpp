#include "QvCore/QvRegExpLiterals.h"

#include "QvCore/QvRegExp.h"
#include "QvCore/QvRegExpProgram.h"

#include <algorithm>

using namespace QvRegExpProgram;

namespace {

// Instructions the walk looks at before it gives up: alternatives of alternatives multiply.
constexpr int MaxWalkSteps = 4096;

// Every path from the pattern's start in the order the backtracking run tries them, each path
// the text it spells. Gives up at anything else than code points, forward jumps and splits.
class LiteralWalk
{
public:
    explicit LiteralWalk(const uint8_t* end) : m_end(end) {}

    bool run(const uint8_t* pc) { return walk(pc, std::string()); }
    std::vector<std::string>& texts() { return m_texts; }

private:
    bool walk(const uint8_t* pc, std::string text)
    {
        for (;;) {
            if (++m_steps > MaxWalkSteps || pc >= m_end)
                return false;
            uint32_t c;
            switch (pc[0]) {
            case op_char8: c = pc[1]; break;
            case op_char16: c = getU16(pc + 1); break;
            // Also no NoCodepoint, which matches nothing.
            case op_char32: c = getU32(pc + 1); break;
            case op_goto: {
                const uint8_t* target = pc + 5 + getI32(pc + 1);
                if (target <= pc)
                    return false;
                pc = target;
                continue;
            }
            case op_split_goto_first:
            case op_split_next_first: {
                const uint8_t* next = pc + 5;
                const uint8_t* target = next + getI32(pc + 1);
                if (target <= pc)
                    return false;
                const bool jumpFirst = pc[0] == op_split_goto_first;
                return walk(jumpFirst ? target : next, text) && walk(jumpFirst ? next : target, std::move(text));
            }
            case op_save_end:
                if (pc[1] != 0 || pc[2] != op_match || text.empty()
                    || int(m_texts.size()) == QvRegExpLiterals::MaxCount)
                    return false;
                m_texts.push_back(std::move(text));
                return true;
            default: return false;
            }
            // Every bad byte reads as U+FFFD: no byte-wise comparison stands for it.
            if (c == 0xFFFD || c > 0x10FFFF)
                return false;
            uint8_t bytes[4];
            text.append(reinterpret_cast<const char*>(bytes), size_t(encodeCodepoint(c, bytes)));
            if (text.size() > size_t(QvRegExpLiterals::MaxBytes))
                return false;
            pc += instructionSize(pc);
        }
    }

    const uint8_t* const m_end;
    std::vector<std::string> m_texts;
    int m_steps = 0;
};

} // namespace

std::shared_ptr<const QvRegExpLiterals> QvRegExpLiterals::build(const uint8_t* program)
{
    const uint8_t* loop = searchLoop(program);
    if (!loop || (getU16(program + HeaderFlags) & QvRegExp::IgnoreCase) || program[HeaderCaptureCount] != 1)
        return nullptr;
    const uint8_t* body = loop + SearchPrefixSize;
    if (body[0] != op_save_start || body[1] != 0)
        return nullptr;
    LiteralWalk walk(program + HeaderSize + getU32(program + HeaderCodeLength));
    if (!walk.run(body + instructionSize(body)))
        return nullptr;
    return std::shared_ptr<const QvRegExpLiterals>(new QvRegExpLiterals(std::move(walk.texts())));
}

QvRegExpLiterals::QvRegExpLiterals(std::vector<std::string> texts) : m_texts(std::move(texts))
{
    for (const std::string& text : m_texts)
        m_reach = std::max(m_reach, int(text.size()));
}

int QvRegExpLiterals::matchAt(const unsigned char* data, int pos, int size) const
{
    // Without an overlong form, every code point the decoder reads here is its one shortest
    // encoding, which is how the texts spell theirs.
    for (int i = pos, end = std::min(size, pos + m_reach); i < end; ++i) {
        if (data[i] >= 0xC0 && overlongLead<unsigned>(data[i], i + 1 < size ? data[i + 1] : 0xFF))
            return Undecided;
    }
    // Texts are short: compared here, without a call per text.
    const size_t left = size_t(size - pos);
    const char* at = reinterpret_cast<const char*>(data + pos);
    for (const std::string& text : m_texts) {
        if (text.size() > left || text[0] != at[0])
            continue;
        size_t i = 1;
        while (i < text.size() && text[i] == at[i])
            ++i;
        if (i == text.size())
            return int(i);
    }
    return -1;
}
