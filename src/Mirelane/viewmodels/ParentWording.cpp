#include "Mirelane/viewmodels/ParentWording.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace mirelane {

namespace {

constexpr const char* kUnreachable =
    "Mirelane can't reach its background service on this computer. Check that Mirelane is installed and "
    "running (restarting the computer starts it), then try again.";
constexpr const char* kNoAnswer =
    "Mirelane's background service didn't answer in time. Wait a moment, then try again.";
constexpr const char* kUnreadable =
    "Mirelane's background service gave an answer this app can't read. Make sure Mirelane is up to date, then "
    "try again.";
constexpr const char* kNeedsAdmin =
    "This needs an administrator's approval. Try again and enter an administrator's name and password when asked.";
constexpr const char* kServiceFailed =
    "Mirelane's background service couldn't finish this. Try again; if it keeps happening, export the logs "
    "from the Details area and send them to support.";
constexpr const char* kGeneric =
    "Something went wrong. Try again; if it keeps happening, export the logs from the Details area and send "
    "them to support.";

// The task a prefixed text names, with the sentence for its failure.
struct Task {
    std::string_view prefix;
    const char* sentence;
};
constexpr Task kTasks[] = {
    {"Couldn't download update: ",
     "Mirelane couldn't download the update. Check the internet connection, then try again."},
    {"Couldn't read web activity: ", "Mirelane couldn't read the web activity. Try again in a moment."},
    {"Failed to generate pairing code: ",
     "Mirelane couldn't make a pairing code. Click Back, then Next to try again; if it keeps happening, export "
     "the logs."},
    {"installProtections: ",
     "Mirelane couldn't turn on all of its protections. Try again; if it keeps happening, export the logs from the "
     "Details area and send them to support."},
};

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The status of a "Daemon error (<status>): <message>" text.
std::optional<int> daemonStatus(std::string_view text) {
    constexpr std::string_view prefix = "Daemon error (";
    if (!startsWith(text, prefix)) return std::nullopt;
    text.remove_prefix(prefix.size());
    int status = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), status);
    if (ec != std::errc() || end == text.data() + text.size() || *end != ')') return std::nullopt;
    return status;
}

// The sentence for the daemon client's and the coder's own texts.
const char* clientSentence(std::string_view text) {
    if (startsWith(text, "connect() failed") || startsWith(text, "socket() failed") ||
        startsWith(text, "send() failed"))
        return kUnreachable;
    if (startsWith(text, "daemon /")) return kNoAnswer;
    if (startsWith(text, "encoding failed") || startsWith(text, "typeMismatch") || startsWith(text, "keyNotFound") ||
        startsWith(text, "valueNotFound") || startsWith(text, "dataCorrupted"))
        return kUnreadable;
    if (const auto status = daemonStatus(text)) {
        if (*status == 409 && text.find("no update available") != std::string_view::npos)
            return "No update is available right now: this Mirelane is the newest.";
        if (*status == 403) return kNeedsAdmin;
        return kServiceFailed;
    }
    return nullptr;
}

// Whether `text` reads as written for people: it begins with a capital
// letter, has words, and shows no call, error number or identifier prefix.
bool readsAsSentence(std::string_view text) {
    if (text.empty() || !std::isupper(static_cast<unsigned char>(text.front()))) return false;
    if (text.find(' ') == std::string_view::npos) return false;
    for (std::string_view mark : {"()", "errno", "<", ">", "[", "::"})
        if (text.find(mark) != std::string_view::npos) return false;
    // "someOperation: reason": a lower-case identifier before the first colon.
    const auto colon = text.find(':');
    if (colon != std::string_view::npos && text.substr(0, colon).find(' ') == std::string_view::npos) return false;
    return true;
}

}  // namespace

ParentWording parentWording(std::string_view text) {
    std::string_view rest = text;
    const char* taskSentence = nullptr;
    for (const Task& task : kTasks) {
        if (startsWith(rest, task.prefix)) {
            rest.remove_prefix(task.prefix.size());
            taskSentence = task.sentence;
            break;
        }
    }
    // A request the daemon understood and refused, with its own sentence
    // for people ("Mirelane doesn't know an app named …"): that sentence.
    if (const auto status = daemonStatus(rest); status && *status >= 400 && *status < 500 && *status != 403) {
        const std::string_view message = rest.substr(std::min(rest.find("): ") + 3, rest.size()));
        if (readsAsSentence(message)) return {std::string(message), std::string(text)};
    }
    const char* sentence = clientSentence(rest);
    if (!sentence) sentence = taskSentence;
    if (!sentence && readsAsSentence(text)) return {std::string(text), std::nullopt};
    if (!sentence) sentence = kGeneric;
    return {sentence, std::string(text)};
}

}  // namespace mirelane
