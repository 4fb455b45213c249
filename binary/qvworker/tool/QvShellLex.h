#pragma once

// The tokenizer of the terminal's command language and the character and word helpers that the
// parser, the static audit and the interpreter share. Everything here is a pure function.
#include <cstddef>
#include <string>
#include <vector>

namespace qvsh {

struct Token
{
    enum Kind : int {
        Word = 0,
        Operator = 1,
        ArithCommand = 2,
        HeredocBody = 3,
        End = 4,
    };

    int kind = Word;
    // Words as written (quotes, backslashes and substitutions kept); a newline is the operator ";".
    std::string text;
    int line = 0;
};

// The token list of a command text, ending with one End token. On failure the list is empty and
// `error` holds the message; on success `error` is left as it was.
std::vector<Token> lex(const std::string& text, std::string& error);

// `pos` indexes the "$" of a "$(": returns the index just past its matching ")" and the text in
// between, or npos when there is no "$(" there or it is not closed.
size_t consumeDollarParen(const std::string& text, size_t pos, std::string& inner);

// The index of the ")" that closes the "(" at `pos` (quotes not looked at), or npos.
size_t findArithClose(const std::string& text, size_t pos);
// The index of the "]" that closes the "[" at `pos` (the one of `$[`), or npos.
size_t findBracketClose(const std::string& text, size_t pos);
// `pos` indexes the "{" of a "${": the index of its matching "}" (nested `${ }`, quotes,
// substitutions and backslashes passed over), or npos.
size_t findBraceClose(const std::string& text, size_t pos);

// Quote removal: drops every quote character and turns a backslash pair into its second character.
std::string unquoteWord(const std::string& word);

// NAME=, NAME+=, NAME[index]= or NAME[index]+= at the start of the word.
bool isAssignmentWord(const std::string& word);

// The text at `pos` is `word`, with no name character right before or after it.
bool isKeywordAt(const std::string& text, size_t pos, const char* word);

bool isSpaceChar(char c);
bool isOpStart(char c);
bool isNameStart(char c);
bool isNameChar(char c);

} // namespace qvsh
