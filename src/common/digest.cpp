#include "common/digest.h"

#include "common/random_id.h"

#include <fcntl.h>
#include <openssl/md5.h>
#include <openssl/sha.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>

// The digests use libcrypto's low-level functions, which run the same assembly as its
// EVP interface but keep their state on the stack: the EVP interface would link in the
// provider machinery, whose tables the loader relocates at every start of every process
// (the merge driver starts once per merged file), and reinitialising an EVP context
// frees and allocates the provider's state on every text, which costs as much as
// hashing the many short texts (marker ids and their context hashes) that these serve.
// The pragma is popped at the end of the file, which a unity batch shares with others.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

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

// Fills p[got, n) from `readSome` (a read(2)-like call) until it is full, the source
// ends, or it fails other than by an interruption; `got` says how far it came.
template <class ReadSome>
void fillFrom(unsigned char* p, size_t n, size_t& got, ReadSome readSome) {
  while (got < n) {
    ssize_t r = readSome(p + got, n - got);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r == 0 || errno != EINTR) {
      break;
    }
  }
}

// The kernel's generator; /dev/urandom only where getrandom is missing.
void randomBytes(unsigned char* p, size_t n) {
  size_t got = 0;
  fillFrom(p, n, got, [](unsigned char* at, size_t len) { return getrandom(at, len, 0); });
  if (got == n) return;
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  fillFrom(p, n, got, [fd](unsigned char* at, size_t len) { return ::read(fd, at, len); });
  ::close(fd);
}

// One text through one of libcrypto's low-level digests (its context on the stack):
// the N bytes of its digest.
template <size_t N, class Ctx>
std::array<unsigned char, N> digestOf(int (*init)(Ctx*), int (*update)(Ctx*, const void*, size_t),
                                      int (*final)(unsigned char*, Ctx*), std::string_view data) {
  std::array<unsigned char, N> out;
  Ctx ctx;
  init(&ctx);
  update(&ctx, data.data(), data.size());
  final(out.data(), &ctx);
  return out;
}

}  // namespace

std::string sha1Hex(std::string_view data) {
  const auto d = digestOf<SHA_DIGEST_LENGTH>(SHA1_Init, SHA1_Update, SHA1_Final, data);
  return hex(d.data(), d.size());
}

std::string sha256Hex(std::string_view data) { return std::string(sha256HexText(data).text()); }

Sha256HexText sha256HexText(std::string_view data) {
  const auto d = digestOf<SHA256_DIGEST_LENGTH>(SHA256_Init, SHA256_Update, SHA256_Final, data);
  Sha256HexText out;
  hexInto(d.data(), d.size(), out.digits.data());
  return out;
}

struct Sha256Stream::State {
  SHA256_CTX ctx;
};

Sha256Stream::Sha256Stream() : state_(new State) { SHA256_Init(&state_->ctx); }

Sha256Stream::~Sha256Stream() { delete state_; }

void Sha256Stream::update(std::string_view data) { SHA256_Update(&state_->ctx, data.data(), data.size()); }

Sha256HexText Sha256Stream::finish() {
  unsigned char buf[SHA256_DIGEST_LENGTH];
  SHA256_Final(buf, &state_->ctx);
  Sha256HexText out;
  hexInto(buf, sizeof buf, out.digits.data());
  return out;
}

std::string md5Hex(std::string_view data) {
  const auto d = digestOf<MD5_DIGEST_LENGTH>(MD5_Init, MD5_Update, MD5_Final, data);
  return hex(d.data(), d.size());
}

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

#pragma GCC diagnostic pop
