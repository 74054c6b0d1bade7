#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace mirelane {

// Decodes an HTTP/1.1 chunked body as its bytes arrive: each chunk's size
// line (with any extensions, which are skipped) and each trailer line is
// bounded, so a peer that never ends a line is refused after a few
// kilobytes instead of being read until the time-out.
class ChunkedBody {
public:
    // A size line, extensions included, or a trailer line, without its CRLF.
    static constexpr std::size_t kMaxLineBytes = 4096;

    // Hands the decoded data on to `out`, which answers false to stop. False
    // when `out` stopped or the body is malformed (error() says why).
    bool feed(std::string_view bytes, const std::function<bool(std::string_view)>& out);
    // The last chunk and the trailer's end have been read.
    bool finished() const { return state_ == State::done; }
    // Why the body was refused; empty when it was not.
    const std::string& error() const { return error_; }

private:
    enum class State { size, data, dataEnd, trailer, done, failed };
    bool fail(std::string why);
    bool endOfLine();

    State state_ = State::size;
    std::string line_;
    std::uint64_t left_ = 0;
    std::string error_;
};

}  // namespace mirelane
