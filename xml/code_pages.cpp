#include "xml/code_pages.h"

#include <libxml/encoding.h>

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "util/code_pages.h"

namespace xml {
namespace {

// windows-874 (Thai) and windows-1250 to windows-1258.
constexpr std::array<unsigned, 10> kCodePages{874, 1250, 1251, 1252, 1253, 1254, 1255, 1256, 1257, 1258};

// Each code page's characters, as UTF-8, by byte; filled before its decoder is registered.
std::array<std::array<std::string, 256>, kCodePages.size()> tables;

// libxml2's input converter: as many bytes of `in` as fit into `out`; -2 at a byte the code page leaves
// undefined (libxml2 then fails the document, naming the encoding).
int decode(const std::array<std::string, 256>& table, unsigned char* out, int* outlen, const unsigned char* in,
           int* inlen) {
  int read = 0, written = 0;
  int result = 0;
  while (read < *inlen) {
    const std::string& c = table[in[read]];
    if (c.empty()) {
      result = -2;
      break;
    }
    if (written + static_cast<int>(c.size()) > *outlen) break;
    for (const char byte : c) out[written++] = static_cast<unsigned char>(byte);
    ++read;
  }
  *inlen = read;
  *outlen = written;
  return result == 0 ? written : result;
}

template <std::size_t I>
int decodeCodePage(unsigned char* out, int* outlen, const unsigned char* in, int* inlen) {
  return decode(tables[I], out, outlen, in, inlen);
}

template <std::size_t... I>
constexpr std::array<xmlCharEncodingInputFunc, sizeof...(I)> decoders(std::index_sequence<I...>) {
  return {decodeCodePage<I>...};
}

bool known(const std::string& name) {
  xmlCharEncodingHandlerPtr handler = xmlFindCharEncodingHandler(name.c_str());
  if (handler == nullptr) return false;
  xmlCharEncCloseFunc(handler);
  return true;
}

}  // namespace

void registerCodePages() {
  static constexpr auto kDecoders = decoders(std::make_index_sequence<kCodePages.size()>());
  for (std::size_t i = 0; i < kCodePages.size(); ++i) {
    const std::string name = "windows-" + std::to_string(kCodePages[i]);
    if (known(name)) continue;
    std::optional<std::array<std::string, 256>> table = util::singleByteCodePage(kCodePages[i]);
    if (!table) continue;
    tables[i] = std::move(*table);
    // Registered by its creation, under its name in capitals; "cp1250" is the same code page.
    xmlNewCharEncodingHandler(name.c_str(), kDecoders[i], nullptr);
    xmlAddEncodingAlias(name.c_str(), ("cp" + std::to_string(kCodePages[i])).c_str());
  }
}

}  // namespace xml
