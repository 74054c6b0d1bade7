#include "MirelanePlatform/base/ChunkedBody.h"

#include <algorithm>

namespace mirelane {

bool ChunkedBody::fail(std::string why) {
    state_ = State::failed;
    error_ = std::move(why);
    return false;
}

// A whole line is in line_ (its LF taken, a CR before it dropped).
bool ChunkedBody::endOfLine() {
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    switch (state_) {
        case State::size: {
            std::uint64_t size = 0;
            std::size_t digits = 0;
            for (; digits < line_.size(); ++digits) {
                const char c = line_[digits];
                int v = -1;
                if (c >= '0' && c <= '9') v = c - '0';
                else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
                else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
                if (v < 0) break;
                if (digits == 16) return fail("chunk size too large");
                size = size * 16 + static_cast<std::uint64_t>(v);
            }
            if (digits == 0) return fail("chunk size missing");
            const char next = digits < line_.size() ? line_[digits] : ';';
            if (next != ';' && next != ' ' && next != '\t') return fail("malformed chunk size line");
            left_ = size;
            state_ = size == 0 ? State::trailer : State::data;
            break;
        }
        case State::dataEnd:
            if (!line_.empty()) return fail("chunk data longer than its size");
            state_ = State::size;
            break;
        case State::trailer:
            if (line_.empty()) {
                state_ = State::done;
                break;
            }
            trailerBytes_ += line_.size() + 2;
            if (++trailerLines_ > kMaxTrailerLines || trailerBytes_ > kMaxTrailerBytes)
                return fail("chunked trailer longer than " + std::to_string(kMaxTrailerLines) + " lines or " +
                            std::to_string(kMaxTrailerBytes) + " bytes");
            break;
        case State::data:
        case State::done:
        case State::failed:
            break;
    }
    line_.clear();
    return true;
}

bool ChunkedBody::feed(std::string_view bytes, const std::function<bool(std::string_view)>& out) {
    // What this piece decoded is handed on before it returns; a refused
    // body, or a receiver that stopped, is handed nothing more.
    if (!decode(bytes, out)) {
        block_.clear();
        return false;
    }
    if (block_.empty()) return true;
    std::string block;
    block.swap(block_);
    return out(block);
}

bool ChunkedBody::decode(std::string_view bytes, const std::function<bool(std::string_view)>& out) {
    while (!bytes.empty()) {
        switch (state_) {
            case State::failed:
                return false;
            case State::done:
                return true;  // what follows the body is not its business
            case State::data: {
                const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, bytes.size()));
                if (block_.empty() && n >= kBlockBytes) {
                    if (!out(bytes.substr(0, n))) return false;
                } else {
                    block_.append(bytes.substr(0, n));
                    if (block_.size() >= kBlockBytes) {
                        std::string block;
                        block.swap(block_);
                        if (!out(block)) return false;
                    }
                }
                bytes.remove_prefix(n);
                left_ -= n;
                if (left_ == 0) state_ = State::dataEnd;
                break;
            }
            case State::size:
            case State::dataEnd:
            case State::trailer: {
                const auto lf = bytes.find('\n');
                const std::string_view piece = bytes.substr(0, lf);
                if (line_.size() + piece.size() > kMaxLineBytes + 1)  // + 1: the CR
                    return fail("chunk line longer than " + std::to_string(kMaxLineBytes) + " bytes");
                line_.append(piece);
                if (lf == std::string_view::npos) return true;
                bytes.remove_prefix(lf + 1);
                if (!endOfLine()) return false;
                break;
            }
        }
    }
    return true;
}

}  // namespace mirelane
