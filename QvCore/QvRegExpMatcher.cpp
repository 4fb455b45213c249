#include "QvCore/QvRegExpMatcher.h"

#include "QvCore/QvAssert.h"
#include "QvCore/QvRegExpLiterals.h"
#include "QvCore/QvRegExpPrefilter.h"
#include "QvCore/QvRegExpProgram.h"
#include "QvCore/QvUtf8Iterator.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

using namespace QvRegExpProgram;

namespace {

constexpr int StepChunk = 10000;
// The backtrack stack may not grow past this; a deeper run ends as out of memory.
constexpr size_t MaxStateBytes = size_t(256) << 20;
// Most runs keep a few states only: those need no allocation.
constexpr size_t InlineStateBytes = 1024;

enum StateType : uint8_t {
    StateSplit,
    StateLookahead,
    StateNegativeLookahead,
    StateGreedy,
};

struct StateHead
{
    uint8_t type;
    uint8_t depth;
    uint32_t count;
    int32_t pos;
    const uint8_t* pc;
};

int roundToBlock(int count) { return (count + 3) & ~3; }

// Copies count values rounded up to a block of four: a few moves instead of a call to memcpy.
// Both sides have room for the whole blocks.
void copyBlocks(int32_t* to, const int32_t* from, int count)
{
    for (int i = 0; i < count; i += 4)
        std::memcpy(to + i, from + i, 4 * sizeof(int32_t));
}

// Marks count captures unset, in whole blocks of four.
void unsetBlocks(int32_t* captures, int count)
{
    static constexpr int32_t unset[4] = {-1, -1, -1, -1};
    for (int i = 0; i < count; i += 4)
        std::memcpy(captures + i, unset, sizeof unset);
}

// Decoding over the subject's bytes: every bad byte is one U+FFFD code point.
class Utf8Text
{
public:
    Utf8Text(const char* data, int size) : m_data(reinterpret_cast<const unsigned char*>(data)), m_size(size) {}

    int size() const { return m_size; }
    const unsigned char* bytes() const { return m_data; }

    uint32_t decode(int pos, int& length) const
    {
        const unsigned char b = m_data[pos];
        if (b < 0x80) {
            length = 1;
            return b;
        }
        char32_t c;
        if (!QvUtf8Iterator::decode(reinterpret_cast<const char*>(m_data), size_t(m_size), size_t(pos), c, length)) {
            length = 1;
            return 0xFFFD;
        }
        return uint32_t(c);
    }

    uint32_t at(int pos) const
    {
        int length;
        return decode(pos, length);
    }

    // A good sequence begins with a lead byte, and no good sequence covers a lead byte, so
    // the code point before a boundary is the good sequence that ends there or the last byte.
    int previous(int pos) const
    {
        if (m_data[pos - 1] < 0x80)
            return pos - 1;
        const int limit = std::max(0, pos - 4);
        int q = pos - 1;
        while (q > limit && QvUtf8Iterator::isContinuation(m_data[q]))
            --q;
        if (!QvUtf8Iterator::isContinuation(m_data[q])) {
            int length;
            decode(q, length);
            if (q + length == pos)
                return q;
        }
        return pos - 1;
    }

    int codepointStart(int pos) const
    {
        if (pos <= 0 || pos >= m_size || !QvUtf8Iterator::isContinuation(m_data[pos]))
            return pos;
        const int limit = std::max(0, pos - 3);
        int q = pos - 1;
        while (q > limit && QvUtf8Iterator::isContinuation(m_data[q]))
            --q;
        if (!QvUtf8Iterator::isContinuation(m_data[q])) {
            int length;
            decode(q, length);
            if (q + length > pos)
                return q;
        }
        return pos;
    }

private:
    const unsigned char* m_data;
    int m_size;
};

class Matcher
{
public:
    Matcher(const uint8_t* program, const QvRegExpPrefilter* prefilter, const QvRegExpLiterals* literals,
        const char* input, int size, int64_t stepBudget)
        : m_text(input, size),
          m_captureCount(program[HeaderCaptureCount]),
          m_stackSize(program[HeaderStackSize]),
          m_multiline((getU16(program + HeaderFlags) & QvRegExp::Multiline) != 0),
          m_ignoreCase((getU16(program + HeaderFlags) & QvRegExp::IgnoreCase) != 0),
          m_unicode(isUnicodeMode(getU16(program + HeaderFlags))),
          m_chunks(std::max<int64_t>(1, (stepBudget + StepChunk - 1) / StepChunk)),
          m_captureValues(roundToBlock(2 * m_captureCount)),
          m_stateSize(sizeof(StateHead) + sizeof(int32_t) * size_t(m_captureValues + roundToBlock(m_stackSize))),
          m_program(program),
          m_prefilter(prefilter),
          m_literals(literals)
    {}

