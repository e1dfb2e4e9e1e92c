// tls-roots: writes a C++ source holding root certificates as DER, one after the other, with a
// table of where each begins. The PEM text is decoded here, at build time, so that the program
// does not decode it again in every process.
// usage: tls-roots OUTPUT.cpp INPUT.pem...
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "cpp_literal.hpp"
#include "sys/handle.hpp"

namespace {

using kaldo::sys::Owned;

void openssl_free(void* memory) { OPENSSL_free(memory); }

struct Root {
  std::string der;
  bool with_trust_settings = false;
};

// Every certificate block of one PEM file; a block that does not decode fails the build.
void read_roots(const std::string& path, std::vector<Root>& roots) {
  Owned<BIO, BIO_free> bio{BIO_new_file(path.c_str(), "r")};
  if (!bio) throw std::runtime_error("cannot read " + path);
  ERR_clear_error();
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long size = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &size) != 1) break;
    Owned<char, openssl_free> own_name{name}, own_header{header};
    Owned<unsigned char, openssl_free> own_data{data};
    std::string_view type{name};
    bool trusted = type == PEM_STRING_X509_TRUSTED;
    if (type != PEM_STRING_X509 && type != PEM_STRING_X509_OLD && !trusted) continue;
    const unsigned char* p = data;
    Owned<X509, X509_free> cert{trusted ? d2i_X509_AUX(nullptr, &p, size)
                                        : d2i_X509(nullptr, &p, size)};
    if (!cert || p != data + size)
      throw std::runtime_error("a certificate in " + path + " does not decode");
    roots.push_back(
        {std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size)),
         trusted});
  }
  // Read to its end, not stopped at a damaged block.
  if (ERR_GET_REASON(ERR_peek_last_error()) != PEM_R_NO_START_LINE)
    throw std::runtime_error(path + " holds a damaged PEM block");
  ERR_clear_error();
}

// 64 bytes a line, each line a literal of its own; the compiler joins them.
std::string literal_lines(std::string_view bytes) {
  std::string out;
  for (std::size_t at = 0; at < bytes.size(); at += 64)
    out += "    " + kaldo::tools::cpp_string_literal(bytes.substr(at, 64)) + "\n";
  return out;
}

std::string source(const std::vector<Root>& roots) {
  std::string der, table;
  for (const Root& root : roots) {
    table += "    {{kDer + " + std::to_string(der.size()) + ", " + std::to_string(root.der.size()) +
             "}, " + (root.with_trust_settings ? "true" : "false") + "},\n";
    der += root.der;
  }
  return "// Generated at build time; do not edit.\n#include \"net/tls_roots.hpp\"\n\n"
         "namespace kaldo::net {\nnamespace {\n\nconstexpr unsigned char kDer[] =\n" +
         literal_lines(der) + "    ;\n\nconstexpr TlsRoot kRoots[] = {\n" + table +
         "};\n\n}  // namespace\n\n"
         "std::span<const TlsRoot> tls_roots() { return kRoots; }\n\n"
         "}  // namespace kaldo::net\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: tls-roots OUTPUT.cpp INPUT.pem...\n");
    return 2;
  }
  try {
    std::vector<Root> roots;
    for (int i = 2; i < argc; ++i) read_roots(argv[i], roots);
    if (roots.empty()) throw std::runtime_error("no certificates in the inputs");
    const std::string output = argv[1];
    const std::string tmp = output + ".tmp";
    {
      std::ofstream out{tmp, std::ios::binary | std::ios::trunc};
      out << source(roots);
      if (!out.flush()) throw std::runtime_error("cannot write " + tmp);
    }
    if (std::rename(tmp.c_str(), output.c_str()) != 0)
      throw std::runtime_error("cannot write " + output);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tls-roots: %s\n", error.what());
    return 1;
  }
  return 0;
}
