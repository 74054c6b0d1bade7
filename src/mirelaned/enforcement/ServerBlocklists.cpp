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

std::string_view ServerBlocklists::Names::at(std::size_t i) const {
    const std::size_t end = i + 1 < starts_.size() ? starts_[i + 1] : bytes_.size();
    return std::string_view(bytes_).substr(starts_[i], end - starts_[i]);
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

    // The kept names as they come, then sorted and made unique in a buffer of
    // their own: the index never holds the file's text or a tree of it.
    std::string raw;
    std::vector<std::uint32_t> rawStarts;
    BlocklistFiles::Cleaner cleaner([&](const std::string& name) {
        rawStarts.push_back(static_cast<std::uint32_t>(raw.size()));
        raw += name;
    });
    auto read = BlocklistFiles::readStored(stream.get(), [&](std::string&& entry) { cleaner(std::move(entry)); });
    list.counts = cleaner.counts();
    if (!read) {
        list.problem = read.error();
        return list;
    }
    auto rawAt = [&](std::uint32_t i) {
        const std::size_t end = i + 1 < rawStarts.size() ? rawStarts[i + 1] : raw.size();
        return std::string_view(raw).substr(rawStarts[i], end - rawStarts[i]);
    };
    std::vector<std::uint32_t> order(rawStarts.size());
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return rawAt(a) < rawAt(b); });
    Names& names = list.names;
    names.bytes_.reserve(raw.size());
    std::string_view previous;
    bool any = false;
    for (const std::uint32_t i : order) {
        const std::string_view name = rawAt(i);
        if (any && name == previous) continue;
        names.starts_.push_back(static_cast<std::uint32_t>(names.bytes_.size()));
        names.bytes_ += name;
        previous = name;
        any = true;
    }
    names.bytes_.shrink_to_fit();
    names.starts_.shrink_to_fit();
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
