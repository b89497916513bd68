// The identity of a document as the accountant knows it ("MVC 4417 din 2014-06-30", "SC Belvedere
// Turism SRL (RO14823390)"), which the import journal keeps beside the file name. Each import method
// takes the parts from its document before anything can fail, so that a failing document is known by
// its number too. The parts are the XML's text as written (trimmed, dates cut to the day); reading them
// never fails a file: a part that is missing, or that holds elements instead of text, is left out.
#pragma once

#include <string>
#include <string_view>

#include "xml/xml.h"

namespace imports {

// The parts of one document's identity; an empty part is left out of the text.
struct DocumentIdentity {
  // A numbered document: "SERIES NUMBER din DATE".
  std::string series{}, number{}, date{};
  // A party: "NAME (FISCALCODE)"; after a number, the document's issuer ("... de la NAME (FISCALCODE)").
  std::string name{}, fiscalCode{};
};

// The identity as one text; empty when every part is empty.
std::string documentText(const DocumentIdentity& id);

// The text of the first child element `child` of `parent`; empty when there is none or it holds elements.
std::string identityPart(const xml::Node& parent, std::string_view child);

// A date part: the day of "2014-06-30T10:12:45"; any other text as it is.
std::string identityDate(const xml::Node& parent, std::string_view child);

// A company's name as written with its prefix and suffix ("SC Belvedere Turism SRL"), from the element
// `company` of `parent`.
std::string companyName(const xml::Node& parent);

}  // namespace imports
