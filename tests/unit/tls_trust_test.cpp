// The process-wide store of built-in roots, which decodes a root only when its subject is asked
// for: every root compiled into the build must be found that way, as the certificate it is.
#include "net/tls_trust.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <string>
#include <string_view>
#include <vector>

#include "net/tls_roots.hpp"
#include "sys/handle.hpp"

namespace kaldo::net {
namespace {

using sys::Owned;

// Both are macros.
void free_certs(STACK_OF(X509) * certs) { sk_X509_pop_free(certs, X509_free); }
void openssl_free(void* memory) { OPENSSL_free(memory); }

using Certs = Owned<STACK_OF(X509), free_certs>;

// The certificates of the given subject that the store knows, each with one reference.
Certs find(X509_STORE* store, const X509_NAME* subject) {
  Owned<X509_STORE_CTX, X509_STORE_CTX_free> context{X509_STORE_CTX_new()};
  if (!context || X509_STORE_CTX_init(context.get(), store, nullptr, nullptr) != 1) return nullptr;
  return Certs{X509_STORE_CTX_get1_certs(context.get(), subject)};
}

// Each root of the build as the certificate it is, decoded from the built-in DER.
std::vector<Owned<X509, X509_free>> decoded_roots() {
  std::vector<Owned<X509, X509_free>> roots;
  for (const TlsRoot& root : tls_roots()) {
    const unsigned char* p = root.der.data();
    const auto size = static_cast<long>(root.der.size());
    roots.emplace_back(root.with_trust_settings ? d2i_X509_AUX(nullptr, &p, size)
                                                : d2i_X509(nullptr, &p, size));
    EXPECT_TRUE(roots.back()) << "root " << roots.size();
    EXPECT_EQ(p, root.der.data() + root.der.size()) << "root " << roots.size();
  }
  return roots;
}

TEST(BuiltInRoots, EveryRootIsFoundByItsSubjectAndSharedAfterwards) {
  X509_STORE* store = built_in_roots();
  ASSERT_NE(store, nullptr);
  auto roots = decoded_roots();
  // Debian's public set plus the test CA of this build: well over a hundred.
  EXPECT_GT(roots.size(), 100u);
  for (const auto& root : roots) {
    ASSERT_TRUE(root);
    Owned<char, openssl_free> subject_text{
        X509_NAME_oneline(X509_get_subject_name(root.get()), nullptr, 0)};
    SCOPED_TRACE(subject_text.get());
    auto first = find(store, X509_get_subject_name(root.get()));
    ASSERT_TRUE(first);
    X509* match = nullptr;
    for (int i = 0; i < sk_X509_num(first.get()); ++i) {
      if (X509_cmp(sk_X509_value(first.get(), i), root.get()) == 0)
        match = sk_X509_value(first.get(), i);
    }
    ASSERT_NE(match, nullptr) << "found under its subject, but not this certificate";
    // Asked again, from a new verification: the same decoded certificate.
    auto again = find(store, X509_get_subject_name(root.get()));
    ASSERT_TRUE(again);
    bool same = false;
    for (int i = 0; i < sk_X509_num(again.get()); ++i)
      same = same || sk_X509_value(again.get(), i) == match;
    EXPECT_TRUE(same);
  }
}

// What a TLS library other than OpenSSL gets: the same certificates, in the same order, as PEM.
TEST(BuiltInRoots, ThePemTextHoldsEveryRootInOrder) {
  auto roots = decoded_roots();
  const std::string& pem = tls_roots_pem();
  Owned<BIO, BIO_free> bio{BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()))};
  ASSERT_TRUE(bio);
  std::size_t read = 0;
  while (Owned<X509, X509_free> cert{PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr)}) {
    ASSERT_LT(read, roots.size());
    EXPECT_EQ(X509_cmp(cert.get(), roots[read].get()), 0) << "root " << read;
    ++read;
  }
  EXPECT_EQ(read, roots.size());
  EXPECT_EQ(&tls_roots_pem(), &pem) << "made once";
}

}  // namespace
}  // namespace kaldo::net
