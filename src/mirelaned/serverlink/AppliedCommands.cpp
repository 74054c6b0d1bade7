#include "mirelaned/serverlink/AppliedCommands.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>
#include <sodium.h>

#include "MirelaneApple/identity/CryptoPrimitives.h"
#include "MirelanePlatform/base/Clock.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/Paths.h"
#include "mirelaned/core/OpLog.h"

namespace mirelane {

namespace {

constexpr mode_t kFileMode = 0600;

std::array<std::uint8_t, 16> digestOf(const std::string& id) {
    const auto digest =
        crypto::sha256(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(id.data()), id.size()));
    std::array<std::uint8_t, 16> out{};
    std::copy_n(digest.begin(), out.size(), out.begin());
    return out;
}

// One line of the file: {"id":"<32 hex digits>","appliedAt":<Unix seconds>}.
std::string lineOf(const std::array<std::uint8_t, 16>& digest, std::int64_t appliedAt) {
    return nlohmann::json{{"id", crypto::hex(crypto::ByteView(digest.data(), digest.size()))}, {"appliedAt", appliedAt}}
               .dump() +
           "\n";
}

std::optional<std::array<std::uint8_t, 16>> digestFromHex(const std::string& text) {
    if (text.size() != 32) return std::nullopt;
    std::array<std::uint8_t, 16> out{};
    for (std::size_t i = 0; i < 32; ++i) {
        const char c = text[i];
        int v = -1;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        if (v < 0) return std::nullopt;
        out[i / 2] = static_cast<std::uint8_t>(out[i / 2] * 16 + v);
    }
    return out;
}

}  // namespace

std::size_t AppliedCommands::DigestHash::operator()(const Digest& d) const {
    std::size_t h = 0;
    std::memcpy(&h, d.data(), sizeof h);  // already a hash
    return h;
}

