#include <gtest/gtest.h>

#include <plist/plist.h>

#include <nlohmann/json.hpp>

#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/ProcessRunner.h"
#include "MirelanePlatform/sim/SimProfileStore.h"
#include "mirelaned/core/OpLog.h"
#include "mirelaned/protections/ProfileInspector.h"
#include "support/FakeClock.h"
#include "support/SignedProfile.h"
#include "support/SystemLogCapture.h"
#include "support/TempRoot.h"

using namespace mirelane;
using namespace mirelane::testing;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// A profiles tool that takes `delay` of the fake clock's time per call.
class TimedProfileStore final : public ProfileStore {
public:
    TimedProfileStore(SimProfileStore& inner, FakeClock& clock) : inner_(inner), clock_(clock) {}
    std::expected<ProfileToolOutput, std::string> showConfiguration() override {
        clock_.advance(delay);
        return inner_.showConfiguration();
    }
    std::expected<ProfileToolOutput, std::string> remove(const std::string& identifier) override {
        clock_.advance(delay);
        return inner_.remove(identifier);
    }
    std::expected<ProfileToolOutput, std::string> enrollmentStatus() override { return inner_.enrollmentStatus(); }
    std::chrono::milliseconds delay{0};

private:
    SimProfileStore& inner_;
    FakeClock& clock_;
};

std::string toXML(plist_t node) {
    char* xml = nullptr;
    uint32_t n = 0;
    plist_to_xml(node, &xml, &n);
    std::string out(xml, n);
    free(xml);
    plist_free(node);
    return out;
}

std::string toBinary(plist_t node) {
    char* bin = nullptr;
    uint32_t n = 0;
    plist_to_bin(node, &bin, &n);
    std::string out(bin, n);
    free(bin);
    plist_free(node);
    return out;
}

plist_t payload(const char* type, std::vector<std::pair<const char*, plist_t>> extra = {}) {
    plist_t p = plist_new_dict();
    plist_dict_set_item(p, "PayloadType", plist_new_string(type));
    for (auto& [k, v] : extra) plist_dict_set_item(p, k, v);
    return p;
}

plist_t profileNode(const std::string& identifier, std::vector<plist_t> payloads) {
    plist_t dict = plist_new_dict();
    plist_dict_set_item(dict, "PayloadIdentifier", plist_new_string(identifier.c_str()));
    plist_t content = plist_new_array();
    for (plist_t p : payloads) plist_array_append_item(content, p);
    plist_dict_set_item(dict, "PayloadContent", content);
    return dict;
}

std::string stringOf(plist_t dict, const char* key) {
    plist_t node = plist_dict_get_item(dict, key);
    if (!node || plist_get_node_type(node) != PLIST_STRING) return "<none>";
    char* v = nullptr;
    plist_get_string_val(node, &v);
    std::string out(v);
    free(v);
    return out;
}

class ProfileInspectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        root.makeSystemFolders();
        opLog.drainAll();
    }
    void writeStoreFile(const std::string& name, const std::string& bytes) {
        ASSERT_TRUE(files::makeDirectories(Paths::configurationProfileStore()).has_value());
        ASSERT_TRUE(files::writeFileAtomically(Paths::configurationProfileStore() / name, bytes, 0600).has_value());
    }
    void writeBundled(const std::string& bytes) {
        const auto path = ProfileInspector::defaultBundledProfilePath();
        ASSERT_TRUE(files::makeDirectories(path.parent_path()).has_value());
        ASSERT_TRUE(files::writeFileAtomically(path, bytes, 0644).has_value());
    }
    void install(const ConfigurationProfile& p) { ASSERT_TRUE(SimProfileStore::install(p).has_value()); }
    // The entries logged since the last call.
    std::vector<json> entries() {
        std::vector<json> out;
        for (const auto& line : opLog.drainAll()) out.push_back(json::parse(line, nullptr, false));
        return out;
    }
    std::vector<std::string> diagLines() {
        std::vector<std::string> out;
        for (const auto& e : entries())
            if (e.value("kind", "") == "diag_log") out.push_back(e.value("msg", ""));
        return out;
    }
    static ConfigurationProfile mdmProfile(std::string id, std::string topic,
                                           std::optional<std::string> server = std::nullopt) {
        return {std::move(id), {{"com.apple.mdm", std::move(topic), std::move(server), std::nullopt}}};
    }

    TempRoot root;
    FakeClock clock;
    OpLog opLog{clock};
    SimProfileStore sim;
    TimedProfileStore tool{sim, clock};
    ProfileInspector inspector{tool, opLog, clock};
};

}  // namespace

