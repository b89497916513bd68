#include "imports/document_identity.h"

#include <initializer_list>

namespace imports {
namespace {

std::string trimmed(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  const std::size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return std::string(s.substr(first, s.find_last_not_of(kSpace) - first + 1));
}

// The parts that are not empty, joined by `separator`.
std::string joined(std::initializer_list<std::string_view> parts, std::string_view separator) {
  std::string text;
  for (const std::string_view part : parts) {
    if (part.empty()) continue;
    if (!text.empty()) text += separator;
    text += part;
  }
  return text;
}

std::string partyText(const DocumentIdentity& id) {
  const std::string code = id.fiscalCode.empty() ? std::string() : "(" + id.fiscalCode + ")";
  return joined({id.name, code}, " ");
}

// "2014-06-30T..." read as a timestamp: its first ten characters are a day.
bool isDateTime(std::string_view s) {
  if (s.size() < 11 || s[10] != 'T' || s[4] != '-' || s[7] != '-') return false;
  for (const std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u})
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

}  // namespace

std::string documentText(const DocumentIdentity& id) {
  const std::string numbered = joined({id.series, id.number}, " ");
  const std::string dated = id.date.empty() ? numbered : joined({numbered, "din " + id.date}, " ");
  return joined({dated, partyText(id)}, " de la ");
}

std::string identityPart(const xml::Node& parent, std::string_view child) {
  try {
    return trimmed(parent.child(child).text());
  } catch (const xml::Error&) {
    return {};  // elements instead of text: the import method itself says what is wrong with it
  }
}

std::string identityDate(const xml::Node& parent, std::string_view child) {
  const std::string text = identityPart(parent, child);
  return isDateTime(text) ? text.substr(0, 10) : text;
}

std::string companyName(const xml::Node& parent) {
  const xml::Node company = parent.child("company");
  const std::string prefix = trimmed(company.attribute("prefix").value_or(""));
  const std::string suffix = trimmed(company.attribute("suffix").value_or(""));
  return joined({prefix, identityPart(parent, "company"), suffix}, " ");
}

}  // namespace imports
