#include "mirelaned/enforcement/CategoriesIndex.h"

#include <algorithm>
#include <limits>
#include <streambuf>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "MirelaneApple/policy/PolicyText.h"

namespace mirelane {

namespace {

// Passes the map's text on to the decoder with every JSON text cut short
// after CategoriesIndex::kMaxTextBytes (the rest of it up to its closing
// quote is skipped): the decoder's token buffers stay small whatever a text
// holds, and a text that long is over every bound the index keeps, so the
// map is refused anyway. The cut falls between whole characters and whole
// escapes (a surrogate pair is not split), so what passes is still valid.
// A number longer than kMaxNumberBytes ends the text there (the map is
// then refused).
class BoundedTextBuffer final : public std::streambuf {
public:
    explicit BoundedTextBuffer(std::streambuf* source) : source_(source), in_(1u << 16), out_(1u << 16) {}
    bool numberTooLong() const { return numberTooLong_; }

protected:
    int_type underflow() override {
        if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
        std::size_t kept = 0;
        while (kept == 0 && !numberTooLong_) {
            const std::streamsize n = source_->sgetn(in_.data(), static_cast<std::streamsize>(in_.size()));
            if (n <= 0) break;
            for (std::streamsize i = 0; i < n && !numberTooLong_; ++i)
                if (pass(in_[static_cast<std::size_t>(i)])) out_[kept++] = in_[static_cast<std::size_t>(i)];
        }
        if (kept == 0) return traits_type::eof();
        setg(out_.data(), out_.data(), out_.data() + kept);
        return traits_type::to_int_type(*gptr());
    }

private:
    enum class Escape { none, named, hex };

    static int hexValue(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return 0;
    }

    // Whether `c` goes on to the decoder.
    bool pass(char c) {
        const auto byte = static_cast<unsigned char>(c);
        if (!inText_) {
            if (c == '"') {
                inText_ = true;
                length_ = 0;
                skipping_ = false;
                escape_ = Escape::none;
                afterHighSurrogate_ = false;
                number_ = 0;
                return true;
            }
            const bool numeric = (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
            number_ = numeric ? number_ + 1 : 0;
            if (number_ > CategoriesIndex::kMaxNumberBytes) {
                numberTooLong_ = true;
                return false;
            }
            return true;
        }
        switch (escape_) {
            case Escape::named:
                escape_ = c == 'u' ? Escape::hex : Escape::none;
                hexLeft_ = 4;
                code_ = 0;
                return keep();
            case Escape::hex:
                code_ = code_ * 16 + hexValue(c);
                if (--hexLeft_ == 0) {
                    escape_ = Escape::none;
                    afterHighSurrogate_ = code_ >= 0xD800 && code_ <= 0xDBFF;
                }
                return keep();
            case Escape::none:
                break;
        }
        if (c == '"') {
            inText_ = false;
            return true;
        }
        // A new character (or escape) starts here, unless this is a UTF-8
        // continuation byte or the second half of a surrogate pair follows.
        const bool boundary = (byte & 0xC0) != 0x80 && !afterHighSurrogate_;
        if (c == '\\') escape_ = Escape::named;
        else afterHighSurrogate_ = false;
        if (boundary && length_ >= CategoriesIndex::kMaxTextBytes) skipping_ = true;
        return keep();
    }
    bool keep() {
        if (skipping_) return false;
        ++length_;
        return true;
    }

    std::streambuf* source_;
    std::vector<char> in_;
    std::vector<char> out_;
    bool inText_ = false;
    bool skipping_ = false;
    std::size_t length_ = 0;
    Escape escape_ = Escape::none;
    int hexLeft_ = 0;
    unsigned code_ = 0;
    bool afterHighSurrogate_ = false;
    std::size_t number_ = 0;
    bool numberTooLong_ = false;
};

}  // namespace

// Decodes the map's text event by event (nlohmann's SAX interface), checking
// each member the index reads as it passes and keeping only what the index
// holds; any container it does not read is stepped over.
class CategoriesIndexBuilder {
public:
    enum class Mode { index, check, version };
    explicit CategoriesIndexBuilder(Mode mode) : mode_(mode) {}

