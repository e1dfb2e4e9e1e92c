/*
 * Checks how an activation code is blotted out of messages. code_forms lists the spellings in
 * which a code may turn up, and mask_code replaces each of them with "***"; given a base URL, it
 * also masks the path segment right behind that URL, whatever the segment holds.
 */
#include "cli/code_mask.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kaldo::cli {
namespace {

const std::string kBase = "https://localhost:18441/device/v1/deviceinstaller/";

TEST(CodeForms, AsGivenNormalisedGroupedAndEncoded) {
  // The forms are the trimmed input, the normalised code, its ASCII letters and digits alone,
  // those in groups of four, and the encoded code with upper-case and lower-case hex. "É" is lost
  // in the third form, which leaves 16 characters for four groups.
  EXPECT_EQ(code_forms(" kq7z-wp4m-\u00e49xr-\u00df3vh\t"),
            (std::vector<std::string>{"kq7z-wp4m-\u00e49xr-\u00df3vh", "KQ7Z-WP4M-\u00c49XR-SS3VH",
                                      "KQ7ZWP4M9XRSS3VH", "KQ7Z-WP4M-9XRS-S3VH",
                                      "KQ7Z-WP4M-%C3%849XR-SS3VH", "KQ7Z-WP4M-%c3%849XR-SS3VH"}));
  // Equal forms are listed once: here regrouping and encoding give the normalised code again.
  EXPECT_EQ(code_forms("ABCD-EFGH"), (std::vector<std::string>{"ABCD-EFGH", "ABCDEFGH"}));
  // Fewer than four characters: "ÄÖ" is four bytes but two characters.
  EXPECT_EQ(code_forms("abc"), (std::vector<std::string>{}));
  // The length rule applies to each form: the two-character spellings drop out, but the encoded
  // ones have twelve characters and stay.
  EXPECT_EQ(code_forms("\u00e4\u00f6"), (std::vector<std::string>{"%C3%84%C3%96", "%c3%84%c3%96"}));
  EXPECT_EQ(code_forms(""), (std::vector<std::string>{}));
}

TEST(MaskCode, MasksTheUrlSegmentAndEveryForm) {
  struct Case {
    std::string name;
    std::string text;
    std::string code;
    std::string masked;
  };
  // A segment ends at '/', '?', '#', white space, ')' or the end of the text, and an empty one
  // gets no mask. Touching matches share one mask. Masking must also hold for its own result: in
  // "xx***" the form "x***" is replaced, which leaves "x***", a form again, and so ends as "***".
  const Case cases[] = {
      {"lookup URL", "Couldn't connect to server (" + kBase + "KQ7Z-WP4M-%C3%849XR-SS3VH)",
       "kq7z-wp4m-\u00e49xr-\u00df3vh", "Couldn't connect to server (" + kBase + "***)"},
      {"segment ends",
       kBase + "a/b " + kBase + "c?d " + kBase + "e#f " + kBase + "g\th " + kBase + "i", "ab",
       kBase + "***/b " + kBase + "***?d " + kBase + "***#f " + kBase + "***\th " + kBase + "***"},
      {"empty segment", "(" + kBase + ") " + kBase + "/x", "abcd",
       "(" + kBase + ") " + kBase + "/x"},
      {"hop on another host, lower-case hex",
       "Maximum (10) redirects followed (https://elsewhere/x?c=%c3%84BCD-1)", "\u00e4bcd-1",
       "Maximum (10) redirects followed (https://elsewhere/x?c=***)"},
      {"echoed by a body", "last read: '\"ABCD-EFGH<U+000A>'", "abcd-efgh",
       "last read: '\"***<U+000A>'"},
      {"overlapping forms", "ABCD-EFGHabcd-efgh", "abcd-efgh", "***"},
      {"a short code only in the URL", "ABC at " + kBase + "ABC", "abc", "ABC at " + kBase + "***"},
      {"the mask completing a form", "xx***", "x***", "***"},
      {"nothing to mask", "Ungültiger Aktivierungscode oder Serverfehler.", "abcd-efgh",
       "Ungültiger Aktivierungscode oder Serverfehler."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mask_code(c.text, c.code, kBase), c.masked);
  }
  EXPECT_EQ(mask_code(kBase + "inst-4711/activate ABCD-EFGH", "abcd-efgh"),
            kBase + "inst-4711/activate ***")
      << "without a base URL, only the forms";
}

}  // namespace
}  // namespace kaldo::cli
