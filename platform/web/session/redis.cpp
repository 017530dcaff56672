/*
 * Frames commands into out_, writes them in batches and matches replies to callbacks purely by
 * position, so waiting_ must hold one entry per framed command, in the same order. An address is
 * parsed and its host resolved first; Open then connects, starts the read loop and queues the
 * set-up commands. From there Send appends and Flush writes, while Read passes bytes to Take,
 * which converts complete replies and runs the callbacks. A broken connection ends in Fail, and
 * failed_ is not reset, so a new connection takes a new link. Pending operations hold a shared
 * pointer to the link, which must therefore be owned by a std::shared_ptr.
 */
#include "platform/web/session/redis.h"

#include <hiredis/hiredis.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "platform/rtl/parse.h"

namespace web {
namespace {

namespace asio = boost::asio;

// Copies hiredis's reply tree, recursing into arrays, so the caller can free the original at once.
// Text is taken by length, not up to a zero byte, since Redis strings may hold any bytes.
TRedisReply Convert(const redisReply* r) {
    TRedisReply out;
    switch (r->type) {
        case REDIS_REPLY_STRING:
            out.Type = TRedisReply::Kind::String;
            out.Text.assign(r->str, r->len);
            break;
        case REDIS_REPLY_STATUS:
            out.Type = TRedisReply::Kind::Status;
            out.Text.assign(r->str, r->len);
            break;
        case REDIS_REPLY_ERROR:
            out.Type = TRedisReply::Kind::Error;
            out.Text.assign(r->str, r->len);
            break;
        case REDIS_REPLY_INTEGER:
            out.Type = TRedisReply::Kind::Integer;
            out.Integer = r->integer;
            break;
        case REDIS_REPLY_ARRAY:
            out.Type = TRedisReply::Kind::Array;
            out.Elements.reserve(r->elements);
            for (std::size_t i = 0; i < r->elements; ++i)
                out.Elements.push_back(Convert(r->element[i]));
            break;
        // Besides Redis's nil, a reply type without a case above also ends up here and loses its
        // value.
        default:
            out.Type = TRedisReply::Kind::Nil;
            break;
    }
    return out;
}

}  // namespace

rtl::Result<TRedisAddress, TAddressError> TRedisAddress::Parse(std::string_view text) {
    TRedisAddress a;
    if (text.rfind("unix:", 0) == 0) {
        a.Unix = true;
        a.Path = std::string(text.substr(5));
        if (a.Path.empty() || a.Path.front() != '/')
            return rtl::Fail(std::string("unix: takes an absolute path"));
        return a;
    }
    if (text.rfind("redis://", 0) != 0)
        return rtl::Fail(std::string("expected redis://host:port[/db] or unix:/path"));
    std::string_view rest = text.substr(8);
    if (const std::size_t slash = rest.find('/'); slash != std::string_view::npos) {
        const auto db = rtl::ParseDecimal(rest.substr(slash + 1), 0, 1000);
        if (!db)
            return rtl::Fail(std::string("the database is not a number from 0 to 1000"));
        a.Db = static_cast<int>(*db);
        rest = rest.substr(0, slash);
    }
    std::string_view host = rest;
    std::string_view port;
    // An IPv6 address has colons of its own, so the brackets decide where the host ends; without
    // them the last colon does.
    if (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos)
            return rtl::Fail(std::string("an unclosed [ in the host"));
        host = rest.substr(1, close - 1);
        if (close + 1 < rest.size()) {
            if (rest[close + 1] != ':')
                return rtl::Fail(std::string("expected :port after the host"));
            port = rest.substr(close + 2);
        }
    } else if (const std::size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
    }
    if (host.empty())
        return rtl::Fail(std::string("no host"));
    // With no port, or nothing after the colon, Port keeps its default of 6379.
    if (!port.empty()) {
        const auto n = rtl::ParseDecimal(port, 1, 65535);
        if (!n)
            return rtl::Fail(std::string("the port is not a number from 1 to 65535"));
        a.Port = static_cast<int>(*n);
    }
    // A literal IP address is kept as written. A name is looked up here, blocking the calling
    // thread, and the first address found is stored, so that Open has a numeric address to connect
    // to and needs no lookup.
    boost::system::error_code ec;
    asio::ip::make_address(std::string(host), ec);
    if (ec) {
        asio::io_context io;
        asio::ip::tcp::resolver resolver(io);
        const auto found = resolver.resolve(std::string(host), "", ec);
        if (ec || found.empty())
            return rtl::Fail("cannot resolve the host " + std::string(host));
        a.Host = found.begin()->endpoint().address().to_string();
    } else {
        a.Host = std::string(host);
    }
    return a;
}

