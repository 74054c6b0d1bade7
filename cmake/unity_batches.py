#!/usr/bin/env python3
"""Splits each target's sources into unity batches whose files cannot clash.

    unity_batches.py --root DIR --max N --requests LIST --out FILE.cmake [--cache FILE]

LIST holds one "<target> <source>" line per source, the source relative to
--root. Each target's files are batched per folder, in name order, at most N
to a batch. Two files never share a batch when a name one of them declares
for itself alone (in an anonymous namespace, `static`, a namespace-scope
constant, a type, an alias, a macro it leaves defined) is declared by the
other too, or is a name the other uses: in one translation unit the second
would see the first's (a redefinition, an ambiguous call, or a macro
expanding in the wrong place).

The C++ is read with a small tokenizer, not a compiler: it knows comments,
string and character literals (raw ones too), preprocessor lines, braces and
the usual shapes of a namespace-scope declaration. What it misreads can only
cost a smaller batch or, at worst, a clash the compiler then reports.

Writes FILE.cmake, which sets MIRELANE_UNITY_<target> (the target's batch
names) and MIRELANE_UNITY_<target>_<batch> (the batch's files, in order) for
each batch of two or more files; a file alone in its batch is left to be
compiled by itself. --explain prints the names that keep two files apart.
"""

import argparse
import os
import pickle
import re
import sys

_TOKEN = re.compile(
    r"""
    (?P<raw>(?:u8|u|U|L)?R"(?P<delim>[^()\\\s"]{0,16})\((?:.|\n)*?\)(?P=delim)")
  | (?P<str>(?:u8|u|U|L)?"(?:\\.|[^"\\\n])*")
  | (?P<chr>(?:u8|u|U|L)?'(?:\\.|[^'\\\n])+')
  | (?P<lc>//[^\n]*)
  | (?P<bc>/\*(?:.|\n)*?\*/)
  | (?P<pp>^[ \t]*\#(?:\\\n|[^\n])*)
  | (?P<num>\.?[0-9](?:[eEpP][+-]|[0-9A-Za-z_.'])*)
  | (?P<id>[A-Za-z_]\w*)
  | (?P<op>::|->|\.\.\.|[^\sA-Za-z_0-9])
  | (?P<ws>\s+)
    """,
    re.VERBOSE | re.MULTILINE,
)
_DEFINE = re.compile(r"^[ \t]*#[ \t]*define[ \t]+([A-Za-z_]\w*)")
_UNDEF = re.compile(r"^[ \t]*#[ \t]*undef[ \t]+([A-Za-z_]\w*)")
_MACRO_CALL = re.compile(r"^[A-Z][A-Z0-9_]*$")
# Macros whose first argument is the name of what they define.
_NAMING_MACRO = re.compile(r"^(MATCHER|ACTION)(_P\d*)?$")
_CLASS_KEYS = {"class", "struct", "union", "enum"}
# Words after which an identifier is an operand, not a declarator.
_NOT_A_TYPE = {"return", "case", "throw", "co_return", "co_yield", "co_await", "delete", "new", "else", "do",
               "sizeof", "alignof", "typeid", "goto", "not", "and", "or", "using", "namespace", "typename"}
_TYPE_OPERATORS = {"decltype", "alignas", "alignof", "sizeof", "noexcept", "__attribute__", "requires"}


def tokens(text):
    """(kind, text) pairs; comments and blanks dropped, literals kept as one token."""
    out = []
    defined, undefined = set(), set()
    for m in _TOKEN.finditer(text):
        kind = m.lastgroup
        if kind in ("ws", "lc", "bc"):
            continue
        if kind == "pp":
            line = m.group()
            if d := _DEFINE.match(line):
                defined.add(d.group(1))
                undefined.discard(d.group(1))
            elif u := _UNDEF.match(line):
                undefined.add(u.group(1))
            continue
        if kind in ("raw", "str", "chr"):
            out.append(("lit", ""))
        else:
            out.append((kind, m.group()))
    return out, defined - undefined


def _skip_balanced(toks, i, open_, close):
    """Index just past the group that opens at toks[i]."""
    depth = 0
    while i < len(toks):
        t = toks[i][1]
        if t == open_:
            depth += 1
        elif t == close:
            depth -= 1
            if depth == 0:
                return i + 1
        i += 1
    return i


