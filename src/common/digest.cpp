#include "common/digest.h"

#include "common/random_id.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/random.h>

#include <cerrno>

namespace rerev {
namespace {

void hexInto(const unsigned char* p, size_t n, char* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kHex[p[i] >> 4];
    out[2 * i + 1] = kHex[p[i] & 0xF];
  }
}

std::string hex(const unsigned char* p, size_t n) {
  std::string out(n * 2, '0');
  hexInto(p, n, out.data());
  return out;
}

// The algorithm fetched once: handing EVP_Digest a built-in EVP_MD makes it look the
// implementation up again on every call, under a lock, which costs more than hashing a
// short text. The fetched objects live, unchanged, until the process ends.
const EVP_MD* fetched(const char* name, const EVP_MD* fallback) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  return md != nullptr ? md : fallback;
}

const EVP_MD* sha256Md() {
  static const EVP_MD* md = fetched("SHA256", EVP_sha256());
  return md;
}
const EVP_MD* md5Md() {
  static const EVP_MD* md = fetched("MD5", EVP_md5());
  return md;
}

// Each thread keeps one digest context: hashing many short texts (marker ids, for
// instance) would otherwise spend most of its time making and freeing contexts.
unsigned int digestInto(const EVP_MD* md, std::string_view data, unsigned char* buf) {
  unsigned int len = 0;
  struct CtxHolder {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~CtxHolder() { EVP_MD_CTX_free(ctx); }
  };
  thread_local CtxHolder holder;
  if (holder.ctx == nullptr || EVP_DigestInit_ex(holder.ctx, md, nullptr) != 1 ||
      EVP_DigestUpdate(holder.ctx, data.data(), data.size()) != 1 || EVP_DigestFinal_ex(holder.ctx, buf, &len) != 1) {
    EVP_Digest(data.data(), data.size(), buf, &len, md, nullptr);
  }
  return len;
}

std::string digestHex(const EVP_MD* md, std::string_view data) {
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int len = digestInto(md, data, buf);
  return hex(buf, len);
}

void randomBytes(unsigned char* p, size_t n) {
  if (RAND_bytes(p, static_cast<int>(n)) == 1) return;
  // The kernel's generator, should OpenSSL's ever fail to seed.
  size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(p + got, n - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r < 0 && errno != EINTR) {
      break;
    }
  }
}

}  // namespace

// SHA-1 hashes the many short texts (marker ids and their context hashes, a few per
// changed range): the low-level SHA-1 keeps its state on the stack, where reinitialising
// an EVP context frees and allocates the provider's state on every text, which costs
// as much as the hashing.
std::string sha1Hex(std::string_view data) {
  unsigned char buf[SHA_DIGEST_LENGTH];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  SHA_CTX ctx;
  SHA1_Init(&ctx);
  SHA1_Update(&ctx, data.data(), data.size());
  SHA1_Final(buf, &ctx);
#pragma GCC diagnostic pop
  return hex(buf, sizeof buf);
}
std::string sha256Hex(std::string_view data) { return digestHex(sha256Md(), data); }
// Like SHA-1 above: the low-level SHA-256 keeps its state on the stack, which is what
// the many short texts this serves want.
Sha256HexText sha256HexText(std::string_view data) {
  unsigned char buf[SHA256_DIGEST_LENGTH];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, data.data(), data.size());
  SHA256_Final(buf, &ctx);
#pragma GCC diagnostic pop
  Sha256HexText out;
  hexInto(buf, sizeof buf, out.digits.data());
  return out;
}
// The pieces are kept only when no digest context can be had, to hash them whole at
// the end the way sha256Hex would.
struct Sha256Stream::State {
  EVP_MD_CTX* ctx = nullptr;
  std::string pending;
};

Sha256Stream::Sha256Stream() : state_(new State) {
  state_->ctx = EVP_MD_CTX_new();
  if (state_->ctx != nullptr && EVP_DigestInit_ex(state_->ctx, sha256Md(), nullptr) != 1) {
    EVP_MD_CTX_free(state_->ctx);
    state_->ctx = nullptr;
  }
}

Sha256Stream::~Sha256Stream() {
  EVP_MD_CTX_free(state_->ctx);
  delete state_;
}

void Sha256Stream::update(std::string_view data) {
  // Updating a SHA-256 context fails only on arguments it is never given.
  if (state_->ctx != nullptr) {
    EVP_DigestUpdate(state_->ctx, data.data(), data.size());
  } else {
    state_->pending.append(data);
  }
}

Sha256HexText Sha256Stream::finish() {
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (state_->ctx == nullptr) return sha256HexText(state_->pending);
  Sha256HexText out;
  if (EVP_DigestFinal_ex(state_->ctx, buf, &len) == 1 && len == 32) hexInto(buf, 32, out.digits.data());
  return out;
}

std::string md5Hex(std::string_view data) { return digestHex(md5Md(), data); }

std::string newUuid() {
  unsigned char b[16];
  randomBytes(b, sizeof(b));
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string h = hex(b, sizeof(b));
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
         h.substr(20);
}

std::string newId(std::string_view kind) {
  std::string id(kind);
  id += '-';
  id += newUuid();
  return id;
}

}  // namespace rerev
