// The user part of URLs ("user:password@"), which a proxy URL carries and which no text that we
// show may repeat: URLs without it, and texts without any form of it.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kaldo::net {

// What stands for a user name or password that a text held.
inline constexpr std::string_view kUserMask = "***";

// The user part of `url`, without its '@'; empty when it has none. Pasted as is, a password may
// hold '/', '?', '#' or '@', so the user part runs from the scheme's "://" (or the start, for a
// proxy given without one) to the URL's last '@'.
std::string_view user_part(std::string_view url);

// `url` without its user part: scheme, host and port, then whatever follows the host. The one
// place that cleans a URL that a message quotes.
std::string without_user(std::string_view url);

// The values of the proxy variables that are set and not empty: HTTPS_PROXY and ALL_PROXY, which
// libcurl reads for an https URL, and HTTP_PROXY, each in either case.
std::vector<std::string> proxy_variables();

// `text`, words about a request through one of `proxies`, with every proxy it quotes whole
// without its user part, and every form of a user name or password of theirs replaced by
// kUserMask: as given, percent-decoded, percent-encoded, and each piece that a '/', '#', '?',
// '@', ':' or blank cuts off. Forms of fewer than four bytes stay: they would garble ordinary
// words, and libcurl quotes no piece but one that it took for the host (see
// user_pieces_taken_for_host).
std::string without_proxy_users(std::string_view text, std::span<const std::string> proxies);

// What libcurl takes for the host of `proxy` when that is a piece of its user part, as given and
// percent-decoded: a user name with a '/', '?' or '#' in it ends there for libcurl, whose words
// about the host then give that piece away. Empty when libcurl takes the host after the user
// part, or cannot read `proxy` at all (it then quotes it whole).
std::vector<std::string> user_pieces_taken_for_host(std::string_view proxy);

}  // namespace kaldo::net
