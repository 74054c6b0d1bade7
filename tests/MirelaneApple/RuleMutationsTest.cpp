#include "MirelaneApple/policy/RuleMutations.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "support/FakeClock.h"

namespace mirelane {
namespace {

using Type = PolicyRule::RuleType;
using Action = PolicyRule::RuleAction;
using namespace std::chrono_literals;

PolicyRule rule(std::string id, Type type, std::string target, Action action) {
    PolicyRule r;
    r.id = std::move(id);
    r.type = type;
    r.target = std::move(target);
    r.action = action;
    r.createdAt = fromUnixSeconds(1'700'000'000);
    return r;
}

std::vector<std::string> ids(const std::vector<PolicyRule>& rules) {
    std::vector<std::string> out;
    for (const auto& r : rules) out.push_back(r.id);
    return out;
}

bool isFreshUuid(const std::string& id) {
    static const std::regex uuid("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");
    return std::regex_match(id, uuid);
}

void expectNewDomainRule(const PolicyRule& r, const std::string& target, Action action,
                         std::optional<Date> expiresAt, const Clock& clock) {
    EXPECT_TRUE(isFreshUuid(r.id)) << r.id;
    EXPECT_EQ(r.type, Type::domain);
    EXPECT_EQ(r.target, target);
    EXPECT_EQ(r.action, action);
    EXPECT_FALSE(r.schedule);
    EXPECT_FALSE(r.timeLimit);
    EXPECT_EQ(r.createdAt, clock.now());
    EXPECT_EQ(r.expiresAt, expiresAt);
    EXPECT_FALSE(r.except);
    EXPECT_TRUE(r.enabled);
}

TEST(RuleMutations, BlockNormalisesAndReplacesBlockAndAllowRulesOnTheDomain) {
    const testing::FakeClock clock;
    const std::vector<PolicyRule> rules = {
        rule("a", Type::domain, "EXAMPLE.com", Action::block),
        rule("b", Type::app, "example.com", Action::block),
        rule("c", Type::domain, "Example.Com", Action::allow),
        rule("d", Type::domain, "other.com", Action::block),
        rule("e", Type::domain, "example.com", Action::timeLimit),
        rule("f", Type::domain, "example.com.", Action::block),
        rule("g", Type::domain, "example.org", Action::block),
    };
    const auto out = RuleMutations::blockDomain(" WWW.Example.COM\n", rules, clock);
    EXPECT_EQ(ids(out), (std::vector<std::string>{"b", "d", "e", "g", out.back().id}));
    expectNewDomainRule(out.back(), "example.com", Action::block, std::nullopt, clock);

    // Blocking again leaves one block rule, with a new id and time.
    testing::FakeClock later;
    later.advance(1h);
    const auto again = RuleMutations::blockDomain("example.com", out, later);
    ASSERT_EQ(again.size(), out.size());
    EXPECT_NE(again.back().id, out.back().id);
    expectNewDomainRule(again.back(), "example.com", Action::block, std::nullopt, later);
}

TEST(RuleMutations, AnEndTimeGivenWithABlockIsDropped) {
    const testing::FakeClock clock;
    const auto out = RuleMutations::upsertDomainRule(Action::block, "example.com", {}, clock.now() + 1h, clock);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_FALSE(out.back().expiresAt);
}

TEST(RuleMutations, TemporaryAllowReplacesOnlyEarlierAllows) {
    const testing::FakeClock clock;
    const Date until = clock.now() + 30min;
    const std::vector<PolicyRule> rules = {rule("block", Type::domain, "example.com", Action::block)};
    const auto first = RuleMutations::allowDomain("example.com", rules, until, clock);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].id, "block");
    expectNewDomainRule(first[1], "example.com", Action::allow, until, clock);

    const auto second = RuleMutations::allowDomain("Example.com", first, until + 1h, clock);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[0].id, "block");
    EXPECT_NE(second[1].id, first[1].id);
    EXPECT_EQ(second[1].expiresAt, until + 1h);
}