AppliedCommands::AppliedCommands(const Clock* clock, OpLog* opLog, std::filesystem::path file,
                                 std::uint64_t maxFileBytes)
    : clock_(clock ? *clock : Clock::system()), opLog_(opLog), file_(std::move(file)), maxFileBytes_(maxFileBytes) {
    // A line's length for times of this century.
    capacity_ = std::max<std::size_t>(1, maxFileBytes_ / lineOf(Digest{}, 1'700'000'000).size());
}

std::filesystem::path AppliedCommands::forgottenPath(const std::filesystem::path& file) {
    return file.parent_path() / (file.stem().string() + "-forgotten.bin");
}

std::filesystem::path AppliedCommands::defaultPath() { return Paths::dbDir() / "applied-commands.jsonl"; }

std::filesystem::path AppliedCommands::legacyPath() { return Paths::dbDir() / "applied-commands.json"; }

void AppliedCommands::diag(const std::string& text) { diagLog(opLog_ ? *opLog_ : OpLog::shared(), text); }

void AppliedCommands::add(const Digest& digest, std::int64_t appliedAt) {
    if (!known_.insert(digest).second) return;
    entries_.push_back({digest, appliedAt});
    if (entries_.size() <= capacity_) return;
    forget(entries_.front());
    known_.erase(entries_.front().digest);
    entries_.pop_front();
}

namespace {

// Eight probes from a keyed hash of the digest (BLAKE2b under the filter's
// key); a null key gives the unkeyed probes of an earlier version's file,
// straight from the digest's own bits.
template <typename F>
void probes(const std::array<std::uint8_t, 16>& digest, const std::array<std::uint8_t, 32>* key, std::size_t bits,
            F&& f) {
    std::array<std::uint8_t, 16> d = digest;
    if (key) crypto_generichash(d.data(), d.size(), digest.data(), digest.size(), key->data(), key->size());
    std::uint64_t a = 0, b = 0;
    std::memcpy(&a, d.data(), 8);
    std::memcpy(&b, d.data() + 8, 8);
    b |= 1;
    for (std::uint64_t i = 0; i < 8; ++i) f(static_cast<std::size_t>((a + i * b) % bits));
}

// 01: unkeyed bits, no key. 02: the key, then each generation with a word
// saying whether its bits are keyed.
constexpr char kForgottenMagicUnkeyed[8] = {'M', 'L', 'F', 'G', 'T', 'N', '0', '1'};
constexpr char kForgottenMagic[8] = {'M', 'L', 'F', 'G', 'T', 'N', '0', '2'};

}  // namespace

void AppliedCommands::forget(const Entry& entry) {
    Generation* current = &forgotten_[0];
    if (current->count >= kForgottenPerGeneration) {
        // The previous generation's ids are lost: a flood this long can no
        // longer be told from new commands.
        forgotten_[1] = std::move(forgotten_[0]);
        forgotten_[0] = Generation{};
    }
    if (current->bits.empty()) {
        current->bits.assign(kForgottenBits / 64, 0);
        current->keyed = true;
    }
    probes(entry.digest, current->keyed ? &key_ : nullptr, kForgottenBits,
           [&](std::size_t bit) { current->bits[bit / 64] |= 1ull << (bit % 64); });
    ++current->count;
    current->newestAt = std::max(current->newestAt, entry.appliedAt);
    forgottenChanged_ = true;
    const std::int64_t now = toUnixSecondsFloor(clock_.now());
    if (!lastForgetDiagAt_ || now - *lastForgetDiagAt_ >= 60 || now < *lastForgetDiagAt_) {
        lastForgetDiagAt_ = now;
        diag("AppliedCommands: more than " + std::to_string(capacity_) +
             " commands in two days \u2014 the oldest ids are forgotten and their replays refused");
    }
}

bool AppliedCommands::mayHaveForgotten(const Digest& digest) const {
    for (const Generation& g : forgotten_) {
        if (g.bits.empty()) continue;
        bool all = true;
        probes(digest, g.keyed ? &key_ : nullptr, kForgottenBits,
               [&](std::size_t bit) { all = all && (g.bits[bit / 64] >> (bit % 64)) & 1; });
        if (all) return true;
    }
    return false;
}

void AppliedCommands::loadForgotten() {
    // A new key until a file gives one: with no forgotten ids there is
    // nothing it must keep reading.
    crypto::randomBytes(key_);
    const std::size_t words = kForgottenBits / 64;
    const std::uint64_t unkeyedSize = sizeof kForgottenMagicUnkeyed + 2 * (16 + words * 8);
    const std::uint64_t keyedSize = sizeof kForgottenMagic + key_.size() + 2 * (24 + words * 8);
    auto text = files::readFile(forgottenPath(file_), keyedSize);
    if (!text) return;
    const bool unkeyed = text->size() == unkeyedSize &&
                         std::memcmp(text->data(), kForgottenMagicUnkeyed, sizeof kForgottenMagicUnkeyed) == 0;
    const bool keyed =
        text->size() == keyedSize && std::memcmp(text->data(), kForgottenMagic, sizeof kForgottenMagic) == 0;
    if (!unkeyed && !keyed) {
        diag("AppliedCommands: applied-commands-forgotten.bin unreadable, ignored");
        return;
    }
    const char* at = text->data() + sizeof kForgottenMagic;
    if (keyed) {
        std::memcpy(key_.data(), at, key_.size());
        at += key_.size();
    }
    for (Generation& g : forgotten_) {
        std::uint64_t count = 0, keyedBits = 0;
        std::memcpy(&count, at, 8);
        std::memcpy(&g.newestAt, at + 8, 8);
        at += 16;
        if (keyed) {
            std::memcpy(&keyedBits, at, 8);
            at += 8;
        }
        g.keyed = keyedBits != 0;
        g.count = static_cast<std::size_t>(std::min<std::uint64_t>(count, kForgottenPerGeneration));
        if (g.count > 0) {
            g.bits.resize(words);
            std::memcpy(g.bits.data(), at, words * 8);
        }
        at += words * 8;
    }
    // Saved in the keyed form at the next compaction.
    if (unkeyed) forgottenChanged_ = true;
    // Ids forgotten from now on go into a keyed generation only: an unkeyed
    // current one (an earlier version's, or one this version went on
    // filling) becomes the previous one. Both generations being unkeyed,
    // their bits are merged, the same probes standing for either's ids.
    Generation& current = forgotten_[0];
    Generation& previous = forgotten_[1];
    if (!current.bits.empty() && !current.keyed) {
        if (!previous.bits.empty() && previous.keyed) {
            // Not written by any version: the older generation gives way.
            previous = std::move(current);
        } else if (previous.bits.empty()) {
            previous = std::move(current);
        } else {
            for (std::size_t i = 0; i < words; ++i) previous.bits[i] |= current.bits[i];
            previous.count = std::min(previous.count + current.count, kForgottenPerGeneration);
            previous.newestAt = std::max(previous.newestAt, current.newestAt);
        }
        current = Generation{};
        forgottenChanged_ = true;
    }
}

void AppliedCommands::loadIfNeeded() {
    if (loaded_) return;
    loaded_ = true;
    // The filter as last saved; the file's lines past the bound join it.
    loadForgotten();
    std::vector<Entry> read;
    auto take = [&read](const nlohmann::json& item) {
        if (!item.is_object()) return;
        const auto id = item.find("id");
        const auto at = item.find("appliedAt");
        if (id == item.end() || !id->is_string() || at == item.end() || !at->is_number_integer()) return;
        if (const auto digest = digestFromHex(id->get<std::string>())) read.push_back({*digest, at->get<std::int64_t>()});
    };
    bool unreadable = false;
    // What earlier versions kept, once.
    const bool legacy = std::filesystem::exists(legacyPath()) && file_ == defaultPath();
    if (legacy) {
        if (auto text = files::readFile(legacyPath(), maxFileBytes_)) {
            const auto doc = nlohmann::json::parse(*text, nullptr, false);
            const auto list = doc.is_object() ? doc.find("commands") : doc.end();
            if (doc.is_object() && list != doc.end() && list->is_array()) {
                for (const auto& item : *list) take(item);
            } else {
                unreadable = true;
            }
        }
    }
    // Read line by line, whatever its length: the newest ids are kept
    // exactly and the older ones go to the filter, so an overlong file still
    // refuses its replays.
    const std::int64_t oldest =
        toUnixSecondsFloor(clock_.now()) - std::chrono::duration_cast<std::chrono::seconds>(kKeepFor).count();
    auto keep = [&] {
        std::stable_sort(read.begin(), read.end(), [](const Entry& a, const Entry& b) { return a.appliedAt < b.appliedAt; });
        for (const Entry& e : read)
            if (e.appliedAt >= oldest) add(e.digest, e.appliedAt);
        read.clear();
    };
    if (files::UniqueFd fd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)); fd) {
        std::string pending;
        std::vector<char> buffer(1 << 20);
        auto line = [&](std::string_view text) {
            if (text.empty()) return;
            // Longer than any line of ours: broken.
            const auto item = text.size() > 256 ? nlohmann::json() : nlohmann::json::parse(text, nullptr, false);
            if (!item.is_object()) unreadable = true;
            else take(item);
        };
        for (;;) {
            const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                unreadable = true;
                break;
            }
            if (n == 0) break;
            std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
            for (auto end = chunk.find('\n'); end != std::string_view::npos; end = chunk.find('\n')) {
                if (pending.empty()) {
                    line(chunk.substr(0, end));
                } else {
                    pending.append(chunk.substr(0, end));
                    line(pending);
                    pending.clear();
                }
                chunk.remove_prefix(end + 1);
            }
            if (pending.size() + chunk.size() > 4096) {
                unreadable = true;  // an endless line is dropped, the rest kept
                pending.clear();
            } else {
                pending.append(chunk);
            }
            // Kept in order as they come: the file is appended in time order.
            if (read.size() > 4 * capacity_) keep();
        }
        line(pending);
    } else if (errno != ENOENT) {
        unreadable = true;
    }
    if (unreadable) diag("AppliedCommands: applied-commands.jsonl unreadable in part, keeping what could be read");
    keep();
    prune(toUnixSecondsFloor(clock_.now()));
    // Written afresh: expired, repeated and broken lines go, and so does the
    // legacy document.
    if (legacy || std::filesystem::exists(file_)) compact();
    if (legacy) {
        std::error_code ec;
        std::filesystem::remove(legacyPath(), ec);
    }
}

