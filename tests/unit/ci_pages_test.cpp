// SPDX-License-Identifier: MIT
// The Markdown summary, the GitHub Actions annotations and how they find a
// failure's file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "summary/annotations.h"
#include "summary/markdown.h"
#include "summary/package_files.h"
#include "support/ci_stream.h"
#include "support/testutil.h"

namespace plumet {
namespace {

// Counts matches that do not overlap, because each search resumes behind the last match. The text
// looked for must not be empty, or the search would never move on.
size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + what.size())) n++;
  return n;
}

// The page's structure: every <details> closed, every fence closed by one
// of its own length, every table row with its header's number of cells.
void expectWellFormed(const std::string& md) {
  int open = 0;  // <details> outside code, not yet closed
  std::string fence;
  size_t cells = 0;
  size_t start = 0;
  while (start < md.size()) {
    // The last line may lack its newline. nl is then npos, substr stops at the end of the text by
    // itself, and start jumps there to finish the loop.
    size_t nl = md.find('\n', start);
    std::string line = md.substr(start, nl - start);
    start = nl == std::string::npos ? md.size() : nl + 1;
    if (!fence.empty()) {
      // Only a line equal to the opening run of backticks ends the block, so a shorter or longer
      // run is content. Tags and bars inside a block are skipped as plain text.
      if (line == fence) fence.clear();
      continue;
    }
    if (line.starts_with("```")) {
      fence = line.substr(0, line.find_first_not_of('`'));
      continue;
    }
    open +=
        static_cast<int>(count(line, "<details>")) - static_cast<int>(count(line, "</details>"));
    // Checked on each line, since a closing tag ahead of its opening tag would still add up to
    // zero at the end.
    EXPECT_GE(open, 0) << line;
    if (line.starts_with("| ")) {
      std::string unescaped;
      for (size_t i = 0; i < line.size(); i++) {
        // A backslash hides the character after it, so an escaped bar inside a cell is not counted
        // as a border.
        if (line[i] == '\\') {
          i++;
          continue;
        }
        unescaped += line[i];
      }
      size_t n = count(unescaped, "|");
      // Zero means no table is open, so this row is the header and sets the width. A header of six
      // columns has seven bars, and each row below must have seven too.
      if (cells == 0) cells = n;
      EXPECT_EQ(n, cells) << line;
    } else {
      cells = 0;
    }
  }
  EXPECT_TRUE(fence.empty()) << "unclosed fence " << fence;
  EXPECT_EQ(open, 0);
}

TEST(Markdown, TotalsFailuresProblemsAndSlowest) {
  testing::CiStream s;
  const std::string md = MakeMarkdown(s.r.a, s.run, "A note.");
  expectWellFormed(md);
  const char* const want[] = {
      "### Test results\n\n**FAIL**: 1 failed, 1 unfinished, 1 passed, 1 skipped in 6 packages; "
      "2 did not build: `example.com/m/c`, `example.com/m/e`\n\n"
      "| Passed | Failed | Skipped | Unfinished | Packages | Wall time |\n"
      "| ---: | ---: | ---: | ---: | ---: | ---: |\n| 1 | 1 | 1 | 1 | 6 | 2s |\n\nA note.\n\n"
      "#### Packages that failed as a whole\n\n",
      "<summary><code>example.com/m/c</code> build failed</summary>",
      "<summary><code>example.com/m/d</code> package failed</summary>",
      "#### Failed tests\n\n",
      "<summary><code>example.com/m/a</code> TestFail (0.500s)</summary>\n\n```text\n"
      "=== RUN   TestFail\n    a_test.go:12: got 1 <want 2>\n",
      "<summary><code>example.com/m/b</code> TestHang (unfinished)</summary>",
      "#### Slowest tests\n\n| Time | Test | Package |\n| ---: | --- | --- |\n"
      "| 0.500s | TestFail | example.com/m/a |\n| 0.250s | TestPass | example.com/m/a |\n",
  };
  size_t at = 0;
  for (const char* part : want) {
    // The search starts where the previous piece was found, which makes the order count. A missing
    // piece leaves the position alone, so the later ones are still checked from the last good
    // place.
    const size_t found = md.find(part, at);
    EXPECT_NE(found, std::string::npos) << part << "\n" << md;
    if (found != std::string::npos) at = found;
  }
}