std::string TRedisAddress::ToString() const {
    if (Unix)
        return "unix:" + Path;
    // Only an IPv6 address has a colon in Host; the brackets keep it apart from the port, as Parse
    // expects.
    const bool v6 = Host.find(':') != std::string::npos;
    return "redis://" + (v6 ? "[" + Host + "]" : Host) + ":" + std::to_string(Port) + "/" +
           std::to_string(Db);
}

TRedisLink::TRedisLink(const asio::any_io_executor& executor, TRedisAddress address,
                       std::string password)
    : socket_(executor),
      address_(std::move(address)),
      password_(std::move(password)),
      reader_(redisReaderCreate()),
      in_(16 * 1024) {}

// Does not answer waiting commands. A connected link is kept alive by its pending read, so letting
// go of the last outside pointer does not end it; Close does.
TRedisLink::~TRedisLink() {
    boost::system::error_code ec;
    socket_.close(ec);
    redisReaderFree(reader_);
}

// Callers should wait for ready before sending: a command sent earlier is held in out_ and goes
// out ahead of AUTH and SELECT.
void TRedisLink::Open(std::function<void(bool, std::string)> ready) {
    auto self = shared_from_this();
    auto connected = [this, self, ready](const boost::system::error_code& ec) {
        // Close was called while the connection was being made; Fail has already run.
        if (failed_) {
            ready(false, "closed");
            return;
        }
        if (ec) {
            Fail();
            ready(false, ec.message());
            return;
        }
        connected_ = true;
        Read();
        if (!password_.empty()) {
            Send({"AUTH", password_}, [ready](TRedisReply&& r) {
                if (!r.Is(TRedisReply::Kind::Status))
                    ready(false, r.Is(TRedisReply::Kind::Error)
                                     ? "refused: " + r.Text.substr(0, r.Text.find(' '))
                                     : "no reply to AUTH");
            });
        }
        // SELECT is queued without waiting for the reply to AUTH. Send copies the arguments into
        // out_ before it returns, so this local string need not outlive the call.
        const std::string db = std::to_string(address_.Db);
        Send({"SELECT", db}, [this, self, ready](TRedisReply&& r) {
            if (!r.Is(TRedisReply::Kind::Status)) {
                if (!failed_) {
                    Fail();
                    ready(false, r.Is(TRedisReply::Kind::Error) ? r.Text.substr(0, r.Text.find(' '))
                                                                : "no reply to SELECT");
                }
                return;
            }
            open_ = true;
            ready(true, {});
        });
    };
    // Building the endpoint can throw, for a Unix path too long or a Host that is not numeric;
    // ready then runs before Open returns.
    try {
        if (address_.Unix) {
            socket_.async_connect(asio::local::stream_protocol::endpoint(address_.Path), connected);
        } else {
            socket_.async_connect(
                asio::ip::tcp::endpoint(asio::ip::make_address(address_.Host),
                                        static_cast<unsigned short>(address_.Port)),
                connected);
        }
    } catch (const std::exception& e) {
        Fail();
        ready(false, e.what());
    }
}

// Measures the whole command first, so that out grows once and the bytes are written in place.
// {"SELECT", "0"} takes 4 bytes for "*2", 12 for SELECT and 7 for "0", line ends included: 23 in
// all. The returned pointer holds only until out next changes size.
char* AppendRedisCommand(std::string& out, const std::vector<std::string_view>& args,
                         std::size_t at, std::size_t size) {
    const auto digits = [](std::size_t n) {
        std::size_t d = 1;
        for (; n >= 10; n /= 10) ++d;
        return d;
    };
    const auto length = [&](std::size_t i) { return i == at ? size : args[i].size(); };
    std::size_t total = 1 + digits(args.size()) + 2;
    for (std::size_t i = 0; i < args.size(); ++i)
        total += 1 + digits(length(i)) + 2 + length(i) + 2;
    const std::size_t from = out.size();
    out.resize(from + total);
    char* p = out.data() + from;
    const auto head = [&p](char mark, std::size_t n) {
        *p++ = mark;
        // Twenty characters fit the largest 64-bit number; only the digits already counted in
        // total are written.
        p = std::to_chars(p, p + 20, n).ptr;
        *p++ = '\r';
        *p++ = '\n';
    };
    head('*', args.size());
    char* left = nullptr;
    for (std::size_t i = 0; i < args.size(); ++i) {
        head('$', length(i));
        if (i == at)
            left = p;
        else if (!args[i].empty())
            std::memcpy(p, args[i].data(), args[i].size());
        p += length(i);
        *p++ = '\r';
        *p++ = '\n';
    }
    return left;
}