TEST_F(ProfileInspectorTest, AnEmptyStoreIsAnAnswerAndTheToolIsNotRun) {
    ASSERT_TRUE(files::makeDirectories(Paths::configurationProfileStore()).has_value());
    auto loaded = inspector.loadInstalledProfiles();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_TRUE(loaded->empty());
    EXPECT_EQ(sim.listings(), 0);
    // A quick load writes no line: any user can have one made.
    EXPECT_TRUE(diagLines().empty());
}

TEST_F(ProfileInspectorTest, StoreFilesAreReadWhateverTheirFormOrName) {
    writeStoreFile("a-plain.plist", toXML(profileNode("local.mirelane.setup.a", {})));
    // The store keeps some profiles wrapped with their install metadata.
    plist_t wrapper = plist_new_dict();
    plist_dict_set_item(wrapper, "ConfigurationProfile", profileNode("com.school.wrapped", {}));
    plist_dict_set_item(wrapper, "InstallDate", plist_new_string("yesterday"));
    writeStoreFile("b-wrapped", toBinary(wrapper));
    writeStoreFile("c-garbage.plist", "not a property list");
    plist_t noIdentifier = plist_new_dict();
    plist_dict_set_item(noIdentifier, "PayloadType", plist_new_string("Configuration"));
    writeStoreFile("d-no-identifier.plist", toXML(noIdentifier));
    plist_t array = plist_new_array();
    writeStoreFile("e-array.plist", toXML(array));
    TempDir work;
    auto signedProfile = signWithOpenSSLCMS(toXML(profileNode("local.mirelane.policies.signed", {})), work.path());
    ASSERT_TRUE(signedProfile.has_value()) << signedProfile.error();
    writeStoreFile("f-signed", *signedProfile);
    std::filesystem::create_directories(Paths::configurationProfileStore() / "g-folder");

    auto loaded = inspector.loadInstalledProfiles();
    ASSERT_TRUE(loaded.has_value());
    std::vector<std::string> ids;
    for (const auto& p : *loaded) ids.push_back(p.identifier().value_or("?"));
    EXPECT_EQ(ids, (std::vector<std::string>{"local.mirelane.setup.a", "com.school.wrapped",
                                             "local.mirelane.policies.signed"}));
    EXPECT_EQ(sim.listings(), 0);
    // Only product profiles are listed as identifiers.
    EXPECT_EQ(inspector.installedProfileIdentifiers().value(),
              (std::vector<std::string>{"local.mirelane.setup.a", "local.mirelane.policies.signed"}));
    EXPECT_EQ(inspector.isPoliciesProfileInstalled().value(), true);
    EXPECT_EQ(inspector.isWebcontentFilterProfileInstalled().value(), false);
}

