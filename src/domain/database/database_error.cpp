#include "domain/database/database_error.h"

#include <fmt/format.h>

namespace corvane::database {

base::Error NewDatabaseError(std::string_view code, base::Error err) {
  std::string text = fmt::format("{}: {}", code, err.Message());
  return base::Error::Typed<DatabaseError>(DatabaseError{std::string(code), err}, std::move(text), err);
}

}  // namespace corvane::database
