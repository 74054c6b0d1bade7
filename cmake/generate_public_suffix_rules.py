#!/usr/bin/env python3
"""Turns the ICANN section of a public suffix list into a C++ fragment.

Input: the list as the system's publicsuffix package ships it
(public_suffix_list.dat). Output: a fragment that defines the rule text (one
rule per line, no comments, no blank lines, every internationalised label in
its ASCII-compatible "xn--" form, no line feed after the last rule) and the
list's version mark, for PublicSuffixList.cpp to include.

Only the standard library is used, so any python3 will do.
"""
import subprocess
import sys

BEGIN = "// ===BEGIN ICANN DOMAINS==="
END = "// ===END ICANN DOMAINS==="


def ace_label(label):
    if label.isascii():
        return label
    # The list's labels are already in their normalised lower-case form, so
    # the plain Punycode of each label is its A-label.
    return "xn--" + label.encode("punycode").decode("ascii")


def ace_rule(rule):
    prefix = ""
    if rule.startswith("!"):
        prefix, rule = "!", rule[1:]
    return prefix + ".".join(ace_label(label) for label in rule.split("."))


def version_of(lines, path):
    for line in lines:
        if line.startswith("// VERSION:"):
            return line.split(":", 1)[1].strip()
    # Older releases carry no version line; the package version names the release.
    try:
        out = subprocess.run(["dpkg-query", "-W", "-f=${Version}", "publicsuffix"],
                             capture_output=True, text=True, timeout=30, check=True)
        if out.stdout.strip():
            return "debian-publicsuffix-" + out.stdout.strip()
    except (OSError, subprocess.SubprocessError):
        pass
    return "unknown"


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: generate_public_suffix_rules.py <public_suffix_list.dat> <output.inc>")
    source, output = sys.argv[1], sys.argv[2]
    with open(source, encoding="utf-8") as f:
        lines = [line.rstrip("\n") for line in f]

    try:
        start, stop = lines.index(BEGIN), lines.index(END)
    except ValueError:
        sys.exit(f"{source}: no ICANN section markers")
    if stop <= start:
        sys.exit(f"{source}: ICANN section markers out of order")

    rules = []
    for line in lines[start + 1:stop]:
        # A rule is the first whitespace-delimited word of a non-comment line.
        words = line.split()
        if not words or line.lstrip().startswith("//"):
            continue
        rule = ace_rule(words[0].lower())
        if not rule.isascii() or '"' in rule or "\\" in rule:
            sys.exit(f"{source}: unusable rule {words[0]!r}")
        rules.append(rule)
    if not rules:
        sys.exit(f"{source}: empty ICANN section")

    version = version_of(lines, source)
    out = ["// Generated from " + source + " by generate_public_suffix_rules.py; do not edit.",
           f"// {len(rules)} rules of the ICANN section.",
           f'inline constexpr char kPublicSuffixListVersion[] = "{version}";',
           "inline constexpr char kPublicSuffixRuleText[] ="]
    for i, rule in enumerate(rules):
        sep = "" if i == len(rules) - 1 else "\\n"
        out.append(f'    "{rule}{sep}"')
    out[-1] += ";"
    text = "\n".join(out) + "\n"

    # Rewrite only on change, so an unchanged list rebuilds nothing.
    try:
        with open(output, encoding="ascii") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    with open(output, "w", encoding="ascii") as f:
        f.write(text)


if __name__ == "__main__":
    main()
