/*
 * Builds page queries by writing the row count into the text itself, so paging leaves only the
 * offset to bind.
 */
#include "src/db/journal_texts.h"

#include <fmt/format.h>

namespace tessaline::db::sqltext {

std::string MySQLPage(std::string_view ordered, std::size_t rows) {
  return fmt::format("{} LIMIT {} OFFSET ?", ordered, rows);
}

std::string MSSQLPage(std::string_view ordered, std::size_t rows) {
  return fmt::format("{} OFFSET ? ROWS FETCH NEXT {} ROWS ONLY", ordered, rows);
}

}  // namespace tessaline::db::sqltext
