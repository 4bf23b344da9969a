#pragma once

// The bytes of one part of an extension HTTP listener's answer, as the connection writes them: the head once,
// with the first part (the listener's status line and header objects), then the part's body, as one chunk of
// a chunked body or as it is. Every part goes out in one write, so that the listener is asked for its next
// part only after the whole of this one has left.
//
// The framing of the body is the server's, not the listener's: a chunked answer carries one
// "Transfer-Encoding: chunked" and no Content-Length, an answer in one part carries the length of the bytes
// it really holds, and an answer in several parts that names no length is sent chunked, so that a client on
// a kept-alive connection always finds the end of the answer. A status line that is no HTTP/1.x status line,
// and a header name or value holding CR, LF or NUL, never reach the wire: the line is left out and the status
// line becomes "521 Syntax Error", as for every other answer of the server.

#include <cstdint>
#include <vector>

#include "WebSrv/http_session.h"

namespace OrvixSrv {

class BinaryData;

}  // namespace OrvixSrv

namespace OrvixWebSrv {

// Appends the bytes of `part` to `out`. `flags` are the part's request flags: HeaderPending on the first part,
// Chunked to send the body chunked, FinalChunk on the last part. A part that meets no open answer writes the
// head whatever its flags, and a part of an open answer never writes one again. True when the head asks the
// connection to close after the answer.
bool render_listener_part(OrvixSrv::BinaryData const& part, uint32_t flags, ListenerAnswer& answer,
                          std::vector<uint8_t>& out);

}  // namespace OrvixWebSrv
