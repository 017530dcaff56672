#pragma once
// web::TRedisLink: one connection to a Redis server over Asio (TCP or a Unix
// socket), commands framed as RESP arrays of bulk strings (AppendRedisCommand)
// and replies read by hiredis's reply reader. Commands are pipelined: each
// gets its reply, in order. Every member runs on the executor the link was
// made with (one thread, or a strand of several), and so does every callback;
// no member blocks.
//
// Failures: a connection that cannot be made, breaks, or is closed (Close)
// answers every command still waiting, and every command sent later, with a
// reply of kind Failed; OnClosed (if set) hears of it once.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/result.h"
#include "platform/web/http/address.h"

struct redisReader;

namespace web {

struct TRedisReply {
    enum class Kind { Failed, Nil, Integer, String, Status, Error, Array };
    Kind Type = Kind::Failed;
    long long Integer = 0;
    std::string Text;  // a string, status or error
    std::vector<TRedisReply> Elements;
    bool Is(Kind k) const { return Type == k; }
};

// Where the store is: "redis://host:port[/db]" or "unix:/path" (db 0). Host
// is an IP address or a name resolved once, when the address is read.
struct TRedisAddress {
    bool Unix = false;
    std::string Host;
    int Port = 6379;
    std::string Path;
    int Db = 0;
    // The address, or what is wrong with the text (a sentence for the settings
    // reader to put after the setting's name, as the other address parsers'):
    // any other shape, a port or database out of range, a name that does not
    // resolve. Never throws for a bad text.
    static rtl::Result<TRedisAddress, TAddressError> Parse(std::string_view text);
    std::string ToString() const;
};

// Appends a command as Redis reads it, RESP's array of bulk strings, each
// argument's bytes as they are; args[at] (when at < args.size()) is `size`
// bytes left for the caller, and the place where they go is returned (else
// null).
char* AppendRedisCommand(std::string& out, const std::vector<std::string_view>& args,
                         std::size_t at = SIZE_MAX, std::size_t size = 0);

class TRedisLink : public std::enable_shared_from_this<TRedisLink> {
  public:
    using Done = std::function<void(TRedisReply&&)>;

    TRedisLink(const boost::asio::any_io_executor& executor, TRedisAddress address,
               std::string password);
    ~TRedisLink();
    TRedisLink(const TRedisLink&) = delete;
    TRedisLink& operator=(const TRedisLink&) = delete;

    // Connects, then AUTH (when a password is given) and SELECT; ready(true)
    // once the link takes commands, ready(false, why) otherwise.
    void Open(std::function<void(bool ok, std::string why)> ready);
    void Send(const std::vector<std::string_view>& args, Done done);
    // The same, with args[at] (empty in args) `size` bytes that fill writes
    // straight into the command as it is framed, so that a large value is
    // not made and then copied on its way.
    void Send(const std::vector<std::string_view>& args, std::size_t at, std::size_t size,
              const std::function<void(char*)>& fill, Done done);
    // Every reply no command waits for (a subscriber's messages).
    void OnPush(Done push) { push_ = std::move(push); }
    void OnClosed(std::function<void()> closed) { closed_ = std::move(closed); }
    void Close();
    bool Open() const { return open_; }
    // Commands sent and not yet answered.
    std::size_t Waiting() const { return waiting_.size(); }

  private:
    void Fail();
    void Flush();
    void Read();
    void Take(std::size_t n);

    boost::asio::generic::stream_protocol::socket socket_;
    TRedisAddress address_;
    std::string password_;
    redisReader* reader_ = nullptr;
    std::deque<Done> waiting_;
    std::string out_;      // formatted, not yet being written
    std::string writing_;  // being written
    bool connected_ = false;
    bool open_ = false;
    bool failed_ = false;
    std::vector<char> in_;
    Done push_;
    std::function<void()> closed_;
};

}  // namespace web
