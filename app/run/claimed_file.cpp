#include "app/run/claimed_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "util/fd.h"

namespace app {
namespace {

FileIdentity identityFrom(const struct stat& st) {
  FileIdentity id;
  id.device = st.st_dev;
  id.inode = st.st_ino;
  id.size = static_cast<std::uint64_t>(st.st_size);
  id.mtime = st.st_mtim;
  return id;
}

}  // namespace

std::string sha256Hex(std::string_view bytes) {
  struct CtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1)
    throw std::runtime_error("SHA-256 nu poate fi calculat (OpenSSL)");
  static const char* const hex = "0123456789abcdef";
  std::string out;
  out.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0xf];
  }
  return out;
}

std::optional<FileIdentity> identityOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return identityFrom(st);
}

ClaimedFile ClaimedFile::claim(const std::string& path, std::uint64_t maxBytes) {
  ClaimedFile f;
  f.path_ = path;
  // O_NONBLOCK: opening a FIFO named like an input file would otherwise wait for a writer for ever.
  const util::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file) {
    const int e = errno;
    if (e == ENOENT) {
      f.outcome_ = Outcome::Vanished;
      return f;
    }
    f.error_ = fmt::format("Fisierul \"{}\" nu poate fi deschis: {}", path, std::strerror(e));
    return f;
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) {
    f.error_ = fmt::format("Fisierul \"{}\" nu poate fi citit: {}", path, std::strerror(errno));
    return f;
  }
  f.identity_ = identityFrom(st);
  if (!S_ISREG(st.st_mode)) {
    f.error_ = fmt::format("\"{}\" nu este un fisier obisnuit", path);
    return f;
  }
  if (f.identity_.size > maxBytes) {
    f.error_ =
        fmt::format("Fisierul \"{}\" are {:.1f} MB, peste limita de {:.1f} MB (--max-file-size)", path,
                    static_cast<double>(f.identity_.size) / 1048576.0, static_cast<double>(maxBytes) / 1048576.0);
    return f;
  }
  // Read to the end, whatever the size said: a file that grows while it is read is read up to the limit.
  f.bytes_.resize(static_cast<std::size_t>(f.identity_.size));
  std::size_t have = 0;
  for (;;) {
    if (have == f.bytes_.size()) {
      if (f.bytes_.size() >= maxBytes) {
        // One byte more than the limit would allow: the file grew past it.
        char extra;
        const ssize_t n = ::read(file.get(), &extra, 1);
        if (n > 0) {
          f.bytes_.clear();
          f.error_ = fmt::format("Fisierul \"{}\" a crescut peste limita de {:.1f} MB (--max-file-size)", path,
                                 static_cast<double>(maxBytes) / 1048576.0);
          return f;
        }
        if (n == 0) break;
        if (errno == EINTR) continue;
        f.error_ = fmt::format("Fisierul \"{}\" nu poate fi citit: {}", path, std::strerror(errno));
        return f;
      }
      f.bytes_.resize(std::min<std::uint64_t>(maxBytes, std::max<std::size_t>(f.bytes_.size() * 2, 4096)));
    }
    const ssize_t n = ::read(file.get(), f.bytes_.data() + have, f.bytes_.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      f.bytes_.clear();
      f.error_ = fmt::format("Fisierul \"{}\" nu poate fi citit: {}", path, std::strerror(e));
      return f;
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  f.bytes_.resize(have);
  // identity_ stays what it was when the file was opened: a writer still at work changes the size or the
  // time, so that the check before the move finds the file replaced and leaves it for the next run.
  f.sha256_ = sha256Hex(f.bytes_);
  f.outcome_ = Outcome::Claimed;
  return f;
}

ClaimedFile::Still ClaimedFile::check() const {
  const std::optional<FileIdentity> now = identityOf(path_);
  if (!now) return Still::Vanished;
  return *now == identity_ ? Still::Same : Still::Replaced;
}

void ClaimedFile::dropBytes() { std::string().swap(bytes_); }

}  // namespace app
