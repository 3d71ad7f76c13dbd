/*
 * Tests the JavaScript and TypeScript pass. Table cases check how relative specifiers resolve to
 * files. A second test checks that import_specifiers returns exactly what a search of the whole
 * head with the same pattern returns, although it tries the pattern only near the words import and
 * require.
 */
#include <gtest/gtest.h>

#include <random>

#include "graph/multilang.hpp"
#include "support/regex.hpp"
#include "testenv/multilang_test_repo.hpp"

namespace multilang {
namespace {

using testrepo::PassCase;

TEST(JsTsPass, RelativeSpecifiersResolve) {
  // Resolution tries base plus each suffix in kSuffixes order, then base/index plus a suffix, then
  // base itself. So './lib/a' takes a.ts over a.js, '../shared' takes shared.ts over
  // shared/index.ts, './b.js' takes b.js, and './c.js' never reaches c.ts. Only specifiers
  // starting with ./ or ../ are followed. Repeated targets and the file itself are dropped. An
  // import must begin its line after white space, while require needs only a non-word character or
  // a line start before it.
  const std::vector<PassCase> cases = {
      {"TypeScript before JavaScript",
       {},
       {{"src/app.ts", "import { a } from './lib/a'\n"}, {"src/lib/a.ts", ""}, {"src/lib/a.js", ""}},
       3,
       {"src/app.ts -imports-> src/lib/a.ts"}},
      {"a file before a directory index",
       {},
       {{"src/app.ts", "import x from '../shared'\n"}, {"shared.ts", ""}, {"shared/index.ts", ""}},
       3,
       {"src/app.ts -imports-> shared.ts"}},
      {"a directory index",
       {},
       {{"src/app.ts", "import x from \"../shared\";\n"}, {"shared/index.js", ""}},
       2,
       {"src/app.ts -imports-> shared/index.js"}},
      {"an import list over several lines",
       {},
       {{"a.ts", "import {\n  b,\n  c,\n} from '../x'\nimport {\n d } from './b'\n"}, {"b.tsx", ""}},
       2,
       {"a.ts -imports-> b.tsx"}},
      {"side-effect import and require",
       {{"web/x.py", ""}},
       {{"web/main.js", "  import './polyfill'\n"}, {"web/polyfill.js", ""},
        {"lib/run.cjs", "const m = require( './m' );\nobj.require('./n')\nmyrequire('./o')\n"},
        {"lib/m.js", ""}, {"lib/m.cjs", ""}, {"lib/n.mjs", ""}, {"lib/o.js", ""}},
       7,
       {"web -contains-> web/main.js", "web -contains-> web/polyfill.js", "lib/run.cjs -imports-> lib/m.js",
        "lib/run.cjs -imports-> lib/n.mjs", "web/main.js -imports-> web/polyfill.js"}},
      {"specifiers that never resolve",
       {},
       {{"a.js",
         "import React from 'react'\nconst fs = require('fs')\nimport x from '/abs/path'\n"
         "import data from './data.json'\nimport './styles.css'\nconst y = import('./b')\nexport { z } from './b'\n"
         "require(`./b`)\nimport w from '.'\nimport v from '..'\n"},
        {"data.json", "{}"}, {"styles.css", ""}, {"b.js", ""}, {"index.js", ""}},
       3,
       {}},
      {"statements not at a line start",
       {},
       {{"a.js", "x; import b from './b'\n/* import c from './c' */\nimport d from './d'; import e from './e'\n"
                 "f(); require('./f')\n"},
        {"b.js", ""}, {"c.js", ""}, {"d.js", ""}, {"e.js", ""}, {"f.js", ""}},
       6,
       {"a.js -imports-> d.js", "a.js -imports-> f.js"}},
      {"inside a block comment at a line start",
       {},
       {{"a.js", "/*\nimport b from './b'\n*/\n"}, {"b.js", ""}},
       2,
       {"a.js -imports-> b.js"}},
      {"the same target twice, an own import, a climb above the root",
       {},
       {{"src/app.ts", "import a from './a'\nimport a2 from './a.ts'\nimport s from './app'\nimport r from '../../x'\n"},
        {"src/a.ts", ""}, {"x.ts", ""}},
       3,
       {"src/app.ts -imports-> src/a.ts"}},
      {"an extension in the specifier",
       {},
       {{"a.ts", "import b from './b.js'\nimport c from './c.js'\n"}, {"b.js", ""}, {"c.ts", ""}},
       3,
       {"a.ts -imports-> b.js"}},
      {"a specifier after the head",
       {},
       {{"a.js", std::string(7990, '/') + "\nimport b from './b'\n"}, {"b.js", ""}},
       2,
       {}},
      {"a root file resolves against the root",
       {},
       {{"main.ts", "import './x'\n"}, {"x.tsx", ""}},
       2,
       {"main.ts -imports-> x.tsx"}},
      {"node_modules is never entered", {}, {{"a.js", "import x from './node_modules/m'\n"}, {"node_modules/m.js", ""}},
       1, {}},
  };
  testrepo::check_cases(extract_js_ts, cases);
}

// The specifiers are those the statements' pattern finds searching the
// whole head, match for match, on heads made of the pieces that decide a
// match: the words, quotes, brackets, white space ASCII and not, letters
// ASCII and not, and near misses.
TEST(JsTsPass, SpecifiersAreThoseAWholeSearchFinds) {
  // The statements' pattern as a plain multiline search: the reference that import_specifiers must
  // agree with.
  static const regex::Regex whole = regex::Regex::fixed(
      R"((?m)^\s*import\s+[^'"]*?from\s+['"]([^'"]+)['"]|^\s*import\s+['"]([^'"]+)['"]|(?:^|[^a-zA-Z0-9_])require\s*\(\s*['"]([^'"]+)['"]\s*\))",
      "invalid regex");
  // From each match, in the order captures_all yields them, picks whichever group matched.
  const auto expected = [](std::string_view head) {
    std::vector<std::string_view> out;
    for (const regex::Captures& m : whole.captures_all(head)) out.push_back(m.str(m.has(1) ? 1 : m.has(2) ? 2 : 3));
    return out;
  };
  // Bytes at or above 0x80 matter because the scanner steps back over them as possible white space
  // in front of a word. A lone continuation byte or 0xFF tests where it decides that a character
  // starts.
  const std::vector<std::string> pieces = {
      "import", "require", "from", "imports", "xrequire", " ", "  ", "\n", "\t", "\r\n", "\v", "\f",
      "'", "\"", "./a", "../b", "x", "_", "$", "(", ")", "{", "}", ";", ",", "*", "//", ".", "=",
      "\xC2\xA0",      // no-break space
      "\xE2\x80\xA8",  // line separator
      "\xC2\x85",      // next line
      "\xC3\xA9",      // a letter past ASCII
      "\xE3\x80\x80",  // ideographic space
      "\xFF",          // a byte that is no UTF-8
      "\x80",          // a continuation byte alone
      // whole statements and their parts, so that many heads match
      "import './a'", "import x from './a'", "import {\n y } from \"../b\"", "require('./c')", " from './d'",
      "require(", "'./e')", "import\t'./f'",
  };
  // Fixed heads come first: several statements in one head, require calls back to back after a
  // no-break space, and an import spread over many lines.
  for (const std::string_view head :
       {std::string_view("import a from './a'\nconst b = require('./b')\n  import './c'\n"),
        std::string_view("x;require('./a')require(\"./b\")\xC2\xA0require ( './c' )"),
        std::string_view("\n\n\n   \t\nimport\n* as x\nfrom\n'./a'")}) {
    EXPECT_EQ(import_specifiers(head), expected(head)) << head;
  }
  // A fixed seed makes the 20000 random heads, each of up to 39 pieces, the same on every run, so
  // any failure reproduces.
  std::mt19937 random(7);
  size_t found = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string head;
    const size_t n = random() % 40;
    for (size_t i = 0; i < n; ++i) head += pieces[random() % pieces.size()];
    const std::vector<std::string_view> want = expected(head);
    // ASSERT stops at the first head that differs and prints it, so a failure names a single
    // input.
    ASSERT_EQ(import_specifiers(head), want) << head;
    found += want.size();
  }
  EXPECT_GT(found, 10000u);  // the heads did match, and often
}

}  // namespace
}  // namespace multilang
