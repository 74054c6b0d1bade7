#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mirelane {

// The public suffix of a host ("com", "co.uk": where anyone may register a
// name) and its registrable domain (the suffix plus one label: example.co.uk
// for news.example.co.uk). The rules are the ICANN section of the public
// suffix list, compiled in; the rule tables are built once per process, on
// the first lookup that needs them. Every operation takes any text, never
// fails and may be called from any thread.
class PublicSuffixList {
public:
    PublicSuffixList() = delete;

    // The version mark of the list the compiled-in rules come from.
    static std::string_view version();

    // Lower-cased, without full stops and spaces at either end, split at "."
    // with empty labels dropped; possibly empty.
    static std::vector<std::string> normalizeHost(std::string_view host);

    // The public suffix of the host; a host without labels comes back
    // lower-cased and untrimmed.
    static std::string publicSuffix(std::string_view host);

    // The registrable domain of the host; a host that is itself a public
    // suffix is its own registrable domain. A host without labels comes back
    // lower-cased and untrimmed.
    static std::string registrableDomain(std::string_view host);
};

}  // namespace mirelane
