#pragma once
// The head of an answer: the fields every answer carries, and the bytes of
// the head as it goes to the client: the status line, the
// answer's own fields in their order (Content-Type first), the Connection
// field the connection's persistence needs, then Content-Length and the empty
// line. The bytes are those Boost.Beast's serializer writes for a response
// built from the same answer (content type set, fields inserted, keep-alive
// set, payload prepared), field values trimmed of spaces and tabs as Beast
// trims them.
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "platform/web/http/request.h"

namespace web {

// Appends the head of r to out; length is the body's length, which the head
// gives also when no body follows (an answer to HEAD). version is the
// request's (11 for HTTP/1.1). Throws std::invalid_argument for a body on 204
// or 304, std::length_error for a field too long for a header, as Beast does.
void AppendResponseHead(std::string& out, const TResponse& r, std::size_t length, unsigned version,
                        bool keepAlive);

// Marks r to carry the fields every answer carries: Cache-Control: no-store,
// nosniff, no referrer and the Content-Security-Policy (no inline script, no
// framing), whose style sources name r.StyleOrigin when it is set. They are
// written from constants after r.Headers, so an answer costs no copy of them.
void AddStandardHeaders(TResponse& r) noexcept;

// Every field the head of r gives after Content-Type, in its order: r.Headers,
// then the standard fields when r carries them. Throws std::bad_alloc.
std::vector<std::pair<std::string, std::string>> AnswerFields(const TResponse& r);

}  // namespace web
