#pragma once
// Engine-private (includes Beast): the head length of a request or response head fed to a
// Beast parser, for the .cpp files of the engine that parse heads.

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <cstddef>

// Bytes of the head at the start of data; 0 when incomplete, -1 when it does not parse.
template <bool isRequest>
long qvNetBeastHeadLength(boost::beast::http::basic_parser<isRequest>& parser, const char* data, size_t len)
{
    boost::system::error_code ec;
    size_t used = parser.put(boost::asio::buffer(data, len), ec);
    if (ec == boost::beast::http::error::need_more)
        return 0;
    if (ec || !parser.is_header_done())
        return -1;
    return long(used);
}
