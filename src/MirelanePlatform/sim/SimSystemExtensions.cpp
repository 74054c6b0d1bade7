#include "MirelanePlatform/sim/SimSystemExtensions.h"

#include <algorithm>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "MirelaneApple/coding/JSONParse.h"
#include "MirelanePlatform/base/BuildInfo.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/sim/SimControl.h"

#include <plist/plist.h>
#include <uuid/uuid.h>

namespace mirelane {

namespace {

using Mode = SimSystemExtensions::Answer::Mode;

std::optional<Mode> modeFromText(std::string_view text) {
    static const std::pair<std::string_view, Mode> table[] = {
        {"answer", Mode::answer},       {"never", Mode::never},         {"fail", Mode::fail},
        {"twice", Mode::twice},         {"finished", Mode::finished},   {"replacing", Mode::replacing},
        {"needsApproval", Mode::needsApproval},
    };
    for (const auto& [name, mode] : table)
        if (name == text) return mode;
    return std::nullopt;
}

std::optional<std::string> textMember(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

bool boolMember(const nlohmann::json& object, const char* key, bool fallback) {
    const auto it = object.find(key);
    return it != object.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

std::string stateText(const SysextProperties& p) {
    if (p.uninstalling) return "terminated waiting to uninstall on reboot";
    if (p.awaitingApproval) return "activated waiting for user";
    return p.enabled ? "activated enabled" : "activated disabled";
}

std::vector<SysextProperties> entriesFrom(const nlohmann::json& list) {
    std::vector<SysextProperties> entries;
    for (const auto& entry : list) {
        if (!entry.is_object()) continue;
        SysextProperties p;
        p.identifier = textMember(entry, "identifier").value_or("");
        p.shortVersion = textMember(entry, "shortVersion").value_or("");
        p.version = textMember(entry, "version").value_or("");
        p.bundlePath = textMember(entry, "bundlePath").value_or("");
        p.enabled = boolMember(entry, "enabled", false);
        p.awaitingApproval = boolMember(entry, "awaitingApproval", false);
        p.uninstalling = boolMember(entry, "uninstalling", false);
        entries.push_back(std::move(p));
    }
    return entries;
}

SimSystemExtensions::Answer answerFrom(const nlohmann::json& object) {
    SimSystemExtensions::Answer answer;
    if (const auto mode = textMember(object, "answer")) {
        if (const auto m = modeFromText(*mode)) {
            answer.mode = *m;
        } else {
            simcontrol::appendLog(SimSystemExtensions::kFacility, "unknown answer \"" + *mode + "\"; answering");
        }
    }
    if (const auto delay = object.find("delayMs"); delay != object.end() && delay->is_number_unsigned())
        answer.delay = std::chrono::milliseconds(std::min<std::uint64_t>(delay->get<std::uint64_t>(), 3'600'000));
    if (auto error = textMember(object, "error")) answer.error = std::move(*error);
    if (const auto code = object.find("errorCode"); code != object.end() && code->is_number_integer()) {
        const auto value = code->get<std::int64_t>();
        if (value >= 0 && value <= 1'000'000) answer.errorCode = static_cast<int>(value);
    }
    answer.changesNothing = boolMember(object, "changesNothing", false);
    return answer;
}

// What one call sees: the in-memory script with the file's members laid over it.
struct Scripted {
    std::vector<SysextProperties> extensions;
    std::optional<SimSystemExtensions::Answer> answer;  // from the file, when it names one
    std::optional<std::expected<std::string, std::string>> listing;
    std::optional<SimSystemExtensions::Answer> activation;
    std::optional<SimSystemExtensions::Answer> deactivation;
    std::map<std::string, bool> approvalAwaited;  // from the file's "approval"
    std::optional<bool> deactivateAfterReboot;
};

void overlayFile(Scripted& s) {
    const auto text = simcontrol::readScript(SimSystemExtensions::kFacility);
    if (!text) return;
    const auto parsed = parseJSON(*text);
    if (!parsed || !parsed->is_object()) {
        simcontrol::appendLog(SimSystemExtensions::kFacility, "script is not a JSON object; ignored");
        return;
    }
    const nlohmann::json& script = *parsed;
    if (const auto list = script.find("extensions"); list != script.end() && list->is_array())
        s.extensions = entriesFrom(*list);
    if (textMember(script, "answer")) s.answer = answerFrom(script);
    if (const auto a = script.find("activation"); a != script.end() && a->is_object()) s.activation = answerFrom(*a);
    if (const auto d = script.find("deactivation"); d != script.end() && d->is_object())
        s.deactivation = answerFrom(*d);
    if (const auto approval = script.find("approval"); approval != script.end() && approval->is_object()) {
        for (const auto& [id, decision] : approval->items())
            if (decision.is_string()) s.approvalAwaited[id] = decision.get<std::string>() == "await";
    }
    if (const auto r = script.find("deactivateAfterReboot"); r != script.end() && r->is_boolean())
        s.deactivateAfterReboot = r->get<bool>();
    if (auto error = textMember(script, "listingError")) {
        s.listing = std::unexpected(std::move(*error));
    } else if (auto listing = textMember(script, "listing")) {
        s.listing = std::move(*listing);
    }
}

}  // namespace

SimSystemExtensions::SimSystemExtensions() : extensions_(defaultExtensions()) {}

nlohmann::json SimSystemExtensions::entriesJSON(const std::vector<SysextProperties>& entries) {
    auto list = nlohmann::json::array();
    for (const auto& p : entries)
        list.push_back({{"identifier", p.identifier},
                        {"shortVersion", p.shortVersion},
                        {"version", p.version},
                        {"bundlePath", p.bundlePath},
                        {"enabled", p.enabled},
                        {"awaitingApproval", p.awaitingApproval},
                        {"uninstalling", p.uninstalling}});
    return list;
}

SimSystemExtensions::~SimSystemExtensions() { deliveries_.stop(); }

std::vector<SysextProperties> SimSystemExtensions::defaultExtensions() {
    std::vector<SysextProperties> list;
    // The folder names the system would have chosen, fixed so that a sandbox
    // can lay the bundles' files where the records point.
    const std::pair<const char*, const char*> installed[] = {
        {kSiftwallIdentifier, "5A1E0F7C-51F7-4A11-8000-000000000001"},
        {kExecwardenIdentifier, "5A1E0F7C-E8EC-4A11-8000-000000000002"},
    };
    for (const auto& [id, folder] : installed) {
        SysextProperties p;
        p.identifier = id;
        p.shortVersion = build::kVersion;
        p.version = build::kBuildNumber;
        p.bundlePath = std::string("/Library/SystemExtensions/") + folder + "/" + id + ".systemextension";
        p.enabled = true;
        list.push_back(std::move(p));
    }
    return list;
}

std::string SimSystemExtensions::listingFor(const std::vector<SysextProperties>& extensions) {
    std::string out = std::to_string(extensions.size()) + " extension(s)\n";
    out += "--- com.apple.system_extension.endpoint_security\n";
    out += "enabled\tactive\tteamID\tbundleID (version)\tname\t[state]\n";
    for (const auto& p : extensions) {
        const std::string name = p.identifier.substr(p.identifier.rfind('.') + 1);
        out += std::string(p.enabled ? "*" : " ") + "\t" + (p.enabled && !p.uninstalling ? "*" : " ") + "\t" +
               build::kTeamID + "\t" + p.identifier + " (" + p.shortVersion + "/" + p.version + ")\t" + name + "\t[" +
               stateText(p) + "]\n";
    }
    return out;
}

void SimSystemExtensions::setExtensions(std::vector<SysextProperties> extensions) {
    {
        std::lock_guard lock(mutex_);
        extensions_ = std::move(extensions);
    }
    // The copies set here are the installed ones from now on: a registry
    // left by earlier requests under a sandbox root no longer holds.
    if (Paths::isSandboxed()) {
        std::lock_guard lock(registryMutex_);
        std::error_code ec;
        std::filesystem::remove(registryPath(), ec);
    }
}

void SimSystemExtensions::setAnswer(Answer answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
}

void SimSystemExtensions::queueAnswers(std::vector<Answer> answers) {
    std::lock_guard lock(mutex_);
    for (auto& a : answers) queued_.push_back(std::move(a));
}

void SimSystemExtensions::setListing(std::optional<std::expected<std::string, std::string>> listing) {
    std::lock_guard lock(mutex_);
    listing_ = std::move(listing);
}

void SimSystemExtensions::deliver(std::chrono::milliseconds delay, std::function<void()> work) {
    deliveries_.deliver(delay, std::move(work));
}

void SimSystemExtensions::waitForDeliveries() { (void)deliveries_.joinPending(); }

void SimSystemExtensions::submitPropertiesRequest(const std::string& identifier, Callback callback) {
    ++requests_;
    Scripted s;
    Answer answer;
    {
        std::lock_guard lock(mutex_);
        s.extensions = extensions_;
        if (!queued_.empty()) {
            answer = std::move(queued_.front());
            queued_.pop_front();
        } else {
            answer = answer_;
        }
    }
    overlayFile(s);
    if (s.answer) answer = *s.answer;
    s.extensions = installedCopies(s.extensions, approvals(s.approvalAwaited));

    SysextRequestEvent event;
    std::string did;
    switch (answer.mode) {
    case Mode::answer:
    case Mode::twice:
        event.kind = SysextRequestEvent::Kind::foundProperties;
        for (const auto& p : s.extensions)
            if (p.identifier == identifier) event.properties.push_back(p);
        did = "answered " + std::to_string(event.properties.size()) + " record(s)";
        if (answer.mode == Mode::twice) did += ", twice";
        break;
    case Mode::fail:
        event.kind = SysextRequestEvent::Kind::failed;
        event.error = answer.error;
        did = "failed: " + answer.error;
        break;
    case Mode::finished:
        event.kind = SysextRequestEvent::Kind::finishedWithResult;
        event.result = answer.result;
        did = "finished with result " + std::to_string(answer.result);
        break;
    case Mode::replacing:
        event.kind = SysextRequestEvent::Kind::replacingExtension;
        did = "asked for a replacement action";
        break;
    case Mode::needsApproval:
        event.kind = SysextRequestEvent::Kind::needsUserApproval;
        did = "asked for user approval";
        break;
    case Mode::never:
        did = "left unanswered";
        break;
    }
    if (answer.delay.count() > 0 && answer.mode != Mode::never)
        did += " after " + std::to_string(answer.delay.count()) + " ms";
    simcontrol::appendLog(kFacility, "propertiesRequest " + identifier + ": " + did);
    if (answer.mode == Mode::never) return;
    const int times = answer.mode == Mode::twice ? 2 : 1;
    deliver(answer.delay, [callback = std::move(callback), event = std::move(event), times] {
        for (int i = 0; i < times; ++i) (void)callback(event);
    });
}

std::filesystem::path SimSystemExtensions::hostAppBundle() const { return Paths::appBundle(); }

std::expected<std::string, std::string> SimSystemExtensions::listText(std::chrono::seconds) {
    ++listings_;
    Scripted s;
    {
        std::lock_guard lock(mutex_);
        s.extensions = extensions_;
        s.listing = listing_;
    }
    overlayFile(s);
    s.extensions = installedCopies(s.extensions, approvals(s.approvalAwaited));
    if (!s.listing) s.listing = listingFor(s.extensions);
    simcontrol::appendLog(kFacility, s.listing->has_value() ? "systemextensionsctl list"
                                                            : "systemextensionsctl list failed: " + s.listing->error());
    return *s.listing;
}


namespace {

std::optional<std::vector<SysextProperties>> readRegistry() {
    const auto path = SimSystemExtensions::registryPath();
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return std::nullopt;
    const auto text = files::readFile(path);
    if (!text) {
        simcontrol::appendLog(SimSystemExtensions::kFacility, "registry unreadable; using the scripted copies");
        return std::nullopt;
    }
    const auto parsed = parseJSON(*text);
    if (!parsed || !parsed->is_array()) {
        simcontrol::appendLog(SimSystemExtensions::kFacility, "registry is not a JSON array; using the scripted copies");
        return std::nullopt;
    }
    return entriesFrom(*parsed);
}

void writeRegistry(const std::vector<SysextProperties>& copies) {
    (void)files::makeDirectories(simcontrol::folder());
    const auto text = SimSystemExtensions::entriesJSON(copies).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    if (!files::writeFileAtomically(SimSystemExtensions::registryPath(), text, 0644))
        simcontrol::appendLog(SimSystemExtensions::kFacility, "registry could not be written");
}

std::filesystem::path installFolder() { return Paths::under("/Library/SystemExtensions"); }

// Removes the folder the system made for an installed copy (only one of
// ours, under /Library/SystemExtensions of the root).
void removeCopyFiles(const SysextProperties& copy) {
    if (copy.bundlePath.empty()) return;
    const auto bundle = Paths::under(copy.bundlePath).lexically_normal();
    const auto folder = bundle.parent_path();
    const auto base = installFolder().lexically_normal();
    if (folder.parent_path() != base) return;
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}

std::string plistString(plist_t dict, const char* key) {
    plist_t node = plist_dict_get_item(dict, key);
    if (!node || plist_get_node_type(node) != PLIST_STRING) return "unknown";
    char* value = nullptr;
    plist_get_string_val(node, &value);
    std::string out = value ? value : "unknown";
    std::free(value);
    return out;
}

// CFBundleShortVersionString and CFBundleVersion of a bundle ("unknown"
// where missing).
std::pair<std::string, std::string> bundleVersions(const std::filesystem::path& bundle) {
    const auto bytes = files::readFile(bundle / "Contents" / "Info.plist", 1 << 20);
    if (!bytes) return {"unknown", "unknown"};
    plist_t root = nullptr;
    plist_from_memory(bytes->data(), static_cast<uint32_t>(bytes->size()), &root);
    std::unique_ptr<void, void (*)(plist_t)> owned(root, plist_free);
    if (!root || plist_get_node_type(root) != PLIST_DICT) return {"unknown", "unknown"};
    return {plistString(root, "CFBundleShortVersionString"), plistString(root, "CFBundleVersion")};
}

std::string newFolderName() {
    uuid_t id;
    uuid_generate(id);
    char text[37];
    uuid_unparse_upper(id, text);
    return text;
}

SysextRequestEvent failure(int code, std::string text) {
    SysextRequestEvent event;
    event.kind = SysextRequestEvent::Kind::failed;
    event.errorCode = code;
    event.error = std::move(text);
    return event;
}

SysextRequestEvent finished(int result) {
    SysextRequestEvent event;
    event.kind = SysextRequestEvent::Kind::finishedWithResult;
    event.result = result;
    return event;
}

}  // namespace

struct SimSystemExtensions::ChangeScript {
    Answer answer;
    std::vector<SysextProperties> fallback;
    Approvals approvals;
    bool afterReboot = false;
};

std::filesystem::path SimSystemExtensions::registryPath() {
    return simcontrol::folder() / (std::string(kFacility) + "-registry.json");
}

SimSystemExtensions::Approvals SimSystemExtensions::approvals(const std::map<std::string, bool>& fromFile) {
    Approvals a;
    {
        std::lock_guard lock(mutex_);
        a.awaited = approvalAwaited_;
        a.allowed = approvalAllowed_;
    }
    for (const auto& [id, wait] : fromFile) {
        if (wait) {
            a.awaited.insert(id);
            a.allowed.erase(id);
        } else {
            a.awaited.erase(id);
            a.allowed.insert(id);
        }
    }
    return a;
}

void SimSystemExtensions::setRequestAnswer(RequestKind kind, Answer answer) {
    std::lock_guard lock(mutex_);
    requestAnswers_[kind] = std::move(answer);
}

void SimSystemExtensions::queueRequestAnswers(RequestKind kind, std::vector<Answer> answers) {
    std::lock_guard lock(mutex_);
    for (auto& a : answers) queuedRequestAnswers_[kind].push_back(std::move(a));
}

void SimSystemExtensions::setApprovalAwaited(const std::string& identifier, bool awaited) {
    std::lock_guard lock(mutex_);
    if (awaited) {
        approvalAwaited_.insert(identifier);
        approvalAllowed_.erase(identifier);
    } else if (approvalAwaited_.erase(identifier) > 0) {
        approvalAllowed_.insert(identifier);
    }
}

void SimSystemExtensions::setDeactivationAfterReboot(bool afterReboot) {
    std::lock_guard lock(mutex_);
    deactivateAfterReboot_ = afterReboot;
}

SimSystemExtensions::ChangeScript SimSystemExtensions::changeScript(RequestKind kind) {
    ChangeScript cs;
    Scripted s;
    {
        std::lock_guard lock(mutex_);
        s.extensions = extensions_;
        auto& queued = queuedRequestAnswers_[kind];
        if (!queued.empty()) {
            cs.answer = std::move(queued.front());
            queued.pop_front();
        } else if (const auto it = requestAnswers_.find(kind); it != requestAnswers_.end()) {
            cs.answer = it->second;
        }
        cs.afterReboot = deactivateAfterReboot_;
    }
    overlayFile(s);
    const auto& fromFile = kind == RequestKind::activation ? s.activation : s.deactivation;
    if (fromFile) cs.answer = *fromFile;
    if (s.deactivateAfterReboot) cs.afterReboot = *s.deactivateAfterReboot;
    cs.approvals = approvals(s.approvalAwaited);
    cs.fallback = std::move(s.extensions);
    return cs;
}

std::vector<SysextProperties> SimSystemExtensions::installedLocked(const std::vector<SysextProperties>& fallback,
                                                                   const Approvals& approvals) {
    auto copies = readRegistry().value_or(fallback);
    // The user's approval lets the waiting copy in, in place of the copies
    // it replaces, and finishes the activations waiting for it.
    std::set<std::string> decided;
    for (const auto& p : copies)
        if (p.awaitingApproval && approvals.allowed.contains(p.identifier) &&
            !approvals.awaited.contains(p.identifier))
            decided.insert(p.identifier);
    if (decided.empty()) return copies;
    std::vector<SysextProperties> kept;
    for (auto& p : copies) {
        if (!decided.contains(p.identifier) || p.uninstalling) {
            kept.push_back(std::move(p));
        } else if (p.awaitingApproval) {
            p.awaitingApproval = false;
            p.enabled = true;
            kept.push_back(std::move(p));
        } else {
            removeCopyFiles(p);
        }
    }
    writeRegistry(kept);
    std::vector<Callback> waiting;
    {
        std::lock_guard lock(mutex_);
        for (const auto& id : decided) {
            auto node = awaiting_.extract(id);
            if (!node.empty())
                for (auto& cb : node.mapped()) waiting.push_back(std::move(cb));
        }
    }
    for (const auto& id : decided) simcontrol::appendLog(kFacility, "approval granted for " + id);
    for (auto& cb : waiting)
        deliver(std::chrono::milliseconds(0), [cb = std::move(cb)] { (void)cb(finished(0)); });
    return kept;
}

std::vector<SysextProperties> SimSystemExtensions::installedCopies(const std::vector<SysextProperties>& fallback,
                                                                   const Approvals& approvals) {
    std::lock_guard lock(registryMutex_);
    return installedLocked(fallback, approvals);
}

void SimSystemExtensions::submitActivationRequest(const std::string& identifier, Callback callback) {
    submitChange(RequestKind::activation, identifier, std::move(callback));
}

void SimSystemExtensions::submitDeactivationRequest(const std::string& identifier, Callback callback) {
    submitChange(RequestKind::deactivation, identifier, std::move(callback));
}

void SimSystemExtensions::submitChange(RequestKind kind, const std::string& identifier, Callback callback) {
    const bool activation = kind == RequestKind::activation;
    ++(activation ? activations_ : deactivations_);
    const std::string name = std::string(activation ? "activationRequest " : "deactivationRequest ") + identifier;
    auto cs = changeScript(kind);
    const Answer& answer = cs.answer;
    if (answer.mode == Mode::never) {
        simcontrol::appendLog(kFacility, name + ": left unanswered");
        return;
    }
    const std::string after =
        answer.delay.count() > 0 ? " after " + std::to_string(answer.delay.count()) + " ms" : std::string();
    if (answer.changesNothing) {
        simcontrol::appendLog(kFacility, name + ": completed, copies left as they were" + after);
        deliver(answer.delay, [callback = std::move(callback), event = finished(answer.result)] {
            (void)callback(event);
        });
        return;
    }
    if (answer.mode == Mode::fail) {
        simcontrol::appendLog(kFacility, name + ": failed with code " + std::to_string(answer.errorCode) + after);
        deliver(answer.delay, [callback = std::move(callback), event = failure(answer.errorCode, answer.error)] {
            (void)callback(event);
        });
        return;
    }

    // "finished" scripts the result an activation reports (1: after a restart).
    const int completion = answer.mode == Mode::finished ? answer.result : 0;
    std::vector<SysextRequestEvent> events;
    // Replaced copies: out of the registry at once, their files gone a
    // moment later, as the system lets the old copy end after the switch.
    std::vector<SysextProperties> retired;
    bool waitsForApproval = false;
    std::string did;
    {
        std::lock_guard lock(registryMutex_);
        auto copies = installedLocked(cs.fallback, cs.approvals);
        if (activation) {
            const auto source =
                hostAppBundle() / "Contents" / "Library" / "SystemExtensions" / (identifier + ".systemextension");
            std::error_code ec;
            if (!std::filesystem::is_directory(source, ec)) {
                events.push_back(failure(4, "The operation couldn\u2019t be completed. (OSSystemExtensionErrorDomain "
                                            "error 4.)"));
                did = "failed: no such extension in the app";
            } else {
                const auto [shortVersion, version] = bundleVersions(source);
                const auto live = std::find_if(copies.begin(), copies.end(), [&](const SysextProperties& p) {
                    return p.identifier == identifier && p.enabled && !p.uninstalling;
                });
                waitsForApproval = cs.approvals.awaited.contains(identifier);
                if (live != copies.end() && live->shortVersion == shortVersion && live->version == version &&
                    !waitsForApproval) {
                    events.push_back(finished(completion));
                    did = "already active at " + shortVersion + "/" + version;
                } else {
                    const auto folder = newFolderName();
                    const auto dest = installFolder() / folder / (identifier + ".systemextension");
                    (void)files::makeDirectories(dest.parent_path());
                    std::filesystem::copy(source, dest, std::filesystem::copy_options::recursive, ec);
                    SysextProperties copy;
                    copy.identifier = identifier;
                    copy.shortVersion = shortVersion;
                    copy.version = version;
                    copy.bundlePath = "/Library/SystemExtensions/" + folder + "/" + identifier + ".systemextension";
                    copy.enabled = !waitsForApproval;
                    copy.awaitingApproval = waitsForApproval;
                    std::vector<SysextProperties> kept;
                    for (auto& p : copies) {
                        // A new copy takes the place of an earlier one still
                        // waiting, and of the enabled copy once it is let in.
                        const bool replaced = p.identifier == identifier && !p.uninstalling &&
                                              (p.awaitingApproval || !waitsForApproval);
                        if (replaced) {
                            if (p.enabled && !waitsForApproval) {
                                SysextRequestEvent replacing;
                                replacing.kind = SysextRequestEvent::Kind::replacingExtension;
                                replacing.existing = p;
                                replacing.replacement = copy;
                                events.push_back(std::move(replacing));
                            }
                            retired.push_back(std::move(p));
                        } else {
                            kept.push_back(std::move(p));
                        }
                    }
                    kept.push_back(copy);
                    writeRegistry(kept);
                    if (waitsForApproval) {
                        SysextRequestEvent approval;
                        approval.kind = SysextRequestEvent::Kind::needsUserApproval;
                        events.push_back(std::move(approval));
                        did = "installed " + copy.bundlePath + " awaiting approval";
                    } else {
                        events.push_back(finished(completion));
                        did = "activated " + copy.bundlePath;
                    }
                }
            }
        } else {
            std::vector<SysextProperties> kept;
            int found = 0;
            for (auto& p : copies) {
                if (p.identifier != identifier) {
                    kept.push_back(std::move(p));
                    continue;
                }
                ++found;
                if (cs.afterReboot) {
                    p.uninstalling = true;
                    p.awaitingApproval = false;
                    kept.push_back(std::move(p));
                } else {
                    removeCopyFiles(p);
                }
            }
            if (found == 0) {
                events.push_back(failure(4, "The operation couldn\u2019t be completed. (OSSystemExtensionErrorDomain "
                                            "error 4.)"));
                did = "failed: not installed";
            } else {
                writeRegistry(kept);
                events.push_back(finished(cs.afterReboot ? 1 : 0));
                did = cs.afterReboot ? "marked " + std::to_string(found) + " copy(ies) for removal at restart"
                                     : "removed " + std::to_string(found) + " copy(ies)";
            }
        }
    }
    if (answer.mode == Mode::twice) did += ", answered twice";
    simcontrol::appendLog(kFacility, name + ": " + did + after);
    if (waitsForApproval) {
        std::lock_guard lock(mutex_);
        awaiting_[identifier].push_back(callback);
    }
    if (!retired.empty())
        deliver(answer.delay + std::chrono::seconds(1), [retired = std::move(retired)] {
            for (const auto& p : retired) removeCopyFiles(p);
        });
    const int times = answer.mode == Mode::twice ? 2 : 1;
    deliver(answer.delay, [callback = std::move(callback), events = std::move(events), times] {
        for (std::size_t i = 0; i < events.size(); ++i) {
            const bool last = i + 1 == events.size();
            for (int t = 0; t < (last ? times : 1); ++t) (void)callback(events[i]);
        }
    });
}

}  // namespace mirelane
