#pragma once

// XML read as it arrives: bytes are added piece by piece and come out as start tags, text and end
// tags, so a large document never stands whole in memory, neither as text nor as a tree. It
// accepts the documents QvDomDocument::setContent accepts and gives the same text runs (blanks
// dropped and kept alike); comments, processing instructions and the document type are skipped.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

class QvXmlStreamReader
{
public:
    enum Token {
        NeedData, // the next token is not complete: add data, or finish()
        StartElement, // name(), attributes(); depth() counts it
        EndElement, // name(); depth() no longer counts it
        Characters, // text(), entities decoded, never empty
        CData, // text(), as written
        EndDocument,
        Invalid, // errorString(); every later call gives Invalid again
    };
    using Attributes = std::vector<std::pair<std::string, std::string>>;

    void addData(const char* data, size_t size);
    // No data follows: a token still open is an error.
    void finish();
    Token readNext();

    const std::string& name() const { return m_name; }
    const Attributes& attributes() const { return m_attributes; }
    const std::string& text() const { return m_text; }
    const std::string& errorString() const { return m_error; }
    int depth() const { return static_cast<int>(m_open.size()); }

private:
    enum class Place { Prolog, Content, Epilog, Done };

    Token prolog();
    Token content();
    Token epilog();
    Token startTag();
    Token endTag();
    // Skips a comment or processing instruction at the read position; NeedData, Invalid or
    // Characters (standing for "skipped").
    Token skipMisc();
    Token skipDocumentType();
    // Where `what` next begins at or after `from` in the buffer, npos when not yet there.
    size_t find(std::string_view what, size_t from);
    // Ends the token at pos.
    void consume(size_t pos);
    // The token at the read position lacks its end: an error once no data follows.
    Token missing(const std::string& message);
    Token fail(const std::string& message);
    bool has(size_t bytes) const { return m_finished || m_buffer.size() - m_pos >= bytes; }
    bool at(std::string_view s) const { return std::string_view(m_buffer).substr(m_pos, s.size()) == s; }
    void skipSpace();
    // Outside the root: blanks skipped, true when no byte follows (yet), token then NeedData or
    // EndDocument.
    bool outOfBytes(Token& token);

    std::string m_buffer;
    size_t m_pos = 0;
    // A search for the token at m_pos found nothing before here (reset once it is read), and the
    // open quote or bracket depth of a tag scan stopped there: a token arriving in many pieces is
    // scanned once, not once per piece.
    size_t m_searched = 0;
    char m_scanQuote = 0;
    int m_scanBrackets = 0;
    bool m_finished = false;
    bool m_declarationChecked = false;
    bool m_closeEmpty = false;
    Place m_place = Place::Prolog;
    struct Open
    {
        std::string name;
        bool keepsSpace = false;
    };
    std::vector<Open> m_open;
    std::string m_name;
    Attributes m_attributes;
    std::string m_text;
    std::string m_error;
};