TEST(Markdown, VerdictOfAPassingRun) {
  testing::Analysed r(testing::EventLine("", "run", "p", "TestA") +
                      testing::EventLine("", "pass", "p", "TestA") +
                      testing::EventLine("", "pass", "p", ""));
  EXPECT_EQ(Verdict(BuildCiRun(r.a)), "**PASS**: 1 passed in 1 package");
  EXPECT_TRUE(MakeMarkdown(r.a, BuildCiRun(r.a))
                  .starts_with("### Test results\n\n**PASS**: 1 passed in 1 package\n\n|"));
}

TEST(Markdown, FencesTheirContentCannotClose) {
  EXPECT_EQ(FencedBlock("a\n"), "```text\na\n```\n");
  EXPECT_EQ(FencedBlock("no newline"), "```text\nno newline\n```\n");
  // The longest run of backticks in the content has four, so the fence has five.
  EXPECT_EQ(FencedBlock("```\n````x\n"), "`````text\n```\n````x\n`````\n");
  // With a fence of only three, the first line of the content would close it, and the closing tag
  // after it would take the checker's count to -1.
  expectWellFormed("x\n" + FencedBlock("```\n</details>\n| a | b |\n"));
}

TEST(Markdown, StaysUnderTheLimitAndSaysWhatItLeftOut) {
  // 3,000 failing tests with 8 KiB of output each, and a name that looks
  // like markup.
  std::string stream;
  const std::string out(8000, 'o');
  for (int i = 0; i < 3000; i++) {
    const std::string test = "TestX" + std::to_string(i) + "|<b>*";
    stream += testing::EventLine("", "run", "p", test);
    stream += testing::EventLine("", "output", "p", test, out + "\\n");
    stream += testing::EventLine("", "fail", "p", test);
  }
  testing::Analysed r(stream);
  const std::string md = MakeMarkdown(r.a, BuildCiRun(r.a));
  EXPECT_LT(md.size(), kMarkdownLimit);
  // The lower bound catches a page that drops far more than it must: about 24 MB of output is
  // plenty to fill the limit.
  EXPECT_GT(md.size(), kMarkdownLimit * 9 / 10);
  expectWellFormed(md);
  EXPECT_NE(md.find(" more failed or unfinished tests left out to keep this summary under 1 MiB."),
            std::string::npos);
  // In a table cell the bar and the star get a backslash and the angle brackets become entities.
  // An unescaped bar would split the name into two cells.
  EXPECT_NE(md.find("| TestX0\\|&lt;b&gt;\\* | p |"), std::string::npos);
}

TEST(Annotations, Escapes) {
  EXPECT_EQ(EscapeCommandData("100% a:b,c\r\nd"), "100%25 a:b,c%0D%0Ad");
  // A property needs its colon and comma escaped as well, because commas separate the properties
  // and a double colon ends them.
  EXPECT_EQ(EscapeCommandProperty("100% a:b,c\r\nd"), "100%25 a%3Ab%2Cc%0D%0Ad");
  EXPECT_EQ(FormatAnnotation({"dir/x_test.go", 7, "pkg:a TestB,c", "50% off: a,b\nnext"}),
            "::error file=dir/x_test.go,line=7,title=pkg%3Aa TestB%2Cc::50%25 off: a,b%0Anext\n");
  // With no file, the file and line properties are both left out.
  EXPECT_EQ(FormatAnnotation({"", 0, "p T", "m"}), "::error title=p T::m\n");
}