def _skip_angles(toks, i):
    """Index just past the template argument list that opens at toks[i] ('<')."""
    depth = 0
    while i < len(toks):
        t = toks[i][1]
        if t == "<":
            depth += 1
        elif t == ">":
            depth -= 1
        elif t == ">>":
            depth -= 2
        elif t in ("(", "["):
            i = _skip_balanced(toks, i, t, ")" if t == "(" else "]")
            continue
        elif t in (";", "{", "}"):
            return i
        i += 1
        if depth <= 0:
            return i
    return i


def _declared_name(stmt, internal_scope):
    """The name a namespace-scope statement declares for its file alone, or None."""
    s = [t for t in stmt if t[1] not in ("inline",)]
    # Attributes.
    while len(s) >= 2 and s[0][1] == "[" and s[1][1] == "[":
        s = s[_skip_balanced(s, 0, "[", "]"):]
    if not s:
        return None
    first = s[0][1]
    if first == "template":
        if len(s) > 1 and s[1][1] == "<":
            s = s[_skip_angles(s, 1):]
        else:
            return None  # an explicit instantiation
        if not s:
            return None
        first = s[0][1]
    if first in ("static_assert", "extern", "friend", "namespace"):
        return None
    if first == "using":
        if len(s) >= 3 and s[1][0] == "id" and s[2][1] == "=":
            # An alias may be declared again for the very same type.
            return (s[1][1], " ".join(t[1] for t in s[3:]))
        if len(s) >= 4 and s[1][1] != "namespace" and s[-1][0] == "id" and s[-2][1] == "::":
            # A using-declaration names what it brings in, as an alias would;
            # it only clashes with another declaration of the name.
            return (s[-1][1], " ".join(t[1] for t in s[1:]).lstrip(": "), "using")
        return None
    if first == "typedef":
        names = [t[1] for t in s if t[0] == "id"]
        return names[-1] if names else None
    has_static = any(t[1] == "static" for t in s)
    # A class, struct, union or enum definition.
    head = []
    for t in s:
        if t[1] in ("(", "=", "{"):
            break
        head.append(t)
    keys = [k for k, t in enumerate(head) if t[1] in _CLASS_KEYS]
    if keys:
        k = keys[0] + 1
        while k < len(head) and head[k][1] in ("class", "struct", "final"):
            k += 1
        while k < len(head) and head[k][1] == "[":
            k = _skip_balanced(head, k, "[", "]")
        if k >= len(head) or head[k][0] != "id":
            return None
        name = head[k][1]
        rest = head[k + 1:]
        if rest and rest[0][1] in ("<", "::"):
            return None  # a specialisation, or a nested class defined outside
        if not any(t[1] == "{" for t in s):
            return None  # only declared here
        return name
    # A function or a variable: the identifier before the first parenthesis at
    # the top level, else before the initialiser or the end.
    i = 0
    while i < len(s):
        t = s[i][1]
        if t == "<" and i > 0 and s[i - 1][0] == "id":
            i = _skip_angles(s, i)
            continue
        if t == "[":
            i = _skip_balanced(s, i, "[", "]")
            continue
        if t == "(":
            prev = s[i - 1] if i > 0 else None
            if prev and prev[1] in _TYPE_OPERATORS:
                i = _skip_balanced(s, i, "(", ")")
                continue
            if prev is None:
                return None
            if prev[0] != "id":
                # operator==, operator<<: named by the operator.
                ops = [k for k in range(i) if s[k][1] == "operator"]
                if not ops or (ops[-1] > 0 and s[ops[-1] - 1][1] == "::"):
                    return None
                return "operator" + "".join(x[1] for x in s[ops[-1] + 1:i])
            if i >= 2 and s[i - 2][1] == "::":
                return None  # a member or a function of another namespace
            if _MACRO_CALL.match(prev[1]):
                if _NAMING_MACRO.match(prev[1]) and i + 1 < len(s) and s[i + 1][0] == "id":
                    return s[i + 1][1]
                return None
            if not internal_scope and not has_static:
                # A function with external linkage: defined once in the program.
                return None
            return prev[1]
        if t in ("=", "{", ";"):
            break
        i += 1
    names = [k for k in range(i) if s[k][0] == "id"]
    if not names:
        return None
    k = names[-1]
    if k > 0 and s[k - 1][1] == "::":
        return None
    if internal_scope or has_static:
        return s[k][1]
    # Namespace-scope constants have internal linkage.
    words = {t[1] for t in s[:i]}
    if ("const" in words or "constexpr" in words) and "extern" not in words:
        return s[k][1]
    return None


