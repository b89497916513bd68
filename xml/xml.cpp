#include "xml/xml.h"

#include <fmt/format.h>
#include <libxml/SAX2.h>
#include <libxml/entities.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "util/directory.h"
#include "util/expected.h"
#include "util/file_mover.h"
#include "util/heap.h"
#include "xml/code_pages.h"

namespace xml {
namespace {

const char* chars(const xmlChar* s) { return reinterpret_cast<const char*>(s); }

bool sameName(const xmlChar* a, std::string_view b) {
  const std::size_t n = std::strlen(chars(a));
  return n == b.size() && std::memcmp(a, b.data(), n) == 0;
}

// An element's name as the document writes it: with its prefix, if any ("m:invoice").
bool sameElementName(xmlNodePtr element, std::string_view name) {
  if (element->ns != nullptr && element->ns->prefix != nullptr) {
    const std::size_t p = std::strlen(chars(element->ns->prefix));
    if (name.size() <= p || name[p] != ':' || std::memcmp(element->ns->prefix, name.data(), p) != 0) return false;
    name.remove_prefix(p + 1);
  }
  return sameName(element->name, name);
}

// The first external entity that the document uses inside an element, and that element. The parser never
// reads such an entity (see refuseExternal), so the text it stands for would silently be missing.
struct ExternalEntityUse {
  xmlParserCtxtPtr document = nullptr;  // the parse of the document itself
  std::string entity, element;
};
thread_local ExternalEntityUse* externalEntityUse = nullptr;

xmlEntityPtr getEntityWatchingExternal(void* context, const xmlChar* name) {
  xmlEntityPtr e = xmlSAX2GetEntity(context, name);
  ExternalEntityUse* use = externalEntityUse;
  if (e != nullptr && use != nullptr && use->entity.empty() &&
      (e->etype == XML_EXTERNAL_GENERAL_PARSED_ENTITY || e->etype == XML_EXTERNAL_GENERAL_UNPARSED_ENTITY)) {
    // An entity used inside another is parsed with a context of its own: the element is the document's.
    xmlNodePtr at = use->document != nullptr ? use->document->node : nullptr;
    if (at != nullptr && at->type == XML_ELEMENT_NODE) {
      use->entity = chars(name);
      use->element = at->ns != nullptr && at->ns->prefix != nullptr
                         ? fmt::format("{}:{}", chars(at->ns->prefix), chars(at->name))
                         : std::string(chars(at->name));
    }
  }
  return e;
}

class ExternalEntityScope {
 public:
  ExternalEntityScope(ExternalEntityUse* use, xmlParserCtxtPtr document) {
    use->document = document;
    externalEntityUse = use;
  }
  ~ExternalEntityScope() { externalEntityUse = nullptr; }
  ExternalEntityScope(const ExternalEntityScope&) = delete;
  ExternalEntityScope& operator=(const ExternalEntityScope&) = delete;
};

void refuseExternalEntityUse(const std::string& what, const ExternalEntityUse& use) {
  if (use.entity.empty()) return;
  throw Error(fmt::format(
      "Documentul XML {} nu poate fi incarcat: elementul \"{}\" foloseste entitatea externa \"{}\", al carei text "
      "nu este citit niciodata; documentul trebuie sa contina valoarea insasi, nu o trimitere la alt fisier",
      what, use.element, use.entity));
}

// Every external entity, DTD or schema that a document names is refused: a document never makes the
// program open another file or a URL.
xmlParserInputPtr refuseExternal(const char*, const char*, xmlParserCtxtPtr) { return nullptr; }

// ---- The parser's memory. Every block libxml2 takes goes through these functions, which count the bytes
// it holds (the document being parsed, its dictionary of names, the document loaded) against the budget:
// past it an allocation fails. Parsing stops well before that (see Reader), so that libxml2's paths for a
// failed allocation are a last resort. The counters are atomic: only the thread that parses allocates
// through libxml2, but nothing needs to assume it.
struct MemoryAccount {
  std::atomic<std::uint64_t> budget{kDefaultMemoryBudget};
  std::atomic<std::uint64_t> used{0};
  std::atomic<bool> refused{false};  // an allocation failed for the budget since the flag was cleared
};
MemoryAccount account;

// What a block takes from the process: what malloc made usable and the word malloc keeps before it
// (glibc; most of libxml2's blocks are small, a node or a name, and counting only what was asked would
// leave a third of the memory uncounted).
std::size_t footprint(void* block) { return util::usableSize(block) + sizeof(std::size_t); }
// The same for a block not yet made: glibc rounds a block with its word up to 16 bytes, 32 at least.
std::size_t footprintOf(std::size_t size) {
  return std::max<std::size_t>(32, (size + sizeof(std::size_t) + 15) & ~std::size_t{15});
}

bool take(std::size_t bytes) {
  const std::uint64_t before = account.used.fetch_add(bytes, std::memory_order_relaxed);
  if (before + bytes <= account.budget.load(std::memory_order_relaxed)) return true;
  account.used.fetch_sub(bytes, std::memory_order_relaxed);
  account.refused.store(true, std::memory_order_relaxed);
  return false;
}

void give(std::size_t bytes) { account.used.fetch_sub(bytes, std::memory_order_relaxed); }

void* accountedMalloc(std::size_t size) {
  if (size > SIZE_MAX / 2 || !take(footprintOf(size))) return nullptr;
  void* block = std::malloc(size);
  if (block == nullptr) {
    give(footprintOf(size));
    return nullptr;
  }
  account.used.fetch_add(footprint(block), std::memory_order_relaxed);
  give(footprintOf(size));
  return block;
}

void accountedFree(void* block) {
  if (block == nullptr) return;
  give(footprint(block));
  std::free(block);
}

void* accountedRealloc(void* block, std::size_t size) {
  if (block == nullptr) return accountedMalloc(size);
  const std::size_t before = footprint(block), wanted = footprintOf(size);
  if (size > SIZE_MAX / 2 || (wanted > before && !take(wanted - before))) return nullptr;
  void* moved = std::realloc(block, size);
  const std::size_t counted = std::max(wanted, before);  // what stands counted for the block now
  if (moved == nullptr) {
    give(counted - before);
    return nullptr;
  }
  account.used.fetch_add(footprint(moved), std::memory_order_relaxed);
  give(counted);
  return moved;
}

char* accountedStrdup(const char* s) {
  const std::size_t n = std::strlen(s) + 1;
  auto* copy = static_cast<char*>(accountedMalloc(n));
  if (copy != nullptr) std::memcpy(copy, s, n);
  return copy;
}

// The allocator is libxml2's before it allocates anything: before xmlInitParser, once.
struct LibxmlSetup {
  LibxmlSetup() {
    xmlGcMemSetup(accountedFree, accountedMalloc, accountedMalloc, accountedRealloc, accountedStrdup);
    xmlInitParser();
    xmlSetExternalEntityLoader(refuseExternal);
    registerCodePages();
  }
};

void ensureSetup() { static LibxmlSetup setup; }

// Collects the errors of one parse instead of letting libxml2 print them.
struct ErrorCollector {
  std::string first;
  static void handler(void* self, xmlErrorPtr e) {
    auto* c = static_cast<ErrorCollector*>(self);
    if (!c->first.empty() || e == nullptr || e->level < XML_ERR_ERROR) return;
    // libxml2's own text, passed on as it is (ours where it gives none).
    std::string msg = e->message ? e->message : "eroare necunoscuta";
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    c->first = fmt::format("linia {}, coloana {}: {}", e->line, e->int2, msg);
  }
};

class ErrorScope {
 public:
  explicit ErrorScope(ErrorCollector* c) { xmlSetStructuredErrorFunc(c, &ErrorCollector::handler); }
  ~ErrorScope() { xmlSetStructuredErrorFunc(nullptr, nullptr); }
  ErrorScope(const ErrorScope&) = delete;
  ErrorScope& operator=(const ErrorScope&) = delete;
};

constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOENT | XML_PARSE_NOWARNING | XML_PARSE_COMPACT;

bool whitespaceOnly(const xmlChar* s) {
  if (s == nullptr) return true;
  for (; *s; ++s)
    if (*s != ' ' && *s != '\t' && *s != '\r' && *s != '\n') return false;
  return true;
}

// Drops the whitespace-only text children of one element.
void dropBlankChildren(xmlNodePtr element) {
  for (xmlNodePtr c = element->children; c != nullptr;) {
    xmlNodePtr next = c->next;
    if (c->type == XML_TEXT_NODE && whitespaceOnly(c->content)) {
      xmlUnlinkNode(c);
      xmlFreeNode(c);
    }
    c = next;
  }
}

// The parser's end-of-element step, followed by dropping the closed element's whitespace-only text:
// no more text can join its children, so this is what dropBlankText would do, only earlier.
void endElementDroppingBlanks(void* context, const xmlChar* localName, const xmlChar* prefix, const xmlChar* uri) {
  auto* ctxt = static_cast<xmlParserCtxtPtr>(context);
  xmlNodePtr closed = ctxt->node;
  xmlSAX2EndElementNs(context, localName, prefix, uri);
  if (closed != nullptr && closed->type == XML_ELEMENT_NODE) dropBlankChildren(closed);
}

struct ParserContextFree {
  void operator()(xmlParserCtxtPtr ctxt) const { xmlFreeParserCtxt(ctxt); }
};
struct DocFree {
  void operator()(xmlDocPtr doc) const { xmlFreeDoc(doc); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocFree>;

// A parser context that drops whitespace-only text while it parses.
std::unique_ptr<xmlParserCtxt, ParserContextFree> newParserContext() {
  std::unique_ptr<xmlParserCtxt, ParserContextFree> ctxt(xmlNewParserCtxt());
  if (ctxt == nullptr) throw Error("Memorie insuficienta pentru analiza XML");
  if (ctxt->sax != nullptr && ctxt->sax->endElementNs == xmlSAX2EndElementNs)
    ctxt->sax->endElementNs = endElementDroppingBlanks;
  if (ctxt->sax != nullptr && ctxt->sax->getEntity == xmlSAX2GetEntity)
    ctxt->sax->getEntity = getEntityWatchingExternal;
  return ctxt;
}

// Drops whitespace-only text nodes everywhere, as the documents' producer expects of its readers.
void dropBlankText(xmlNodePtr root) {
  std::vector<xmlNodePtr> stack{root};
  while (!stack.empty()) {
    xmlNodePtr n = stack.back();
    stack.pop_back();
    for (xmlNodePtr c = n->children; c != nullptr;) {
      xmlNodePtr next = c->next;
      if (c->type == XML_TEXT_NODE && whitespaceOnly(c->content)) {
        xmlUnlinkNode(c);
        xmlFreeNode(c);
      } else if (c->type == XML_ELEMENT_NODE) {
        stack.push_back(c);
      }
      c = next;
    }
  }
}

// The bytes of a document handed to the parser a piece at a time, from memory or from a file: sizes stay
// 64-bit whatever the document's size (the parser is never told a whole size it would hold in an int).
// Before each piece the reader looks at the parser's memory: past fifteen sixteenths of the budget it
// hands no more (the parser meets an early end), and the parse fails with the budget as its reason.
// Between two pieces the parser can take only what one piece describes, and libxml2 holds no text of more
// than 10 MB, so that the budget itself is reached only by the growth of a single large value.
class Reader {
 public:
  // `next` reads up to `len` bytes into `buffer`: how many (0 at the end), or -1.
  explicit Reader(std::function<long(char* buffer, std::size_t len)> next) : next_(std::move(next)) {}

  static int read(void* self, char* buffer, int len) {
    auto* r = static_cast<Reader*>(self);
    if (len <= 0) return 0;
    if (account.used.load(std::memory_order_relaxed) > stopAt()) {
      r->stopped_ = true;
      return 0;
    }
    const long n = r->next_(buffer, std::min<std::size_t>(static_cast<std::size_t>(len), kPiece));
    if (n < 0) r->failedErrno_ = errno;
    return static_cast<int>(n);
  }

  bool stopped() const { return stopped_; }
  // The errno of a read that failed, or 0.
  int failedErrno() const { return failedErrno_; }

 private:
  static constexpr std::size_t kPiece = 64 << 10;
  static std::uint64_t stopAt() {
    const std::uint64_t budget = account.budget.load(std::memory_order_relaxed);
    return budget - budget / 16;
  }
  std::function<long(char*, std::size_t)> next_;
  bool stopped_ = false;
  int failedErrno_ = 0;
};

std::string overBudget(const std::string& label) {
  return fmt::format(
      "Documentul XML \"{}\" nu poate fi incarcat: analiza lui are nevoie de mai mult de {} MB de memorie, limita "
      "analizei XML (--xml-memory); documentul este prea mare sau prea dens (prea multe elemente pentru "
      "marimea lui). Impartiti documentul sau mariti limita",
      label, memoryBudget() >> 20);
}

// A well-formed document read through `reader` by a fresh parser context, or an Error naming `label` with
// libxml2's first error (the budget when the parser's memory ran out).
DocPtr parse(const std::string& label, Reader& reader) {
  ErrorCollector errors;
  ExternalEntityUse external;
  DocPtr doc;
  account.refused.store(false, std::memory_order_relaxed);
  {
    ErrorScope scope(&errors);
    const auto ctxt = newParserContext();
    ExternalEntityScope watch(&external, ctxt.get());
    doc.reset(xmlCtxtReadIO(ctxt.get(), &Reader::read, nullptr, &reader, label.c_str(), nullptr, kParseOptions));
    if (!ctxt->wellFormed) doc.reset();
  }
  if (reader.stopped() || account.refused.load(std::memory_order_relaxed)) {
    doc.reset();
    throw Error(overBudget(label));
  }
  if (reader.failedErrno() != 0)
    throw Error(fmt::format("Documentul XML \"{}\" nu poate fi citit: {}", label, util::errorText(reader.failedErrno())));
  if (doc == nullptr || !errors.first.empty())
    throw Error(fmt::format("Documentul XML \"{}\" nu poate fi incarcat: {}", label,
                            errors.first.empty() ? std::string("eroare necunoscuta") : errors.first));
  refuseExternalEntityUse(fmt::format("\"{}\"", label), external);
  return doc;
}

}  // namespace

std::string Node::name() const {
  if (node_ == nullptr || node_->type != XML_ELEMENT_NODE) return {};
  if (node_->ns != nullptr && node_->ns->prefix != nullptr)
    return fmt::format("{}:{}", chars(node_->ns->prefix), chars(node_->name));
  return chars(node_->name);
}

Node Node::child(std::string_view name) const {
  if (node_ == nullptr) return {};
  for (xmlNodePtr c = node_->children; c != nullptr; c = c->next)
    if (c->type == XML_ELEMENT_NODE && sameElementName(c, name)) return Node(c);
  return {};
}

std::string Node::text() const {
  if (node_ == nullptr || node_->children == nullptr) return {};
  xmlNodePtr c = node_->children;
  if (c->next == nullptr && (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE))
    return c->content ? chars(c->content) : std::string();
  throw Error(fmt::format("Element \"{}\" does not contain a single text node", name()));
}

std::optional<std::string> Node::attribute(std::string_view name) const {
  if (node_ == nullptr || node_->type != XML_ELEMENT_NODE) return std::nullopt;
  for (xmlAttrPtr a = node_->properties; a != nullptr; a = a->next) {
    if (a->ns != nullptr || !sameName(a->name, name)) continue;
    xmlChar* v = xmlNodeListGetString(node_->doc, a->children, 1);
    if (v == nullptr && a->children != nullptr)
      throw Error(
          fmt::format("Atributul \"{}\" al elementului \"{}\" nu poate fi citit: limita de memorie a analizei "
                      "XML (--xml-memory) a fost atinsa",
                      name, this->name()));
    std::string value = v ? chars(v) : "";
    xmlFree(v);
    return value;
  }
  return std::nullopt;
}

std::size_t Node::childCount() const {
  std::size_t n = 0;
  if (node_ != nullptr)
    for (xmlNodePtr c = node_->children; c != nullptr; c = c->next) ++n;
  return n;
}

Node Node::childAt(std::size_t index) const {
  if (node_ == nullptr) return {};
  xmlNodePtr c = node_->children;
  std::size_t at = 0;
  if (cursor_ != nullptr && cursorIndex_ <= index) {
    c = cursor_;
    at = cursorIndex_;
  }
  for (; c != nullptr && at < index; c = c->next) ++at;
  if (c != nullptr) {
    cursor_ = c;
    cursorIndex_ = at;
  }
  return Node(c);
}

Node::Iterator& Node::Iterator::operator++() {
  n_ = n_->next;
  return *this;
}

Node::Children Node::children() const { return Children{node_ ? node_->children : nullptr}; }

Document::~Document() { release(); }

void Document::release() {
  if (doc_ != nullptr) xmlFreeDoc(doc_);
  doc_ = nullptr;
}

void Document::adopt(_xmlDoc* doc) {
  doc_ = doc;
  if (xmlNodePtr root = xmlDocGetRootElement(doc_)) dropBlankText(root);
}

void Document::loadFile(const std::string& path, std::uint64_t maxBytes) {
  ensureSetup();
  release();
  // Opened in its folder as the file itself: never through a link, and nothing but a regular file is
  // opened at all (a FIFO named like an input file would wait for a writer for ever).
  const std::string folder = util::folderOf(path);
  const auto opened = util::Directory::open(folder);
  auto file = opened ? opened->openFile(path.substr(folder.size())) : util::Expected<util::InputFile>(opened.error());
  if (!file && (file.error().errnum == EISDIR || file.error().errnum == ENODEV))
    throw Error(fmt::format("\"{}\" nu este un fisier obisnuit", path));
  if (!file) throw Error(fmt::format("Fisierul \"{}\" nu poate fi deschis: {}", path, file.error().message));
  const std::uint64_t size = file->status().identity.size;
  if (size > maxBytes)
    throw Error(fmt::format("Fisierul \"{}\" are {:.1f} MB, peste limita de {:.1f} MB (--max-file-size)", path,
                            static_cast<double>(size) / 1048576.0, static_cast<double>(maxBytes) / 1048576.0));
  Reader reader([&](char* buffer, std::size_t len) -> long {
    const auto n = file->read(buffer, len);
    return n ? static_cast<long>(*n) : -1;
  });
  adopt(parse(path, reader).release());
}

void Document::loadMemory(std::string_view text, const std::string& label) {
  ensureSetup();
  release();
  std::size_t at = 0;
  Reader reader([&](char* buffer, std::size_t len) -> long {
    const std::size_t n = std::min(len, text.size() - at);
    std::memcpy(buffer, text.data() + at, n);
    at += n;
    return static_cast<long>(n);
  });
  adopt(parse(label, reader).release());
}

void setMemoryBudget(std::uint64_t bytes) { account.budget.store(bytes, std::memory_order_relaxed); }
std::uint64_t memoryBudget() { return account.budget.load(std::memory_order_relaxed); }
std::uint64_t memoryInUse() { return account.used.load(std::memory_order_relaxed); }

Node Document::documentElement() const { return Node(doc_ != nullptr ? xmlDocGetRootElement(doc_) : nullptr); }

}  // namespace xml
