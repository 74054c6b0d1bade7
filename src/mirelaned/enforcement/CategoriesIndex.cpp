#include "mirelaned/enforcement/CategoriesIndex.h"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "MirelaneApple/policy/PolicyText.h"

namespace mirelane {

// Decodes the map's text event by event (nlohmann's SAX interface), checking
// each member the index reads as it passes and keeping only what the index
// holds; any container it does not read is stepped over.
class CategoriesIndexBuilder {
public:
    enum class Mode { index, check, version };
    explicit CategoriesIndexBuilder(Mode mode) : mode_(mode) {}

    std::expected<void, std::string> run(std::istream& in) {
        const bool parsed = nlohmann::json::sax_parse(in, this);
        if (!error_.empty()) return std::unexpected(error_);
        if (!parsed || !done_) return std::unexpected(std::string("the map ends early"));
        if (mode_ == Mode::version) {
            if (!versionSeen_) return std::unexpected(std::string("no \"version\""));
            return {};
        }
        if (!categoriesSeen_) return std::unexpected(std::string("no \"categories\""));
        if (mode_ == Mode::index) finish();
        return {};
    }

    CategoriesIndex index;
    CategoriesIndex::Version version;

    // ---- The SAX interface.
    bool null() { return value(Kind::null); }
    bool boolean(bool v) {
        flag_ = v;
        return value(Kind::boolean);
    }
    bool number_integer(std::int64_t v) {
        integer_ = v;
        return value(Kind::integer);
    }
    bool number_unsigned(std::uint64_t v) {
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return value(Kind::other);
        integer_ = static_cast<std::int64_t>(v);
        return value(Kind::integer);
    }
    bool number_float(double, const std::string&) { return value(Kind::other); }
    bool string(std::string& v) {
        text_ = &v;
        return value(Kind::string);
    }
    bool binary(nlohmann::json::binary_t&) { return value(Kind::other); }
    bool start_object(std::size_t) { return value(Kind::object); }
    bool start_array(std::size_t) { return value(Kind::array); }
    bool key(std::string& k) {
        switch (frames_.back()) {
            case Frame::top:
                if (k == "categories" && mode_ != Mode::version) expect_ = Expect::categories;
                else if (k == "dual_use" && mode_ != Mode::version) expect_ = Expect::dualUse;
                else if (k == "version" && mode_ == Mode::version) expect_ = Expect::version;
                else if (k == "count" && mode_ == Mode::version) expect_ = Expect::count;
                else expect_ = Expect::ignore;
                break;
            case Frame::categories:
                host_ = k;
                expect_ = Expect::entry;
                break;
            case Frame::entry:
                expect_ = k == "c" ? Expect::c : k == "r" ? Expect::r : Expect::ignore;
                break;
            case Frame::dualUse:
                dualHost_ = k;
                expect_ = Expect::dualHost;
                break;
            case Frame::dualHost:
                expect_ = k == "rules" ? Expect::rules : Expect::ignore;
                break;
            case Frame::rule:
                expect_ = k == "path_prefix"     ? Expect::pathPrefix
                          : k == "path_contains" ? Expect::pathContains
                          : k == "c"             ? Expect::c
                          : k == "r"             ? Expect::r
                                                 : Expect::ignore;
                break;
            case Frame::rules:
            case Frame::skip:
                break;
        }
        return true;
    }
    bool end_object() { return end(); }
    bool end_array() { return end(); }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::json::exception& e) {
        error_ = "not JSON at byte " + std::to_string(position) + ": " + e.what();
        return false;
    }

private:
    enum class Kind { null, boolean, integer, string, object, array, other };
    enum class Frame { top, categories, entry, dualUse, dualHost, rules, rule, skip };
    enum class Expect { root, categories, dualUse, entry, c, r, dualHost, rules, rule, pathPrefix, pathContains,
                        version, count, ignore };

    bool fail(std::string why) {
        error_ = std::move(why);
        return false;
    }
    bool push(Frame f) {
        frames_.push_back(f);
        return true;
    }

    // What the value now starting is for.
    Expect incoming() const {
        if (frames_.empty()) return done_ ? Expect::ignore : Expect::root;
        if (frames_.back() == Frame::skip) return Expect::ignore;
        if (frames_.back() == Frame::rules) return Expect::rule;
        return expect_;
    }

    bool value(Kind kind) {
        const Expect what = incoming();
        expect_ = Expect::ignore;
        switch (what) {
            case Expect::root:
                if (kind != Kind::object) return fail("the map is not an object");
                return push(Frame::top);
            case Expect::ignore:
                if (kind == Kind::object || kind == Kind::array) return push(Frame::skip);
                return true;
            case Expect::categories:
                if (kind != Kind::object) return fail("\"categories\" is not an object");
                categoriesSeen_ = true;
                index.names_.clear();
                index.hosts_.clear();
                return push(Frame::categories);
            case Expect::dualUse:
                if (kind == Kind::null) {
                    index.dualUse_.clear();
                    return true;
                }
                if (kind != Kind::object) return fail("\"dual_use\" is not an object");
                index.dualUse_.clear();
                return push(Frame::dualUse);
            case Expect::entry:
                if (kind != Kind::object) return fail("the entry of " + host_ + " is not an object");
                c_.reset();
                r_.reset();
                return push(Frame::entry);
            case Expect::dualHost:
                if (kind != Kind::object) return fail("the dual-use entry of " + dualHost_ + " is not an object");
                rulesSeen_ = false;
                rules_.clear();
                return push(Frame::dualHost);
            case Expect::rules:
                if (kind != Kind::array) return fail("the rules of " + dualHost_ + " are not an array");
                rulesSeen_ = true;
                rules_.clear();
                return push(Frame::rules);
            case Expect::rule:
                if (kind != Kind::object) return fail("a rule of " + dualHost_ + " is not an object");
                c_.reset();
                r_.reset();
                prefix_.reset();
                contains_.reset();
                return push(Frame::rule);
            case Expect::c:
                if (kind != Kind::string) return fail("a \"c\" is not text");
                c_ = std::move(*text_);
                return true;
            case Expect::r:
                if (kind != Kind::boolean) return fail("an \"r\" is not true or false");
                r_ = flag_;
                return true;
            case Expect::pathPrefix:
            case Expect::pathContains: {
                auto& slot = what == Expect::pathPrefix ? prefix_ : contains_;
                if (kind == Kind::null) slot.reset();
                else if (kind == Kind::string) slot = std::move(*text_);
                else return fail("a path condition is not text");
                return true;
            }
            case Expect::version:
                if (kind != Kind::string) return fail("\"version\" is not text");
                version.version = std::move(*text_);
                versionSeen_ = true;
                return true;
            case Expect::count:
                if (kind == Kind::null) version.count.reset();
                else if (kind == Kind::integer) version.count = integer_;
                else return fail("\"count\" is not an integer");
                return true;
        }
        return true;
    }

