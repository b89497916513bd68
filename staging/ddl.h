// Reads the tables and columns that a staging script creates, from the script's own text.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "staging/staging.h"

namespace staging {

// Every `create table NAME (...)` of the script, with its columns in order and their types. Table
// constraints are skipped; names are folded to lower case, as the server folds unquoted names.
std::map<std::string, std::vector<Column>, std::less<>> tablesOfScript(std::string_view sql);

// The statements of a script, each without its closing ';', in order. A ';' inside a comment, a quoted
// string or identifier, or a dollar-quoted body does not end a statement; empty statements are left out.
std::vector<std::string> scriptStatements(std::string_view sql);

}  // namespace staging
