#pragma once
// web::THttpConnection: a small blocking HTTP/1.1 client over one TCP
// connection, for tests, benchmarks and tools that talk to the server on a
// loopback address. Not used by the server itself.
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace web {

struct THttpResponse {
    int Status = 0;
    std::vector<std::pair<std::string, std::string>> Headers;  // names in lower case, in order
    std::string Body;
    bool KeepAlive = false;
    // The first header of that (lower-case) name, or "".
    std::string Header(std::string_view name) const;
};

// No answer within the wait of ReadResponse. The request may still be served.
class THttpTimeout : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class THttpConnection {
  public:
    // Connects, from the local address source when one is given (a loopback
    // address of the caller's choosing, say); throws std::runtime_error when
    // the connection fails.
    THttpConnection(const std::string& host, int port, const std::string& source = "");
    ~THttpConnection();  // Close()
    THttpConnection(const THttpConnection&) = delete;
    THttpConnection& operator=(const THttpConnection&) = delete;

    // Sends raw bytes (a whole or partial request).
    void Write(std::string_view bytes);
    // Reads one response; throws std::runtime_error when the server closed the
    // connection first or no response came within the wait. toHead: the answer
    // to a HEAD request, which has a header only, whatever its Content-Length.
    THttpResponse ReadResponse(std::chrono::milliseconds wait = std::chrono::seconds(10),
                               bool toHead = false);
    // True when the server closes the connection (end of stream or reset)
    // within the wait without sending a response; bytes it sends are ignored.
    bool WaitClosed(std::chrono::milliseconds wait = std::chrono::seconds(10));
    void Close() noexcept;
    bool IsOpen() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace web
