/*
 * Runs python_parser::parse_module over a table of accepted and rejected snippets and over
 * hand-written sources, then reads the resulting Tree through body() and as<T> downcasts. Node
 * ranges are checked by slicing the same text the parser was given. The tests pin down exact error
 * wording, identifier normalisation, literal decoding, coding declarations and soft keywords. They
 * also check parameter sorting, a nesting limit on a small stack, and parsing on several threads
 * at once.
 */
#include "python/python_parser.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "python/python_syntax.hpp"
#include "testenv/python_syntax_cases.hpp"

namespace {

using namespace python_syntax;

// Used only on sources expected to hold at least one statement; the EXPECT records a failure but
// does not stop the lookup.
const Stmt& first_statement(const Tree& tree) {
  EXPECT_FALSE(tree.body().empty());
  return *tree.body()[0];
}

// Ranges are half-open byte offsets, so the length is end - start; Range{3, 8} over the BOM test's
// text yields "(a).b".
std::string_view slice(std::string_view text, Range r) { return text.substr(r.start, r.end - r.start); }

TEST(PythonParserTest, AcceptsAndRejectsTheSnippetTable) {
  std::vector<testenv::SyntaxCase> cases = testenv::load_syntax_cases();
  ASSERT_GT(cases.size(), 100u);
  // Every rejection message must end with this position suffix, anchored at the end of the
  // message.
  const std::regex position(R"( at line [0-9]+ column [0-9]+$)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + ": " + c.what);
    auto tree = python_parser::parse_module(c.source);
    // Snippets of kind "accept" or "3.14" must parse; every other kind must fail with a message
    // holding its fragment and a position.
    if (c.kind == "accept" || c.kind == "3.14") {
      EXPECT_TRUE(tree.ok()) << (tree.ok() ? "" : tree.error().message());
      continue;
    }
    // ASSERT stops the whole test at the first snippet that parses when it should not, because
    // error() is read next.
    ASSERT_FALSE(tree.ok());
    const std::string& message = tree.error().message();
    EXPECT_NE(message.find(c.fragment), std::string::npos) << message;
    EXPECT_TRUE(std::regex_search(message, position)) << message;
    // Messages must fit on one line.
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  }
}

TEST(PythonParserTest, ErrorNamesLineAndCharacterColumn) {
  auto tree = python_parser::parse_module("x = 1\nñ = (1,\n  2]\n");
  ASSERT_FALSE(tree.ok());
  EXPECT_EQ(tree.error().message(),
            "closing parenthesis ']' does not match opening parenthesis '(' at line 3 column 4");
  // Columns count characters from 1: the two-byte sequence after "y = " is one column, so '$'
  // lands in column 13, not byte 14.
  tree = python_parser::parse_module("if x:\n    y = \xC3\xA9 + $\n");
  ASSERT_FALSE(tree.ok());
  EXPECT_EQ(tree.error().message(), "invalid character '$' at line 2 column 13");
}

TEST(PythonParserTest, DefinitionRangesStartAtTheKeywordAndEndAtTheLastStatement) {
  const std::string text =
      "@decorator\n"
      "def f(x):\n"
      "    return x;  # trailing\n"
      "\n"
      "# comment after\n"
      "@a.b(1)\n"
      "async def g(): pass;\n"
      "class C(Base):\n"
      "    def m(self):\n"
      "        if x:\n"
      "            y = 1\n"
      "        else:\n"
      "            z = (1,\n"
      "                 2)\n"
      "\n";
  auto tree = python_parser::parse_module(text);
  ASSERT_TRUE(tree.ok()) << tree.error().message();
  ASSERT_EQ(tree->body().size(), 3u);
  const auto& f = as<FunctionDef>(*tree->body()[0]);
  EXPECT_EQ(f.kind, StmtKind::FunctionDef);
  // The decorator line lies before the range, and the range stops after "return x", leaving out
  // the ';' and the comment.
  EXPECT_EQ(slice(text, f.range), "def f(x):\n    return x");
  ASSERT_EQ(f.decorator_list.size(), 1u);
  // A decorator's range holds its expression only, without the '@'.
  EXPECT_EQ(slice(text, f.decorator_list[0]->range), "decorator");
  const auto& g = as<FunctionDef>(*tree->body()[1]);
  EXPECT_EQ(g.kind, StmtKind::AsyncFunctionDef);
  EXPECT_EQ(slice(text, g.range), "async def g(): pass");
  const auto& c = as<ClassDef>(*tree->body()[2]);
  EXPECT_EQ(slice(text, c.range).substr(0, 14), "class C(Base):");
  EXPECT_EQ(slice(text, c.range).back(), ')');
  // The text ends with ")\n\n", so size - 2 is just past ')': the class ends with its last nested
  // statement, not at the blank line.
  EXPECT_EQ(c.range.end, text.size() - 2);
  ASSERT_EQ(c.bases.size(), 1u);
  EXPECT_EQ(as<Name>(*c.bases[0]).id, "Base");
  const auto& m = as<FunctionDef>(*c.body[0]);
  EXPECT_EQ(m.range.end, c.range.end);
  EXPECT_EQ(m.args->args[0]->arg, "self");
}

TEST(PythonParserTest, RangesCountTheBomAndFollowParentheses) {
  const std::string text = "\xEF\xBB\xBF(a).b = [x, (y)]\n";
  auto tree = python_parser::parse_module(text);
  ASSERT_TRUE(tree.ok()) << tree.error().message();
  const auto& assign = as<Assign>(first_statement(*tree));
  // The three BOM bytes are counted, so the first statement starts at offset 3.
  EXPECT_EQ(assign.range.start, 3u);
  const Expr& target = *assign.targets[0];
  // The Attribute starts at the '(' because its first token is the parenthesis.
  EXPECT_EQ(slice(text, target.range), "(a).b");
  EXPECT_EQ(as<Attribute>(target).ctx, ExprContext::Store);
  EXPECT_EQ(slice(text, as<Attribute>(target).value->range), "a");
  const auto& list = as<List>(*assign.value);
  // A parenthesised element's own range leaves out its parentheses; "(y)" slices to "y".
  EXPECT_EQ(slice(text, list.elts[1]->range), "y");
}

TEST(PythonParserTest, IdentifiersAreNfkcNormalised) {
  const std::string text = "\xEF\xBD\x86\xEF\xBD\x95\xEF\xBD\x8C\xEF\xBD\x8C = \xE2\x84\x8C.x\n";  // ｆｕｌｌ = ℌ.x
  auto tree = python_parser::parse_module(text);
  ASSERT_TRUE(tree.ok()) << tree.error().message();
  const auto& assign = as<Assign>(first_statement(*tree));
  EXPECT_EQ(as<Name>(*assign.targets[0]).id, "full");
  const auto& attr = as<Attribute>(*assign.value);
  EXPECT_EQ(as<Name>(*attr.value).id, "H");
  EXPECT_EQ(attr.attr, "x");
  // "x" is left unchanged by normalisation, so attr is a view into text at size - 2, just before
  // the final newline.
  EXPECT_EQ(attr.attr.data(), text.data() + text.size() - 2);  // unchanged names are views
}

TEST(PythonParserTest, ImportsKeepTheirModulesLevelsAndAliases) {
  auto tree = python_parser::parse_module(
      "import a . b as c, d\nfrom ...pkg.sub import (x as y, z,)\nfrom . import *\n");
  ASSERT_TRUE(tree.ok()) << tree.error().message();
  const auto& imp = as<Import>(*tree->body()[0]);
  ASSERT_EQ(imp.names.size(), 2u);
  // The spaces around the dot are dropped when the dotted name is stored.
  EXPECT_EQ(imp.names[0]->name, "a.b");
  EXPECT_EQ(imp.names[0]->asname, "c");
  EXPECT_EQ(imp.names[1]->name, "d");
  EXPECT_TRUE(imp.names[1]->asname.empty());
  const auto& from = as<ImportFrom>(*tree->body()[1]);
  EXPECT_EQ(from.module, "pkg.sub");
  // Each leading dot adds one to level; the module name keeps none of them.
  EXPECT_EQ(from.level, 3u);
  ASSERT_EQ(from.names.size(), 2u);
  EXPECT_EQ(from.names[0]->asname, "y");
  const auto& star = as<ImportFrom>(*tree->body()[2]);
  EXPECT_TRUE(star.module.empty());
  EXPECT_EQ(star.level, 1u);
  EXPECT_EQ(star.names[0]->name, "*");
}

TEST(PythonParserTest, StringConstantsAreDecodedAndJoined) {
  struct Case {
    std::string source;
    ConstantKind kind;
    std::string value;
  };
  const Case cases[] = {
      {"'plain'", ConstantKind::Str, "plain"},
      {R"('a\tb\x41\u00e9\N{BULLET}\101\q')", ConstantKind::Str, "a\tbA\xC3\xA9\xE2\x80\xA2" "A\\q"},
      {R"(r'\n' "x" '''y''')", ConstantKind::Str, "\\nxy"},
      {R"(b'\xff\u1234' rb'\n')", ConstantKind::Bytes, "\xff\\u1234\\n"},
      {"'line\\\ncontinued'", ConstantKind::Str, "linecontinued"},
      {"'''a\r\nb'''", ConstantKind::Str, "a\nb"},
      {"0x_FF", ConstantKind::Int, "0x_FF"},
      {"1.5e3j", ConstantKind::Complex, "1.5e3j"},
      {"...", ConstantKind::Ellipsis, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    auto tree = python_parser::parse_module(c.source + "\n");
    ASSERT_TRUE(tree.ok()) << tree.error().message();
    const auto& constant = as<Constant>(*as<ExprStmt>(first_statement(*tree)).value);
    EXPECT_EQ(constant.value_kind, c.kind);
    EXPECT_EQ(constant.value, c.value);
  }
}

TEST(PythonParserTest, FStringsHoldTheirFieldsAndLiteralParts) {
  // Expected values: "a{{b" gives literal "a{b", then field x with 'r' and a nested spec. The "y="
  // field adds its text "y=" to the literal "c" and gets conversion 'r'. The implicitly joined 'd'
  // becomes a fifth part.
  const std::string text = "f'a{{b{x!r:>{w}}c{y=}' 'd'\n";
  auto tree = python_parser::parse_module(text);
  ASSERT_TRUE(tree.ok()) << tree.error().message();
  const auto& joined = as<JoinedStr>(*as<ExprStmt>(first_statement(*tree)).value);
  // The JoinedStr range covers both concatenated literals.
  EXPECT_EQ(slice(text, joined.range), "f'a{{b{x!r:>{w}}c{y=}' 'd'");
  ASSERT_EQ(joined.values.size(), 5u);
  EXPECT_EQ(as<Constant>(*joined.values[0]).value, "a{b");
  const auto& field = as<FormattedValue>(*joined.values[1]);
  EXPECT_EQ(field.conversion, 'r');
  EXPECT_EQ(slice(text, field.value->range), "x");
  const auto& spec = as<JoinedStr>(*field.format_spec);
  ASSERT_EQ(spec.values.size(), 2u);
  EXPECT_EQ(as<Constant>(*spec.values[0]).value, ">");
  EXPECT_EQ(as<Name>(*as<FormattedValue>(*spec.values[1]).value).id, "w");
  EXPECT_EQ(as<Constant>(*joined.values[2]).value, "cy=");
  EXPECT_EQ(as<FormattedValue>(*joined.values[3]).conversion, 'r');
  EXPECT_EQ(as<Constant>(*joined.values[4]).value, "d");
}

TEST(PythonParserTest, CodingDeclarationsMapRangesToTheStoredBytes) {
  // latin-1: the name é is one byte in the file, two in the tree's text
  const std::string text = "# -*- coding: latin-1 -*-\nx\xE9 = 'caf\xE9'; y = 1\n";
  auto tree = python_parser::parse_module(text);
  ASSERT_TRUE(tree.ok()) << tree.error().message();
  ASSERT_EQ(tree->body().size(), 2u);
  const auto& assign = as<Assign>(*tree->body()[0]);
  EXPECT_EQ(as<Name>(*assign.targets[0]).id, "x\xC3\xA9");
  EXPECT_EQ(as<Constant>(*assign.value).value, "caf\xC3\xA9");
  // Ranges are offsets into the stored latin-1 bytes, so the slice shows one-byte characters even
  // though the name and the value above were turned into UTF-8.
  EXPECT_EQ(slice(text, assign.range), "x\xE9 = 'caf\xE9'");
  EXPECT_EQ(slice(text, tree->body()[1]->range), "y = 1");

  // Without a declaration the source must be UTF-8, and a lone high byte is not.
  EXPECT_FALSE(python_parser::parse_module("x = '\xE9'\n").ok());  // not UTF-8 without a declaration
  auto unknown = python_parser::parse_module("# coding: no-such-encoding\n");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "unknown encoding: no-such-encoding at line 1 column 1");
  // A BOM together with a declaration of any encoding other than UTF-8 is rejected.
  EXPECT_FALSE(python_parser::parse_module("\xEF\xBB\xBF# coding: latin-1\n").ok());
}

TEST(PythonParserTest, MatchAndSoftKeywordsAreToldApartByWhatFollows) {
  auto tree = python_parser::parse_module(
      "match x:\n    case [a, *_]: pass\nmatch = 1\nmatch[x]: int = 3\nmatch (y):\n    case C(k=v): pass\n");
  ASSERT_TRUE(tree.ok()) << tree.error().message();
  ASSERT_EQ(tree->body().size(), 4u);
  EXPECT_EQ(tree->body()[0]->kind, StmtKind::Match);
  EXPECT_EQ(tree->body()[1]->kind, StmtKind::Assign);
  EXPECT_EQ(tree->body()[2]->kind, StmtKind::AnnAssign);
  const auto& m = as<Match>(*tree->body()[3]);
  const auto& cls = as<MatchClass>(*m.cases[0]->pattern);
  EXPECT_EQ(cls.kwd_attrs[0], "k");
  // The keyword pattern v is a capture, stored as MatchAs with name "v".
  EXPECT_EQ(as<MatchAs>(*cls.kwd_patterns[0]).name, "v");
}

TEST(PythonParserTest, ParametersAreSortedIntoTheirKinds) {
  // Expected sorting: a and b before '/' are positional-only, c is regular, *d is the vararg, e
  // and g are keyword-only, and **h is the kwarg.
  auto tree = python_parser::parse_module("def f(a, b=1, /, c=2, *d: int, e, g=3, **h): pass\n");
  ASSERT_TRUE(tree.ok()) << tree.error().message();
  const Arguments& args = *as<FunctionDef>(first_statement(*tree)).args;
  ASSERT_EQ(args.posonlyargs.size(), 2u);
  ASSERT_EQ(args.args.size(), 1u);
  EXPECT_EQ(args.args[0]->arg, "c");
  // defaults covers b and c, the positional parameters that have a default.
  EXPECT_EQ(args.defaults.size(), 2u);
  ASSERT_NE(args.vararg, nullptr);
  EXPECT_EQ(as<Name>(*args.vararg->annotation).id, "int");
  ASSERT_EQ(args.kwonlyargs.size(), 2u);
  ASSERT_EQ(args.kw_defaults.size(), 2u);
  // e has no default, so its slot in kw_defaults is null while g's holds 3.
  EXPECT_EQ(args.kw_defaults[0], nullptr);
  EXPECT_NE(args.kw_defaults[1], nullptr);
  EXPECT_EQ(args.kwarg->arg, "h");
}

// Deep nesting is a syntax error, even on a thread with a small stack.
TEST(PythonParserTest, DeepNestingIsAnErrorNotACrash) {
  // Each deep case must fail: 5000 unary operators, 3000 nested not, lambda, conditional or
  // right-associative power, and 300 nested brackets.
  const std::vector<std::string> deep = {
      "x = " + std::string(5000, '-') + "1\n",
      "x = " + std::string(5000, '~') + "1\n",
      "x = " + [] { std::string s; for (int i = 0; i < 3000; ++i) s += "not "; return s; }() + "y\n",
      "x = " + [] { std::string s; for (int i = 0; i < 3000; ++i) s += "lambda: "; return s; }() + "1\n",
      "x = " + [] { std::string s; for (int i = 0; i < 3000; ++i) s += "a if b else "; return s; }() + "c\n",
      "x = " + [] { std::string s = "a"; for (int i = 0; i < 3000; ++i) s += " ** a"; return s; }() + "\n",
      std::string(300, '(') + std::string(300, ')') + "\n",
      std::string(300, '[') + std::string(300, ']') + "\n",
  };
  // These must still parse on the same stack: 900 unary minus, 199 parentheses, 5000-long chains
  // of + or postfix calls and subscripts, and 20000 elif branches.
  const std::vector<std::string> fine = {
      "x = " + std::string(900, '-') + "1\n",
      "x = " + std::string(199, '(') + "1" + std::string(199, ')') + "\n",
      "x = " + [] { std::string s = "a"; for (int i = 0; i < 5000; ++i) s += " + a"; return s; }() + "\n",
      "x = " + [] { std::string s = "a"; for (int i = 0; i < 5000; ++i) s += ".b(c)[d]"; return s; }() + "\n",
      [] { std::string s = "if a:\n    pass\n"; for (int i = 0; i < 20000; ++i) s += "elif b:\n    pass\n"; return s; }(),
  };
  // Carries the inputs to the thread and gets back one 1 or 0 per case, deep cases first, then
  // fine.
  struct Work {
    const std::vector<std::string>* deep;
    const std::vector<std::string>* fine;
    std::vector<int> results;
  } work{&deep, &fine, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 1 << 20 gives the thread a 1 MiB stack.
  pthread_attr_setstacksize(&attr, 1 << 20);
  pthread_t thread;
  // A lambda without captures converts to the plain function pointer pthread_create needs.
  auto run = [](void* p) -> void* {
    auto* w = static_cast<Work*>(p);
    for (const auto& s : *w->deep) w->results.push_back(python_parser::parse_module(s).ok() ? 1 : 0);
    for (const auto& s : *w->fine) w->results.push_back(python_parser::parse_module(s).ok() ? 1 : 0);
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, &work), 0);
  // The join must come before results is read, since only the thread writes it.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  ASSERT_EQ(work.results.size(), deep.size() + fine.size());
  for (size_t i = 0; i < deep.size(); ++i) EXPECT_EQ(work.results[i], 0) << "deep case " << i;
  for (size_t i = 0; i < fine.size(); ++i) EXPECT_EQ(work.results[deep.size() + i], 1) << "fine case " << i;
}

TEST(PythonParserTest, ParsesOnManyThreadsAtOnce) {
  std::string text;
  for (int i = 0; i < 200; ++i) {
    // Each class adds an f-string default and a comprehension, so every round builds a fair share
    // of node kinds.
    text += "class C" + std::to_string(i) + "(B):\n    def m(self, x=f'{y!r}'):\n        return [z for z in x]\n";
  }
  std::vector<std::thread> threads;
  std::vector<int> ok(8, 0);
  for (int t = 0; t < 8; ++t) {
    // Each thread writes only ok[t], so the counters need no locking.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        auto tree = python_parser::parse_module(text);
        // A round counts only if all 200 classes were parsed and the last is named C199.
        ok[size_t(t)] += tree.ok() && tree->body().size() == 200 &&
                         as<ClassDef>(*tree->body()[199]).name == "C199";
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int n : ok) EXPECT_EQ(n, 20);
}

}  // namespace