void AppliedCommands::prune(std::int64_t now) {
    const std::int64_t oldest = now - std::chrono::duration_cast<std::chrono::seconds>(kKeepFor).count();
    while (!entries_.empty() && entries_.front().appliedAt < oldest) {
        known_.erase(entries_.front().digest);
        entries_.pop_front();
    }
    for (Generation& g : forgotten_) {
        if (!g.bits.empty() && g.newestAt < oldest) {
            g = Generation{};
            forgottenChanged_ = true;
        }
    }
}

void AppliedCommands::compact() {
    (void)files::makeDirectories(file_.parent_path());
    // The filter first: the lines it stands for leave the file next.
    if (forgottenChanged_) {
        const auto path = forgottenPath(file_);
        if (forgotten_[0].bits.empty() && forgotten_[1].bits.empty()) {
            std::error_code ec;
            std::filesystem::remove(path, ec);
            forgottenChanged_ = false;
        } else {
            const std::size_t words = kForgottenBits / 64;
            std::string bytes(kForgottenMagic, sizeof kForgottenMagic);
            bytes.append(reinterpret_cast<const char*>(key_.data()), key_.size());
            for (const Generation& g : forgotten_) {
                const std::uint64_t count = g.count;
                const std::uint64_t keyedBits = g.keyed ? 1 : 0;
                bytes.append(reinterpret_cast<const char*>(&count), 8);
                bytes.append(reinterpret_cast<const char*>(&g.newestAt), 8);
                bytes.append(reinterpret_cast<const char*>(&keyedBits), 8);
                if (g.bits.empty()) bytes.append(words * 8, '\0');
                else bytes.append(reinterpret_cast<const char*>(g.bits.data()), words * 8);
            }
            if (auto written = files::writeFileAtomically(path, bytes, kFileMode); !written) {
                diag("AppliedCommands: could not save applied-commands-forgotten.bin: " + written.error().message());
                return;  // the file keeps the lines the filter would stand for
            }
            forgottenChanged_ = false;
        }
    }
    std::string text;
    for (const Entry& e : entries_) text += lineOf(e.digest, e.appliedAt);
    if (auto written = files::writeFileAtomically(file_, text, kFileMode); !written) {
        diag("AppliedCommands: could not save applied-commands.jsonl: " + written.error().message());
        return;
    }
    fileBytes_ = text.size();
}

