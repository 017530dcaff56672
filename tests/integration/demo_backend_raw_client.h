#pragma once
// A small blocking loopback client for the demo back end's tests: it sends raw
// bytes and reads raw reply frames, so a test sees exactly what is on the wire.
#include <utility>  // before Asio: Boost 1.74's Asio uses std::exchange without including it

#include <boost/asio.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace demo {

class RawClient {
  public:
    explicit RawClient(std::uint16_t port, const char* address = "127.0.0.1") : socket_(ioc_) {
        socket_.connect({boost::asio::ip::make_address(address), port});
    }

    void Send(std::string_view bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes)); }

    // The fields of the next reply frame, or nothing when the back end closed the
    // connection first.
    std::optional<std::vector<std::string>> ReadReply() {
        boost::system::error_code ec;
        const std::size_t n =
            boost::asio::read_until(socket_, boost::asio::dynamic_buffer(pending_), '\x03', ec);
        if (ec)
            return std::nullopt;
        std::string frame = pending_.substr(0, n);
        pending_.erase(0, n);
        if (frame.front() != '\x02')
            return std::nullopt;
        std::vector<std::string> fields(1);
        for (std::size_t i = 1; i + 1 < frame.size(); ++i) {
            if (frame[i] == '\x1c') {
                fields.emplace_back();
            } else {
                fields.back().push_back(frame[i]);
            }
        }
        return fields;
    }

    std::optional<std::vector<std::string>> Ask(const std::vector<std::string>& fields) {
        std::string frame = "\x02";
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i != 0)
                frame += '\x1c';
            frame += fields[i];
        }
        frame += '\x03';
        Send(frame);
        return ReadReply();
    }

    // Blocks until the back end closes the connection; true when it closed
    // without sending another byte.
    bool WaitForClose() {
        char byte;
        boost::system::error_code ec;
        const std::size_t n = socket_.read_some(boost::asio::buffer(&byte, 1), ec);
        return n == 0 &&
               (ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset);
    }

  private:
    boost::asio::io_context ioc_;
    boost::asio::ip::tcp::socket socket_;
    std::string pending_;
};

}  // namespace demo