    std::expected<void, std::string> run(std::istream& in) {
        BoundedTextBuffer bounded(in.rdbuf());
        std::istream text(&bounded);
        const bool parsed = nlohmann::json::sax_parse(text, this);
        if (bounded.numberTooLong())
            return std::unexpected("a number longer than " + std::to_string(CategoriesIndex::kMaxNumberBytes) +
                                   " characters");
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
                // A name longer than a host name may be refuses the map.
                if (k.size() > CategoriesIndex::kMaxHostBytes) return overHostBound(k);
                host_ = k;
                expect_ = Expect::entry;
                break;
            case Frame::entry:
                expect_ = k == "c" ? Expect::c : k == "r" ? Expect::r : Expect::ignore;
                break;
            case Frame::dualUse:
                if (k.size() > CategoriesIndex::kMaxHostBytes) return overHostBound(k);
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
    // The map is used whole or not at all: an entry left out would change
    // what a host is, or which of a dual-use host's rules comes first. Each
    // refusal names the bound, so the one log line says which was passed.
    bool overHostBound(std::string_view name) {
        return fail("a host name longer than " + std::to_string(CategoriesIndex::kMaxHostBytes) + " bytes (" +
                    std::string(name.substr(0, 64)) + "...)");
    }
    bool push(Frame f) {
        if (frames_.size() >= CategoriesIndex::kMaxDepth)
            return fail("nested deeper than " + std::to_string(CategoriesIndex::kMaxDepth) + " levels");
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
                nameBlocks_ = 0;
                nameBlockBytes_ = 0;
                return push(Frame::categories);
            case Expect::dualUse:
                index.dualUse_.clear();
                dualHosts_.clear();
                if (kind == Kind::null) return true;
                if (kind != Kind::object) return fail("\"dual_use\" is not an object");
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
                if (rules_.size() >= CategoriesIndex::kMaxDualUseRules)
                    return fail("more than " + std::to_string(CategoriesIndex::kMaxDualUseRules) + " rules for " +
                                dualHost_);
                c_.reset();
                r_.reset();
                prefix_.reset();
                contains_.reset();
                return push(Frame::rule);
            case Expect::c:
                if (kind != Kind::string) return fail("a \"c\" is not text");
                if (text_->size() > CategoriesIndex::kMaxCategoryBytes)
                    return fail("a category longer than " + std::to_string(CategoriesIndex::kMaxCategoryBytes) +
                                " bytes");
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
                else if (kind == Kind::string && text_->size() >= CategoriesIndex::kMaxTextBytes)
                    return fail("a path condition of " + std::to_string(CategoriesIndex::kMaxTextBytes) +
                                " bytes or more");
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
            case Frame::entry: {
                if (!c_ || !r_) return fail("the entry of " + host_ + " lacks \"c\" or \"r\"");
                // Every test of what a map may hold runs in every mode: the
                // download's check refuses exactly what the loader refuses.
                auto id = categoryIds_.find(*c_);
                if (id == categoryIds_.end()) {
                    if (categoryIds_.size() >= CategoriesIndex::kMaxCategories)
                        return fail("more than " + std::to_string(CategoriesIndex::kMaxCategories) + " categories");
                    id = categoryIds_.emplace(*c_, static_cast<std::uint32_t>(categoryIds_.size())).first;
                    if (mode_ == Mode::index) index.categories_.push_back(*c_);
                }
                return addHost(id->second);
            }
            case Frame::rule:
                if (!c_ || !r_) return fail("a rule of " + dualHost_ + " lacks \"c\" or \"r\"");
                // Only counted when merely checking.
                if (mode_ == Mode::index) rules_.push_back({std::move(prefix_), std::move(contains_), std::move(*c_), *r_});
                else rules_.emplace_back();
                break;
            case Frame::dualHost: {
                if (!rulesSeen_) return fail("the dual-use entry of " + dualHost_ + " has no \"rules\"");
                std::string name = PolicyText::lowercased(dualHost_);
                if (name.size() > CategoriesIndex::kMaxHostBytes) return overHostBound(name);
                if (!dualHosts_.contains(name)) {
                    if (dualHosts_.size() >= CategoriesIndex::kMaxDualUseHosts)
                        return fail("more than " + std::to_string(CategoriesIndex::kMaxDualUseHosts) +
                                    " dual-use hosts");
                    dualHosts_.insert(name);
                }
                if (mode_ == Mode::index) index.dualUse_.insert_or_assign(std::move(name), std::move(rules_));
                rules_.clear();
                break;
            }
            case Frame::categories:
            case Frame::dualUse:
            case Frame::rules:
            case Frame::skip:
                break;
        }
        return true;
    }

