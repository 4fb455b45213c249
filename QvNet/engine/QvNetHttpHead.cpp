#include "QvNet/engine/QvNetHttpHead.h"

// Beast's optional<> return paths trip a false maybe-uninitialized warning at -O2.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "QvNet/engine/QvNetBeastHead.h"

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/asio/buffer.hpp>

#include <limits>
#include <strings.h>

namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

// Collects the start line and the fields; the body is never parsed here.
class HeadParser : public http::basic_parser<false>
{
public:
    explicit HeadParser(QvNetHttpHead* head)
        : m_head(head)
    {
        header_limit(QvNetHttpHead::kMaxHeadBytes);
        // Beast refuses a response body over 8 MB by default; the caller caps bodies itself.
        // (An empty limit compares as smaller than any length in this Beast: use the largest.)
        body_limit(std::numeric_limits<std::uint64_t>::max());
    }

private:
    void on_request_impl(http::verb, boost::beast::string_view, boost::beast::string_view, int,
                         error_code& ec) override
    {
        ec = http::error::bad_version;
    }

    void on_response_impl(int code, boost::beast::string_view reason, int version, error_code&) override
    {
        m_head->protocol = "HTTP/" + std::to_string(version / 10) + "." + std::to_string(version % 10);
        m_head->status = code;
        m_head->reason.assign(reason.data(), reason.size());
    }

    void on_field_impl(http::field, boost::beast::string_view name, boost::beast::string_view value,
                       error_code&) override
    {
        if (m_head->headers.size() < QvNetHttpHead::kMaxHeaders)
            m_head->headers.push_back({std::string(name), std::string(value)});
    }

    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(boost::beast::string_view body, error_code&) override { return body.size(); }
    void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code&) override
    {
        return body.size();
    }
    void on_finish_impl(error_code&) override {}

    QvNetHttpHead* m_head;
};

} // namespace

const std::string* QvNetHttpHead::header(const std::string& name) const
{
    for (const auto& h : headers)
        if (h.name.size() == name.size() && strncasecmp(h.name.data(), name.data(), name.size()) == 0)
            return &h.value;
    return nullptr;
}

long qvNetParseHttpHead(const char* data, size_t len, QvNetHttpHead* head)
{
    *head = QvNetHttpHead();
    HeadParser parser(head);
    return qvNetBeastHeadLength(parser, data, len);
}
