#include "net/tls_trust.hpp"

#include <fmt/format.h>
#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "net/tls_roots.hpp"
#include "sys/handle.hpp"

namespace kaldo::net {
namespace {

using sys::Owned;

using UniqueX509 = Owned<X509, X509_free>;
using UniqueName = Owned<X509_NAME, X509_NAME_free>;
using UniqueStore = Owned<X509_STORE, X509_STORE_free>;
using UniqueLookupMethod = Owned<X509_LOOKUP_METHOD, X509_LOOKUP_meth_free>;

// Leaves the thread's OpenSSL error queue as it was: libcurl reads it after a failed handshake,
// and what we tried on the way must not turn up in its message.
class ErrorMark {
 public:
  ErrorMark() { ERR_set_mark(); }
  ~ErrorMark() { ERR_pop_to_mark(); }
  ErrorMark(const ErrorMark&) = delete;
  ErrorMark& operator=(const ErrorMark&) = delete;
};

// The subject of a DER certificate, read from its outline: in OpenSSL 3, decoding a whole
// certificate (its public key above all) costs about as much as a TLS handshake, and a
// verification needs one or two of the roots, not all of them.
UniqueName read_subject(const unsigned char* der, long size) {
  const unsigned char* p = der;
  const unsigned char* end = der + size;
  long length = 0;
  int tag = 0;
  int cls = 0;
  // Into Certificate, then into TBSCertificate: both are definite-length SEQUENCEs.
  for (int level = 0; level < 2; ++level) {
    int kind = ASN1_get_object(&p, &length, &tag, &cls, end - p);
    if ((kind & 0x80) || kind != V_ASN1_CONSTRUCTED || tag != V_ASN1_SEQUENCE ||
        cls != V_ASN1_UNIVERSAL) {
      return nullptr;
    }
    end = p + length;
  }
  // [0] version (optional), serialNumber, signature, issuer, validity, subject.
  for (int field = 0; p < end;) {
    const unsigned char* start = p;
    int kind = ASN1_get_object(&p, &length, &tag, &cls, end - p);
    if ((kind & 0x80) || (kind & 0x01)) return nullptr;
    if (field == 0 && cls == V_ASN1_CONTEXT_SPECIFIC && tag == 0) {
      p += length;
      continue;
    }
    if (field == 4) {
      const unsigned char* name = start;
      return UniqueName{d2i_X509_NAME(nullptr, &name, p + length - start)};
    }
    p += length;
    ++field;
  }
  return nullptr;
}

// One store for every connection of the process. Its only source is a lookup over the built-in
// roots (DER), which decodes a root (and every other root of the same subject) the first time a
// verification asks for that subject and adds it to the store for good.
class BuiltInRoots {
 public:
  // Never destroyed: a connection on another thread may still verify with it while the process
  // exits, and its store refers back to this object.
  static BuiltInRoots* get() noexcept {
    static BuiltInRoots* const roots = []() noexcept -> BuiltInRoots* {
      try {
        auto built = std::make_unique<BuiltInRoots>();
        if (!built->load()) return nullptr;
        return built.release();
      } catch (...) {
        return nullptr;
      }
    }();
    return roots;
  }

  X509_STORE* store() const { return store_.get(); }

 private:
  struct Root {
    TlsRoot built_in;
    UniqueName subject;
    UniqueX509 cert;  // once decoded
  };

  bool load() {
    ErrorMark mark;
    for (const TlsRoot& built_in : tls_roots()) {
      Root root{
          .built_in = built_in,
          .subject = read_subject(built_in.der.data(), static_cast<long>(built_in.der.size()))};
      // Built-in data: a root that cannot be read in outline is a broken build, not one to skip.
      if (!root.subject) return false;
      roots_.push_back(std::move(root));
    }

    store_.reset(X509_STORE_new());
    method_.reset(X509_LOOKUP_meth_new("built-in roots"));
    if (!store_ || !method_) return false;
    if (X509_LOOKUP_meth_set_get_by_subject(method_.get(), &find_by_subject) != 1) return false;
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store_.get(), method_.get());
    if (lookup == nullptr || X509_LOOKUP_set_method_data(lookup, this) != 1) return false;
    // What libcurl sets on a store it fills itself, so that chains are checked as before.
    return X509_STORE_set_flags(store_.get(),
                                X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN) == 1;
  }

