#include "core/crypto.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <sodium.h>

#include "platform/error.hpp"

namespace ostrem_core::crypto {

namespace {

std::mutex g_init_mu;
// Set once and never freed: threads may hash until the process ends.
std::atomic<EVP_MD*> g_sha256{nullptr};
// The key of SetDigest's terms, drawn by init() before g_sha256 is published.
std::array<uint8_t, 32> g_set_key{};

bool fill_pool(const EVP_MD* md);

}  // namespace

ostrem_platform::Result<void> init() {
  std::lock_guard lock(g_init_mu);
  if (g_sha256.load(std::memory_order_acquire) != nullptr) return {};
  if (OPENSSL_init_crypto(0, nullptr) != 1)
    return ostrem_platform::fail("OpenSSL could not be set up (out of memory?)");
  // A library context of our own: the default one is made lazily, and when memory runs short
  // while it is made it can be left without a lock that a fetch then takes (the process dies),
  // whereas making a context either succeeds whole or reports its failure.
  OSSL_LIB_CTX* lib = OSSL_LIB_CTX_new();
  if (lib == nullptr) return ostrem_platform::fail("OpenSSL could not be set up (out of memory?)");
  EVP_MD* md = EVP_MD_fetch(lib, "SHA256", nullptr);
  if (md == nullptr) {
    OSSL_LIB_CTX_free(lib);
    return ostrem_platform::fail("OpenSSL's SHA-256 could not be fetched");
  }
  if (sodium_init() < 0) {
    EVP_MD_free(md);
    return ostrem_platform::fail("libsodium could not be set up");
  }
  randombytes_buf(g_set_key.data(), g_set_key.size());
  try {
    if (!fill_pool(md)) return ostrem_platform::fail("OpenSSL's digest contexts could not be made");
  } catch (const std::bad_alloc&) {
    return ostrem_platform::fail("OpenSSL's digest contexts could not be made");
  }
  g_sha256.store(md, std::memory_order_release);
  return {};
}

namespace {

// Digest contexts made at start-up (each set up once for SHA-256, so reusing it allocates
// nothing) and lent to the digests made after: a digest on a request path then takes no memory
// from OpenSSL, whose allocations no reserve can meet. More digests at once than the pool
// holds make contexts of their own, which may fail (a DigestError).
constexpr size_t kPooled = 128;
std::mutex g_pool_mu;
// Capacity set at start, so giving back never allocates; never destroyed: threads may hash
// until the process ends.
std::vector<EVP_MD_CTX*>& g_pool = *new std::vector<EVP_MD_CTX*>();

EVP_MD_CTX* take_ctx() {
  {
    std::lock_guard lock(g_pool_mu);
    if (!g_pool.empty()) {
      EVP_MD_CTX* c = g_pool.back();
      g_pool.pop_back();
      return c;
    }
  }
  return EVP_MD_CTX_new();
}

void give_ctx(EVP_MD_CTX* c) {
  if (c == nullptr) return;
  {
    std::lock_guard lock(g_pool_mu);
    if (g_pool.size() < g_pool.capacity()) {
      g_pool.push_back(c);
      return;
    }
  }
  EVP_MD_CTX_free(c);
}

// A context lent for one scope.
struct Lent {
  EVP_MD_CTX* c = take_ctx();
  ~Lent() { give_ctx(c); }
  Lent() = default;
  Lent(const Lent&) = delete;
  Lent& operator=(const Lent&) = delete;
};

// Fills the pool at start-up; false when OpenSSL found no memory for it.
bool fill_pool(const EVP_MD* md) {
  std::lock_guard lock(g_pool_mu);
  g_pool.reserve(2 * kPooled);
  while (g_pool.size() < kPooled) {
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    if (c == nullptr || EVP_DigestInit_ex2(c, md, nullptr) != 1) {
      EVP_MD_CTX_free(c);
      return false;
    }
    g_pool.push_back(c);
  }
  return true;
}

}  // namespace

const evp_md_st* sha256_method() {
  if (const EVP_MD* md = g_sha256.load(std::memory_order_acquire)) return md;
  if (!init()) return nullptr;
  return g_sha256.load(std::memory_order_acquire);
}

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  const EVP_MD* md = sha256_method();
  OSTREM_CHECK(md != nullptr);
  impl_->ctx = EVP_MD_CTX_new();
  OSTREM_CHECK(impl_->ctx != nullptr);
  OSTREM_CHECK(EVP_DigestInit_ex2(impl_->ctx, md, nullptr) == 1);
}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const uint8_t> bytes) {
  if (!bytes.empty()) OSTREM_CHECK(EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size()) == 1);
}
void Sha256::update(std::string_view bytes) {
  update(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

Digest32 Sha256::finish() {
  Digest32 out{};
  unsigned len = 0;
  OSTREM_CHECK(EVP_DigestFinal_ex(impl_->ctx, out.data(), &len) == 1 && len == 32);
  return out;
}

DigestResult sha256(std::span<const uint8_t> bytes) {
  // Fails only when OpenSSL could not be set up or cannot allocate its context.
  const EVP_MD* md = sha256_method();
  const Lent lent;
  EVP_MD_CTX* ctx = lent.c;
  if (md == nullptr || ctx == nullptr) return std::unexpected(DigestError{});
  Digest32 out{};
  unsigned len = 0;
  if (EVP_DigestInit_ex2(ctx, md, nullptr) != 1 ||
      (!bytes.empty() && EVP_DigestUpdate(ctx, bytes.data(), bytes.size()) != 1) ||
      EVP_DigestFinal_ex(ctx, out.data(), &len) != 1)
    return std::unexpected(DigestError{});
  OSTREM_CHECK(len == out.size());
  return out;
}
DigestResult sha256(std::string_view bytes) {
  return sha256(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

struct Sha256Stream::Ctx {
  EVP_MD_CTX* ctx = nullptr;
  ~Ctx() { give_ctx(ctx); }
};

Sha256Stream::Sha256Stream() {
  const EVP_MD* md = sha256_method();
  ctx_.reset(new (std::nothrow) Ctx());
  if (md == nullptr || !ctx_) {
    failed_ = true;
    return;
  }
  ctx_->ctx = take_ctx();
  failed_ = ctx_->ctx == nullptr || EVP_DigestInit_ex2(ctx_->ctx, md, nullptr) != 1;
}
Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::update(std::span<const uint8_t> bytes) {
  if (failed_ || bytes.empty()) return;
  failed_ = EVP_DigestUpdate(ctx_->ctx, bytes.data(), bytes.size()) != 1;
}
void Sha256Stream::update(std::string_view bytes) {
  update(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

DigestResult Sha256Stream::so_far() const {
  if (failed_) return std::unexpected(DigestError{});
  const Lent copy;
  Digest32 out{};
  unsigned len = 0;
  if (copy.c == nullptr || EVP_MD_CTX_copy_ex(copy.c, ctx_->ctx) != 1 ||
      EVP_DigestFinal_ex(copy.c, out.data(), &len) != 1 || len != out.size())
    return std::unexpected(DigestError{});
  return out;
}

DigestResult Sha256Stream::finish() {
  if (failed_) return std::unexpected(DigestError{});
  failed_ = true;  // ended
  Digest32 out{};
  unsigned len = 0;
  if (EVP_DigestFinal_ex(ctx_->ctx, out.data(), &len) != 1 || len != out.size())
    return std::unexpected(DigestError{});
  return out;
}

struct SetDigest::Ctx {
  EVP_MD_CTX* ctx = nullptr;
  ~Ctx() { give_ctx(ctx); }
};

// The terms are made on a context lent from the pool for the digest's life.
SetDigest::SetDigest() {
  failed_ = sha256_method() == nullptr;
  if (failed_) return;
  ctx_.reset(new (std::nothrow) Ctx());
  failed_ = !ctx_;
  if (ctx_) {
    ctx_->ctx = take_ctx();
    failed_ = ctx_->ctx == nullptr;
  }
}
SetDigest::~SetDigest() = default;

void SetDigest::add(std::span<const uint8_t> element) {
  ++count_;
  if (failed_) return;
  uint8_t len[8];
  for (int i = 0; i < 8; ++i) len[i] = static_cast<uint8_t>(uint64_t(element.size()) >> (8 * i));
  Digest32 term{};
  unsigned n = 0;
  EVP_MD_CTX* c = ctx_->ctx;
  if (EVP_DigestInit_ex2(c, sha256_method(), nullptr) != 1 ||
      EVP_DigestUpdate(c, g_set_key.data(), g_set_key.size()) != 1 ||
      EVP_DigestUpdate(c, len, sizeof len) != 1 ||
      (!element.empty() && EVP_DigestUpdate(c, element.data(), element.size()) != 1) ||
      EVP_DigestFinal_ex(c, term.data(), &n) != 1 || n != term.size()) {
    failed_ = true;
    return;
  }
  uint64_t carry = 0;
  for (size_t limb = 0; limb < 4; ++limb) {
    uint64_t v = 0;
    for (size_t i = 0; i < 8; ++i) v |= uint64_t(term[limb * 8 + i]) << (8 * i);
    const uint64_t partial = sum_[limb] + v;
    const uint64_t total = partial + carry;
    carry = (partial < v || total < carry) ? 1 : 0;
    sum_[limb] = total;
  }
}

void SetDigest::add(std::string_view element) {
  add(std::span(reinterpret_cast<const uint8_t*>(element.data()), element.size()));
}

DigestResult SetDigest::finish() const {
  if (failed_) return std::unexpected(DigestError{});
  uint8_t bytes[40];
  for (size_t limb = 0; limb < 4; ++limb)
    for (size_t i = 0; i < 8; ++i)
      bytes[limb * 8 + i] = static_cast<uint8_t>(sum_[limb] >> (8 * i));
  for (size_t i = 0; i < 8; ++i) bytes[32 + i] = static_cast<uint8_t>(count_ >> (8 * i));
  return sha256(std::span<const uint8_t>(bytes, sizeof bytes));
}

namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// The field prime p = 2^255 - 19 and the curve constant d = -121665/121666 mod p; `made` is
// false when OpenSSL had no memory for them.
struct Curve {
  Bn p{BN_new()};
  Bn d{BN_new()};
  bool made = false;
  Curve() {
    std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
    Bn num{BN_new()}, den{BN_new()};
    made = ctx && p && d && num && den && BN_set_word(p.get(), 1) == 1 &&
           BN_lshift(p.get(), p.get(), 255) == 1 && BN_sub_word(p.get(), 19) == 1 &&
           BN_set_word(den.get(), 121666) == 1 &&
           BN_sub(num.get(), p.get(), BN_value_one()) == 1 &&  // p - 1 = -1
           BN_mul_word(num.get(), 121665) == 1 &&
           BN_mod_inverse(den.get(), den.get(), p.get(), ctx.get()) != nullptr &&
           BN_mod_mul(d.get(), num.get(), den.get(), p.get(), ctx.get()) == 1;
  }
};

// The curve's constants, made at the first use that finds memory for them; none until then.
const Curve* curve() noexcept {
  static std::atomic<const Curve*> made{nullptr};
  static std::mutex mu;
  if (const Curve* c = made.load(std::memory_order_acquire)) return c;
  std::lock_guard lock(mu);
  if (const Curve* c = made.load(std::memory_order_acquire)) return c;
  try {
    auto c = std::make_unique<const Curve>();
    if (!c->made) return nullptr;
    made.store(c.get(), std::memory_order_release);
    return c.release();  // kept for the process's life
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void ensure_sodium() {
  static const int ready = sodium_init();
  OSTREM_CHECK(ready >= 0);
}

}  // namespace

std::optional<bool> point_decodes(std::span<const uint8_t, 32> encoded) {
  // RFC 8032 section 5.1.3: y is the low 255 bits (little-endian), the top bit is x's sign;
  // x^2 = (y^2 - 1) / (d y^2 + 1) must have a root, and x = 0 must come with sign 0.
  const Curve* c = curve();
  if (c == nullptr) return std::nullopt;
  std::array<uint8_t, 32> ybytes;
  std::copy(encoded.begin(), encoded.end(), ybytes.begin());
  const bool sign = (ybytes[31] & 0x80) != 0;
  ybytes[31] &= 0x7f;

  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  Bn y{BN_new()}, y2{BN_new()}, u{BN_new()}, v{BN_new()}, w{BN_new()};
  if (!ctx || !y || !y2 || !u || !v || !w ||
      BN_lebin2bn(ybytes.data(), ybytes.size(), y.get()) == nullptr)
    return std::nullopt;
  if (BN_cmp(y.get(), c->p.get()) >= 0) return false;
  if (BN_mod_sqr(y2.get(), y.get(), c->p.get(), ctx.get()) != 1 ||
      BN_mod_sub(u.get(), y2.get(), BN_value_one(), c->p.get(), ctx.get()) != 1 ||
      BN_mod_mul(v.get(), c->d.get(), y2.get(), c->p.get(), ctx.get()) != 1 ||
      BN_mod_add(v.get(), v.get(), BN_value_one(), c->p.get(), ctx.get()) != 1)
    return std::nullopt;
  if (BN_is_zero(u.get())) return !sign;
  // v is never zero (d is not a square), so u/v is a square exactly when u*v is.
  if (BN_mod_mul(w.get(), u.get(), v.get(), c->p.get(), ctx.get()) != 1) return std::nullopt;
  const int symbol = BN_kronecker(w.get(), c->p.get(), ctx.get());
  if (symbol == -2) return std::nullopt;
  return symbol == 1;
}

bool ed25519_verifies(std::span<const uint8_t, 32> key, std::span<const uint8_t> message,
                      std::span<const uint8_t, 64> signature) {
  // libsodium's detached verification applies exactly the strict rules: canonical S, R and A
  // not of small order (by encoding, sign bit ignored), canonical A, k over the key bytes as
  // given, cofactorless equation compared with R's bytes.
  ensure_sodium();
  static const uint8_t kNothing = 0;
  const uint8_t* m = message.empty() ? &kNothing : message.data();
  return crypto_sign_verify_detached(signature.data(), m, message.size(), key.data()) == 0;
}

CoreResult<void> verify_ed25519(std::span<const uint8_t, 32> key, std::span<const uint8_t> message,
                                std::span<const uint8_t, 64> signature) {
  // A key that verifies has decoded, so the point check is only needed to name a failure.
  if (ed25519_verifies(key, message, signature)) return {};
  // Without memory for the point check the failure is still a failure: a bad signature.
  if (point_decodes(key) == false) return std::unexpected(CoreError::unknown_key());
  return std::unexpected(CoreError::bad_signature());
}

}  // namespace ostrem_core::crypto
