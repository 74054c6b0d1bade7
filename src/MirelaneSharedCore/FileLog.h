#pragma once

#include <cstdint>
#include <filesystem>

namespace mirelane {

// Caps a line-oriented file: when it is larger than maxBytes, it is replaced
// (atomically, keeping its mode) by its newest whole lines, at most
// maxBytes / 2 bytes; when the last half holds no line feed, by an empty file.
// Runs under the file's exclusive side lock, so appenders that hold it shared
// (files::appendRecord) lose no line. Failures leave the file as it was.
// Returns true when the file was replaced.
bool rotateLogIfNeeded(const std::filesystem::path& path, std::uint64_t maxBytes);

}  // namespace mirelane