TEST_F(ProfileInspectorTest, WithoutAStoreTheToolsListingIsNormalised) {
    // One profile whose item repeats a key of its PayloadContent: the item wins.
    plist_t item = plist_new_dict();
    plist_dict_set_item(item, "PayloadType", plist_new_string("com.apple.mdm"));
    plist_dict_set_item(item, "Topic", plist_new_string("item-topic"));
    plist_t inner = plist_new_dict();
    plist_dict_set_item(inner, "Topic", plist_new_string("content-topic"));
    plist_dict_set_item(inner, "ServerURL", plist_new_string("https://mdm.example/inner"));
    plist_dict_set_item(item, "PayloadContent", inner);
    plist_t plainItem = payload("com.apple.wifi.managed");
    plist_t items = plist_new_array();
    plist_array_append_item(items, item);
    plist_array_append_item(items, plainItem);
    plist_t element = plist_new_dict();
    plist_dict_set_item(element, "ProfileIdentifier", plist_new_string("com.school.mdm"));
    plist_dict_set_item(element, "ProfileItems", items);
    plist_t computer = plist_new_array();
    plist_array_append_item(computer, element);
    plist_t listing = plist_new_dict();
    plist_dict_set_item(listing, "_computerlevel", computer);
    sim.setShowConfiguration(ProfileToolOutput{0, toXML(listing)});
    tool.delay = 250ms;

    auto loaded = inspector.loadInstalledProfiles();
    ASSERT_TRUE(loaded.has_value());
    ASSERT_EQ(loaded->size(), 1u);
    EXPECT_EQ((*loaded)[0].identifier(), "com.school.mdm");
    plist_t content = plist_dict_get_item((*loaded)[0].node(), "PayloadContent");
    ASSERT_EQ(plist_array_get_size(content), 2u);
    plist_t merged = plist_array_get_item(content, 0);
    EXPECT_EQ(stringOf(merged, "Topic"), "item-topic");
    EXPECT_EQ(stringOf(merged, "ServerURL"), "https://mdm.example/inner");
    EXPECT_EQ(stringOf(plist_array_get_item(content, 1), "PayloadType"), "com.apple.wifi.managed");
    EXPECT_EQ(diagLines(), (std::vector<std::string>{
                               "loadProfilesFromCLI: /usr/bin/profiles took 250ms (term=0)",
                               "loadInstalledProfiles: CLI n=1 total=250ms (store_fallthrough=0ms cli=250ms)"}));
    auto other = inspector.detectOtherMDMEnrollment();
    ASSERT_TRUE(other.has_value() && other->has_value());
    EXPECT_EQ((*other)->topic, "item-topic");
    EXPECT_EQ((*other)->serverURL, "https://mdm.example/inner");
}

TEST_F(ProfileInspectorTest, AMissingOrMalformedListingIsAnEmptyListAndAToolThatCannotStartIsAnError) {
    plist_t noComputerLevel = plist_new_dict();
    plist_dict_set_item(noComputerLevel, "_userlevel", plist_new_array());
    plist_t mixed = plist_new_dict();
    plist_t computer = plist_new_array();
    plist_array_append_item(computer, profileNode("com.school.a", {}));
    plist_array_append_item(computer, plist_new_string("not a dictionary"));
    plist_dict_set_item(mixed, "_computerlevel", computer);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"no output file", ""},
        {"not a property list", "garbage"},
        {"not a dictionary", toXML(plist_new_array())},
        {"no _computerlevel", toXML(noComputerLevel)},
        {"an element that is no dictionary", toXML(mixed)},
    };
    for (const auto& [name, output] : cases) {
        sim.setShowConfiguration(ProfileToolOutput{0, output});
        auto loaded = inspector.loadInstalledProfiles();
        ASSERT_TRUE(loaded.has_value()) << name;
        EXPECT_TRUE(loaded->empty()) << name;
    }
    sim.setShowConfiguration(std::unexpected(std::string("No such file or directory")));
    auto failed = inspector.loadInstalledProfiles();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().description(), "No such file or directory");
    EXPECT_FALSE(inspector.isPoliciesProfileInstalled().has_value());
    EXPECT_FALSE(inspector.detectOtherMDMEnrollment().has_value());
}

TEST_F(ProfileInspectorTest, ProfileBytesDecodeAsAnyPropertyListOrSignedContent) {
    TempDir work;
    const std::string xml = toXML(profileNode("local.mirelane.setup.x", {}));
    auto signedXML = signWithOpenSSLCMS(xml, work.path());
    ASSERT_TRUE(signedXML.has_value()) << signedXML.error();
    auto signedArray = signWithOpenSSLCMS(toXML(plist_new_array()), work.path());
    ASSERT_TRUE(signedArray.has_value()) << signedArray.error();
    std::string tampered = *signedXML;
    tampered[tampered.find("local.mirelane.setup.x") + 15] = 'X';

    struct Case {
        const char* name;
        std::string bytes;
        int code;  // 1: decodes
    };
    const std::vector<Case> cases = {
        {"XML", xml, 1},
        {"binary", toBinary(profileNode("local.mirelane.setup.x", {})), 1},
        {"CMS-signed XML", *signedXML, 1},
        {"signed content that is no dictionary", *signedArray, -1},
        {"signed content altered after signing", tampered, -1},
        {"neither", "\x30\x03\x02\x01\x01", -1},
        {"empty", "", -1},
    };
    for (const auto& c : cases) {
        auto decoded = ProfileInspector::decodeProfileData(c.bytes);
        if (c.code == 1) {
            ASSERT_TRUE(decoded.has_value()) << c.name << ": " << decoded.error().text;
            EXPECT_EQ(decoded->identifier(), "local.mirelane.setup.x") << c.name;
        } else {
            ASSERT_FALSE(decoded.has_value()) << c.name;
            EXPECT_EQ(decoded.error().code, c.code) << c.name;
            EXPECT_EQ(decoded.error().text, "profile bytes not parseable as plist or CMS-wrapped plist") << c.name;
        }
    }
}

