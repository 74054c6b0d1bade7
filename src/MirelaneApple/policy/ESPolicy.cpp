#include "MirelaneApple/policy/ESPolicy.h"

#include "MirelaneApple/coding/RecordCodingDetail.h"

MIRELANE_RECORD_CODING(ESPolicy,
    field("blockedTeamIds", &ESPolicy::blockedTeamIds),
    optionalField("tamperProtection", &ESPolicy::tamperProtection),
    optionalField("dormantMode", &ESPolicy::dormantMode),
    optionalField("lockdownMode", &ESPolicy::lockdownMode),
    optionalField("lockdownAllowlist", &ESPolicy::lockdownAllowlist),
    optionalField("lockdownUID", &ESPolicy::lockdownUID),
    optionalField("blockedBrowserBundleIds", &ESPolicy::blockedBrowserBundleIds),
    optionalField("browserAppPathFragments", &ESPolicy::browserAppPathFragments),
    optionalField("protectedPathExtra", &ESPolicy::protectedPathExtra));
