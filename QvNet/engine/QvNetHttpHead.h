#pragma once
// Parsing of HTTP response heads for the client side (the engine's counterpart of
// mg_http_parse, mg_http_get_header and mg_http_status), and of the field lines that a
// head and a chunked body's trailer section share.

#include <cstddef>
#include <string>
#include <vector>

struct QvNetHttpHeader
{
    std::string name; // as received
    std::string value; // without surrounding white space
};

struct QvNetHttpHead
{
    static constexpr size_t kMaxHeaders = 30; // later header lines are not kept
    static constexpr size_t kMaxHeadBytes = 1 << 20; // a longer head is invalid

    std::string protocol; // "HTTP/1.1"
    int status = 0;
    std::string reason;
    std::vector<QvNetHttpHeader> headers;

    // First header of that name, ignoring ASCII case; null when absent.
    const std::string* header(const std::string& name) const;
};

// Parses the response head at the start of data: returns its length in bytes (status line,
// header lines and the blank line), 0 when more bytes are needed, and -1 when the bytes
// cannot be an HTTP/1.x response head (bad syntax, a Content-Length that is not one
// non-negative number, a head over kMaxHeadBytes, a Content-Length or Transfer-Encoding
// past kMaxHeaders, which would otherwise frame the body wrongly). The reason phrase may be
// missing ("HTTP/1.1 200").
long qvNetParseHttpHead(const char* data, size_t len, QvNetHttpHead* head);

// Parses field lines up to and including the empty line that ends them, appending each
// field to `fields` (an obsolete folded line joins the previous value with one blank).
// Returns the length of the section, 0 when more bytes are needed, and -1 when a line is
// not a field line or the section is longer than maxBytes.
long qvNetParseHttpFields(const char* data, size_t len, size_t maxBytes, std::vector<QvNetHttpHeader>* fields);

// A character of an HTTP token (field names, chunk extension names and values).
bool qvNetIsHttpTokenChar(char c);