    bool end() {
        const Frame f = frames_.back();
        frames_.pop_back();
        switch (f) {
            case Frame::top:
                done_ = true;
                break;
            case Frame::entry:
                if (!c_ || !r_) return fail("the entry of " + host_ + " lacks \"c\" or \"r\"");
                if (mode_ == Mode::index) addHost();
                break;
            case Frame::rule:
                if (!c_ || !r_) return fail("a rule of " + dualHost_ + " lacks \"c\" or \"r\"");
                if (mode_ == Mode::index)
                    rules_.push_back({std::move(prefix_), std::move(contains_), std::move(*c_), *r_});
                break;
            case Frame::dualHost:
                if (!rulesSeen_) return fail("the dual-use entry of " + dualHost_ + " has no \"rules\"");
                if (mode_ == Mode::index)
                    index.dualUse_.insert_or_assign(PolicyText::lowercased(dualHost_), std::move(rules_));
                rules_.clear();
                break;
            case Frame::categories:
            case Frame::dualUse:
            case Frame::rules:
            case Frame::skip:
                break;
        }
        return true;
    }

    void addHost() {
        const std::string name = PolicyText::lowercased(host_);
        auto [it, added] = categoryIds_.try_emplace(*c_, static_cast<std::uint32_t>(index.categories_.size()));
        if (added) index.categories_.push_back(*c_);
        index.hosts_.push_back(CategoriesIndex::Host{static_cast<std::uint32_t>(index.names_.size()),
                                                     static_cast<std::uint32_t>(name.size()), it->second, *r_ ? 1u : 0u});
        index.names_ += name;
    }

    // Sorted by name; of one name, the last in the text stays.
    void finish() {
        auto& hosts = index.hosts_;
        const auto less = [this](const CategoriesIndex::Host& a, const CategoriesIndex::Host& b) {
            return index.name(a) < index.name(b);
        };
        std::stable_sort(hosts.begin(), hosts.end(), less);
        std::size_t out = 0;
        for (std::size_t i = 0; i < hosts.size(); ++i) {
            if (i + 1 < hosts.size() && index.name(hosts[i]) == index.name(hosts[i + 1])) continue;
            hosts[out++] = hosts[i];
        }
        hosts.resize(out);
        hosts.shrink_to_fit();
        index.names_.shrink_to_fit();
        categoryIds_.clear();
    }

    const Mode mode_;
    std::vector<Frame> frames_;
    Expect expect_ = Expect::root;
    bool done_ = false;
    bool categoriesSeen_ = false;
    bool versionSeen_ = false;
    bool rulesSeen_ = false;
    std::string error_;

    bool flag_ = false;
    std::int64_t integer_ = 0;
    std::string* text_ = nullptr;

    std::string host_;
    std::string dualHost_;
    std::optional<std::string> c_;
    std::optional<bool> r_;
    std::optional<std::string> prefix_;
    std::optional<std::string> contains_;
    std::vector<CategoriesIndex::DualUseRule> rules_;
    std::unordered_map<std::string, std::uint32_t> categoryIds_;
};

std::expected<CategoriesIndex, std::string> CategoriesIndex::read(std::istream& in) {
    CategoriesIndexBuilder builder(CategoriesIndexBuilder::Mode::index);
    if (auto ran = builder.run(in); !ran) return std::unexpected(ran.error());
    return std::move(builder.index);
}

std::expected<void, std::string> CategoriesIndex::check(std::istream& in) {
    CategoriesIndexBuilder builder(CategoriesIndexBuilder::Mode::check);
    return builder.run(in);
}

std::expected<CategoriesIndex::Version, std::string> CategoriesIndex::readVersion(std::istream& in) {
    CategoriesIndexBuilder builder(CategoriesIndexBuilder::Mode::version);
    if (auto ran = builder.run(in); !ran) return std::unexpected(ran.error());
    return std::move(builder.version);
}

std::optional<CategoriesIndex::HostCategory> CategoriesIndex::host(std::string_view lowerHost) const {
    const auto it = std::lower_bound(hosts_.begin(), hosts_.end(), lowerHost,
                                     [this](const Host& h, std::string_view key) { return name(h) < key; });
    if (it == hosts_.end() || name(*it) != lowerHost) return std::nullopt;
    return HostCategory{categories_[it->category], it->recreational != 0};
}

const std::vector<CategoriesIndex::DualUseRule>* CategoriesIndex::dualUse(std::string_view lowerHost) const {
    const auto it = dualUse_.find(lowerHost);
    return it == dualUse_.end() ? nullptr : &it->second;
}

}  // namespace mirelane