    Matcher(const Matcher&) = delete;
    Matcher& operator=(const Matcher&) = delete;
    ~Matcher()
    {
        if (m_states != m_inline)
            std::free(m_states);
    }

    // The whole run from start.
    int lre_exec(int32_t* captures, int start);

private:
    int lre_exec_backtrack(
        int32_t* captures, int32_t* stack, int depth, const uint8_t* pc, int pos, bool nested, int* endPos);

    bool step() { return charge(1); }
    // Counts steps of work; false once the budget is spent. Each chunk that runs out consults it.
    bool charge(int steps)
    {
        m_stepCounter -= steps;
        if (m_stepCounter > 0)
            return true;
        const int64_t spent = 1 + -m_stepCounter / StepChunk;
        m_stepCounter += spent * StepChunk;
        m_chunks -= spent;
        return m_chunks > 0;
    }

    uint32_t fold(uint32_t c) const { return m_ignoreCase ? foldCase(c, m_unicode) : c; }
    // Matches the code-point instruction at pc (char, dot, any or a class) at pos and steps past it.
    bool consume(const uint8_t* pc, int& pos) const;
    bool consumeChar(uint32_t want, int& pos) const
    {
        if (pos >= m_text.size())
            return false;
        int length;
        if (fold(m_text.decode(pos, length)) != want)
            return false;
        pos += length;
        return true;
    }
    bool push_state(uint8_t type, const int32_t* captures, const int32_t* stack, int depth, int pos, const uint8_t* pc,
        uint32_t count);
    StateHead* top() { return reinterpret_cast<StateHead*>(m_states + (m_length - 1) * m_stateSize); }
    // The state to unwind next; null with the run's result once the stack is empty or the budget spent.
    StateHead* nextState(int emptyResult, int& result)
    {
        if (m_length == 0) {
            result = emptyResult;
            return nullptr;
        }
        if (!step()) {
            result = QvRegExpRunStepBudget;
            return nullptr;
        }
        return top();
    }
    void restore(const StateHead* state, int32_t* captures, int32_t* stack, int& depth) const;
    // Compares a group's text with the input at pos; compared receives the code points looked at.
    bool backReference(const int32_t* captures, int group, bool backward, int& pos, int& compared) const;
    bool wordBefore(int pos) const { return pos > 0 && isWordChar(m_text.at(m_text.previous(pos))); }
    bool wordAt(int pos) const { return pos < m_text.size() && isWordChar(m_text.at(pos)); }

