// Checks of a parsed query against the entity it runs on, so that every value the statement
// binds fits the column it meets. What would not fit is the client's mistake, answered as a
// 400 in our words instead of a conversion or truncation failure of the database engine.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "data/query/Kelvo.QueryTypes.h"

/// A static column of an entity, as far as filter values are concerned.
struct TQueryColumn {
  enum class TKind {
    Text,       // VARCHAR(Length)
    Integer,    // INTEGER
    SmallInt,   // SMALLINT (also 0/1 flags, which take true and false)
    Timestamp,  // TIMESTAMP: only date values (strings that read as dates)
  };
  std::string Name;
  TKind Kind = TKind::Text;
  size_t Length = 0;  // characters, for Text
};

/// The columns a query may name: the entity's static columns, and the limits of its custom
/// fields (the detail table's TNAME and TVALUE).
struct TQuerySchema {
  std::vector<TQueryColumn> StaticColumns;
  size_t CustomNameLength = 255;
  size_t CustomValueLength = 4000;
};

/// Checks every filter value and every custom-field name of `AQuery` (sort items included)
/// against `ASchema`. Static column names are matched ignoring case, as the writers match them.
/// @throws EQueryParserException naming the attribute that does not fit.
void CheckQueryValues(const TQuery& AQuery, const TQuerySchema& ASchema);
