// Failures read as sentences for a parent; the technical text is kept as the
// details.

#include <gtest/gtest.h>

#include "Mirelane/core/DaemonClientError.h"
#include "Mirelane/viewmodels/ParentWording.h"

namespace mirelane {
namespace {

TEST(ParentWording, TechnicalTextsBecomeSentencesWithTheTextAsDetails) {
    struct Case {
        std::string text;
        std::string sentenceStart;
    };
    const Case cases[] = {
        {DaemonClientError{DaemonClientError::ConnectFailed{2}}.errorDescription(),
         "Mirelane can't reach its background service"},
        {DaemonClientError{DaemonClientError::SocketFailed{24}}.errorDescription(),
         "Mirelane can't reach its background service"},
        {DaemonClientError{DaemonClientError::InvalidResponse{"/rules", 10000, 0, -1, 11, 10}}.errorDescription(),
         "Mirelane's background service didn't answer in time"},
        {"Daemon error (500): pfctl <failed>", "Mirelane's background service couldn't finish this"},
        {"Daemon error (403): admin authorization required", "This needs an administrator's approval"},
        {"installProtections: dns busy", "Mirelane couldn't turn on all of its protections"},
        {"installProtections: connect() failed: 2 \u2014 is mirelaned running?",
         "Mirelane can't reach its background service"},
        {"Couldn't download update: Daemon error (409): no update available", "No update is available right now"},
        {"Couldn't download update: curl: (6) resolve", "Mirelane couldn't download the update"},
        {"keyNotFound at rules: no value for \"id\"", "Mirelane's background service gave an answer"},
        {"encoding failed: bad date", "Mirelane's background service gave an answer"},
        {"Couldn't read web activity: Daemon error (500): sqlite busy", "Mirelane's background service couldn't"},
        {"Couldn't read web activity: keyNotFound at days: no value", "Mirelane's background service gave an answer"},
        {"Failed to generate pairing code: dns busy", "Mirelane couldn't make a pairing code"},
        {"pfctl: <failed>", "Something went wrong. Try again"},
        {"dns busy", "Something went wrong. Try again"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const ParentWording wording = parentWording(c.text);
        EXPECT_EQ(wording.sentence.substr(0, c.sentenceStart.size()), c.sentenceStart) << wording.sentence;
        EXPECT_EQ(wording.details, c.text);
        for (std::string_view raw : {"()", "Daemon error", "errno", "installProtections", "409", "500"})
            EXPECT_EQ(wording.sentence.find(raw), std::string::npos) << raw;
        EXPECT_EQ(wording.sentence.back(), '.');
    }
}

// The daemon's refusal of a request it understood comes with its own
// sentence for people: that sentence, without the status.
TEST(ParentWording, ARefusalsOwnSentenceIsKept) {
    const std::string refusal =
        "Daemon error (400): Mirelane doesn't know an app named \"Homework\", so the rule would match nothing.";
    EXPECT_EQ(parentWording(refusal),
              (ParentWording{"Mirelane doesn't know an app named \"Homework\", so the rule would match nothing.", refusal}));
    // Not for a server's failure, nor for a refusal in code words.
    EXPECT_TRUE(parentWording("Daemon error (500): Something broke.").sentence.starts_with(
        "Mirelane's background service couldn't"));
    EXPECT_TRUE(
        parentWording("Daemon error (400): bad_target").sentence.starts_with("Mirelane's background service couldn't"));
}

TEST(ParentWording, SentencesWrittenForPeoplePassUnchanged) {
    for (const std::string text : {"Please select a standard user account", "Authorization canceled",
                                   "An account named \"emma\" already exists on this Mac.",
                                   "Full name is required."}) {
        EXPECT_EQ(parentWording(text), (ParentWording{text, std::nullopt}));
    }
}

}  // namespace
}  // namespace mirelane
