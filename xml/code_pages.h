// The Windows code pages a document may declare (windows-1250, which Romanian Windows software writes,
// and the others of its kind), for a libxml2 without a converter of its own for them (built without
// iconv, as on Windows): each is decoded through the system's table of its characters.
#pragma once

namespace xml {

// Registers a decoder for each single-byte Windows code page that libxml2 cannot decode yet; the names
// it already knows (through iconv) are left to it. Once, before the first document is read.
void registerCodePages();

}  // namespace xml