void AppliedCommands::append(const Entry& entry) {
    const std::string line = lineOf(entry.digest, entry.appliedAt);
    (void)files::makeDirectories(file_.parent_path());
    files::UniqueFd fd(::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kFileMode));
    if (!fd) {
        diag("AppliedCommands: could not save applied-commands.jsonl: " + std::string(std::strerror(errno)));
        return;
    }
    if (auto written = files::writeAll(fd.get(), line); !written) {
        diag("AppliedCommands: could not save applied-commands.jsonl: " + written.error().message());
        return;
    }
    fileBytes_ += line.size();
}

AppliedCommands::Seen AppliedCommands::seen(const std::string& id) {
    const Digest digest = digestOf(id);
    std::lock_guard lock(mutex_);
    loadIfNeeded();
    prune(toUnixSecondsFloor(clock_.now()));
    if (known_.contains(digest)) return Seen::applied;
    return mayHaveForgotten(digest) ? Seen::possibly : Seen::no;
}

void AppliedCommands::record(const std::string& id) {
    const Digest digest = digestOf(id);
    const std::int64_t now = toUnixSecondsFloor(clock_.now());
    std::lock_guard lock(mutex_);
    loadIfNeeded();
    prune(now);
    if (known_.contains(digest)) return;
    // A clock set back keeps the list in order of recording.
    add(digest, std::max(now, entries_.empty() ? now : entries_.back().appliedAt));
    // Expired and forgotten lines are dropped from the file once they make
    // up half of it: a rewrite per so many appends, never one per command.
    const std::uint64_t live = entries_.size() * lineOf(digest, now).size();
    if (fileBytes_ > 2 * live + 64 * 1024) compact();
    else append(entries_.back());
}

std::size_t AppliedCommands::size() {
    std::lock_guard lock(mutex_);
    loadIfNeeded();
    prune(toUnixSecondsFloor(clock_.now()));
    return entries_.size();
}

}  // namespace mirelane
