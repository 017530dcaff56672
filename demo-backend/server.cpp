/*
 * Serves the responder's answers over TCP. Constructing the server opens the patient store and
 * binds the port; Start queues the first accept and runs the io_context on the worker threads.
 * Each accepted socket gets a Connection that reads, passes the bytes through its frame reader,
 * writes the collected replies and reads again. Pending handlers keep a Connection alive, while a
 * set of raw pointers lets the server count and close them. Stop ends the threads before it
 * touches the connections.
 */
#include "demo-backend/server.h"

#include <array>
#include <utility>  // Boost 1.74's Asio uses std::exchange without including it

#include <boost/asio.hpp>
#include <iostream>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "demo-backend/request_frame.h"

namespace demo {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The cap of 4 applies only to the automatic choice; an explicit number is used as given.
// hardware_concurrency may return 0 when the count is unknown.
unsigned ThreadCount(unsigned asked) {
    if (asked != 0)
        return asked;
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : (cores > 4 ? 4 : cores);
}

}  // namespace

class Connection;

// Members are built in the order they are declared, and the initialisers depend on it:
// threadsWanted reads config, store needs both, responder keeps a reference to store, and acceptor
// needs ioc. The store gets one connection per worker thread, so a worker's search need not wait
// for another's.
struct DemoServer::Impl {
    explicit Impl(ServerConfig c)
        : config(std::move(c)),
          threadsWanted(ThreadCount(config.Threads)),
          store(config.DbPath, threadsWanted, config.PatientCount),
          responder(store, config.Credentials, kDefaultAccessCapacity, config.OnLogin,
                    config.OnSearch),
          acceptor(ioc) {}

    void Listen();
    void Accept();

    ServerConfig config;
    unsigned threadsWanted;
    PatientStore store;
    Responder responder;

    // Outlive the io_context: the connections that its queued handlers still hold
    // deregister themselves when it is destroyed.
    mutable std::mutex connectionsMutex;
    std::unordered_set<Connection*> connections;

    asio::io_context ioc;
    tcp::acceptor acceptor;
    std::uint16_t boundPort = 0;
    std::vector<std::thread> threads;
    std::mutex runMutex;
    // Both flags change under runMutex and never go back to false, so a stopped server cannot be
    // started again.
    bool started = false;
    bool stopped = false;
};

// One client connection. All of its handlers run on its strand, so the idle
// timer and the reads and writes never race.
class Connection : public std::enable_shared_from_this<Connection> {
  public:
    // The timer takes the socket's executor, which is the strand made in Accept. The object enters
    // the set here and leaves it in the destructor, so the set holds no pointer to a destroyed
    // connection.
    Connection(DemoServer::Impl& server, tcp::socket socket)
        : server_(server),
          socket_(std::move(socket)),
          timer_(socket_.get_executor()),
          reader_(server.config.MaxFrame) {
        std::lock_guard lock(server_.connectionsMutex);
        server_.connections.insert(this);
    }
    ~Connection() {
        std::lock_guard lock(server_.connectionsMutex);
        server_.connections.erase(this);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void Start() { Read(); }

    // Can be called repeatedly, as errors are ignored. Pending operations finish with an error,
    // and their handlers then let go of the connection; without the cancel, the timer would hold
    // it until the idle limit.
    void Close() noexcept {
        boost::system::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
        timer_.cancel();
    }

  private:
    void ArmIdleTimer() {
        // Setting a new expiry cancels the previous wait, whose handler then gets an error and
        // does nothing.
        timer_.expires_after(server_.config.IdleLimit);
        timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            if (!ec)
                self->Close();
        });
    }

    void Read() {
        ArmIdleTimer();
        socket_.async_read_some(asio::buffer(buffer_), [self = shared_from_this()](
                                                           const boost::system::error_code& ec,
                                                           std::size_t n) { self->OnRead(ec, n); });
    }

    void OnRead(const boost::system::error_code& ec, std::size_t n) {
        if (ec) {
            Close();
            return;
        }
        std::string_view data(buffer_.data(), n);
        // No write is using out_ at this point, because the next read starts only after the write
        // has finished.
        out_.clear();
        // One read may hold several frames, whose replies are joined in order into one write, or
        // part of a frame, which stays in reader_ until more arrives. Each step takes at least one
        // byte or closes the connection, so the loop ends.
        while (!data.empty()) {
            const RequestFrameReader::Step step = reader_.Feed(data);
            data.remove_prefix(step.consumed);
            if (step.status == RequestFrameReader::Status::kBad) {
                Close();
                return;
            }
            if (step.status == RequestFrameReader::Status::kFrame) {
                // An exception leaving this handler would escape ioc.run() and end the process.
                // Caught here, a failing patient file costs only this connection.
                try {
                    out_ += server_.responder.Answer(reader_.Fields());
                } catch (const std::exception& e) {
                    std::cerr << "velmora-demo-backend: " << e.what() << '\n';
                    Close();
                    return;
                }
            }
        }
        if (out_.empty()) {
            Read();
            return;
        }
        // The write gets a full idle limit of its own. out_ is a member because its bytes must
        // stay in place until the write completes.
        ArmIdleTimer();
        asio::async_write(
            socket_, asio::buffer(out_),
            [self = shared_from_this()](const boost::system::error_code& wec, std::size_t) {
                if (wec) {
                    self->Close();
                } else {
                    self->Read();
                }
            });
    }

    DemoServer::Impl& server_;
    tcp::socket socket_;
    asio::steady_timer timer_;
    RequestFrameReader reader_;
    std::array<char, 16 * 1024> buffer_{};
    std::string out_;
};