TEST_F(ProfileInspectorTest, SnapshotsOfTheInstalledAndTheSignedShippedProfileAgree) {
    const std::string identity("\x30\x82\x01\x02identity", 12);
    auto setup = [&](const std::string& id, bool withIdentity) {
        std::vector<plist_t> payloads = {
            payload("com.apple.security.pkcs12", {{"PayloadContent", plist_new_string("not data")}}),
            payload("com.apple.mdm", {{"Topic", plist_new_uint(7)}}),
            payload("com.apple.mdm", {{"Topic", plist_new_string("com.apple.mgmt.External.abc")}}),
        };
        if (withIdentity)
            payloads.push_back(payload("com.apple.security.pkcs12",
                                       {{"PayloadContent", plist_new_data(identity.data(), identity.size())}}));
        return toXML(profileNode(id, payloads));
    };
    writeStoreFile("setup.plist", setup("local.mirelane.setup.device", true));
    TempDir work;
    auto shipped = signWithOpenSSLCMS(setup("local.mirelane.setup.shipped", true), work.path());
    ASSERT_TRUE(shipped.has_value()) << shipped.error();
    writeBundled(*shipped);

    auto installed = inspector.inspectMirelaneProfile();
    auto bundled = inspector.inspectBundledProfile();
    ASSERT_TRUE(installed.has_value() && installed->has_value());
    ASSERT_TRUE(bundled.has_value() && bundled->has_value());
    EXPECT_EQ((*installed)->identifier, "local.mirelane.setup.device");
    EXPECT_EQ((*installed)->topic, "com.apple.mgmt.External.abc");
    EXPECT_EQ((*bundled)->identifier, "local.mirelane.setup.shipped");
    EXPECT_EQ((*bundled)->topic, (*installed)->topic);
    ASSERT_TRUE((*installed)->identitySHA256.has_value());
    EXPECT_EQ((*installed)->identitySHA256, (*bundled)->identitySHA256);
    // The digest of the raw certificate bytes, as sha256sum writes it.
    const auto certFile = work.path() / "identity.p12";
    overwriteFile(certFile, identity);
    auto summed = ProcessRunner::shared().run(ProcessRequest{.argv = {"sha256sum", certFile.string()}});
    ASSERT_TRUE(summed.has_value() && summed->succeeded());
    EXPECT_EQ(*(*installed)->identitySHA256, summed->standardOutput.substr(0, 64));

    writeStoreFile("setup.plist", setup("local.mirelane.setup.device", false));
    installed = inspector.inspectMirelaneProfile();
    ASSERT_TRUE(installed.has_value() && installed->has_value());
    EXPECT_FALSE((*installed)->identitySHA256.has_value());

    // No setup profile, no shipped file: both absent; an unreadable shipped
    // file is an error.
    std::filesystem::remove(Paths::configurationProfileStore() / "setup.plist");
    std::filesystem::remove(ProfileInspector::defaultBundledProfilePath());
    EXPECT_EQ(inspector.inspectMirelaneProfile().value(), std::nullopt);
    EXPECT_EQ(inspector.inspectBundledProfile().value(), std::nullopt);
    writeBundled("neither a property list nor signed");
    EXPECT_EQ(inspector.inspectBundledProfile().error().code, -1);
}