    const Utf8Text m_text;
    const int m_captureCount;
    const int m_stackSize;
    const bool m_multiline;
    const bool m_ignoreCase;
    const bool m_unicode;
    int64_t m_stepCounter = StepChunk;
    int64_t m_chunks;
    // Captures take whole blocks in a state, the value stack after them.
    const int m_captureValues;
    const size_t m_stateSize;
    const uint8_t* const m_program;
    const QvRegExpPrefilter* const m_prefilter;
    const QvRegExpLiterals* const m_literals;
    alignas(8) uint8_t m_inline[InlineStateBytes];
    uint8_t* m_states = m_inline;
    // In bytes, so that no run divides by the state size: most push a few states only.
    size_t m_capacityBytes = InlineStateBytes;
    size_t m_length = 0;
};

bool Matcher::push_state(
    uint8_t type, const int32_t* captures, const int32_t* stack, int depth, int pos, const uint8_t* pc, uint32_t count)
{
    const size_t used = m_length * m_stateSize;
    if (used + m_stateSize > m_capacityBytes) {
        const size_t capacity =
            std::min(MaxStateBytes, std::max(8 * m_stateSize, m_capacityBytes + m_capacityBytes / 2));
        if (used + m_stateSize > capacity)
            return false;
        const bool wasInline = m_states == m_inline;
        uint8_t* grown = static_cast<uint8_t*>(std::realloc(wasInline ? nullptr : m_states, capacity));
        if (!grown)
            return false;
        if (wasInline)
            std::memcpy(grown, m_inline, used);
        m_states = grown;
        m_capacityBytes = capacity;
    }
    uint8_t* record = m_states + used;
    StateHead head{type, uint8_t(depth), count, pos, pc};
    std::memcpy(record, &head, sizeof head);
    int32_t* values = reinterpret_cast<int32_t*>(record + sizeof(StateHead));
    copyBlocks(values, captures, 2 * m_captureCount);
    copyBlocks(values + m_captureValues, stack, depth);
    ++m_length;
    return true;
}

void Matcher::restore(const StateHead* state, int32_t* captures, int32_t* stack, int& depth) const
{
    const int32_t* values =
        reinterpret_cast<const int32_t*>(reinterpret_cast<const uint8_t*>(state) + sizeof(StateHead));
    copyBlocks(captures, values, 2 * m_captureCount);
    depth = state->depth;
    copyBlocks(stack, values + m_captureValues, depth);
}

bool Matcher::backReference(const int32_t* captures, int group, bool backward, int& pos, int& compared) const
{
    compared = 0;
    if (group >= m_captureCount)
        return false;
    const int start = captures[2 * group], end = captures[2 * group + 1];
    if (start < 0 || end < 0)
        return true;
    int p = pos;
    if (!backward) {
        for (int g = start; g < end; ++compared) {
            if (p >= m_text.size())
                return false;
            int gl, pl;
            const uint32_t a = m_text.decode(g, gl), b = m_text.decode(p, pl);
            if (fold(a) != fold(b))
                return false;
            g += gl;
            p += pl;
        }
    } else {
        for (int g = end; g > start; ++compared) {
            if (p <= 0)
                return false;
            g = m_text.previous(g);
            p = m_text.previous(p);
            if (fold(m_text.at(g)) != fold(m_text.at(p)))
                return false;
        }
    }
    pos = p;
    return true;
}

// Bound `which` (0 low, 1 high) of pair i of a class table.
template <int Width>
uint32_t rangeBound(const uint8_t* table, int i, int which)
{
    const uint8_t* p = table + (i * 2 + which) * Width;
    return Width == 2 ? uint32_t(getU16(p)) : getU32(p);
}

// The pairs between the first and the last, for a code point within their outer bounds.
template <int Width>
__attribute__((noinline)) bool inInnerRanges(const uint8_t* table, int count, uint32_t c)
{
    int lo = 0, hi = count - 1;
    while (lo <= hi) {
        const int mid = (lo + hi) / 2;
        if (c < rangeBound<Width>(table, mid, 0))
            hi = mid - 1;
        else if (c > rangeBound<Width>(table, mid, 1))
            lo = mid + 1;
        else
            return true;
    }
    return false;
}

// Inclusive pairs of 16-bit (Width 2) or 32-bit (Width 4) bounds; in 16-bit tables a last
// high of 0xFFFF reaches to the highest code point. A class of one range, the common case,
// takes two comparisons here.
template <int Width>
__attribute__((always_inline)) inline bool inRanges(const uint8_t* table, int count, uint32_t c)
{
    if (c < rangeBound<Width>(table, 0, 0))
        return false;
    const uint32_t last = rangeBound<Width>(table, count - 1, 1);
    if (c > last)
        return Width == 2 && last == 0xFFFF;
    return count == 1 || inInnerRanges<Width>(table, count, c);
}

__attribute__((always_inline)) inline bool Matcher::consume(const uint8_t* pc, int& pos) const
{
    switch (pc[0]) {
    case op_char8: return consumeChar(pc[1], pos);
    case op_char16: return consumeChar(getU16(pc + 1), pos);
    case op_char32: return consumeChar(getU32(pc + 1), pos);
    default: break;
    }
    if (pos >= m_text.size())
        return false;
    int length;
    const uint32_t c = m_text.decode(pos, length);
    bool ok;
    switch (pc[0]) {
    case op_dot: ok = !isLineTerminator(c); break;
    case op_any: ok = true; break;
    case op_range: ok = inRanges<2>(pc + 3, getU16(pc + 1), fold(c)); break;
    default: ok = inRanges<4>(pc + 3, getU16(pc + 1), fold(c)); break;
    }
    if (ok)
        pos += length;
    return ok;
}

int Matcher::lre_exec_backtrack(
    int32_t* captures, int32_t* stack, int depth, const uint8_t* pc, int pos, bool nested, int* endPos)
{
    const int size = m_text.size();
    for (;;) {
        const uint8_t op = *pc++;
        switch (op) {
        case op_char8:
            // A literal compiles to a run of these: compared without going round the loop.
            for (;;) {
                if (!consumeChar(pc[0], pos))
                    goto fail;
                if (pc[1] != op_char8)
                    break;
                pc += 2;
            }
            pc += 1;
            break;
        case op_char16:
        case op_char32:
        case op_dot:
        case op_any:
        case op_range:
        case op_range32:
            if (!consume(pc - 1, pos))
                goto fail;
            pc += instructionSize(pc - 1) - 1;
            break;
        case op_line_start:
            if (pos > 0 && !(m_multiline && isLineTerminator(m_text.at(m_text.previous(pos)))))
                goto fail;
            break;
        case op_line_end:
            if (pos < size && !(m_multiline && isLineTerminator(m_text.at(pos))))
                goto fail;
            break;
        case op_goto:
            pc += 4 + getI32(pc);
            if (!step())
                return QvRegExpRunStepBudget;
            break;
        case op_split_goto_first:
        case op_split_next_first: {
            const uint8_t* next = pc + 4;
            const uint8_t* target = next + getI32(pc);
            const bool jumpFirst = op == op_split_goto_first;
            const uint8_t* first = jumpFirst ? target : next;
            const uint8_t* second = jumpFirst ? next : target;
            // A first branch that fails on its first code point would only push this state and
            // take it back: the same, with the step of taking it back, without the copying.
            int after = pos;
            const bool peek = !nested && isCodepointOp(*first);
            if (peek && !consume(first, after)) {
                if (!step())
                    return QvRegExpRunStepBudget;
                pc = second;
                break;
            }
            if (!push_state(StateSplit, captures, stack, depth, pos, second, 0))
                return QvRegExpRunOutOfMemory;
            pc = peek ? first + instructionSize(first) : first;
            pos = after;
            break;
        }
        case op_match:
            if (nested) {
                *endPos = pos;
                return QvRegExpRunMatch;
            }
            // Success unwinds to the innermost lookaround, whose body is then done with.
            for (;;) {
                int result = QvRegExpRunMatch;
                StateHead* state = nextState(QvRegExpRunMatch, result);
                if (!state)
                    return result;
                if (state->type == StateSplit || state->type == StateGreedy) {
                    --m_length;
                    continue;
                }
                if (state->type == StateNegativeLookahead) {
                    --m_length;
                    goto fail;
                }
                int32_t savedCaptures[CaptureSlots];
                copyBlocks(savedCaptures, captures, 2 * m_captureCount);
                restore(state, captures, stack, depth);
                copyBlocks(captures, savedCaptures, 2 * m_captureCount);
                pos = state->pos;
                pc = state->pc;
                --m_length;
                break;
            }
            break;
        case op_save_start:
            captures[2 * pc[0]] = pos;
            pc += 1;
            break;
        case op_save_end:
            captures[2 * pc[0] + 1] = pos;
            pc += 1;
            break;
        case op_save_reset:
            for (int i = pc[0]; i <= pc[1]; ++i)
                captures[2 * i] = captures[2 * i + 1] = -1;
            pc += 2;
            break;
        case op_loop: {
            const int32_t offset = getI32(pc);
            pc += 4;
            if (--stack[depth - 1] != 0) {
                pc += offset;
                if (!step())
                    return QvRegExpRunStepBudget;
            }
            break;
        }
        case op_push_i32:
            stack[depth++] = int32_t(getU32(pc));
            pc += 4;
            break;
        case op_drop: --depth; break;
        case op_word_boundary:
        case op_not_word_boundary:
            if ((wordBefore(pos) != wordAt(pos)) != (op == op_word_boundary))
                goto fail;
            break;
        case op_back_reference:
        case op_backward_back_reference: {
            const int group = pc[0];
            pc += 1;
            int compared;
            const bool same = backReference(captures, group, op == op_backward_back_reference, pos, compared);
            // A long group compared over and over is work like any other: it spends the budget too.
            if (!charge(compared))
                return QvRegExpRunStepBudget;
            if (!same)
                goto fail;
            break;
        }
        case op_lookahead:
        case op_negative_lookahead: {
            const uint8_t* after = pc + 4 + getI32(pc);
            pc += 4;
            if (!push_state(op == op_lookahead ? StateLookahead : StateNegativeLookahead, captures, stack, depth, pos,
                    after, 0))
                return QvRegExpRunOutOfMemory;
            break;
        }
        case op_push_char_pos: stack[depth++] = pos; break;
        case op_check_advance:
            if (stack[--depth] == pos)
                goto fail;
            break;
        case op_prev:
            if (pos == 0)
                goto fail;
            pos = m_text.previous(pos);
            break;
        case op_simple_greedy_quant: {
            const uint8_t* instruction = pc - 1;
            const uint8_t* body = pc + 16;
            const uint32_t qmin = getU32(pc + 4), qmax = getU32(pc + 8);
            uint32_t count = 0;
            // A body of one code point and its match needs no nested run.
            const bool single = getU32(pc) == uint32_t(instructionSize(body) + 1) && isCodepointOp(*body);
            while (count < qmax) {
                if (!step())
                    return QvRegExpRunStepBudget;
                if (single) {
                    if (!consume(body, pos))
                        break;
                } else {
                    int next;
                    const int result = lre_exec_backtrack(captures, stack, depth, body, pos, true, &next);
                    if (result < 0)
                        return result;
                    if (result == QvRegExpRunNoMatch)
                        break;
                    pos = next;
                }
                ++count;
            }
            if (count < qmin)
                goto fail;
            pc = body + getU32(pc);
            if (count > qmin && !push_state(StateGreedy, captures, stack, depth, pos, instruction, count - qmin))
                return QvRegExpRunOutOfMemory;
            break;
        }
        default: QV_ASSERT_X(false, "invalid opcode in a compiled regular expression"); return QvRegExpRunNoMatch;
        }
        continue;

    fail:
        if (nested)
            return QvRegExpRunNoMatch;
        for (;;) {
            int result = QvRegExpRunNoMatch;
            StateHead* state = nextState(QvRegExpRunNoMatch, result);
            if (!state)
                return result;
            if (state->type == StateLookahead) {
                --m_length;
                continue;
            }
            restore(state, captures, stack, depth);
            if (state->type == StateGreedy) {
                const uint8_t* instruction = state->pc;
                const uint32_t codepoints = getU32(instruction + 13);
                int back = state->pos;
                for (uint32_t i = 0; i < codepoints; ++i)
                    back = m_text.previous(back);
                state->pos = back;
                pos = back;
                pc = instruction + 17 + getU32(instruction + 1);
                if (--state->count == 0)
                    --m_length;
            } else {
                pos = state->pos;
                pc = state->pc;
                --m_length;
            }
            break;
        }
    }
}

int Matcher::lre_exec(int32_t* captures, int start)
{
    std::array<int32_t, StackSlots> stack;
    const uint8_t* loop = searchLoop(m_program);
    if (!loop) {
        unsetBlocks(captures, 2 * m_captureCount);
        return lre_exec_backtrack(captures, stack.data(), 0, m_program + HeaderSize, start, false, nullptr);
    }
    // The search prefix (split, any, goto) runs here, so that no state is pushed for it. Each
    // position tried costs the steps the prefix would: taking its split back, and the goto.
    const uint8_t* body = loop + SearchPrefixSize;
    const int size = m_text.size();
    for (int pos = start;;) {
        // Positions the prefilter rules out would fail: go on from the next one it lets through.
        if (m_prefilter) {
            const int candidate = m_prefilter->next(m_text.bytes(), pos, size);
            pos = candidate < 0 ? size : candidate;
        }
        const int text = m_literals ? m_literals->matchAt(m_text.bytes(), pos, size) : QvRegExpLiterals::Undecided;
        int result = text >= 0 ? QvRegExpRunMatch : QvRegExpRunNoMatch;
        if (text >= 0) {
            captures[0] = pos;
            captures[1] = pos + text;
        } else if (text == QvRegExpLiterals::Undecided) {
            unsetBlocks(captures, 2 * m_captureCount);
            result = lre_exec_backtrack(captures, stack.data(), 0, body, pos, false, nullptr);
        }
        if (result < 0)
            return result;
        if (!step())
            return QvRegExpRunStepBudget;
        if (result == QvRegExpRunMatch || pos >= size)
            return result;
        int length;
        m_text.decode(pos, length);
        pos += length;
        if (!step())
            return QvRegExpRunStepBudget;
    }
}

} // namespace

int qvRegExpExec(int32_t* captures, const uint8_t* program, const QvRegExpPrefilter* prefilter,
    const QvRegExpLiterals* literals, const char* input, int size, int start, int64_t stepBudget)
{
    Matcher matcher(program, prefilter, literals, input, size, stepBudget);
    return matcher.lre_exec(captures, start);
}

int qvRegExpCodepointStart(const char* input, int size, int offset)
{
    return Utf8Text(input, size).codepointStart(offset);
}