def _opens_function_body(head):
    """Whether a "{" after these words opens a function's body (which ends the
    declaration) rather than a class's body or an initialiser (after which it
    goes on to its ";")."""
    # Past the template parameter lists, whose `class` and `=` say nothing.
    while len(head) >= 2 and head[0] == "template" and head[1] == "<":
        angles = 0
        for k in range(1, len(head)):
            angles += {"<": 1, ">": -1, ">>": -2}.get(head[k], 0)
            if angles <= 0:
                break
        head = head[k + 1:]
    depth = 0
    saw_parenthesis = False
    operator_name = False
    for k, w in enumerate(head):
        if k > 0 and head[k - 1] == "operator":
            operator_name = w in ("(", "[")  # operator(), operator[]
            continue  # operator=, operator==
        if operator_name:
            operator_name = False
            continue  # the ")" or "]" of the operator's name
        if w in ("(", "["):
            if depth == 0 and w == "(":
                saw_parenthesis = True
            depth += 1
        elif w in (")", "]"):
            depth -= 1
        elif depth == 0 and w == "=" and not saw_parenthesis:
            return False  # an initialiser: `auto f = [] {...};`
        elif depth == 0 and w in _CLASS_KEYS and not saw_parenthesis:
            return False  # `struct X : Base {...};`
    return saw_parenthesis


def file_names(text):
    """(names the file declares for itself, identifiers it uses, macros it leaves
    defined, the declared names that are its own rather than brought in).

    The declared names map each name to what declares it: the aliased type for
    an alias (the same alias twice is allowed), else None."""
    toks, macros = tokens(text)
    declared = {}
    used = set()

    brought_in = set()

    def declare(name):
        if name is None:
            return
        key, alias = (name[0], name[1]) if isinstance(name, tuple) else (name, None)
        if isinstance(name, tuple) and len(name) > 2:
            brought_in.add(key)
        if key in declared and declared[key] != alias:
            alias = None
        declared[key] = alias
    # The identifiers the file uses unqualified, less those it declares itself
    # somewhere (a local variable, a parameter, a member): a file that has a
    # variable `rows` of its own does not mind another's helper `rows()`.
    bound = set()
    for k, (kind, t) in enumerate(toks):
        if kind != "id":
            continue
        before = toks[k - 1] if k > 0 else ("op", "")
        after = toks[k + 1][1] if k + 1 < len(toks) else ""
        if before[1] in (".", "->", "::"):
            continue
        if (before[0] == "id" and before[1] not in _NOT_A_TYPE) or before[1] in (">", "&", "&&", "*"):
            if after in ("=", ";", ",", ")", "{", "[", ":", "("):
                bound.add(t)
                continue
        used.add(t)
    used -= bound
    # Scopes: "anon", "ns" (named or global), "link" (extern "C").
    scopes = ["ns"]
    stmt = []
    i = 0
    n = len(toks)
    depth = 0  # of parentheses and brackets within the statement
    while i < n:
        kind, t = toks[i]
        if t in ("(", "["):
            depth += 1
        elif t in (")", "]"):
            depth = max(0, depth - 1)
        elif t == "{" and depth > 0:
            # A braced argument (a default `= {}`, a lambda's body).
            stmt += [("op", "{"), ("op", "}")]
            i = _skip_balanced(toks, i, "{", "}")
            continue
        if t == "{":
            words = [x[1] for x in stmt]
            if words and words[0] in ("namespace", "inline") and "namespace" in words[:2] and \
                    all(x[0] == "id" or x[1] == "::" for x in stmt):
                named = [w for w in words if w not in ("namespace", "inline", "::")]
                scopes.append("ns" if named else "anon")
                stmt = []
                i += 1
                continue
            if words == ["extern", ""] or (stmt and stmt[0][1] == "extern" and len(stmt) == 2 and stmt[1][0] == "lit"):
                scopes.append("link")
                stmt = []
                i += 1
                continue
            # A body or a braced initialiser.
            end = _skip_balanced(toks, i, "{", "}")
            head = [x[1] for x in stmt]
            stmt = stmt + [toks[i]]
            i = end
            if _opens_function_body(head):
                declare(_declared_name(stmt, scopes.count("anon") > 0))
                stmt = []
                depth = 0
            continue
        if t == "}":
            if len(scopes) > 1:
                scopes.pop()
            stmt = []
            depth = 0
            i += 1
            continue
        if t == ";":
            if stmt:
                declare(_declared_name(stmt, scopes.count("anon") > 0))
            stmt = []
            depth = 0
            i += 1
            continue
        stmt.append((kind, t))
        i += 1
    for m in macros:
        declared[m] = None
    # Names only brought in by using-declarations mind no other file's use.
    own = frozenset(k for k in declared if k not in brought_in or declared[k] is None)
    return declared, used, macros, own


