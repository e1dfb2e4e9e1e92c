// The process-wide store of built-in roots, which decodes a root only when its subject is asked
// for: every root compiled into the build must be found that way, as the certificate it is.
#include "net/tls_trust.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <string>
#include <string_view>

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

TEST(BuiltInRoots, EveryRootIsFoundByItsSubjectAndSharedAfterwards) {
  X509_STORE* store = built_in_roots();
  ASSERT_NE(store, nullptr);

  // Decoded here all at once, as libcurl reads a CA blob.
  std::string_view pem = tls_roots_pem();
  Owned<BIO, BIO_free> bio{BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()))};
  ASSERT_TRUE(bio);
  std::size_t roots = 0;
  while (Owned<X509, X509_free> root{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
    ++roots;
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
  // Debian's public set plus the test CA of this build: well over a hundred.
  std::size_t blocks = 0;
  for (auto at = pem.find("-----BEGIN CERTIFICATE-----"); at != std::string_view::npos;
       at = pem.find("-----BEGIN CERTIFICATE-----", at + 1)) {
    ++blocks;
  }
  EXPECT_EQ(roots, blocks);
  EXPECT_GT(roots, 100u);
}

}  // namespace
}  // namespace kaldo::net