TEST(RuleMutations, PermanentAllowLiftsSisterBlocksOfARegistrableDomain) {
    const testing::FakeClock clock;
    struct Case {
        std::string allowed;
        std::vector<PolicyRule> rules;
        std::vector<std::string> kept;  // ids, in order, before the new rule
    };
    const std::vector<Case> cases = {
        {"example.com",
         {rule("1", Type::domain, "example.com", Action::block), rule("2", Type::domain, "example.org", Action::block),
          rule("3", Type::domain, "Example.co.uk", Action::block),
          rule("4", Type::domain, "mail.example.com", Action::block),
          rule("5", Type::domain, "example.com", Action::timeLimit),
          rule("6", Type::domain, "example.net", Action::allow),
          rule("7", Type::app, "example.org", Action::block),
          rule("8", Type::domain, "example.kawasaki.jp", Action::block),  // a public suffix, not a sister
          rule("9", Type::domain, "examples.com", Action::block)},
         {"4", "5", "6", "7", "8", "9"}},
        // Below a registrable domain the first label names a host: no sweep.
        {"mail.example.com",
         {rule("1", Type::domain, "mail.ru", Action::block), rule("2", Type::domain, "mail.example.com", Action::block),
          rule("3", Type::domain, "example.com", Action::block)},
         {"1", "3"}},
        // A single label replaces only rules on that exact name.
        {"localhost",
         {rule("1", Type::domain, "localhost", Action::block), rule("2", Type::domain, "localhost.com", Action::block)},
         {"2"}},
        // A public suffix is no registrable domain: no sweep either.
        {"co.uk",
         {rule("1", Type::domain, "co.com", Action::block), rule("2", Type::domain, "co.uk", Action::block)},
         {"1"}},
        // Under a country suffix the registrable domain has three labels.
        {"www.shop.co.uk",
         {rule("1", Type::domain, "shop.com", Action::block), rule("2", Type::domain, "shop.example.com", Action::block)},
         {"2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.allowed);
        auto out = RuleMutations::allowDomain(c.allowed, c.rules, std::nullopt, clock);
        ASSERT_FALSE(out.empty());
        expectNewDomainRule(out.back(), RuleMutations::normalizeDomain(c.allowed), Action::allow, std::nullopt, clock);
        out.pop_back();
        EXPECT_EQ(ids(out), c.kept);
    }
}

TEST(RuleMutations, BlankDomainsAreNotRefusedHere) {
    const testing::FakeClock clock;
    for (const std::string blank : {"", "   ", "www.", "\n"}) {
        const auto out = RuleMutations::blockDomain(blank, {rule("x", Type::domain, "", Action::allow)}, clock);
        ASSERT_EQ(out.size(), 1u) << "\"" << blank << "\"";
        EXPECT_EQ(out[0].target, "");
        EXPECT_EQ(out[0].action, Action::block);
    }
}

// The one host check of every host that enters from outside (a parent's
// command, the policy pull, the local routes): no control character (C0,
// DEL or C1), no empty label, and the lengths of the ASCII form the filter
// compares (labels of at most 63 bytes, 253 in all) whether or not UTS #46
// takes the name. A label measured in its Unicode bytes passed when its
// conversion failed: 60 bytes that are 67 once converted.
TEST(RuleMutations, HostNameProblemIsTheOneHostCheck) {
    const std::string accented = "abcd\u00fcabcd\u00f6abcd\u00e4abcd\u00e9abcd\u00e8abcd\u00e0abcd\u00e7abcd\u00f1"
                                 "abcd\u00f8abcd\u00e5";  // 60 bytes, "xn--" and 63 more once converted
    ASSERT_EQ(accented.size(), 60u);
    const std::string shortAccented = "abcd\u00fcabcd\u00f6abcd\u00e4abcd\u00e9";  // 24 bytes, 31 converted
    std::string nine;
    for (int i = 0; i < 9; ++i) nine += shortAccented + ".";
    nine += "example";  // 232 bytes as sent, 286 converted
    ASSERT_LE(nine.size(), 253u);
    const std::string longest = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                                std::string(58, 'd') + ".ex";  // 253, and 254 with its root dot
    struct Case {
        std::string host;
        const char* problem;  // the end of the sentence; none: a host name
    };
    const std::vector<Case> cases = {
        {"example.com", nullptr},
        {"Example.COM.", nullptr},
        {"b\u00fccher.example", nullptr},
        {"_dmarc.example", nullptr},
        {longest, nullptr},
        {longest + ".", nullptr},
        {shortAccented + ".example", nullptr},
        {"", nullptr},  // names no host: what that means is the command's own business
        {"a..test", "it has an empty label"},
        {".example.com", "it has an empty label"},
        {"example.com..", "it has an empty label"},
        {".", "it has an empty label"},
        {"a\u0085b.test", "it holds a control character"},
        {"a\u009fb.test", "it holds a control character"},
        {"a\u0080b.test", "it holds a control character"},
        {std::string("a\0b.test", 8), "it holds a control character"},
        {"a\tb.test", "it holds a control character"},
        {"a\x7f" "b.test", "it holds a control character"},
        {"a\xc2" "b.test", "it is not UTF-8 text"},
        {std::string(64, 'a') + ".example", "it has a label longer than 63 characters"},
        {accented + ".example", "it has a label longer than 63 characters"},
        {"_" + accented + ".example", "it has a label longer than 63 characters"},
        {longest + "e", "it is longer than 253 characters"},
        {nine, "it is longer than 253 characters"},
        {std::string(2000, 'a'), "it is longer than 253 characters"},
    };
    for (const Case& c : cases) {
        const auto problem = RuleMutations::hostNameProblem(c.host);
        if (!c.problem) {
            EXPECT_EQ(problem, std::nullopt) << "\"" << c.host << "\"";
            continue;
        }
        ASSERT_TRUE(problem) << "\"" << c.host << "\"";
        EXPECT_TRUE(problem->ends_with(std::string("can't be a host name: ") + c.problem)) << *problem;
        for (char k : *problem) {
            const auto b = static_cast<unsigned char>(k);
            EXPECT_FALSE(b < 0x20 || b == 0x7f) << "the sentence quotes no control character: " << *problem;
        }
        EXPECT_EQ(problem->find("\xc2\x85"), std::string::npos) << *problem;
    }
}

// Every host a rule list names: website targets, and the sites among a
// window's exceptions (apps are no hosts).
TEST(RuleMutations, RulesHostProblemLooksAtEveryHostTheRulesName) {
    auto window = rule("w", Type::category, "gaming", Action::allow);
    window.except = std::vector<std::string>{"Roblox", "fine.example"};
    EXPECT_EQ(RuleMutations::rulesHostProblem({rule("a", Type::domain, "ok.example", Action::block), window}),
              std::nullopt);
    EXPECT_EQ(RuleMutations::rulesHostProblem({rule("a", Type::app, "Some App..", Action::block)}), std::nullopt);
    const auto bad = RuleMutations::rulesHostProblem(
        {rule("a", Type::domain, "ok.example", Action::block), rule("b", Type::domain, "a..test", Action::block)});
    ASSERT_TRUE(bad);
    EXPECT_TRUE(bad->ends_with("it has an empty label")) << *bad;
    window.except->push_back("x\u0085y.example");
    const auto exception = RuleMutations::rulesHostProblem({window});
    ASSERT_TRUE(exception);
    EXPECT_TRUE(exception->ends_with("it holds a control character")) << *exception;
}

TEST(RuleMutations, NormalizeDomain) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {" WWW.Example.COM\n", "example.com"},
        {"www.www.example.com", "www.example.com"},
        {"wwwexample.com", "wwwexample.com"},
        {"m.example.com", "m.example.com"},
        {"www.", ""},
        {"", ""},
        {"  \t ", ""},
        {"Example.com.", "example.com"},
        {" www.example.com. ", "example.com"},
        {"\u00a0münchen.DE", "xn--mnchen-3ya.de"},
        {"WWW.BÜCHER.de", "xn--bcher-kva.de"},
        {"www.xn--bcher-kva.de", "xn--bcher-kva.de"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(RuleMutations::normalizeDomain(in), out) << "\"" << in << "\"";
}

TEST(RuleMutations, FirstLabel) {
    using L = std::optional<std::string>;
    const std::vector<std::pair<std::string, L>> cases = {
        {"Example.com", "example"}, {"mail.example.co.uk", "mail"}, {".a..b.", "a"},
        {"localhost", std::nullopt}, {"localhost.", std::nullopt}, {"", std::nullopt}, {"...", std::nullopt},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(RuleMutations::firstLabel(in), out) << "\"" << in << "\"";
}

TEST(RuleMutations, IsSuperseded) {
    struct Case {
        PolicyRule r;
        bool temporaryAllow;
        std::optional<std::string> label;
        bool superseded;
    };
    const std::vector<Case> cases = {
        {rule("", Type::app, "example.com", Action::block), false, "example", false},
        {rule("", Type::category, "example.com", Action::allow), false, std::nullopt, false},
        {rule("", Type::domain, "EXAMPLE.com", Action::block), false, std::nullopt, true},
        {rule("", Type::domain, "example.com", Action::allow), false, std::nullopt, true},
        {rule("", Type::domain, "example.com", Action::timeLimit), false, std::nullopt, false},
        {rule("", Type::domain, "example.com", Action::autoCloseRecreational), false, "example", false},
        {rule("", Type::domain, "example.com", Action::block), true, std::nullopt, false},
        {rule("", Type::domain, "example.com", Action::allow), true, std::nullopt, true},
        {rule("", Type::domain, "example.org", Action::block), false, "example", true},
        {rule("", Type::domain, "example.org", Action::block), false, std::nullopt, false},
        {rule("", Type::domain, "example.org", Action::allow), false, "example", false},
        {rule("", Type::domain, "example.org", Action::block), false, "other", false},
        {rule("", Type::domain, "example.mail.org", Action::block), false, "example", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RuleMutations::isSuperseded(c.r, "example.com", c.temporaryAllow, c.label), c.superseded)
            << c.r.target << " " << static_cast<int>(c.r.action) << " " << c.temporaryAllow << " "
            << c.label.value_or("-");
    }
}

TEST(RuleMutations, MatchedDomainPrefersTheLongestListedDomain) {
    struct Case {
        std::string host;
        std::vector<std::string> list;
        std::string matched;
    };
    const std::vector<Case> cases = {
        {"a.b.example.com", {"example.com", "B.Example.com"}, "b.example.com"},
        {"A.B.EXAMPLE.COM", {"example.com"}, "example.com"},
        {"example.com", {"example.com"}, "example.com"},
        {"a.example.com.", {"example.com"}, "example.com"},       // a trailing full stop does not count
        {"a.example.com", {"example.com."}, "example.com"},
        {"notexample.com", {"example.com"}, "notexample.com"},     // needs a whole-label boundary
        {"x.y.news.example.co.uk", {}, "example.co.uk"},          // the registrable domain
        {"x.y.news.example.co.uk", {"other.org"}, "example.co.uk"},
        {"a.kept.example.com", {"kept.example.com", "aaaaaaaaaaaaaaaaaaaaaaaa.com"}, "kept.example.com"},
        {"a.b.c", {"c", "b.c"}, "b.c"},
    };
    for (const auto& c : cases) EXPECT_EQ(RuleMutations::matchedDomain(c.host, c.list), c.matched) << c.host;
}

TEST(RuleMutations, SiblingDomainsExpandToTheOwningAppsDomains) {
    using V = std::vector<std::string>;
    EXPECT_EQ(RuleMutations::siblingDomains("YOUTU.BE"),
              (V{"youtube.com", "youtu.be", "ytimg.com", "googlevideo.com", "youtube-nocookie.com"}));
    EXPECT_EQ(RuleMutations::siblingDomains("discord.gg"), (V{"discord.com", "discordapp.com", "discord.gg"}));
    EXPECT_EQ(RuleMutations::siblingDomains("Example.COM"), V{"Example.COM"});
    EXPECT_EQ(RuleMutations::siblingDomains("www.youtube.com"), V{"www.youtube.com"});
    EXPECT_EQ(RuleMutations::siblingDomains(""), V{""});
}

}  // namespace
}  // namespace mirelane
