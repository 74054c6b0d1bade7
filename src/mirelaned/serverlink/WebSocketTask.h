#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mirelane {

class SerialQueue;

// One WebSocket connection of the server link (ws or wss over Boost.Beast).
// Every operation must be called on the queue given at creation, and every
// handler runs there. Writes are queued and go out one at a time, in order;
// writes made before the connection opens wait for it.
//
// The server is not trusted to behave, so the connection fails (every
// pending read and write with the reason) when:
//   - a message is longer than kMaxMessageBytes;
//   - the server does not read: more than kMaxQueuedWrites writes or
//     kMaxQueuedWriteBytes bytes wait, or one write has waited kWriteStall;
//   - the upgrade answer selects an extension or a subprotocol (the client
//     offers neither; RFC 6455 section 4.1);
//   - a close (the client's, when it fails the connection, or the server's)
//     is not completed by the server within kCloseWait.
class WebSocketTask : public std::enable_shared_from_this<WebSocketTask> {
public:
    static constexpr std::size_t kMaxMessageBytes = 1u << 20;
    static constexpr std::size_t kMaxQueuedWrites = 1024;
    static constexpr std::size_t kMaxQueuedWriteBytes = 1u << 20;
    static constexpr std::chrono::seconds kWriteStall{30};
    static constexpr std::chrono::seconds kCloseWait{5};

    // The task's state as a platform WebSocket task reports it.
    enum class State { running = 0, suspended = 1, cancelling = 2, completed = 3 };

    struct Endpoint {
        bool tls = true;
        std::string host;    // as in the URL; brackets removed for IPv6
        std::string port;    // "443" / "80" when the URL has none
        std::string target;  // path, percent-encoded
        bool refused = false;  // never contact this host (see refusal)
        std::string refusal;   // the error a refused endpoint fails with
    };
    struct Frame {
        bool binary = false;
        std::string data;
    };
    using Headers = std::vector<std::pair<std::string, std::string>>;
    using OpenHandler = std::function<void(std::optional<std::string> error)>;
    using ReadHandler = std::function<void(std::expected<Frame, std::string> frame)>;
    using WriteHandler = std::function<void(std::optional<std::string> error)>;

    static std::shared_ptr<WebSocketTask> make(SerialQueue& queue, Endpoint endpoint, Headers headers);
    virtual ~WebSocketTask() = default;

    // Resolves, connects, (for wss) verifies the certificate chain against the
    // default trust store and the host name, and upgrades with the headers.
    virtual void open(OpenHandler handler) = 0;
    // The next data or text frame.
    virtual void read(ReadHandler handler) = 0;
    virtual void write(bool binary, std::string data, WriteHandler handler) = 0;
    // Tears the connection down; a pending read or write fails. The code is
    // what closeCode() reports from then on (1000 normal, 1006 abnormal).
    virtual void cancel(int closeCode) = 0;

    State state() const { return state_; }
    bool isOpen() const { return open_; }
    // The close code: the one given to cancel(), else the one the server
    // sent, else 0.
    virtual int closeCode() const = 0;

protected:
    State state_ = State::running;
    bool open_ = false;
};

}  // namespace mirelane
