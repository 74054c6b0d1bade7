#pragma once

// What a parent reads for a failure the app has as text: the daemon client's
// description ("connect() failed: 2 — is mirelaned running?", "Daemon error
// (500): pfctl <failed>"), or a task's "operation: reason". The sentence says
// what happened and what to do; the technical text stays for the log and the
// details. A text that is already written for people passes unchanged.

#include <optional>
#include <string>
#include <string_view>

namespace mirelane {

struct ParentWording {
    std::string sentence;
    // The technical text behind the sentence, when it differs from it.
    std::optional<std::string> details;
    bool operator==(const ParentWording&) const = default;
};

ParentWording parentWording(std::string_view text);

}  // namespace mirelane
