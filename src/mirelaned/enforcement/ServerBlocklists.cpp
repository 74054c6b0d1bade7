#include "mirelaned/enforcement/ServerBlocklists.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <numeric>

#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/Paths.h"

namespace mirelane {

namespace {

struct FileClose {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

bool ServerBlocklists::Names::contains(std::string_view name) const {
    std::size_t low = 0, high = size();
    while (low < high) {
        const std::size_t mid = low + (high - low) / 2;
        const int order = at(mid).compare(name);
        if (order == 0) return true;
        if (order < 0) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    return false;
}

std::string_view ServerBlocklists::Names::at(std::size_t i) const { return name(refs_[i]); }

std::string_view ServerBlocklists::Names::name(std::uint32_t ref) const {
    const std::size_t offset = ref & (kMaxBytes - 1);
    const std::size_t length = ref >> kOffsetBits;
    const std::string_view from = std::string_view(bytes_).substr(offset);
    return length < kLongName ? from.substr(0, length) : from.substr(0, from.find('\0'));
}

const ServerBlocklists::Names* ServerBlocklists::Snapshot::find(std::string_view category) const {
    const auto it = lists.find(std::string(category));
    if (it == lists.end() || it->second->problem) return nullptr;
    return &it->second->names;
}

std::size_t ServerBlocklists::Snapshot::distinctNames(const std::function<bool(const std::string&)>& include) const {
    // A merge of the sorted lists, counting each name once.
    std::vector<const Names*> chosen;
    for (const auto& [category, list] : lists)
        if (!list->problem && list->names.size() > 0 && include(category)) chosen.push_back(&list->names);
    std::vector<std::size_t> next(chosen.size(), 0);
    std::size_t count = 0;
    for (;;) {
        std::optional<std::string_view> least;
        for (std::size_t i = 0; i < chosen.size(); ++i)
            if (next[i] < chosen[i]->size() && (!least || chosen[i]->at(next[i]) < *least)) least = chosen[i]->at(next[i]);
        if (!least) return count;
        const std::string name(*least);
        ++count;
        for (std::size_t i = 0; i < chosen.size(); ++i)
            if (next[i] < chosen[i]->size() && chosen[i]->at(next[i]) == name) ++next[i];
    }
}

ServerBlocklists& ServerBlocklists::shared() {
    static ServerBlocklists* instance = new ServerBlocklists();  // lives as long as the process
    return *instance;
}

bool ServerBlocklists::isCategoryName(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

ServerBlocklists::List ServerBlocklists::load(const std::filesystem::path& file) {
    List list;
    files::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    std::unique_ptr<std::FILE, FileClose> stream(fd ? ::fdopen(fd.get(), "r") : nullptr);
    if (!stream) {
        list.problem = BlocklistFiles::ReadFailure{BlocklistFiles::ReadFailure::Kind::unreadable,
                                                   SysError::fromErrno("open " + file.string()).message()};
        return list;
    }
    (void)fd.release();  // the stream owns it now
    struct stat st {};
    if (::fstat(::fileno(stream.get()), &st) != 0) st.st_size = 0;
    if (static_cast<std::uint64_t>(st.st_size) > BlocklistFiles::kMaxListBytes) {
        list.problem = BlocklistFiles::ReadFailure{
            BlocklistFiles::ReadFailure::Kind::unreadable,
            file.string() + " is larger than the 64 MiB a list may be (" + std::to_string(st.st_size) + " bytes)"};
        return list;
    }

    // The kept names go into the index's own buffer as they come, each with
    // its word; only the words are then sorted (a word carries its name's
    // place and length), so that loading needs no more memory than the index.
    // Room for the most the file can hold is set aside at once (a name takes
    // at least six bytes of the file: "a.bc",); what stays unused is never
    // touched, so it costs no memory.
    Names& names = list.names;
    names.bytes_.reserve(static_cast<std::size_t>(st.st_size));
    names.refs_.reserve(static_cast<std::size_t>(st.st_size) / 6);
    bool tooLarge = false;
    BlocklistFiles::Cleaner cleaner([&](const std::string& name) {
        const bool isLong = name.size() >= Names::kLongName;
        if (tooLarge || names.bytes_.size() + name.size() + (isLong ? 1 : 0) > Names::kMaxBytes) {
            tooLarge = true;
            return;
        }
        const auto length = isLong ? Names::kLongName : static_cast<std::uint32_t>(name.size());
        names.refs_.push_back(static_cast<std::uint32_t>(names.bytes_.size()) | (length << Names::kOffsetBits));
        names.bytes_ += name;
        if (isLong) names.bytes_ += '\0';
    });
    auto read = BlocklistFiles::readStored(stream.get(), [&](std::string&& entry) { cleaner(std::move(entry)); });
    list.counts = cleaner.counts();
    if (!read || tooLarge) {
        list.problem = read ? BlocklistFiles::ReadFailure{BlocklistFiles::ReadFailure::Kind::unreadable,
                                                           file.string() + " holds more names than the 128 MiB a "
                                                                           "list may hold"}
                            : read.error();
        list.names = Names{};
        return list;
    }
    std::sort(names.refs_.begin(), names.refs_.end(),
              [&names](std::uint32_t a, std::uint32_t b) { return names.name(a) < names.name(b); });
    // A name listed twice keeps one word (its bytes stay, unreferenced).
    names.refs_.erase(std::unique(names.refs_.begin(), names.refs_.end(),
                                  [&names](std::uint32_t a, std::uint32_t b) { return names.name(a) == names.name(b); }),
                      names.refs_.end());
    return list;
}

std::shared_ptr<const ServerBlocklists::Snapshot> ServerBlocklists::current() {
    const std::filesystem::path folder = Paths::appSupport() / "blocklists";
    // One reader looks at the files at a time: a second one would only read
    // the same changed file again, and hold a second copy while it does.
    std::lock_guard lock(mutex_);
    std::map<std::string, FileStamp> stamps;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const auto& path = it->path();
        if (path.extension() != ".json") continue;
        const std::string name = path.stem().string();
        if (!isCategoryName(name)) continue;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        stamps[name] = FileStamp{static_cast<std::uint64_t>(st.st_size),
                                 static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                                 static_cast<std::uint64_t>(st.st_ino)};
    }
    if (snapshot_ && snapshot_->folder == folder && stamps == stamps_) return snapshot_;

    auto next = std::make_shared<Snapshot>();
    next->folder = folder;
    for (const auto& [name, stamp] : stamps) {
        const bool unchanged = snapshot_ && snapshot_->folder == folder && stamps_.contains(name) &&
                               stamps_.at(name) == stamp && snapshot_->lists.contains(name);
        next->lists[name] = unchanged ? snapshot_->lists.at(name)
                                      : std::make_shared<const List>(load(folder / (name + ".json")));
    }
    snapshot_ = std::move(next);
    stamps_ = std::move(stamps);
    return snapshot_;
}

}  // namespace mirelane