TEST(Annotations, LocationsInOutput) {
  struct Case {
    std::string output;
    std::string file;
    int line;
  };
  const Case cases[] = {
      {"=== RUN   TestA\n    a_test.go:12: got 1\n", "a_test.go", 12},
      {"    helper.go:3: not a test file\n\tb_test.go:40: second\n", "b_test.go", 40},
      {"    /abs/dir/c_test.go:9: with -fullpath\n", "/abs/dir/c_test.go", 9},
      {"panic: x\n\t/src/m/d_test.go:77 +0x55\n", "/src/m/d_test.go", 77},
      {"    e_test.go:5: logged\n\t/src/m/f_test.go:8 +0x1\n", "e_test.go", 5},
      {"see x_test.go:12: in the middle\n", "", 0},
      {"\trelative/g_test.go:3 +0x1\n", "", 0},
      {"    h_test.go:0: line zero\n", "", 0},
  };
  for (const Case& c : cases) {
    auto loc = FindTestLocation(c.output);
    EXPECT_EQ(loc.has_value(), !c.file.empty()) << c.output;
    if (loc && !c.file.empty()) {
      EXPECT_EQ(loc->file, c.file);
      EXPECT_EQ(loc->line, c.line);
    }
  }
  auto go = FindGoLocation("# p\n./c_test.go:5:2: undefined: x\n");
  ASSERT_TRUE(go.has_value());
  EXPECT_EQ(go->file, "./c_test.go");
  EXPECT_EQ(go->line, 5);
}

TEST(Annotations, PackageFilesFromGoModAndRoot) {
  testing::TempDir d;
  d.Write(".git/HEAD", "ref: refs/heads/main\n");
  d.Write("mod/go.mod", "// comment\nmodule \"example.com/m\" // the module\n\ngo 1.19\n");
  d.Write("mod/sub/deep/deep_test.go", "package deep\n");
  const std::string cwd = d.Path("mod/sub");
  // With no root given, the search goes up from mod/sub to the directory that holds .git.
  EXPECT_EQ(PackageFiles::RepoRoot("", cwd), d.path());
  EXPECT_EQ(PackageFiles::RepoRoot("/work/space", cwd), "/work/space");

  PackageFiles files(d.path(), cwd);
  // The module path is cut off the package path, and the rest, sub/deep, is put under the
  // directory of go.mod, relative to the root.
  EXPECT_EQ(files.Resolve("example.com/m/sub/deep", "deep_test.go"), "mod/sub/deep/deep_test.go");
  // The test never writes m_test.go, so a result does not depend on the file being there.
  EXPECT_EQ(files.Resolve("example.com/m", "m_test.go"), "mod/m_test.go");
  EXPECT_EQ(files.Resolve("example.com/other", "o_test.go"), std::nullopt);
  // The name begins with the same letters as the module path, but a match has to end at a whole
  // path element.
  EXPECT_EQ(files.Resolve("example.com/mx", "o_test.go"), std::nullopt);
  // For an absolute name the package does not matter. It only has to lie under the root, which the
  // next one does not.
  EXPECT_EQ(files.Resolve("x", d.Path("mod/abs_test.go")), "mod/abs_test.go");
  EXPECT_EQ(files.Resolve("x", "/elsewhere/abs_test.go"), std::nullopt);
  EXPECT_EQ(files.FromCwd("./deep/x.go"), "mod/sub/deep/x.go");
  // Two steps up from mod/sub reach the root, and the third leaves it.
  EXPECT_EQ(files.FromCwd("../../../out.go"), std::nullopt);
  // What go list says wins over the module path.
  files.SetDir("example.com/m/sub/deep", d.Path("mod/vendored/deep"));
  EXPECT_EQ(files.Resolve("example.com/m/sub/deep", "deep_test.go"),
            "mod/vendored/deep/deep_test.go");
}

