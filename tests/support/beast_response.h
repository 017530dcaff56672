#pragma once
// The test clients' answer (web::THttpResponse) from a response Beast has read,
// for a client of its own over another stream (TLS, say).
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "tests/support/http_connection.h"

namespace web {

// Status, headers (names in lower case, in order), body and keep-alive.
THttpResponse FromBeastResponse(boost::beast::http::response<boost::beast::http::string_body> res);

}  // namespace web
