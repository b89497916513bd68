#include "app/run/claimed_file.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <cerrno>
#include <memory>
#include <stdexcept>

#include "util/expected.h"
#include "util/text.h"

namespace app {
namespace {

// A link's text as a message quotes it: printable, and cut where it is too long to be a path.
std::string quotedTarget(const std::string& target) {
  constexpr std::size_t kShown = 300;
  if (target.size() <= kShown) return util::printable(target);
  return fmt::format("{}... ({} octeti)", util::printable(target.substr(0, kShown)), target.size());
}

// Why the entry `name` of `folder` is not read: what it is, and, for a link, what it names (its text
// only: what it names is never opened).
std::string notRegular(const util::Directory& folder, const std::string& name, const std::string& path) {
  const auto entry = folder.entry(name);
  if (!entry || entry->kind == util::EntryKind::Regular)
    return fmt::format("\"{}\" nu este un fisier obisnuit; nu a fost citit", path);
  std::string what = entryWords(entry->kind);
  if (entry->kind == util::EntryKind::SymbolicLink) {
    if (const auto link = folder.readLink(name)) what += fmt::format(" catre \"{}\"", quotedTarget(link->target));
    return fmt::format(
        "\"{}\" nu este un fisier obisnuit: este {}; nu a fost citit (se importa doar fisiere obisnuite, niciodata "
        "printr-o legatura)",
        path, what);
  }
  return fmt::format("\"{}\" nu este un fisier obisnuit: este {}; nu a fost citit", path, what);
}

}  // namespace

std::string entryWords(util::EntryKind kind) {
  switch (kind) {
    case util::EntryKind::Regular: return "un fisier obisnuit";
    case util::EntryKind::Folder: return "un director";
    case util::EntryKind::SymbolicLink: return "o legatura simbolica";
    case util::EntryKind::Fifo: return "un FIFO (pipe cu nume)";
    case util::EntryKind::Socket: return "un socket";
    case util::EntryKind::CharacterDevice: return "un dispozitiv de tip caracter";
    case util::EntryKind::BlockDevice: return "un dispozitiv de tip bloc";
    case util::EntryKind::Other: break;
  }
  return "o intrare de tip necunoscut";
}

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

ClaimedFile ClaimedFile::claim(const util::Directory& folder, const std::string& name, std::uint64_t maxBytes) {
  ClaimedFile f;
  f.name_ = name;
  f.path_ = folder.path() + name;
  auto opened = folder.openFile(name);
  if (!opened) {
    const int e = opened.error().errnum;
    if (e == ENOENT) {
      f.outcome_ = Outcome::Vanished;
    } else if (e == EBUSY) {
      f.outcome_ = Outcome::Busy;
      f.error_ = fmt::format("Fisierul \"{}\" este tinut deschis de alt program", f.path_);
    } else if (e == ELOOP || e == EISDIR || e == ENODEV) {
      f.error_ = notRegular(folder, name, f.path_);
    } else {
      f.error_ = fmt::format("Fisierul \"{}\" nu poate fi deschis: {}", f.path_, util::errorText(e));
    }
    return f;
  }
  util::InputFile& file = *opened;
  f.identity_ = file.status().identity;
  if (f.identity_.size > maxBytes) {
    f.error_ =
        fmt::format("Fisierul \"{}\" are {:.1f} MB, peste limita de {:.1f} MB (--max-file-size)", f.path_,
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
        const auto n = file.read(&extra, 1);
        if (n && *n > 0) {
          f.bytes_.clear();
          f.error_ = fmt::format("Fisierul \"{}\" a crescut peste limita de {:.1f} MB (--max-file-size)", f.path_,
                                 static_cast<double>(maxBytes) / 1048576.0);
          return f;
        }
        if (n) break;
        f.bytes_.clear();
        f.error_ = fmt::format("Fisierul \"{}\" nu poate fi citit: {}", f.path_, n.error().message);
        return f;
      }
      f.bytes_.resize(std::min<std::uint64_t>(maxBytes, std::max<std::size_t>(f.bytes_.size() * 2, 4096)));
    }
    const auto n = file.read(f.bytes_.data() + have, f.bytes_.size() - have);
    if (!n) {
      f.bytes_.clear();
      f.error_ = fmt::format("Fisierul \"{}\" nu poate fi citit: {}", f.path_, n.error().message);
      return f;
    }
    if (*n == 0) break;
    have += *n;
  }
  f.bytes_.resize(have);
  // identity_ stays what it was when the file was opened: a writer still at work changes the size or the
  // time, so that the check before the move finds the file replaced and leaves it for the next run.
  f.sha256_ = sha256Hex(f.bytes_);
  f.outcome_ = Outcome::Claimed;
  return f;
}

ClaimedFile::Still ClaimedFile::check(const util::Directory& folder) const {
  const auto now = folder.entry(name_);
  if (!now) return Still::Vanished;
  return now->kind == util::EntryKind::Regular && now->identity == identity_ ? Still::Same : Still::Replaced;
}

void ClaimedFile::dropBytes() { std::string().swap(bytes_); }

}  // namespace app
