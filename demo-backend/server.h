#pragma once
// The demo back end's TCP server: many connections at once, each read frame by
// frame and answered by the Responder. A connection stays open until the client
// closes it, sends something that is not a frame, or stays silent past the idle
// limit; none of these touches any other connection.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "demo-backend/patient_store.h"
#include "demo-backend/responder.h"

namespace demo {

inline constexpr std::uint16_t kDefaultPort = 24150;

struct ServerConfig {
    std::string Address = "127.0.0.1";  // IPv4 or IPv6 literal
    std::uint16_t Port = kDefaultPort;  // 0: an ephemeral port, see DemoServer::Port()
    std::string DbPath = "velmora-demo.db";
    std::uint32_t PatientCount = kSyntheticPatientCount;  // for a new file only
    demo::Credentials Credentials;
    std::chrono::milliseconds IdleLimit{60000};
    std::size_t MaxFrame = 64 * 1024;   // bytes between STX and ETX
    std::size_t MaxConnections = 1024;  // beyond this, new connections are closed at once
    unsigned Threads = 0;               // 0: up to 4, by the machine's cores
    LoginObserver OnLogin;              // told of each accepted login (tests)
    SearchObserver OnSearch;            // told of each search (tests)
};

// Configuration, address or port that cannot be used.
class ServerError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class DemoServer {
  public:
    // Opens (or creates) the patient file, binds and listens. When it returns the
    // port accepts connections: they wait until Start. Throws ServerError for a bad
    // address or a port in use, StoreError for the patient file.
    explicit DemoServer(ServerConfig config);
    // Stops (if running) and closes every connection.
    ~DemoServer();
    DemoServer(const DemoServer&) = delete;
    DemoServer& operator=(const DemoServer&) = delete;

    // Serves on config.Threads background threads until Stop. Calling it twice, or
    // after Stop, has no effect.
    void Start();
    // Stops accepting, closes every connection and joins the threads. noexcept and
    // safe to call twice.
    void Stop() noexcept;

    // The port listened on (the one the system picked when config.Port was 0).
    std::uint16_t Port() const;
    std::string Address() const;
    const PatientStore& Store() const;
    // Connections being served (after Stop: closed ones not yet freed).
    std::size_t OpenConnections() const;

    // The sockets and threads, kept out of this header.
    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace demo
