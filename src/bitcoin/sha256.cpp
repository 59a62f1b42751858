#include "bitcoin/sha256.h"

#include <openssl/evp.h>

#include <memory>

#include "errors.h"

namespace quarvex::bitcoin {

namespace {

// Fetched once: EVP_sha256() or the one-shot SHA256() would look the
// implementation up in the provider on every call under OpenSSL 3.
const EVP_MD* sha256_md() {
  static EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (m == nullptr) fatal("cannot fetch the SHA256 digest from OpenSSL");
    return m;
  }();
  return md;
}

struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// One context per thread, reused for every hash; the functions below never
// nest, so a context is never in use twice at once.
EVP_MD_CTX* thread_ctx() {
  thread_local std::unique_ptr<EVP_MD_CTX, CtxFree> ctx = [] {
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    if (c == nullptr) fatal("cannot allocate an OpenSSL digest context");
    return std::unique_ptr<EVP_MD_CTX, CtxFree>(c);
  }();
  return ctx.get();
}

void begin(EVP_MD_CTX* ctx) {
  if (EVP_DigestInit_ex2(ctx, sha256_md(), nullptr) != 1) fatal("SHA256 init failed");
}
void feed(EVP_MD_CTX* ctx, ByteView data) {
  if (EVP_DigestUpdate(ctx, data.data(), data.size()) != 1) fatal("SHA256 update failed");
}
Hash256 finish(EVP_MD_CTX* ctx) {
  Hash256 h;
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx, h.data.data(), &len) != 1 || len != 32) {
    fatal("SHA256 final failed");
  }
  return h;
}

Hash256 rehash(EVP_MD_CTX* ctx, const Hash256& first) {
  begin(ctx);
  feed(ctx, first.bytes());
  return finish(ctx);
}

}  // namespace

Hash256 sha256(ByteView data) {
  EVP_MD_CTX* ctx = thread_ctx();
  begin(ctx);
  feed(ctx, data);
  return finish(ctx);
}

Hash256 sha256d(ByteView data) {
  EVP_MD_CTX* ctx = thread_ctx();
  begin(ctx);
  feed(ctx, data);
  return rehash(ctx, finish(ctx));
}

Hash256 sha256d_concat(std::initializer_list<ByteView> pieces) {
  EVP_MD_CTX* ctx = thread_ctx();
  begin(ctx);
  for (ByteView p : pieces) feed(ctx, p);
  return rehash(ctx, finish(ctx));
}

}  // namespace quarvex::bitcoin
