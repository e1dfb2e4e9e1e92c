/*
 * Pins which file name a response may suggest: content_disposition_filename takes a header list
 * and yields a bare name or nullopt. Three tests push a table of values through a single
 * Content-Disposition header, and the last one varies the header list itself. Read together, the
 * tables describe a lenient scan of the text, followed by trimming and a cut down to the last path
 * component.
 */
#include "net/download_name.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kaldo::net {
namespace {

// nullopt stands for "no usable name"; no row expects an empty string, so a caller has one
// condition to test.
struct Case {
  std::string value;
  std::optional<std::string> expected;
};

// Percent sequences and backslash escapes come back undecoded, and quotes go only at the ends,
// however many there are: three in front of many.deb and two behind it all disappear, while the
// one inside esc\"aped.deb stays. Blanks are dropped both outside and inside the quotes.
TEST(ContentDispositionFilename, ReadsThePlainParameterOnly) {
  const Case cases[] = {
      {"attachment; filename=agent.deb", "agent.deb"},
      {"attachment;filename=agent.deb", "agent.deb"},
      {"attachment; filename=\"agent.deb\"", "agent.deb"},
      {"attachment; FileName=Agent.DEB", "Agent.DEB"},
      {"attachment; FILENAME=\"Mixed.Rpm\"", "Mixed.Rpm"},
      // extended form alone is not understood; the plain one wins wherever it stands
      {"attachment; filename*=UTF-8''agent%20x.deb", std::nullopt},
      {"attachment; filename*=UTF-8''x.deb; filename=plain.deb", "plain.deb"},
      {"attachment; filename=plain%20name.deb; filename*=UTF-8''x.deb", "plain%20name.deb"},
      // a semicolon inside quotes cuts the name; the stray quote goes
      {"attachment; filename=\"a;b.deb\"", "a"},
      {"attachment; filename=  \"  spaced.deb  \"  ", "spaced.deb"},
      {"attachment; filename=\"\"\"many.deb\"\"", "many.deb"},
      {"attachment; filename=\"esc\\\"aped.deb\"", "esc\\\"aped.deb"},
      // an earlier parameter ending in the same letters is the one used
      {"attachment; myfilename=first.deb; filename=second.deb", "first.deb"},
  };
  for (const auto& c : cases) {
    // The rows share one EXPECT line, so the trace is what tells which header value failed.
    SCOPED_TRACE(c.value);
    EXPECT_EQ(content_disposition_filename({{"Content-Disposition", c.value}}), c.expected);
  }
}

// Trimming also applies after the path cut: "dir/ x.deb " first loses dir/ and then its blanks. A
// trailing slash is ignored, so dir/sub/ gives sub, but x/.. gives nothing instead of falling back
// to x. A backslash is an ordinary character here. The length limit counts the last component
// alone: 251 + 4 = 255 bytes pass despite the d/ in front, 252 + 4 = 256 do not.
TEST(ContentDispositionFilename, KeepsOnlyTheLastPathComponent) {
  const Case cases[] = {
      {"attachment; filename=../../etc/passwd", "passwd"},
      {"attachment; filename=\"/etc/cron.d/evil\"", "evil"},
      {"attachment; filename=dir/sub/", "sub"},
      {"attachment; filename=./agent.deb", "agent.deb"},
      {"attachment; filename=a\\b.deb", "a\\b.deb"},
      {"attachment; filename=/", std::nullopt},
      {"attachment; filename=.", std::nullopt},
      {"attachment; filename=..", std::nullopt},
      {"attachment; filename=x/..", std::nullopt},
      {"attachment; filename=\" .. \"", std::nullopt},
      {"attachment; filename=", std::nullopt},
      {"attachment; filename=\"\"", std::nullopt},
      {"attachment; filename=\"   \"", std::nullopt},
      {"attachment; filename=\"dir/ x.deb \"", "x.deb"},
      // The longest name a Linux file system holds, and one byte more.
      {"attachment; filename=d/" + std::string(251, 'a') + ".deb", std::string(251, 'a') + ".deb"},
      {"attachment; filename=" + std::string(252, 'a') + ".deb", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(content_disposition_filename({{"Content-Disposition", c.value}}), c.expected);
  }
}

// The whole header value is judged, not just the name: the two bytes of ä sit in a later note
// parameter and still cost the good agent.deb before it. Tab is the control character that is let
// through.
TEST(ContentDispositionFilename, GivesUpOnBytesOutsidePrintableAscii) {
  const Case cases[] = {
      {"attachment;\tfilename=tab.deb", "tab.deb"},
      {"attachment; filename=agent.deb; note=\xc3\xa4", std::nullopt},
      {"attachment; filename=agent.deb\x01", std::nullopt},
      {"attachment; filename=agent.deb\x7f", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(content_disposition_filename({{"Content-Disposition", c.value}}), c.expected);
  }
}

TEST(ContentDispositionFilename, UsesTheFirstHeaderOfAnyCase) {
  EXPECT_EQ(content_disposition_filename({}), std::nullopt);
  EXPECT_EQ(content_disposition_filename({{"Content-Type", "filename=no.deb"}}), std::nullopt);
  // The first matching header decides even when it carries no name; the search does not move on to
  // b.deb.
  Headers two{{"content-DISPOSITION", "attachment"},
              {"Content-Disposition", "attachment; filename=b.deb"}};
  EXPECT_EQ(content_disposition_filename(two), std::nullopt);
  // The disposition type plays no part, so inline serves as well as attachment.
  Headers first{{"CONTENT-DISPOSITION", "inline; filename=a.rpm"},
                {"Content-Disposition", "filename=b.deb"}};
  EXPECT_EQ(content_disposition_filename(first), "a.rpm");
}

}  // namespace
}  // namespace kaldo::net
