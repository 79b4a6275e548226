// OpenQuery: a result as the manager's dataset, each column by its type.

#include "PgValues.h"
#include "PostgresDatabase.h"

namespace kelvor {

using hostdb::Quoted;
using hostdb::TResult;
using hostdb::TResultLimit;

// The two ints are ignored. Rows gather in a local result, and dataSets_ is not touched here until
// the last row has been decoded.
TDataSet& TPostgresDatabase::OpenQuery(const std::string& name, const std::string& sql, int, int) {
  const std::string context = "OpenQuery " + Quoted(name);
  TResult data;
  try {
    TPgResult result = RunStatement(context, name, sql, nullptr);
    const PGresult* r = result.get();
    std::vector<Oid> types;
    pghost::AddColumns(data, r, types);
    std::string bytes, scratch;
    for (int row = 0; row < PQntuples(r); ++row)
      if (!pghost::AddRow(data, r, row, types, bytes, scratch))
        Fail(context, pghost::kUnreadableBinary);
  } catch (const TResultLimit& e) {
    // Fail does not return, so neither a result past its limit nor one that ran out of memory
    // reaches Store half filled.
    Fail(context, e.what());
  } catch (const std::bad_alloc&) {
    Fail(context, "out of memory");
  }
  return dataSets_.Store(name, std::move(data));
}

}  // namespace kelvor
