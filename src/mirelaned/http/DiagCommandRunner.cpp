#include "mirelaned/http/DiagCommandRunner.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <memory>
#include <thread>

#include "MirelanePlatform/base/ProcessRunner.h"
#include "mirelaned/http/HTTPText.h"

namespace mirelane {

DiagCommandRunner::DiagCommandRunner(ProcessRunner& runner) : runner_(runner) {}

std::string DiagCommandRunner::runDiagCommand(const std::vector<std::string>& argv, int limitSeconds) const {
    ProcessRequest request;
    request.argv = argv;
    request.timeout = std::chrono::seconds(limitSeconds);
    request.maxOutputBytes = 1u << 20;
    auto result = runner_.run(request);
    if (!result) return "<launch failed: " + result.error().message() + ">";
    std::string output = result->standardOutput + result->standardError;
    if (!httptext::isValidUTF8(output)) output = "<binary>";
    if (result->timedOut) output += "\n<truncated: timeout " + std::to_string(limitSeconds) + "s>";
    return output;
}

std::string DiagCommandRunner::runDiagShellTasks(const std::vector<DiagShellTask>& tasks) {
    // Each job writes only its own slot; joining the threads publishes them.
    std::vector<std::string> slots(tasks.size());
    std::vector<std::thread> jobs;
    jobs.reserve(tasks.size());
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        jobs.emplace_back([&slots, &tasks, i] {
            std::string output = tasks[i].work ? tasks[i].work() : std::string();
            slots[i] = "## " + tasks[i].label + "\n" + output + "\n\n";
        });
    }
    for (auto& job : jobs) job.join();
    std::string report;
    for (const auto& slot : slots) report += slot;
    return report;
}

std::string DiagCommandRunner::filterLines(std::string_view output, std::string_view pattern) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(
        icu::UnicodeString::fromUTF8(icu::StringPiece(pattern.data(), static_cast<int32_t>(pattern.size()))), 0,
        status));
    if (U_FAILURE(status) || !compiled) return std::string(output);
    std::string kept;
    bool any = false;
    std::size_t start = 0;
    while (start <= output.size()) {
        auto end = output.find('\n', start);
        if (end == std::string_view::npos) end = output.size();
        const std::string_view line = output.substr(start, end - start);
        const icu::UnicodeString text =
            icu::UnicodeString::fromUTF8(icu::StringPiece(line.data(), static_cast<int32_t>(line.size())));
        UErrorCode matchStatus = U_ZERO_ERROR;
        std::unique_ptr<icu::RegexMatcher> matcher(compiled->matcher(text, matchStatus));
        if (U_SUCCESS(matchStatus) && matcher && matcher->find(matchStatus) && U_SUCCESS(matchStatus)) {
            if (any) kept += '\n';
            kept.append(line);
            any = true;
        }
        start = end + 1;
    }
    return any ? kept : std::string("<no matches>");
}

}  // namespace mirelane