TEST_F(ProfileInspectorTest, AnotherEnrollmentIsAConflictUnlessItCarriesTheShippedTopic) {
    SystemLogCapture systemLog;
    install({"local.mirelane.setup.own", {{"com.apple.mdm", std::string("own-topic"), std::nullopt, std::nullopt}}});
    install({"com.apple.vpn.settings", {{"com.apple.vpn.managed", std::nullopt, std::nullopt, std::nullopt}}});
    install(mdmProfile("com.school.mdm", "own-topic", "https://school.example/mdm"));

    // Without a shipped profile every foreign enrollment is a conflict.
    auto detected = inspector.detectOtherMDMEnrollment();
    ASSERT_TRUE(detected.has_value() && detected->has_value());
    EXPECT_EQ((*detected)->profileIdentifier, "com.school.mdm");
    EXPECT_EQ((*detected)->topic, "own-topic");
    EXPECT_EQ((*detected)->serverURL, "https://school.example/mdm");
    const std::string conflictLine = "detectOtherMDMEnrollment: CONFLICT — com.school.mdm topic=own-topic "
                                     "server=https://school.example/mdm (installed=3, non-ml=2)";
    auto logged = entries();
    std::vector<json> conflicts;
    std::vector<std::string> diag;
    for (const auto& e : logged) {
        if (e["kind"] == "mdm_conflict_detected") conflicts.push_back(e);
        if (e["kind"] == "diag_log" && e.value("msg", "").starts_with("detectOther")) diag.push_back(e["msg"]);
    }
    ASSERT_EQ(conflicts.size(), 1u);
    EXPECT_EQ(conflicts[0]["installed_count"], 3);
    EXPECT_EQ(conflicts[0]["non_mirelane_count"], 2);
    EXPECT_EQ(conflicts[0]["conflict"], true);
    EXPECT_EQ(conflicts[0].size(), 5u);  // t, kind and the three fields
    // The system log keeps the whole line; the diagnostic copy is scrubbed.
    EXPECT_EQ(systemLog.messages("detectOtherMDMEnrollment"), (std::vector<std::string>{conflictLine}));
    ASSERT_EQ(diag.size(), 1u);
    EXPECT_TRUE(diag[0].starts_with("detectOtherMDMEnrollment: CONFLICT — ")) << diag[0];
    EXPECT_TRUE(diag[0].ends_with("(installed=3, non-ml=2)")) << diag[0];

    // The same outcome again writes nothing.
    ASSERT_TRUE(inspector.detectOtherMDMEnrollment().has_value());
    for (const auto& e : entries()) {
        EXPECT_NE(e["kind"], "mdm_conflict_detected");
        EXPECT_FALSE(e.value("msg", "").starts_with("detectOther")) << e.dump();
    }

    // The app ships the same topic: the foreign profile is the product's own
    // enrollment, and the summary changes to clear.
    writeBundled(toXML(profileNode("local.mirelane.setup.shipped",
                                   {payload("com.apple.mdm", {{"Topic", plist_new_string("own-topic")}})})));
    detected = inspector.detectOtherMDMEnrollment();
    ASSERT_TRUE(detected.has_value());
    EXPECT_FALSE(detected->has_value());
    std::vector<json> clear;
    for (const auto& e : entries())
        if (e["kind"] == "mdm_conflict_detected") clear.push_back(e);
    EXPECT_EQ(systemLog.messages("detectOtherMDMEnrollment: clear"),
              (std::vector<std::string>{
                  "detectOtherMDMEnrollment: clear (installed=3, non-ml=2: [com.apple.vpn.settings, com.school.mdm])"}));
    ASSERT_EQ(clear.size(), 1u);
    EXPECT_EQ(clear[0]["conflict"], false);
    EXPECT_EQ(clear[0]["non_mirelane_count"], 2);
}

TEST_F(ProfileInspectorTest, TheConflictCountsOnlyTheForeignProfilesSeenBeforeIt) {
    SystemLogCapture systemLog;
    install(mdmProfile("a.school.mdm", "school-topic"));
    install({"b.plain", {}});
    auto detected = inspector.detectOtherMDMEnrollment();
    ASSERT_TRUE(detected.has_value() && detected->has_value());
    EXPECT_EQ(systemLog.messages("detectOtherMDMEnrollment"),
              (std::vector<std::string>{"detectOtherMDMEnrollment: CONFLICT — a.school.mdm topic=school-topic "
                                        "server=<nil> (installed=2, non-ml=1)"}));
}

