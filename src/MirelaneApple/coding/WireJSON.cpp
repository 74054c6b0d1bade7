#include "MirelaneApple/coding/WireJSON.h"

#include "MirelaneApple/coding/JSONParse.h"
#include "MirelaneApple/coding/RecordCodingDetail.h"

namespace mirelane {

std::optional<EncodingError> JSONEncoder::writeIntoWith(std::string& out, WriteThunk fn, const void* value) const {
    out.clear();
    EncodeContext ctx;
    ctx.dates = dates_;
    JSONWriter writer(out, pretty_);
    fn(writer, value, ctx);
    if (ctx.error) {
        out.clear();
        return ctx.error;
    }
    return std::nullopt;
}

std::optional<EncodingError> JSONEncoder::encodeIntoWith(std::string& out, Thunk fn, const void* value) const {
    out.clear();
    nlohmann::json tree;
    if (auto failure = encodeTreeWith(tree, fn, value)) return failure;
    // What json::dump() does, into the caller's buffer instead of a new string.
    nlohmann::detail::serializer<nlohmann::json> serializer(nlohmann::detail::output_adapter<char, std::string>(out),
                                                            ' ', nlohmann::json::error_handler_t::replace);
    serializer.dump(tree, pretty_, false, pretty_ ? 2u : 0u);
    return std::nullopt;
}

std::optional<EncodingError> JSONEncoder::encodeTreeWith(nlohmann::json& out, Thunk fn, const void* value) const {
    EncodeContext ctx;
    ctx.dates = dates_;
    fn(out, value, ctx);
    return ctx.error;
}

std::optional<DecodingError> JSONDecoder::decodeWith(std::string_view text, Expect expect, Thunk fn,
                                                     void* result) const {
    const auto tree = parseJSON(text);
    if (!tree) return tree.error();
    return decodeTreeWith(*tree, expect, fn, result);
}

std::optional<DecodingError> JSONDecoder::decodeTreeWith(const nlohmann::json& value, Expect expect, Thunk fn,
                                                         void* result) const {
    DecodeContext ctx;
    ctx.dates = dates_;
    if (value.is_null() && !expect.acceptsNull) return coding::valueNotFound(ctx, expect.typeName);
    fn(value, ctx, result);
    return std::nullopt;
}

// Made on first use under the language's thread-safe static initialisation,
// never changed afterwards.
const JSONEncoder& wireJSONEncoder() {
    static const JSONEncoder coder(DateForm::iso8601OptionalFraction, false);
    return coder;
}
const JSONDecoder& wireJSONDecoder() {
    static const JSONDecoder coder(DateForm::iso8601OptionalFraction);
    return coder;
}
const JSONEncoder& daemonStateJSONEncoder() {
    static const JSONEncoder coder(DateForm::iso8601, true);
    return coder;
}
const JSONDecoder& daemonStateJSONDecoder() {
    static const JSONDecoder coder(DateForm::iso8601);
    return coder;
}
const JSONEncoder& daemonReplyJSONEncoder() {
    static const JSONEncoder coder(DateForm::iso8601, false);
    return coder;
}
const JSONEncoder& plainJSONEncoder() {
    static const JSONEncoder coder(DateForm::referenceSeconds, false);
    return coder;
}
const JSONDecoder& plainJSONDecoder() {
    static const JSONDecoder coder(DateForm::referenceSeconds);
    return coder;
}

}  // namespace mirelane
