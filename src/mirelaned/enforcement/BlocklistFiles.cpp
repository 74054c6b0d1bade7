#include "mirelaned/enforcement/BlocklistFiles.h"

#include <nlohmann/json.hpp>

#include <limits>
#include <memory>

#include "MirelaneApple/policy/BlocklistEntry.h"
#include "MirelanePlatform/base/Files.h"

namespace mirelane::BlocklistFiles {

namespace {

using json = nlohmann::json;

// The SAX events of one document, with the nesting tracked so that members
// nobody reads are skipped whatever they hold. `Shape` says where the entries
// are and which members are required.
class Reader final : public nlohmann::json_sax<json> {
public:
    enum class Shape { reply, stored };

    Reader(Shape shape, const EntrySink& sink) : shape_(shape), sink_(sink) {}

    bool null() override { return scalar("null"); }
    bool boolean(bool) override { return scalar("a Boolean"); }
    bool number_integer(number_integer_t v) override {
        if (atReplyMember("version")) {
            head_.version = v;
            haveVersion_ = true;
            return true;
        }
        return scalar("a number");
    }
    bool number_unsigned(number_unsigned_t v) override {
        if (atReplyMember("version")) {
            if (v > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max()))
                return fail(ReadFailure::Kind::shape, "version out of range");
            head_.version = static_cast<std::int64_t>(v);
            haveVersion_ = true;
            return true;
        }
        return scalar("a number");
    }
    bool number_float(number_float_t, const string_t&) override {
        if (atReplyMember("version")) return fail(ReadFailure::Kind::shape, "type mismatch at version: expected an integer");
        return scalar("a number");
    }
    bool string(string_t& value) override {
        if (inEntries()) {
            sink_(std::move(value));
            return true;
        }
        if (atReplyMember("category")) {
            head_.category = std::move(value);
            haveCategory_ = true;
            return true;
        }
        return scalar("a text");
    }
    bool binary(binary_t&) override { return scalar("binary data"); }

    bool start_object(std::size_t) override {
        if (depth_ == 0) {
            topIsObject_ = true;
        } else if (!skipping()) {
            if (inEntries()) return fail(ReadFailure::Kind::shape, "an entry that is not a text");
            if (const char* m = knownMember()) return fail(ReadFailure::Kind::shape, std::string("type mismatch at ") + m);
        }
        ++depth_;
        return true;
    }
    bool end_object() override {
        --depth_;
        return true;
    }
    bool key(string_t& name) override {
        if (depth_ == 1 && topIsObject_) {
            member_ = name;
            if ((member_ == "domains" && seenDomains_) ||
                (shape_ == Shape::reply && ((member_ == "version" && haveVersion_) ||
                                            (member_ == "category" && haveCategory_)))) {
                return fail(ReadFailure::Kind::shape, "the member " + member_ + " twice");
            }
        }
        return true;
    }
    bool start_array(std::size_t) override {
        if (depth_ == 0) {
            if (shape_ == Shape::reply) return fail(ReadFailure::Kind::shape, "the reply is not an object");
            entriesDepth_ = 1;  // a stored file that is a plain array
            seenDomains_ = true;
        } else if (!skipping()) {
            if (inEntries()) return fail(ReadFailure::Kind::shape, "an entry that is not a text");
            if (atMember("domains")) {
                entriesDepth_ = depth_ + 1;
                seenDomains_ = true;
            } else if (const char* m = knownMember()) {
                return fail(ReadFailure::Kind::shape, std::string("type mismatch at ") + m);
            }
        }
        ++depth_;
        return true;
    }
    bool end_array() override {
        --depth_;
        if (depth_ + 1 == entriesDepth_) entriesDepth_ = 0;
        return true;
    }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) override {
        if (!failure_) {
            failure_ = ReadFailure{ReadFailure::Kind::syntax,
                                   "not JSON (at byte " + std::to_string(position) + "): " + e.what()};
        }
        return false;
    }