  // Called by OpenSSL, from any thread, whenever a subject is not in the store yet.
  static int find_by_subject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name,
                             X509_OBJECT* result) noexcept {
    if (type != X509_LU_X509 || name == nullptr) return 0;
    auto* self = static_cast<BuiltInRoots*>(X509_LOOKUP_get_method_data(lookup));
    try {
      ErrorMark mark;
      std::lock_guard lock{self->mutex_};
      X509* found = nullptr;
      for (Root& root : self->roots_) {
        if (X509_NAME_cmp(root.subject.get(), name) != 0) continue;
        if (!root.cert) {
          const unsigned char* p = root.built_in.der.data();
          auto size = static_cast<long>(root.built_in.der.size());
          UniqueX509 cert{root.built_in.with_trust_settings ? d2i_X509_AUX(nullptr, &p, size)
                                                            : d2i_X509(nullptr, &p, size)};
          if (!cert || X509_STORE_add_cert(self->store_.get(), cert.get()) != 1) continue;
          root.cert = std::move(cert);
        }
        if (found == nullptr) found = root.cert.get();
      }
      if (found == nullptr || X509_OBJECT_set1_X509(result, found) != 1) return 0;
      // The store keeps its own reference and the caller takes one more: the one set1 took is
      // given back, as a lookup method has to.
      X509_free(found);
      return 1;
    } catch (...) {
      return 0;
    }
  }

  std::mutex mutex_;
  std::vector<Root> roots_;
  // The store refers to the method, so it goes first.
  UniqueLookupMethod method_;
  UniqueStore store_;
};

// The SSL_CTX libcurl hands over must be one of the OpenSSL we are linked with.
bool curl_uses_our_openssl() {
  static const bool same = [] {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (info == nullptr || info->ssl_version == nullptr) return false;
    unsigned major = OPENSSL_version_major();
    return major == OPENSSL_VERSION_MAJOR &&
           std::string_view{info->ssl_version}.starts_with(fmt::format("OpenSSL/{}.", major));
  }();
  return same;
}

CURLcode use_built_in_roots(CURL*, void* ssl_ctx, void*) noexcept {
  BuiltInRoots* roots = BuiltInRoots::get();
  if (roots == nullptr) return CURLE_SSL_CACERT_BADFILE;
  // As the verify store rather than the context's own store: libcurl still fills and flags that
  // one per connection (from nothing, here), and it then takes no part in the verification.
  auto* context = static_cast<SSL_CTX*>(ssl_ctx);
  if (SSL_CTX_set1_verify_cert_store(context, roots->store()) != 1) return CURLE_OUT_OF_MEMORY;
  return CURLE_OK;
}

}  // namespace

const std::string& tls_roots_pem() {
  // Never destroyed, like the store: libcurl may still read it while the process exits.
  static const std::string* const pem = [] {
    auto* text = new std::string;
    for (const TlsRoot& root : tls_roots()) {
      std::string_view type = root.with_trust_settings ? PEM_STRING_X509_TRUSTED : PEM_STRING_X509;
      *text += fmt::format("-----BEGIN {}-----\n", type);
      // 48 bytes make one line of 64 characters.
      for (std::size_t at = 0; at < root.der.size(); at += 48) {
        auto piece = root.der.subspan(at, std::min<std::size_t>(48, root.der.size() - at));
        unsigned char line[65];
        int length = EVP_EncodeBlock(line, piece.data(), static_cast<int>(piece.size()));
        text->append(reinterpret_cast<const char*>(line), static_cast<std::size_t>(length));
        *text += '\n';
      }
      *text += fmt::format("-----END {}-----\n", type);
    }
    return text;
  }();
  return *pem;
}

X509_STORE* built_in_roots() {
  BuiltInRoots* roots = BuiltInRoots::get();
  return roots == nullptr ? nullptr : roots->store();
}

void trust_built_in_roots(CURL* easy) {
  // Nothing from the machine: no CA file or directory of the libcurl build.
  curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, nullptr);
  // Called for the server's and an HTTPS proxy's handshake alike.
  if (curl_uses_our_openssl() &&
      curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &use_built_in_roots) == CURLE_OK) {
    return;
  }
  // Another TLS library under libcurl: it parses all roots again for every connection.
  const std::string& pem = tls_roots_pem();
  curl_blob roots{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_NOCOPY};
  curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &roots);
  curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO_BLOB, &roots);
}

}  // namespace kaldo::net