def clashing_names(a, b):
    """The names that keep two files out of one batch."""
    da, ua, ma, oa = a
    db, ub, mb, ob = b
    names = set()
    for name in da.keys() & db.keys():
        if da[name] is None or da[name] != db[name]:
            names.add(name)
    # A name one file declares for itself, used by the other without declaring it.
    names |= (oa - db.keys()) & ub
    names |= (ob - da.keys()) & ua
    names |= (ma & ub) | (mb & ua)
    return names


def clash(a, b):
    return bool(clashing_names(a, b))


class Scanner:
    """file_names() of each file, kept between runs by size and modification time."""

    def __init__(self, root, cache_path):
        self.root = root
        self.cache_path = cache_path
        self.entries = {}
        self.changed = False
        if cache_path:
            try:
                with open(cache_path, "rb") as fh:
                    cached = pickle.load(fh)
                if cached.get("version") == _CACHE_VERSION:
                    self.entries = cached["entries"]
            except (OSError, EOFError, pickle.PickleError, AttributeError, KeyError, TypeError):
                self.entries = {}

    def names(self, relative):
        path = os.path.join(self.root, relative)
        st = os.stat(path)
        stamp = (st.st_size, st.st_mtime_ns)
        entry = self.entries.get(relative)
        if entry and entry[0] == stamp:
            return entry[1]
        with open(path, encoding="utf-8", errors="replace") as fh:
            result = file_names(fh.read())
        self.entries[relative] = (stamp, result)
        self.changed = True
        return result

    def save(self):
        if self.cache_path and self.changed:
            temporary = self.cache_path + ".tmp"
            with open(temporary, "wb") as fh:
                pickle.dump({"version": _CACHE_VERSION, "entries": self.entries}, fh)
            os.replace(temporary, self.cache_path)


_CACHE_VERSION = 7


def batches(scanner, files, most):
    """[(batch name, [files])] for one target's files, batches of one left out."""
    by_folder = {}
    for f in sorted(files):
        by_folder.setdefault(os.path.dirname(f), []).append(f)
    result = []
    for folder, members in sorted(by_folder.items()):
        info = {f: scanner.names(f) for f in members}
        count = len(members)
        # Near-equal batches: ceil(count / most) of them when nothing clashes.
        size = -(-count // -(-count // most))
        groups = []
        for f in members:
            for g in groups:
                if len(g) < size and not any(clash(info[f], info[o]) for o in g):
                    g.append(f)
                    break
            else:
                groups.append([f])
        key = re.sub(r"[^A-Za-z0-9_]", "_", folder)
        for index, g in enumerate(groups):
            if len(g) >= 2:
                result.append((f"{key}_{index}", g))
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True, help="the top of the tree; files are named relative to it")
    parser.add_argument("--max", type=int, required=True, help="the most files in one batch")
    parser.add_argument("--requests", required=True, help="lines of <target> <file>")
    parser.add_argument("--out", required=True, help="the CMake script to write")
    parser.add_argument("--cache", help="where to keep what each file declares between runs")
    parser.add_argument("--explain", action="store_true", help="print each clash that splits a folder")
    args = parser.parse_args()
    targets = {}
    with open(args.requests, encoding="utf-8") as fh:
        for line in fh:
            if line.strip():
                target, relative = line.rstrip("\n").split(" ", 1)
                targets.setdefault(target, []).append(relative)
    scanner = Scanner(args.root, args.cache)
    lines = []
    for target, files in targets.items():
        names = []
        for name, group in batches(scanner, files, args.max):
            names.append(name)
            lines.append(f'set(MIRELANE_UNITY_{target}_{name} "{";".join(group)}")')
        lines.append(f'set(MIRELANE_UNITY_{target} "{";".join(names)}")')
        if args.explain:
            for a in files:
                for b in files:
                    if a < b and os.path.dirname(a) == os.path.dirname(b):
                        common = clashing_names(scanner.names(a), scanner.names(b))
                        if common:
                            print("clash", a, b, " ".join(sorted(common)))
    scanner.save()
    text = "\n".join(lines) + "\n"
    old = None
    if os.path.exists(args.out):
        with open(args.out, encoding="utf-8") as fh:
            old = fh.read()
    if old != text:
        with open(args.out, "w", encoding="utf-8") as fh:
            fh.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
