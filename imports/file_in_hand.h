// The file in hand as the import module sees it: what carries one file through its import. The run makes
// it (app/run/file_in_hand.h adds what only the run needs: the bytes, the journal row, the outcome); the
// import method reads the document through the module's X and root and names the document in it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "pg/pg.h"

namespace imports {

struct DocumentKind;

// The statement that records a file as posted, run in its server import function's transaction and
// committed only with it. Its rows and its document's identity are known once the import method has
// read the document: they go into two of its parameters (an empty identity as NULL).
struct PostingRecord {
  pg::Statement statement;
  std::size_t rowsParam = 0, documentParam = 0;

  pg::Statement filled(std::uint64_t rows, const std::string& document) const;
};

struct FileInHand {
  std::string name;                    // numeFisier: the bare file name
  const DocumentKind* kind = nullptr;  // the kind that admitted it
  // The document's identity as the accountant knows it ("MVC 4417 din 2014-06-30"), named by its import
  // method as it reads the document; empty until then.
  std::string document;
  std::uint64_t rows = 0;                // staging rows its import posted
  std::optional<PostingRecord> posting;  // its journal row, where the run keeps a journal
};

}  // namespace imports
