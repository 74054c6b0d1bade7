#!/usr/bin/env python3
"""Checks cmake/unity_batches.py: which pairs of files it keeps out of one
batch (a table of small C++ files), and how it splits a folder.

    unity_batches_test.py <path of cmake/unity_batches.py>
"""

import importlib.util
import os
import sys
import tempfile
import unittest

_spec = importlib.util.spec_from_file_location("unity_batches", sys.argv[1] if len(sys.argv) > 1 else
                                               os.path.join(os.path.dirname(__file__), "../../cmake/unity_batches.py"))
ub = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(ub)

ANON = "namespace mirelane {{\nnamespace {{\n{}\n}}  // namespace\n}}  // namespace mirelane\n"

# (what the case shows, file A, file B, whether they must be kept apart)
CASES = [
    ("the same helper in both",
     ANON.format("int helper() { return 1; }"), ANON.format("int helper() { return 2; }"), True),
    ("different helpers",
     ANON.format("int helperA() { return 1; }"), ANON.format("int helperB() { return 2; }"), False),
    ("the same constant in both",
     ANON.format("constexpr int kNow = 1;"), ANON.format("constexpr long kNow = 2;"), True),
    ("the same fixture class in both",
     ANON.format("class Fixture : public Base {};"), ANON.format("struct Fixture { int x; };"), True),
    ("one only declares the class the other defines",
     ANON.format("class Fixture;"), "namespace mirelane { class Other {}; }\n", False),
    ("the same alias of the same type",
     ANON.format("using Bytes = std::vector<std::uint8_t>;"),
     ANON.format("using Bytes = std::vector<std::uint8_t>;"), False),
    ("the same alias of different types",
     ANON.format("using Kind = A::Kind;"), ANON.format("using Kind = B::Kind;"), True),
    ("the same using-declaration",
     ANON.format("using testing::contains;"), ANON.format("using testing::contains;"), False),
    ("a helper the other file calls without declaring it",
     ANON.format("std::string text(int n) { return {}; }"),
     "namespace mirelane {\nvoid f() { auto t = text(3); }\n}\n", True),
    ("a helper whose name the other file gives its own local",
     ANON.format("std::string rows() { return {}; }"),
     "namespace mirelane {\nvoid f() { std::string rows = g(); use(rows); }\n}\n", False),
    ("a member of the same name does not count",
     ANON.format("int size() { return 0; }"), "int f(const V& v) { return v.size() + p->size(); }\n", False),
    ("a macro left defined, used by the other",
     "#define CHECKED(x) (x)\n", "int f() { return CHECKED(1); }\n", True),
    ("a macro undefined again",
     "#define CHECKED(x) (x)\nint a = CHECKED(1);\n#undef CHECKED\n", "int f() { return CHECKED(1); }\n", False),
    ("external functions of a named namespace may overload",
     "namespace mirelane {\nstd::string describe(const A& a) { return {}; }\n}\n",
     "namespace mirelane {\nstd::string describe(const B& b) { return {}; }\n}\n", False),
    ("namespace-scope constants of a named namespace are the file's own",
     "namespace mirelane {\nconst std::string kName = \"a\";\n}\n",
     "namespace mirelane {\nconst std::string kName = \"b\";\n}\n", True),
    ("a member definition is nobody's name",
     "namespace mirelane {\nvoid Foo::run() {}\n}\n", ANON.format("void run() {}"), False),
    # Shapes that once hid the declarations after them.
    ("after a default argument in braces",
     ANON.format("int first(std::optional<int> x = {}) { return 0; }\nint later() { return 1; }"),
     ANON.format("int later() { return 2; }"), True),
    ("after a function template",
     ANON.format("template <class T>\nT first(const T& v) { return v; }\nint later() { return 1; }"),
     ANON.format("int later() { return 2; }"), True),
    ("after operator() and operator= definitions",
     "namespace mirelane {\nvoid Hook::operator()(int) const {}\nHook& Hook::operator=(Hook&&) noexcept "
     "{ return *this; }\nnamespace {\nint later() { return 1; }\n}  // namespace\n}\n",
     ANON.format("int later() { return 2; }"), True),
    ("after a lambda initialiser",
     ANON.format("const auto first = [] { return 1; }();\nint later() { return 1; }"),
     ANON.format("int later() { return 2; }"), True),
    ("braces and names inside literals and comments",
     ANON.format("const char* kBody = R\"({\"helper\": 1})\";\n// int helper();\nconst char* kText = \"}\";"),
     ANON.format("int helper() { return 2; }"), False),
]


class ClashTable(unittest.TestCase):
    def test_cases(self):
        for what, a, b, apart in CASES:
            with self.subTest(what):
                self.assertEqual(ub.clash(ub.file_names(a), ub.file_names(b)), apart,
                                 "names: %s" % sorted(ub.clashing_names(ub.file_names(a), ub.file_names(b))))


class Batches(unittest.TestCase):
    def write(self, root, name, text):
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as fh:
            fh.write(text)
        return name

    def test_a_folder_splits_into_near_equal_batches_and_clashing_files_apart(self):
        with tempfile.TemporaryDirectory() as root:
            files = [self.write(root, "t/F%02d.cpp" % i, ANON.format("int own%d() { return 0; }" % i))
                     for i in range(9)]
            # Two files with the same helper, and a file of another folder.
            files.append(self.write(root, "t/G1.cpp", ANON.format("int shared() { return 1; }")))
            files.append(self.write(root, "t/G2.cpp", ANON.format("int shared() { return 2; }")))
            files.append(self.write(root, "u/H.cpp", ANON.format("int own0() { return 0; }")))
            result = ub.batches(ub.Scanner(root, None), files, 4)
            batched = [f for _, group in result for f in group]
            self.assertEqual(len(batched), len(set(batched)))
            for _, group in result:
                self.assertLessEqual(len(group), 4)
                self.assertEqual(len({os.path.dirname(f) for f in group}), 1)
                self.assertFalse({"t/G1.cpp", "t/G2.cpp"} <= set(group))
            # t/ in batches of four in name order: F00-F03, F04-F07, then F08
            # and G1; G2 cannot join G1 and is compiled by itself, as is u/H.cpp.
            self.assertEqual([g for _, g in result][2], ["t/F08.cpp", "t/G1.cpp"])
            self.assertEqual(sorted(len(g) for _, g in result), [2, 4, 4])
            self.assertNotIn("t/G2.cpp", batched)
            self.assertNotIn("u/H.cpp", batched)

    def test_a_changed_file_is_read_again(self):
        with tempfile.TemporaryDirectory() as root:
            cache = os.path.join(root, "cache")
            a = self.write(root, "t/A.cpp", ANON.format("int one() { return 1; }"))
            b = self.write(root, "t/B.cpp", ANON.format("int two() { return 2; }"))
            scanner = ub.Scanner(root, cache)
            self.assertEqual(len(ub.batches(scanner, [a, b], 8)), 1)
            scanner.save()
            self.write(root, b, ANON.format("int one() { return 2; }") + "\n")
            self.assertEqual(ub.batches(ub.Scanner(root, cache), [a, b], 8), [])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=1)
