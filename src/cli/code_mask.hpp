#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kaldo::cli {

// What an output line shows in place of the activation code.
inline constexpr std::string_view kCodeMask = "***";

// The forms the code takes in messages: as given (trimmed), normalised, as the page shows it
// (A-Z and 0-9 in dash-separated groups of four) and without the dashes, and percent-encoded as
// a path segment with upper- or lower-case hex. Forms of fewer than four characters are left out:
// masking them would garble ordinary words, and they give nothing away.
std::vector<std::string> code_forms(std::string_view code);

// `text` with every form of `code` replaced by kCodeMask, and with them the path segment after
// `base_url` (up to "/", "?", "#", ")" or white space), whatever it holds: the lookup URL and any
// redirect hop below it. An empty `base_url` masks the forms only.
std::string mask_code(std::string_view text, std::string_view code, std::string_view base_url = {});

}  // namespace kaldo::cli
