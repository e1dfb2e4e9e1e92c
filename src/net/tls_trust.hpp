#pragma once

#include <curl/curl.h>
#include <openssl/types.h>

namespace kaldo::net {

// The built-in roots as one certificate store for the whole process, set up on first use; null
// when that fails (out of memory, or a root that cannot be read). A root is decoded only when a
// verification first asks for its subject, and is then kept for every later connection.
X509_STORE* built_in_roots();

// Makes `easy` verify its server, and an HTTPS proxy, against the built-in roots and nothing else.
void trust_built_in_roots(CURL* easy);

}  // namespace kaldo::net