    // After a parse that returned true: the document's verdict.
    std::optional<ReadFailure> finish() {
        if (failure_) return failure_;
        if (shape_ == Shape::reply) {
            if (!topIsObject_) return ReadFailure{ReadFailure::Kind::shape, "the reply is not an object"};
            if (!haveCategory_) return ReadFailure{ReadFailure::Kind::shape, "key not found: category"};
            if (!haveVersion_) return ReadFailure{ReadFailure::Kind::shape, "key not found: version"};
            if (!seenDomains_) return ReadFailure{ReadFailure::Kind::shape, "key not found: domains"};
            return std::nullopt;
        }
        if (!seenDomains_) {
            return ReadFailure{topIsObject_ ? ReadFailure::Kind::shape : ReadFailure::Kind::syntax,
                               topIsObject_ ? "no domains array" : "neither an array nor an object"};
        }
        return std::nullopt;
    }
    std::optional<ReadFailure> failure() const { return failure_; }
    const ReplyHead& head() const { return head_; }

private:
    bool inEntries() const { return entriesDepth_ != 0 && depth_ == entriesDepth_; }
    // A value directly under the top-level object's member `name`.
    bool atMember(const char* name) const { return depth_ == 1 && topIsObject_ && member_ == name; }
    bool atReplyMember(const char* name) const { return shape_ == Shape::reply && atMember(name); }
    // Whether a value at this level belongs to a member nobody reads (or
    // lies inside one).
    bool skipping() const {
        if (depth_ > 1 && !inEntries()) return true;
        return depth_ == 1 && topIsObject_ && !knownMember();
    }
    const char* knownMember() const {
        if (depth_ != 1 || !topIsObject_) return nullptr;
        if (member_ == "domains") return "domains";
        if (shape_ == Shape::reply && member_ == "version") return "version";
        if (shape_ == Shape::reply && member_ == "category") return "category";
        return nullptr;
    }
    bool scalar(const std::string& what) {
        if (depth_ == 0) {
            return fail(ReadFailure::Kind::syntax, shape_ == Shape::reply ? "the reply is not an object"
                                                                       : "neither an array nor an object");
        }
        if (inEntries()) return fail(ReadFailure::Kind::shape, "an entry that is not a text but " + what);
        if (skipping()) return true;
        if (const char* m = knownMember()) return fail(ReadFailure::Kind::shape, std::string("type mismatch at ") + m);
        return true;
    }
    bool fail(ReadFailure::Kind kind, std::string description) {
        if (!failure_) failure_ = ReadFailure{kind, std::move(description)};
        return false;
    }

    Shape shape_;
    const EntrySink& sink_;
    std::size_t depth_ = 0;
    std::size_t entriesDepth_ = 0;  // the depth inside the entries' array; 0 outside it
    bool topIsObject_ = false;
    bool seenDomains_ = false;
    bool haveCategory_ = false;
    bool haveVersion_ = false;
    std::string member_;
    ReplyHead head_;
    std::optional<ReadFailure> failure_;
};

std::optional<ReadFailure> run(Reader& reader, std::FILE* file) {
    bool ok = false;
    try {
        ok = json::sax_parse(file, &reader);
    } catch (const std::exception& e) {
        return ReadFailure{ReadFailure::Kind::syntax, e.what()};
    }
    if (!ok) {
        if (auto failure = reader.failure()) return failure;
        return ReadFailure{ReadFailure::Kind::syntax, "not JSON"};
    }
    return reader.finish();
}

}  // namespace

std::expected<ReplyHead, std::string> readReply(std::FILE* file, const EntrySink& sink) {
    Reader reader(Reader::Shape::reply, sink);
    if (auto failure = run(reader, file)) return std::unexpected(failure->description);
    return reader.head();
}

std::expected<void, ReadFailure> readStored(std::FILE* file, const EntrySink& sink) {
    Reader reader(Reader::Shape::stored, sink);
    if (auto failure = run(reader, file)) return std::unexpected(*failure);
    return {};
}

void Cleaner::operator()(std::string&& entry) {
    auto kept = BlocklistEntry::normalized(entry);
    if (!kept) {
        ++counts_.invalid;
    } else {
        ++counts_.kept;
        keep_(*kept);
    }
}

struct ArrayWriter::Impl {
    explicit Impl(files::AtomicWriter w) : writer(std::move(w)) {}
    files::AtomicWriter writer;
    std::string buffer = "[";
    bool first = true;
    std::optional<std::string> error;

    void flush() {
        if (!error) {
            if (auto written = writer.write(buffer); !written) error = written.error().message();
        }
        buffer.clear();
    }
};

std::expected<ArrayWriter, std::string> ArrayWriter::create(const std::filesystem::path& target, mode_t mode) {
    auto writer = files::AtomicWriter::create(target, mode);
    if (!writer) return std::unexpected(writer.error().message());
    return ArrayWriter(std::make_unique<Impl>(std::move(*writer)));
}

ArrayWriter::ArrayWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ArrayWriter::ArrayWriter(ArrayWriter&&) noexcept = default;
ArrayWriter::~ArrayWriter() = default;

void ArrayWriter::add(const std::string& entry) {
    if (!impl_->first) impl_->buffer += ',';
    impl_->first = false;
    impl_->buffer += json(entry).dump(-1, ' ', false, json::error_handler_t::replace);
    if (impl_->buffer.size() >= (64u << 10)) impl_->flush();
}

std::expected<void, std::string> ArrayWriter::commit() {
    impl_->buffer += ']';
    impl_->flush();
    if (impl_->error) return std::unexpected(*impl_->error);
    if (auto committed = impl_->writer.commit(); !committed) return std::unexpected(committed.error().message());
    return {};
}

std::string droppedText(const Counts& counts) {
    if (counts.dropped() == 0) return {};
    return std::to_string(counts.dropped()) + " entries: " + std::to_string(counts.invalid) + " not host names";
}

}  // namespace mirelane::BlocklistFiles
