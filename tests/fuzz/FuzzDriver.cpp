// A small driver for the fuzz targets, so they build with the project's own
// compiler (libFuzzer needs clang): it replays every input of the given files
// and folders, then, with -runs=N, tries N mutations of them (deterministic
// for a given -seed). A failed check or a sanitizer report ends the run.
//
//   HTTPRequestParserFuzz tests/fuzz/corpus/http                  # replay
//   HTTPRequestParserFuzz -runs=1000000 -seed=7 tests/fuzz/corpus/http
//
// With clang the targets link against libFuzzer instead (its own main).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

void run(const std::string& input) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

std::string readAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Tokens the inputs are built from: mutations splice them in.
const std::vector<std::string_view> kTokens = {
    "\r\n", "\r\n\r\n", ":", " ", "?", "&", "=", "%", "%zz", "%41", "Content-Length: ", "Transfer-Encoding: chunked",
    "X-Admin-Auth: ", "9999999999999999999999", "-1", "+1", "0", "GET", "POST", "[", "]", "{", "}", "\"", "\\",
    "\\u0000", "\\ud800", "\xC3\xA9", "\xFF", "1e999", "-0", "null", "true", ",", "{\"a\":", "[[[[[[[[", "]]]]]]]]",
};

std::string mutate(std::string s, std::mt19937_64& rng, std::size_t maxLen) {
    auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
    const int steps = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < steps; ++i) {
        switch (rng() % 6) {
            case 0:  // flip a byte
                if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1u << (rng() % 8));
                break;
            case 1:  // insert a random byte
                s.insert(s.begin() + static_cast<std::ptrdiff_t>(pick(s.size() + 1)), static_cast<char>(rng()));
                break;
            case 2:  // delete a range
                if (!s.empty()) {
                    const auto at = pick(s.size());
                    s.erase(at, 1 + pick(std::min<std::size_t>(16, s.size() - at)));
                }
                break;
            case 3: {  // splice a token
                const auto token = kTokens[pick(kTokens.size())];
                s.insert(pick(s.size() + 1), token);
                break;
            }
            case 4: {  // repeat a range
                if (s.empty()) break;
                const auto at = pick(s.size());
                const auto len = 1 + pick(std::min<std::size_t>(32, s.size() - at));
                const std::string piece = s.substr(at, len);
                const auto times = 1 + pick(64);
                std::string repeated;
                for (std::size_t k = 0; k < times; ++k) repeated += piece;
                s.insert(at, repeated);
                break;
            }
            default:  // truncate
                if (!s.empty()) s.resize(pick(s.size()));
                break;
        }
    }
    if (s.size() > maxLen) s.resize(maxLen);
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t runs = 0;
    std::uint64_t seed = 1;
    std::size_t maxLen = 1 << 16;
    std::vector<std::string> corpus;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with("-runs=")) {
            runs = std::strtoull(argv[i] + 6, nullptr, 10);
        } else if (arg.starts_with("-seed=")) {
            seed = std::strtoull(argv[i] + 6, nullptr, 10);
        } else if (arg.starts_with("-max_len=")) {
            maxLen = std::strtoull(argv[i] + 9, nullptr, 10);
        } else if (std::filesystem::is_directory(arg)) {
            for (const auto& entry : std::filesystem::recursive_directory_iterator(arg))
                if (entry.is_regular_file()) corpus.push_back(readAll(entry.path()));
        } else {
            corpus.push_back(readAll(arg));
        }
    }
    if (corpus.empty()) corpus.emplace_back();
    for (const auto& input : corpus) run(input);
    std::mt19937_64 rng(seed);
    for (std::uint64_t n = 0; n < runs; ++n) {
        std::string input = corpus[rng() % corpus.size()];
        input = mutate(std::move(input), rng, maxLen);
        run(input);
        // Keep some of what came out, so mutations build on each other.
        if (rng() % 16 == 0 && corpus.size() < 4096) corpus.push_back(std::move(input));
    }
    std::printf("%zu corpus inputs and %llu mutations ran clean\n", corpus.size(),
                static_cast<unsigned long long>(runs));
    return 0;
}