void DemoServer::Impl::Listen() {
    boost::system::error_code ec;
    // Accepts numeric addresses only; a host name such as "localhost" is refused.
    const asio::ip::address ip = asio::ip::make_address(config.Address, ec);
    if (ec)
        throw ServerError("not an IP address: '" + config.Address + "'");
    const tcp::endpoint endpoint(ip, config.Port);
    const std::string where = config.Address + ":" + std::to_string(config.Port);
    // Each call returns its error code, which counts as true on failure, so the chain stops at the
    // first failing step and ec holds the reason.
    if (acceptor.open(endpoint.protocol(), ec) ||
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec) ||
        acceptor.bind(endpoint, ec) ||
        acceptor.listen(asio::socket_base::max_listen_connections, ec)) {
        throw ServerError("cannot listen on " + where + ": " + ec.message());
    }
    // With port 0 the system picks a free port, and this reads back which one.
    boundPort = acceptor.local_endpoint().port();
}

// One accept is pending at a time, and its handler queues the next. Each socket gets a new strand,
// so different connections can run in parallel.
void DemoServer::Impl::Accept() {
    acceptor.async_accept(
        asio::make_strand(ioc), [this](const boost::system::error_code& ec, tcp::socket socket) {
            if (ec == asio::error::operation_aborted || !acceptor.is_open())
                return;
            if (!ec) {
                // The lock covers only the count. It must be released before the Connection is
                // made, as its constructor takes the same mutex.
                std::size_t open;
                {
                    std::lock_guard lock(connectionsMutex);
                    open = connections.size();
                }
                if (open >= config.MaxConnections) {
                    boost::system::error_code ignored;
                    socket.close(ignored);
                } else {
                    boost::system::error_code ignored;
                    socket.set_option(tcp::no_delay(true), ignored);
                    // This shared pointer goes away at the end of the statement; from then on the
                    // handlers queued by Start own the connection.
                    std::make_shared<Connection>(*this, std::move(socket))->Start();
                }
            }
            // A failed accept (e.g. out of descriptors) drops that one client only.
            Accept();
        });
}

// Listening begins here, so an unusable address throws from the constructor and Port() is known
// before Start.
DemoServer::DemoServer(ServerConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {
    impl_->Listen();
}

DemoServer::~DemoServer() {
    Stop();
}

void DemoServer::Start() {
    std::lock_guard lock(impl_->runMutex);
    if (impl_->started || impl_->stopped)
        return;
    impl_->started = true;
    // Queued before the threads start, since run() returns at once when there is no work.
    impl_->Accept();
    for (unsigned i = 0; i < impl_->threadsWanted; ++i) {
        impl_->threads.emplace_back([this] { impl_->ioc.run(); });
    }
}

// Must not be called from a worker thread, for instance in an observer, because it joins them all.
// A repeated call returns early, so the destructor may follow an explicit Stop.
void DemoServer::Stop() noexcept {
    std::lock_guard lock(impl_->runMutex);
    if (impl_->stopped)
        return;
    impl_->stopped = true;
    // Handlers already running finish; queued ones stay in the io_context and are not run.
    impl_->ioc.stop();
    for (std::thread& t : impl_->threads) t.join();
    impl_->threads.clear();
    // No handler runs now: close the listener and every connection directly.
    boost::system::error_code ignored;
    impl_->acceptor.close(ignored);
    // Closing destroys no Connection here: the handlers that own them remain queued until the
    // io_context is destroyed. A destructor running inside this loop would lock the same mutex
    // again.
    std::lock_guard connectionsLock(impl_->connectionsMutex);
    for (Connection* c : impl_->connections) c->Close();
}

// Set during construction and not changed later, so it is read without a lock.
std::uint16_t DemoServer::Port() const {
    return impl_->boundPort;
}

std::string DemoServer::Address() const {
    return impl_->config.Address;
}

const PatientStore& DemoServer::Store() const {
    return impl_->store;
}

// Connections count until they are destroyed, so those closed by Stop are still included.
std::size_t DemoServer::OpenConnections() const {
    std::lock_guard lock(impl_->connectionsMutex);
    return impl_->connections.size();
}

}  // namespace demo