    // A host entry, decided alike in every mode (the name as the index keeps
    // it, and the room its blocks have); only the index mode keeps it.
    bool addHost(std::uint32_t category) {
        // No lookup can reach an empty name: leaving it out changes nothing.
        if (host_.empty()) return true;
        const std::string name = PolicyText::lowercased(host_);
        if (name.size() > CategoriesIndex::kMaxHostBytes) return overHostBound(name);  // lower-casing may lengthen it
        if (nameBlocks_ == 0 || nameBlockBytes_ + name.size() > CategoriesIndex::kNameBlockBytes) {
            if (nameBlocks_ >= (std::size_t{1} << (32 - CategoriesIndex::kNameBlockBits)))
                return fail("more host names than " +
                            std::to_string(std::size_t{1} << (32 - CategoriesIndex::kNameBlockBits)) + " blocks of " +
                            std::to_string(CategoriesIndex::kNameBlockBytes) + " bytes hold");
            ++nameBlocks_;
            nameBlockBytes_ = 0;
            if (mode_ == Mode::index) index.names_.emplace_back().reserve(CategoriesIndex::kNameBlockBytes);
        }
        if (mode_ == Mode::index) {
            auto& blocks = index.names_;
            const auto offset = static_cast<std::uint32_t>(((blocks.size() - 1) << CategoriesIndex::kNameBlockBits) +
                                                           blocks.back().size());
            index.hosts_.push_back(CategoriesIndex::Host{offset, static_cast<std::uint32_t>(name.size()), category,
                                                         *r_ ? 1u : 0u});
            blocks.back() += name;
        }
        nameBlockBytes_ += name.size();
        return true;
    }

    // Sorted by name; of one name, the last in the text stays (offsets grow
    // in the text's order, so they break ties without a stable sort's
    // buffer).
    void finish() {
        auto& hosts = index.hosts_;
        const auto less = [this](const CategoriesIndex::Host& a, const CategoriesIndex::Host& b) {
            const auto byName = index.name(a).compare(index.name(b));
            return byName != 0 ? byName < 0 : a.offset < b.offset;
        };
        std::sort(hosts.begin(), hosts.end(), less);
        std::size_t out = 0;
        for (std::size_t i = 0; i < hosts.size(); ++i) {
            if (i + 1 < hosts.size() && index.name(hosts[i]) == index.name(hosts[i + 1])) continue;
            hosts[out++] = hosts[i];
        }
        hosts.resize(out);
        hosts.shrink_to_fit();
        if (!index.names_.empty()) index.names_.back().shrink_to_fit();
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
    std::unordered_set<std::string> dualHosts_;  // lower-cased; at most kMaxDualUseHosts
    // The name blocks the hosts so far take, and the bytes of the last one
    // (counted in every mode, kept only by the index).
    std::size_t nameBlocks_ = 0;
    std::size_t nameBlockBytes_ = 0;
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
