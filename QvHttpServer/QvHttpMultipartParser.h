#pragma once
// Reads a "multipart/form-data" body as it comes, in pieces cut anywhere: each part's head is
// parsed and its content handed on in slices, so nothing but one part head and a boundary's
// length of lookahead is held. The number of parts and the size of a part head are capped.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

class QvHttpMultipartParser
{
public:
    struct Part
    {
        std::string name; // the field name of Content-Disposition
        std::string fileName; // its file name; empty for a text field
    };
    struct Limits
    {
        int maxParts = 1000;
        int maxHeadBytes = 16 * 1024; // of one part's header lines together
    };
    // Each returns false to stop the parse, after calling fail() (else it fails with 500).
    std::function<bool(const Part& part)> onPartBegin;
    std::function<bool(const char* data, size_t length)> onPartData;
    std::function<bool()> onPartEnd;

    QvHttpMultipartParser(std::string boundary, Limits limits);

    // False once the body is refused (see status() and errorString()).
    bool feed(const char* data, size_t length);
    // The body ended: false unless its last part was closed by the final boundary. A body in
    // which no boundary appears at all holds no part and is not refused.
    bool finish();
    void fail(int status, std::string message);
    bool failed() const { return m_status != 0; }
    int status() const { return m_status; }
    const std::string& errorString() const { return m_error; }

    // The boundary parameter of a Content-Type value; empty when there is none or it is not
    // 1 to 70 characters.
    static std::string boundaryOf(const std::string& contentType);
    // The field name and file name of a Content-Disposition value.
    static Part dispositionOf(const std::string& value);

private:
    enum State { Preamble, AfterDelimiter, Head, Content, Epilogue };
    bool run();
    bool endHead();
    // Hands on what cannot be the start of a delimiter; true when a delimiter ended the part.
    bool scanContent();

    std::string m_delimiter; // CRLF "--" boundary
    Limits m_limits;
    State m_state = Preamble;
    std::string m_buffer; // bytes seen and not yet consumed
    size_t m_pos = 0; // consumed bytes at the front of m_buffer
    std::string m_disposition;
    size_t m_headBytes = 0;
    int m_parts = 0;
    int m_status = 0;
    std::string m_error;
};
