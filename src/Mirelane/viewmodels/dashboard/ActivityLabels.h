#pragma once

// The short texts the dashboard's activity views make of raw event data: the
// block-category labels of an event, one line for a set of labels, and an
// application's display name. They keep no state.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "MirelaneSharedCore/EventLog.h"

namespace mirelane {

class AppNames;

// One category text as a label: "games" is "gaming", "category:<x>" is <x>,
// "filter" is "blocklist"; anything else stays (all exact, case-sensitive).
std::string normalizedCategoryLabel(std::string_view category);

// The event's labels: its categories normalised, without case-only repeats;
// with no categories, its `cat` normalised. Never empty.
std::vector<std::string> categoryLabels(const MirelaneEvent& event);

// The texts in order, without those whose lower-cased form came earlier.
std::vector<std::string> uniqueIgnoringCase(const std::vector<std::string>& texts);

// The labels normalised, without case-only repeats, in Unicode scalar order,
// joined with ", "; "blocklist" for no labels.
std::string categoryLabelText(const std::set<std::string>& labels);

// An id as words: "_" as a space, the first letter raised ("repair_failed"
// is "Repair failed").
std::string plainWords(std::string_view id);

// One label as a parent reads it: a category the filter knows by its name
// ("socialmedia" is "Social media"), the event sources by what they are
// ("dns" is "Family DNS", "blocklist" is "Blocklist"), anything else with
// its first letter raised and "_" as a space.
std::string categoryLabelName(std::string_view label);

// The labels normalised and named, without repeats, in name order, joined
// with ", "; "Blocklist" for no labels.
std::string categoryLabelWords(const std::set<std::string>& labels);

// The installed application's bundle name; else the identifier's last
// non-empty label ("com.example.Notes" gives "Notes"); else the identifier.
std::string appDisplayName(std::string_view bundleID, const AppNames* appNames);

}  // namespace mirelane
