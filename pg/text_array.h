// A list of names handed to the server as one parameter: `WHERE nume_fisier = ANY ($1::text[])` with
// textArray(names) as $1. One statement answers for any number of names, and no name is ever part of
// the SQL text.
#pragma once

#include <span>
#include <string>

namespace pg {

// The text of a PostgreSQL text[] holding `items` in order, every element quoted (so that an empty
// name, NULL, white space, commas, braces, quotes and backslashes stay what they are). Each element is
// the name as the database keeps it: unchanged when it is UTF-8, its bytes as \xNN otherwise
// (util::storable).
std::string textArray(std::span<const std::string> items);

}  // namespace pg
