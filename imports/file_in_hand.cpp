/*
 * Fills a posting record: a copy of its statement with the row count and the document identity
 * set, and an empty identity passed as NULL.
 */
#include "imports/file_in_hand.h"

#include "util/text.h"

namespace imports {

pg::Statement PostingRecord::filled(std::uint64_t rows, const std::string& document) const {
  pg::Statement st = statement;
  st.params.at(rowsParam) = std::to_string(rows);
  st.params.at(documentParam) = document.empty() ? std::nullopt : std::optional<std::string>(util::storable(document));
  return st;
}

}  // namespace imports