TEST(Annotations, MostUsefulFirstAndCapped) {
  testing::CiStream s;
  testing::TempDir d;
  PackageFiles files(d.path(), d.path());
  files.SetDir("example.com/m/a", d.Path("a"));
  Annotations all = MakeAnnotations(s.r.a, s.run, files);
  ASSERT_EQ(all.total, 5u);
  std::vector<std::string> titles;
  for (const Annotation& an : all.shown) titles.push_back(an.title);
  // Package problems, then the unfinished test, then the failed one.
  EXPECT_EQ(titles, (std::vector<std::string>{
                        "example.com/m/c [build failed]", "example.com/m/d [package failed]",
                        "example.com/m/e [build failed]", "example.com/m/b TestHang",
                        "example.com/m/a TestFail"}));
  EXPECT_EQ(all.shown[0].file, "c/c_test.go");
  EXPECT_EQ(all.shown[0].line, 5);
  EXPECT_EQ(all.shown[4].file, "a/a_test.go");
  EXPECT_EQ(all.shown[4].line, 12);
  EXPECT_EQ(all.shown[4].message, "a_test.go:12: got 1 <want 2>");
  EXPECT_EQ(all.shown[3].file, "");
  EXPECT_EQ(all.shown[3].message, "panic: test timed out after 1s\nFAIL\texample.com/m/b\t1.0s");

  // The cap shortens the list only. The total still says five, so a caller can tell that three
  // were left out.
  Annotations two = MakeAnnotations(s.r.a, s.run, files, 2);
  EXPECT_EQ(two.total, 5u);
  EXPECT_EQ(two.shown.size(), 2u);
  // Only packages with an unfinished or failed test are listed, in the order of their annotations.
  // Those with a package problem are absent.
  EXPECT_EQ(AnnotatedPackages(s.r.a, s.run),
            (std::vector<std::string>{"example.com/m/b", "example.com/m/a"}));
}

TEST(Annotations, NoneForParentsThatOnlyFailedThroughASubtestNorForRepeatedMessages) {
  // A table test whose two cases fail with the same message, and whose
  // parent says nothing of its own; a panic elsewhere leaves a test
  // unfinished. The unfinished test comes first, the parent and the repeat
  // get no slot.
  using testing::EventLine;
  std::string stream;
  stream += EventLine("", "run", "p", "TestTable");
  stream += EventLine("", "output", "p", "TestTable", "=== RUN   TestTable\\n");
  for (const char* sub : {"TestTable/a", "TestTable/b"}) {
    stream += EventLine("", "run", "p", sub);
    stream += EventLine("", "output", "p", sub, "    t_test.go:9: want 2\\n");
    stream +=
        EventLine("", "output", "p", sub, std::string("    --- FAIL: ") + sub + " (0.00s)\\n");
    stream += EventLine("", "fail", "p", sub);
  }
  stream += EventLine("", "output", "p", "TestTable", "--- FAIL: TestTable (0.00s)\\n");
  stream += EventLine("", "fail", "p", "TestTable");
  stream += EventLine("", "run", "p", "TestOwn");
  stream += EventLine("", "output", "p", "TestOwn", "    o_test.go:3: broken\\n");
  stream += EventLine("", "fail", "p", "TestOwn");
  stream += EventLine("", "fail", "p", "");
  stream += EventLine("", "run", "q", "TestPanics");
  // The panic is output of the package with no test named, and TestPanics gets no closing event,
  // which is what leaves it unfinished.
  stream += EventLine("", "output", "q", "", "panic: boom\\n");
  stream += EventLine("", "fail", "q", "");
  testing::Analysed r(stream);
  const CiRun run = BuildCiRun(r.a);
  testing::TempDir d;
  PackageFiles files(d.path(), d.path());
  Annotations all = MakeAnnotations(r.a, run, files);
  std::vector<std::string> titles;
  for (const Annotation& an : all.shown) titles.push_back(an.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"q TestPanics", "p TestTable/a", "p TestOwn"}));
  // Three shown plus the repeat from TestTable/b make four. The parent TestTable is not counted at
  // all.
  EXPECT_EQ(all.total, 4u);  // the repeated message counts as left out
}

}  // namespace
}  // namespace plumet
