#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace mirelane {

// Decodes an HTTP/1.1 chunked body as its bytes arrive: each chunk's size
// line (with any extensions, which are skipped) and each trailer line is
// bounded, and so are the trailer's lines in number and in all, so a peer
// that never ends a line or the trailer is refused after a few kilobytes
// instead of being read until the time-out. The decoded bytes are handed on
// in blocks, however small the chunks: one-byte chunks are not one write each.
class ChunkedBody {
public:
    // A size line, extensions included, or a trailer line, without its CRLF.
    static constexpr std::size_t kMaxLineBytes = 4096;
    // The trailer: its lines and their bytes in all.
    static constexpr std::size_t kMaxTrailerLines = 64;
    static constexpr std::size_t kMaxTrailerBytes = 16 * 1024;
    // Decoded bytes gathered before they are handed on (each call of feed()
    // hands on what it decoded before it returns).
    static constexpr std::size_t kBlockBytes = 64 * 1024;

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
    bool decode(std::string_view bytes, const std::function<bool(std::string_view)>& out);

    State state_ = State::size;
    std::string line_;
    std::uint64_t left_ = 0;
    std::size_t trailerLines_ = 0;
    std::size_t trailerBytes_ = 0;
    std::string block_;
    std::string error_;
};

}  // namespace mirelane
