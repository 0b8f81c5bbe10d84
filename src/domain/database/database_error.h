// The typed error that the route repository gives its callers: a code and the wrapped cause.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::database {

inline constexpr std::string_view ROUTE_NOT_FOUND = "ROUTE_NOT_FOUND";
inline constexpr std::string_view ROUTE_DISABLED = "ROUTE_DISABLED";
inline constexpr std::string_view ROUTE_INVALID_SOURCE = "ROUTE_INVALID_SOURCE";
inline constexpr std::string_view ROUTE_INVALID_DESTINATION = "ROUTE_INVALID_DESTINATION";
inline constexpr std::string_view DATABASE_OPERATION = "DATABASE_OPERATION";

struct DatabaseError {
  std::string Code;  // upper snake case, one of the codes above
  base::Error Err;   // the wrapped error
};

// An error whose text is "<code>: <err>", carrying the DatabaseError (base::As<DatabaseError>) and
// unwrapping to `err` (base::Is(e, cause) holds for every cause of `err`).
base::Error NewDatabaseError(std::string_view code, base::Error err);

}  // namespace corvane::database
