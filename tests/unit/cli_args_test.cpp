/*
 * Checks the path of an activation code from the command line to the request URL. arg_value finds
 * the option's text, code_source decides whether that text is the code itself or names a place to
 * read it from, and resolve_code returns the first line found there or a German message with the
 * reason. normalize_code and encode_path_segment are the later steps that turn the line into a URL
 * segment. Most tests walk a table of inputs and results. The reading tests share a temporary
 * directory and also use real pipes, because an endless wait is one of the outcomes they rule out.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/activation_code.hpp"
#include "cli/cli.hpp"
#include "cli/service_client.hpp"
#include "sys/fd.hpp"

namespace kaldo::cli {
namespace {

// The search goes from left to right and knows nothing of which words are options. In {"prog",
// "--code", "--env", "test"} the value of --code is "--env", and a search for --env still finds
// "test". Element 0 is searched too, and only the first '=' splits, so "--code=a=b" gives "a=b".
TEST(ArgValue, FirstMatchInEitherFormDecides) {
  struct Case {
    std::vector<std::string> args;
    const char* name;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {{"prog", "--code", "ABCD-1234"}, "--code", "ABCD-1234"},
      {{"prog", "--code=ABCD-1234"}, "--code", "ABCD-1234"},
      {{"prog", "-c=X"}, "-c", "X"},
      {{"prog", "--code", "AAAA", "--code", "BBBB"}, "--code", "AAAA"},
      {{"prog", "--code=AAAA", "--code", "BBBB"}, "--code", "AAAA"},
      {{"prog", "--code", "--env", "test"}, "--code", "--env"},
      {{"prog", "--code", "--env", "test"}, "--env", "test"},
      {{"prog", "--code="}, "--code", ""},
      {{"prog", "--code=a=b"}, "--code", "a=b"},
      // the option as last element ends the search
      {{"prog", "-c", "X", "--code"}, "--code", std::nullopt},
      {{"prog", "--code", "X", "--env"}, "--env", std::nullopt},
      {{"prog", "--codex", "X"}, "--code", std::nullopt},
      {{"prog", "--CODE", "X"}, "--code", std::nullopt},
      {{"--code", "first-element"}, "--code", "first-element"},
      {{}, "--code", std::nullopt},
  };
  for (const auto& c : cases) {
    // The brackets show where one argument ends, which a plain join would hide for empty or blank
    // arguments.
    std::string trace;
    for (const auto& a : c.args) trace += "[" + a + "]";
    SCOPED_TRACE(trace + " " + c.name);
    // An empty value and a missing one differ: "--code=" gives "", while a trailing "--code" gives
    // nullopt.
    EXPECT_EQ(arg_value(c.args, c.name), c.expected);
  }
}

// Only the ends are trimmed, so the blank inside "AB CD" stays. Upper-casing may lengthen the
// text, as "straße" becomes "STRASSE", so a result must not be written over its input in place.
TEST(NormalizeCode, TrimsUnicodeSpaceAndUpperCasesFully) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"  abcd-1234\n", "ABCD-1234"},
      {"straße", "STRASSE"},
      {"\u00a0\u3000ab cd\u2003\t", "AB CD"},
      {"\u0085x\u000b", "X"},
      {"ﬁ-ǆ", "FI-Ǆ"},
      {"", ""},
      {"\u200bzw\u200b", "\u200bZW\u200b"},  // zero width space is not white space
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalize_code(c.in), c.out);
  }
}

// Encoding works on UTF-8 bytes with upper-case hex, so "Ä" becomes %C3%84. A percent sign is
// encoded as well, which means a second pass would change the text again. Dots are encoded only
// when they make up a whole "." or ".." segment.
TEST(EncodePathSegment, KeepsUnreservedAndEncodesEverythingElse) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"ABCD-1234", "ABCD-1234"},
      {"az09-_.!~*'()", "az09-_.!~*'()"},
      {"A/B?C#D%E F", "A%2FB%3FC%23D%25E%20F"},
      {"STRASSE+Ä", "STRASSE%2B%C3%84"},
      // URL parsing would resolve these against the base path.
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"...", "..."},
      {"A..", "A.."},
      {".A", ".A"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(encode_path_segment(c.in), c.out);
  }
}

TEST(CodeSource, OnlyTheDashAndTheFilePrefixAreRead) {
  EXPECT_TRUE(std::holds_alternative<CodeFromStdin>(code_source("-")));
  auto file = code_source("file:/etc/kaldo/code");
  ASSERT_TRUE(std::holds_alternative<CodeFromFile>(file));
  EXPECT_EQ(std::get<CodeFromFile>(file).path, "/etc/kaldo/code");
  // An empty path still counts as a file source; it fails later, on opening, and not here.
  EXPECT_EQ(std::get<CodeFromFile>(code_source("file:")).path, "");
  // The match is exact and case-sensitive. Near misses such as "- " or "FILE:/x" are handed back
  // unchanged as literal codes.
  for (const char* literal : {"ABCD-1234", "--", "- ", " -", "FILE:/x", "file", "afile:/x", ""}) {
    SCOPED_TRACE(literal);
    auto source = code_source(literal);
    ASSERT_TRUE(std::holds_alternative<std::string>(source));
    EXPECT_EQ(std::get<std::string>(source), literal);
  }
}

namespace fs = std::filesystem;

// Reading the code from a file or a pipe: the first line or one message line, never a hang.
class CodeFromInput : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reads below are a run's own; through sudo the file would open as the caller.
    ::unsetenv("SUDO_UID");
    // The process id keeps parallel runs apart, and the removal below clears what an earlier
    // process with the same id may have left.
    dir_ = fs::temp_directory_path() / ("kaldo-code-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The temporary stream is destroyed at the end of its statement, so the bytes are flushed and
  // the file is closed before the path is returned and read. Binary mode keeps "\r\n" as given.
  std::string write(const std::string& name, const std::string& content) {
    fs::path file = dir_ / name;
    std::ofstream{file, std::ios::binary} << content;
    return file;
  }

  fs::path dir_;
};

TEST_F(CodeFromInput, FileGivesItsFirstLineOrOneMessage) {
  // The limit counts the bytes before the line end: kMaxCodeLine letters plus "\r\n" pass, while
  // one more letter is refused.
  const std::string longest(kMaxCodeLine, 'A');
  struct Case {
    std::string name;
    std::string content;  // no file at all when "<missing>"
    // A set value means success, and reason is then not looked at.
    std::optional<std::string> code;
    std::string reason;  // the message after "(--code file:PATH): "
  };
  // A carriage return is dropped only right before the line feed, so "AB\rCD" keeps its own. A
  // line of nothing but Unicode white space counts as empty, yet blanks around real text are
  // returned untouched for normalize_code. Whatever follows the first line feed has no effect,
  // even a megabyte of it.
  const Case cases[] = {
      {"plain", "abcd-1234\n", "abcd-1234", ""},
      {"no line end", "abcd-1234", "abcd-1234", ""},
      {"crlf", "ABCD-1234\r\n", "ABCD-1234", ""},
      {"only first line", "FIRST\nSECOND\n", "FIRST", ""},
      {"blanks stay for the normalisation", " ab cd \t\n", " ab cd \t", ""},
      {"lone cr stays", "AB\rCD\n", "AB\rCD", ""},
      {"longest", longest + "\r\n", longest, ""},
      {"long rest after the first line", "X\n" + std::string(1 << 20, 'y'), "X", ""},
      {"missing", "<missing>", std::nullopt, "No such file or directory (os error 2)"},
      {"empty", "", std::nullopt, "erste Zeile ist leer"},
      {"empty first line", "\nABCD\n", std::nullopt, "erste Zeile ist leer"},
      {"crlf only", "\r\nABCD\n", std::nullopt, "erste Zeile ist leer"},
      {"blanks only", " \t \r\nABCD\n", std::nullopt, "erste Zeile ist leer"},
      {"unicode spaces only", "\u3000\u00a0\u2028\n", std::nullopt, "erste Zeile ist leer"},
      {"not utf-8", "AB\xff\xfe\n", std::nullopt, "erste Zeile ist kein gültiges UTF-8"},
      {"cut utf-8", "AB\xc3\n", std::nullopt, "erste Zeile ist kein gültiges UTF-8"},
      {"too long", longest + "A\n", std::nullopt, "erste Zeile ist länger als 1024 Bytes"},
      {"too long without line end", std::string(1 << 20, 'A'), std::nullopt,
       "erste Zeile ist länger als 1024 Bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = (dir_ / c.name).string();
    // The file name is built above in either case, as the "missing" case needs a path that nothing
    // was written to.
    if (c.content != "<missing>") write(c.name, c.content);
    auto code = resolve_code("file:" + path);
    if (c.code) {
      // The streamed part is evaluated only when the assertion fails, so error() is not called on
      // a result that holds a code.
      ASSERT_TRUE(code.has_value()) << code.error();
      EXPECT_EQ(*code, *c.code);
    } else {
      ASSERT_FALSE(code.has_value()) << *code;
      EXPECT_EQ(code.error(),
                "Aktivierungscode nicht lesbar (--code file:" + path + "): " + c.reason);
    }
  }
}

TEST_F(CodeFromInput, OddFilesEndWithAMessageAtOnce) {
  std::string fifo = (dir_ / "fifo").string();
  // A plain blocking open of this FIFO would wait for a writer that never comes.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string reason;
  };
  // The reader has to cope with each of these without a time limit to rescue it: /dev/zero would
  // supply bytes for ever and no line feed, so it is refused by its file type.
  const Case cases[] = {
      {dir_.string(), "Is a directory (os error 21)"},
      {fifo, "erste Zeile ist leer"},  // no writer: the end of input, not a wait
      {"", "No such file or directory (os error 2)"},
      {"/dev/zero", "keine reguläre Datei und keine Pipe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto code = resolve_code("file:" + c.path);
    ASSERT_FALSE(code.has_value());
    EXPECT_EQ(code.error(),
              "Aktivierungscode nicht lesbar (--code file:" + c.path + "): " + c.reason);
  }
  // The path is shown on one line, whatever it holds.
  auto odd = resolve_code("file:" + (dir_ / "a\nb\xff").string());
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().find('\n'), std::string::npos);
  // The line feed and the invalid byte each become one U+FFFD, so "a\nb\xff" is shown as four
  // characters.
  EXPECT_NE(odd.error().find("a\uFFFDb\uFFFD"), std::string::npos) << odd.error();
}

// Standard input is meant to be a pipe: reading ends at the first line feed, also while the
// writer keeps the pipe open, and a non-blocking pipe waits for its data.
TEST_F(CodeFromInput, StandardInputGivesItsFirstLine) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  // The guards own both ends, so an assertion that returns early still closes them.
  sys::UniqueFd reader{ends[0]}, writer{ends[1]};
  ASSERT_EQ(::write(writer.get(), "abcd-1234\r\nnext\n", 17), 17);
  // The writer is still open here: a reader waiting for the end of input would hang instead of
  // returning the first line.
  auto code = resolve_code("-", reader.get());
  ASSERT_TRUE(code.has_value()) << code.error();
  EXPECT_EQ(*code, "abcd-1234");

  // With O_NONBLOCK a read of the empty pipe fails at once with EAGAIN, which must be taken as
  // "wait" and not as the end.
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
  reader = sys::UniqueFd{ends[0]};
  writer = sys::UniqueFd{ends[1]};
  // The thread uses writer by reference, so the main thread leaves it alone until the join. The
  // code arrives in two pieces, "LA" and "TE", which the reader has to put together.
  std::thread late{[&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(::write(writer.get(), "LA", 2), 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(::write(writer.get(), "TE", 2), 2);
    // No line feed was sent; closing the only write end is what completes the line.
    writer.reset();
  }};
  code = resolve_code("-", reader.get());
  // The join comes before the assertions, since returning with a joinable thread would end the
  // whole program through std::terminate.
  late.join();
  ASSERT_TRUE(code.has_value()) << code.error();
  EXPECT_EQ(*code, "LATE");

  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  reader = sys::UniqueFd{ends[0]};
  writer = sys::UniqueFd{ends[1]};
  // Closed before a byte was written, the pipe reports the end of input at once.
  writer.reset();
  code = resolve_code("-", reader.get());
  ASSERT_FALSE(code.has_value());
  EXPECT_EQ(code.error(), "Aktivierungscode nicht lesbar (--code -): erste Zeile ist leer");
}

TEST_F(CodeFromInput, ASilentWriterEndsInTheWaitLimit) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
  sys::UniqueFd reader{ends[0]}, writer{ends[1]};
  ASSERT_EQ(::write(writer.get(), "PART", 4), 4);
  // "PART" has neither a line feed nor an end of input behind it, because writer stays open. The
  // outcome is an error and not the partial text, and the 100 ms limit appears in the message as 1
  // s.
  auto line = read_code_line(reader.get(), std::chrono::milliseconds(100));
  ASSERT_FALSE(line.has_value());
  EXPECT_EQ(line.error(), "keine Zeile innerhalb von 1 s");
}

}  // namespace
}  // namespace kaldo::cli
