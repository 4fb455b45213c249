#pragma once

#include <cstdint>

class QvRegExpLiterals;
class QvRegExpPrefilter;

// Results of one run of a compiled program.
enum QvRegExpRunResult : int {
    QvRegExpRunOutOfMemory = -1,
    QvRegExpRunStepBudget = -2,
    QvRegExpRunNoMatch = 0,
    QvRegExpRunMatch = 1,
};

// Runs a program over UTF-8 input from the byte offset start, which must begin a code point.
// captures (room for CaptureSlots) receives 2 x capture count byte offsets (-1 for unset).
// prefilter and literals (either may be null) are those built for the program. stepBudget bounds the work of the
// run; it is counted in whole chunks of 10000 steps.
int qvRegExpExec(int32_t* captures, const uint8_t* program, const QvRegExpPrefilter* prefilter,
    const QvRegExpLiterals* literals, const char* input, int size, int start, int64_t stepBudget);

// The start of the code point that holds the byte at offset (offset itself when it starts one).
int qvRegExpCodepointStart(const char* input, int size, int offset);