// SIZE_MAX matches no argument index, so no place is left open and fill is not needed.
void TRedisLink::Send(const std::vector<std::string_view>& args, Done done) {
    Send(args, SIZE_MAX, 0, nullptr, std::move(done));
}

// The bytes must be filled in before anything else is appended to out_, as that could move the
// buffer.
void TRedisLink::Send(const std::vector<std::string_view>& args, std::size_t at, std::size_t size,
                      const std::function<void(char*)>& fill, Done done) {
    if (failed_) {
        // On a failed link the callback runs inside this call, before Send returns.
        done(TRedisReply{});
        return;
    }
    const std::size_t before = out_.size();
    char* place = AppendRedisCommand(out_, args, at, size);
    if (place != nullptr && fill)
        fill(place);
    try {
        waiting_.push_back(std::move(done));
    } catch (...) {
        out_.resize(before);  // no command without the one its reply goes to
        throw;
    }
    // Before the connection is made the command stays in out_; the first Send after it flushes
    // everything.
    if (connected_)
        Flush();
}

// Keeps one write in progress at a time. The buffer being written must not move or change, so
// commands sent meanwhile gather in out_ and leave together when the write completes.
void TRedisLink::Flush() {
    if (!writing_.empty() || out_.empty() || failed_)
        return;
    writing_.swap(out_);
    auto self = shared_from_this();
    asio::async_write(socket_, asio::buffer(writing_),
                      [this, self](const boost::system::error_code& ec, std::size_t) {
                          writing_.clear();
                          if (ec) {
                              Fail();
                              return;
                          }
                          Flush();
                      });
}

// Keeps one read pending while the link lives. Not reading again after a failure drops the shared
// pointer held by the handler.
void TRedisLink::Read() {
    auto self = shared_from_this();
    socket_.async_read_some(asio::buffer(in_),
                            [this, self](const boost::system::error_code& ec, std::size_t n) {
                                if (ec || failed_) {
                                    Fail();
                                    return;
                                }
                                Take(n);
                                if (!failed_)
                                    Read();
                            });
}

// One read may end in the middle of a reply or complete several; the reader keeps the unfinished
// part until the next call. Bytes it cannot parse end the link, since the place of later replies
// would be lost.
void TRedisLink::Take(std::size_t n) {
    if (redisReaderFeed(reader_, in_.data(), n) != REDIS_OK) {
        Fail();
        return;
    }
    for (;;) {
        void* raw = nullptr;
        if (redisReaderGetReply(reader_, &raw) != REDIS_OK) {
            Fail();
            return;
        }
        if (raw == nullptr)
            return;
        TRedisReply reply = Convert(static_cast<redisReply*>(raw));
        freeReplyObject(raw);
        if (!waiting_.empty()) {
            // Taken off the queue before it runs, so that the callback may send further commands
            // or close the link.
            Done done = std::move(waiting_.front());
            waiting_.pop_front();
            done(std::move(reply));
        } else if (push_) {
            push_(std::move(reply));
        }
        // A callback may have closed the link; replies still buffered are then dropped, their
        // commands having been answered by Fail.
        if (failed_)
            return;
    }
}

void TRedisLink::Close() {
    Fail();
}

// Marks the link failed before running callbacks, so a command sent from one is answered at once
// and a nested Fail returns. The queue is swapped into a local one so that nothing changes it
// during the loop.
void TRedisLink::Fail() {
    if (failed_)
        return;
    failed_ = true;
    open_ = false;
    boost::system::error_code ec;
    socket_.close(ec);
    std::deque<Done> waiting;
    waiting.swap(waiting_);
    for (Done& d : waiting) d(TRedisReply{});
    if (closed_) {
        // Moved out first, so the handler runs at most once and what it captured is released
        // afterwards.
        auto closed = std::move(closed_);
        closed();
    }
}

}  // namespace web