TEST_F(ProfileInspectorTest, RemovalAnswersFromTheToolAndTheStore) {
    struct Case {
        const char* name;
        ProfileToolOutput answer;
        int code;  // 0: success
        std::string text;
    };
    const std::vector<Case> cases = {
        {"already absent, -205", {1, "CPProfileManager error -205\n"}, 0, ""},
        {"already absent, returned", {1, "profiles tool returned -205"}, 0, ""},
        {"already absent, not found", {73, "  Profile not found  \n"}, 0, ""},
        {"other failure", {2, "\n  Could not remove: busy \n"}, 2, "profiles remove failed: Could not remove: busy"},
    };
    for (const auto& c : cases) {
        install({"local.mirelane.setup.x", {}});
        sim.setRemoveAnswer(c.answer);
        auto removed = inspector.removeProfile("local.mirelane.setup.x");
        EXPECT_EQ(removed.has_value(), c.code == 0) << c.name;
        if (!removed) {
            EXPECT_EQ(removed.error().code, c.code) << c.name;
            EXPECT_EQ(removed.error().text, c.text) << c.name;
        }
        // Without a removal that reported success there is no post-check.
        for (const auto& line : diagLines()) EXPECT_EQ(line.find("STORE"), std::string::npos) << c.name << line;
    }

    sim.setRemoveAnswer(ProfileToolOutput{0, ""});
    auto still = inspector.removeProfile("local.mirelane.setup.x");
    ASSERT_FALSE(still.has_value());
    EXPECT_EQ(still.error().code, -100);
    EXPECT_EQ(still.error().text, "profiles remove exited 0 but local.mirelane.setup.x is still installed (post-check)");
    auto lines = diagLines();
    // (The post-check's quick load of the store writes no line of its own.)
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "removeProfile(local.mirelane.setup.x): exit=0 ms=0 out=\"<empty>\"");
    EXPECT_EQ(lines[1], "removeProfile(local.mirelane.setup.x): post-check still_present=true "
                        "post_ids=[local.mirelane.setup.x]");

    // The sim removes for real; the setup profile takes the policies ones
    // with it, a web-filter profile stays.
    sim.setRemoveAnswer(std::nullopt);
    install({"local.mirelane.setup.x", {{"com.apple.mdm", std::string("t"), std::nullopt, std::nullopt}}});
    install({"local.mirelane.policies.p", {}});
    install({"local.mirelane.webfilter.w", {}});
    tool.delay = 3ms;
    ASSERT_TRUE(inspector.removeProfile("local.mirelane.setup.x").has_value());
    lines = diagLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "removeProfile(local.mirelane.setup.x): exit=0 ms=3 out=\"<empty>\"");
    EXPECT_EQ(lines[1], "removeProfile(local.mirelane.setup.x): post-check still_present=false "
                        "post_ids=[local.mirelane.webfilter.w]");
    EXPECT_EQ(inspector.installedProfileIdentifiers().value(), (std::vector<std::string>{"local.mirelane.webfilter.w"}));
}

TEST_F(ProfileInspectorTest, APostCheckThatCannotListStillCountsTheRemovalAsDone) {
    // No store folder and a tool that cannot list: the post-check fails.
    sim.setRemoveAnswer(ProfileToolOutput{0, "removed\n"});
    sim.setShowConfiguration(std::unexpected(std::string("profiles: cannot list")));
    ASSERT_TRUE(inspector.removeProfile("local.mirelane.setup.x").has_value());
    EXPECT_EQ(diagLines(), (std::vector<std::string>{
                               "removeProfile(local.mirelane.setup.x): exit=0 ms=0 out=\"removed\"",
                               "removeProfile(local.mirelane.setup.x): post-check query failed: profiles: cannot list"}));
    // A tool that cannot start is the caller's error.
    sim.setRemoveAnswer(std::unexpected(std::string("No such file or directory")));
    auto failed = inspector.removeProfile("local.mirelane.setup.x");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().description(), "No such file or directory");
}

TEST_F(ProfileInspectorTest, RemovalOutputIsShownTrimmedToFourHundredCharacters) {
    std::string output;
    for (int i = 0; i < 450; ++i) output += "é";
    sim.setRemoveAnswer(ProfileToolOutput{5, "  " + output + "\n"});
    auto failed = inspector.removeProfile("local.mirelane.setup.x");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().text, "profiles remove failed: " + output);
    std::string shown;
    for (int i = 0; i < 400; ++i) shown += "é";
    EXPECT_EQ(diagLines(), (std::vector<std::string>{"removeProfile(local.mirelane.setup.x): exit=5 ms=0 out=\"" +
                                                     shown + "\""}));
    // Output that is not UTF-8 reads as empty.
    sim.setRemoveAnswer(ProfileToolOutput{5, "\xff\xfe"});
    EXPECT_EQ(inspector.removeProfile("local.mirelane.setup.x").error().text, "profiles remove failed: ");
}
