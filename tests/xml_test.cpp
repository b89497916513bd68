// The XML layer: children by name and by position, text and whitespace, attributes, load errors with
// their line and column, and external entities that are never read.
#include "xml/xml.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <string>

#include "support/testing.h"

namespace {

using testing_support::TempDir;
using testing_support::writeFile;

xml::Node load(xml::Document& d, const std::string& text) {
  d.loadMemory(text, "test.xml");
  return d.documentElement();
}

TEST(XmlLayer, ChildByNameIsTheFirstElementOfThatName) {
  xml::Document d;
  const xml::Node r = load(d, "<r><a>1</a><b>2</b><a>3</a></r>");
  EXPECT_EQ(r.name(), "r");
  EXPECT_EQ(r.child("a").text(), "1");
  EXPECT_EQ(r.child("b").text(), "2");
}

TEST(XmlLayer, MissingChildReadsAsAnEmptyElement) {
  xml::Document d;
  const xml::Node r = load(d, "<r><a x='1'>t</a></r>");
  const xml::Node missing = r.child("nothere").child("deeper");
  EXPECT_FALSE(missing.exists());
  EXPECT_EQ(missing.text(), "");
  EXPECT_FALSE(missing.attribute("x").has_value());
  EXPECT_EQ(missing.childCount(), 0u);
  EXPECT_EQ(missing.name(), "");
  // Names are matched exactly, case included.
  EXPECT_FALSE(r.child("A").exists());
}

TEST(XmlLayer, TextRules) {
  xml::Document d;
  const xml::Node r = load(d,
                           "<r><empty/><pair></pair><spaced>  two  words </spaced><cdata><![CDATA[<b>&x</b>]]></cdata>"
                           "<ent>a &amp; b &lt;c&gt;</ent><nested><x>1</x></nested><mixed>t<x/></mixed>"
                           "<blank>   </blank></r>");
  EXPECT_EQ(r.child("empty").text(), "");
  EXPECT_EQ(r.child("pair").text(), "");
  EXPECT_EQ(r.child("spaced").text(), "  two  words ");
  EXPECT_EQ(r.child("cdata").text(), "<b>&x</b>");
  EXPECT_EQ(r.child("ent").text(), "a & b <c>");
  // Whitespace-only text is dropped on load, so the element reads as empty.
  EXPECT_EQ(r.child("blank").text(), "");
  try {
    (void)r.child("nested").text();
    FAIL() << "nested element read as text";
  } catch (const xml::Error& e) {
    EXPECT_EQ(e.what(), testing_support::notASingleTextNode("nested"));
  }
  EXPECT_THROW((void)r.child("mixed").text(), xml::Error);
}

TEST(XmlLayer, WhitespaceBetweenElementsIsDropped) {
  xml::Document d;
  const xml::Node r = load(d, "<r>\n  <a>1</a>\n\t<b/>\r\n</r>");
  EXPECT_EQ(r.childCount(), 2u);
  EXPECT_EQ(r.childAt(0).name(), "a");
  EXPECT_EQ(r.childAt(1).name(), "b");
  EXPECT_FALSE(r.childAt(2).exists());
}

// Whitespace-only text goes while the document is parsed; what stays is what the whole tree would keep:
// whitespace next to other text, in CDATA, or around entity text.
TEST(XmlLayer, WhitespaceOnlyTextIsDroppedWhereverItStands) {
  xml::Document d;
  const xml::Node r = load(d,
                           "<!DOCTYPE r [<!ENTITY e '<f> </f> y'><!ENTITY sp '  '>]>"
                           "<r> <a>  &amp;</a> <b> <![CDATA[ x ]]> </b><c>x<d/> </c><e>&e;</e><g> &sp; </g>"
                           "<h><i> <j> </j> </i></h> </r>");
  EXPECT_EQ(r.childCount(), 6u);
  EXPECT_EQ(r.child("a").text(), "  &");
  EXPECT_EQ(r.child("b").text(), " x ");
  EXPECT_EQ(r.child("c").childCount(), 2u);
  EXPECT_EQ(r.child("c").childAt(1).name(), "d");
  EXPECT_EQ(r.child("e").childCount(), 2u);
  EXPECT_EQ(r.child("e").child("f").childCount(), 0u);
  EXPECT_EQ(r.child("e").childAt(1).text(), "");  // the text node " y" is no element: it has no children
  EXPECT_EQ(r.child("g").text(), "");
  EXPECT_EQ(r.child("h").child("i").childCount(), 1u);
  EXPECT_EQ(r.child("h").child("i").child("j").childCount(), 0u);
}

// Reading a long list by position, in order, back and forth.
TEST(XmlLayer, ChildAtInAnyOrder) {
  std::string text = "<r>";
  for (int i = 0; i < 2000; ++i) text += "<i>" + std::to_string(i) + "</i>\n";
  text += "</r>";
  xml::Document d;
  const xml::Node r = load(d, text);
  ASSERT_EQ(r.childCount(), 2000u);
  for (std::size_t i = 0; i < 2000; ++i) ASSERT_EQ(r.childAt(i).text(), std::to_string(i));
  EXPECT_EQ(r.childAt(1999).text(), "1999");
  EXPECT_EQ(r.childAt(5).text(), "5");
  EXPECT_EQ(r.childAt(4).text(), "4");
  EXPECT_EQ(r.childAt(6).text(), "6");
  EXPECT_FALSE(r.childAt(2000).exists());
  EXPECT_EQ(r.childAt(0).text(), "0");
  const xml::Node copy = r;  // a copy reads the same children
  EXPECT_EQ(copy.childAt(7).text(), "7");
  EXPECT_EQ(copy.childAt(3).text(), "3");
}

TEST(XmlLayer, ChildrenByPositionWhateverTheirNames) {
  xml::Document d;
  const xml::Node r = load(d, "<r><item>1</item><other>2</other><item>3</item></r>");
  std::string seen;
  for (const xml::Node c : r.children()) seen += c.name() + "=" + c.text() + ";";
  EXPECT_EQ(seen, "item=1;other=2;item=3;");
}

TEST(XmlLayer, Attributes) {
  xml::Document d;
  const xml::Node r = load(d, "<r id='7' empty='' q='a&quot;b'/>");
  EXPECT_EQ(r.attribute("id"), "7");
  EXPECT_EQ(r.attribute("empty"), "");
  EXPECT_EQ(r.attribute("q"), "a\"b");
  EXPECT_FALSE(r.attribute("ID").has_value());
  EXPECT_FALSE(r.attribute("missing").has_value());
}

TEST(XmlLayer, LoadErrorsNameLineAndColumn) {
  xml::Document d;
  try {
    d.loadMemory("<r>\n<a></b>\n</r>", "bad.xml");
    FAIL() << "malformed document loaded";
  } catch (const xml::Error& e) {
    const std::string m = e.what();
    EXPECT_NE(m.find("bad.xml"), std::string::npos) << m;
    EXPECT_NE(m.find("linia 2"), std::string::npos) << m;
    EXPECT_NE(m.find("coloana"), std::string::npos) << m;
  }
  EXPECT_FALSE(d.loaded());
  EXPECT_THROW(d.loadMemory("", "empty.xml"), xml::Error);
  EXPECT_THROW(d.loadMemory("<r>", "truncated.xml"), xml::Error);
}

TEST(XmlLayer, LoadFileErrors) {
  TempDir dir;
  xml::Document d;
  EXPECT_THROW(d.loadFile(dir.path() + "missing.xml"), xml::Error);
  EXPECT_THROW(d.loadFile(dir.path()), xml::Error);  // a folder
  writeFile(dir.path() + "ok.xml", "<?xml version='1.0' encoding='windows-1250'?><r>\x8a\x9e\xe2</r>");
  d.loadFile(dir.path() + "ok.xml");
  EXPECT_EQ(d.documentElement().text(), "\xc5\xa0\xc5\xbe\xc3\xa2");  // Š ž â
}

// A document that names a file as an external entity loads, but the entity reads as nothing: the file
// is never opened, whether the document is loaded from memory or from a file.
TEST(XmlLayer, ExternalEntitiesAreNeverRead) {
  TempDir dir;
  writeFile(dir.path() + "secret.txt", "SECRET");
  const std::string doc = "<?xml version='1.0'?><!DOCTYPE r [<!ENTITY x SYSTEM 'file://" + dir.path() +
                          "secret.txt'>]><r><a>&x;</a><b>after</b></r>";
  writeFile(dir.path() + "xxe.xml", doc);
  for (const bool fromFile : {false, true}) {
    xml::Document d;
    try {
      if (fromFile)
        d.loadFile(dir.path() + "xxe.xml");
      else
        d.loadMemory(doc, "xxe.xml");
      ADD_FAILURE() << "loaded " << fromFile;
    } catch (const xml::Error& e) {
      EXPECT_EQ(std::string(e.what()).find("SECRET"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(d.loaded()) << fromFile;
  }
}

// The text an external entity stands for is never read, so a document that uses one is refused, naming
// the entity and the element, instead of reading as if the element were empty.
TEST(XmlLayer, ADocumentThatUsesAnExternalEntityIsRefused) {
  const std::string dtd = "<!DOCTYPE r [<!ENTITY x SYSTEM 'file:///etc/hostname'><!ENTITY inner 'in &x;'>]>";
  struct Case {
    std::string body;
    const char* element;  // named in the message; nullptr: the document loads
  };
  const Case cases[] = {
      {"<r><a>&x;</a></r>", "a"},
      {"<r><a>before &x; after</a></r>", "a"},
      {"<r><b><c>&inner;</c></b></r>", "c"},  // through an internal entity
      {"<m:r xmlns:m='urn:m'><m:a>&x;</m:a></m:r>", "m:a"},
      {"<r><a>declared, never used</a></r>", nullptr},
  };
  for (const Case& c : cases) {
    xml::Document d;
    if (c.element == nullptr) {
      EXPECT_NO_THROW(d.loadMemory(dtd + c.body, "e.xml")) << c.body;
      continue;
    }
    try {
      d.loadMemory(dtd + c.body, "e.xml");
      ADD_FAILURE() << "loaded: " << c.body;
    } catch (const xml::Error& e) {
      const std::string m = e.what();
      EXPECT_NE(m.find(std::string("elementul \"") + c.element + "\""), std::string::npos) << m;
      EXPECT_NE(m.find("entitatea externa \"x\""), std::string::npos) << m;
      EXPECT_NE(m.find("\"e.xml\""), std::string::npos) << m;
    }
    EXPECT_FALSE(d.loaded()) << c.body;
  }
  // From a file as well.
  TempDir dir;
  writeFile(dir.path() + "f.xml", dtd + "<r><a>&x;</a></r>");
  xml::Document d;
  EXPECT_THROW(d.loadFile(dir.path() + "f.xml"), xml::Error);
}

// Element names match as written, prefix included; a prefixed element is not its local name.
TEST(XmlLayer, ElementNamesIncludeTheirPrefix) {
  xml::Document d;
  const xml::Node r =
      load(d, "<m:invoice xmlns:m='urn:m' xmlns='urn:d'><m:alias>P</m:alias><alias>D</alias></m:invoice>");
  EXPECT_EQ(r.name(), "m:invoice");
  EXPECT_EQ(r.child("alias").text(), "D");  // a default namespace adds no prefix
  EXPECT_EQ(r.child("m:alias").text(), "P");
  EXPECT_FALSE(r.child("m:").exists());
  EXPECT_FALSE(r.child("x:alias").exists());
  EXPECT_FALSE(r.child("ias").exists());
  const xml::Node only = load(d, "<r xmlns:p='urn:p'><p:alias>P</p:alias></r>");
  EXPECT_FALSE(only.child("alias").exists());
  EXPECT_EQ(only.childAt(0).name(), "p:alias");
}

TEST(XmlLayer, InternalEntitiesAreExpanded) {
  xml::Document d;
  const xml::Node r = load(d, "<?xml version='1.0'?><!DOCTYPE r [<!ENTITY co 'Mivo SRL'>]><r><a>&co;</a></r>");
  EXPECT_EQ(r.child("a").text(), "Mivo SRL");
}

}  // namespace

namespace memory_budget {

// The budget is the process's: each test sets it and puts the default back.
class ParserBudget : public ::testing::Test {
 protected:
  void SetUp() override { xml::setMemoryBudget(std::uint64_t{16} << 20); }
  void TearDown() override { xml::setMemoryBudget(xml::kDefaultMemoryBudget); }

  static std::string dense(std::size_t elements) {
    std::string text = "<invoiceBalance>";
    text.reserve(text.size() + 4 * elements + 20);
    for (std::size_t i = 0; i < elements; ++i) text += "<a/>";
    return text + "</invoiceBalance>";
  }
};

// A dense document (a node of some hundred bytes for every four bytes of text) needs far more memory than
// its size: past the budget it fails with the budget and its option, the memory goes back, and a document
// within the budget loads afterwards. Text-heavy documents of the same size load.
TEST_F(ParserBudget, ADocumentOverTheBudgetFailsAndTheNextLoads) {
  xml::Document d;
  const std::uint64_t before = xml::memoryInUse();
  const std::string tooDense = dense(1 << 20);  // 4 MB of text
  try {
    d.loadMemory(tooDense, "dens_balance.xml");
    FAIL() << "a document over the parser's budget loaded";
  } catch (const xml::Error& e) {
    const std::string m = e.what();
    EXPECT_NE(m.find("dens_balance.xml"), std::string::npos) << m;
    EXPECT_NE(m.find("16 MB"), std::string::npos) << m;
    EXPECT_NE(m.find("--xml-memory"), std::string::npos) << m;
  }
  EXPECT_FALSE(d.loaded());
  EXPECT_LE(xml::memoryInUse(), before + (64 << 10));  // what the failed parse took went back

  const std::string sparse = "<r><t>" + std::string(4 << 20, 'x') + "</t>" + dense(1000) + "</r>";
  d.loadMemory(sparse, "text.xml");
  EXPECT_EQ(d.documentElement().child("t").text().size(), std::size_t{4} << 20);
  EXPECT_LE(xml::memoryInUse(), std::uint64_t{16} << 20);
  d.release();

  // The same dense document with room for it.
  xml::setMemoryBudget(std::uint64_t{1} << 30);
  d.loadMemory(tooDense, "dens_balance.xml");
  EXPECT_EQ(d.documentElement().childCount(), std::size_t{1} << 20);
}

// The parser's budget holds whatever the shape of the document: nesting, attributes, comments and text
// all come from the same memory.
TEST_F(ParserBudget, EveryShapeOfDocumentStaysWithinTheBudget) {
  const auto repeated = [](const std::string& piece, std::size_t times) {
    std::string s;
    s.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) s += piece;
    return s;
  };
  const std::string cases[] = {
      "<r>" + repeated("<a x='1' y='2' z='3'/>", 400000) + "</r>",
      "<r>" + repeated("<!---->", 1000000) + "</r>",
      "<r>" + repeated("<?p?>", 1000000) + "</r>",
      "<r>" + repeated("<a>", 3000) + repeated("</a>", 3000) + "</r>",
  };
  for (const std::string& text : cases) {
    xml::Document d;
    try {
      d.loadMemory(text, "forma.xml");
    } catch (const xml::Error& e) {
      EXPECT_NE(std::string(e.what()).find("forma.xml"), std::string::npos);
    }
    EXPECT_LE(xml::memoryInUse(), std::uint64_t{16} << 20) << text.substr(0, 40);
  }
}

// A document larger than an int can count is read to its very end: a complete document followed by
// anything at all is not taken for that document alone. The 4 GB are reserved, never touched.
TEST(XmlLayer, ADocumentPast4GBIsReadToItsEnd) {
  const std::size_t size = (std::size_t{1} << 32) + 4;
  void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapped == MAP_FAILED) GTEST_SKIP() << "4 GB of address space cannot be reserved";
  char* text = static_cast<char*>(mapped);
  std::memcpy(text, "<a/>x", 5);  // the first 4 bytes make a document; what follows it is not XML
  xml::Document d;
  EXPECT_THROW(d.loadMemory(std::string_view(text, size), "mare.xml"), xml::Error);
  EXPECT_FALSE(d.loaded());
  ::munmap(mapped, size);
}

}  // namespace memory_budget
