// OpenQuery: a result as the manager's dataset, each column by its type.

#include <cstdlib>
#include <string_view>

#include "PgValues.h"
#include "PostgresDatabase.h"

namespace kelvor {

using hostdb::FromDbText;
using hostdb::Quoted;
using hostdb::TResult;
using hostdb::TResultLimit;
using pghost::AddDbText;
using pghost::DecodeHex;
using pghost::ParseInteger;

namespace {

constexpr Oid kBoolOid = 16, kByteaOid = 17, kInt8Oid = 20, kInt2Oid = 21, kInt4Oid = 23,
              kOidOid = 26, kFloat4Oid = 700, kFloat8Oid = 701;

}  // namespace

TDataSet& TPostgresDatabase::OpenQuery(const std::string& name, const std::string& sql, int, int) {
  const std::string context = "OpenQuery " + Quoted(name);
  TResult data;
  try {
    TPgResult result = RunStatement(context, name, sql, nullptr);
    const PGresult* r = result.get();
    const int columns = PQnfields(r), rows = PQntuples(r);
    std::vector<Oid> types(columns);
    for (int c = 0; c < columns; ++c) {
      data.AddColumn(FromDbText(PQfname(r, c)));
      types[c] = PQftype(r, c);
    }
    std::string bytes, scratch;
    for (int row = 0; row < rows; ++row) {
      data.BeginRow();
      for (int c = 0; c < columns; ++c) {
        if (PQgetisnull(r, row, c)) {
          data.AddNull();
          continue;
        }
        const char* value = PQgetvalue(r, row, c);
        const std::string_view text(value, PQgetlength(r, row, c));
        int64_t integer = 0;
        switch (types[c]) {
          case kInt2Oid:
          case kInt4Oid:
          case kInt8Oid:
          case kOidOid:
            if (ParseInteger(value, integer))
              data.AddInteger(integer);
            else
              AddDbText(data, text, scratch);
            break;
          case kBoolOid:
            data.AddInteger(text == "t" ? 1 : 0);
            break;
          case kFloat4Oid:
          case kFloat8Oid:
            data.AddFloat(std::strtod(value, nullptr));
            break;
          case kByteaOid:
            if (!DecodeHex(text, bytes)) Fail(context, "a binary value the manager cannot read");
            data.AddBlob(bytes);
            break;
          default:
            AddDbText(data, text, scratch);
        }
      }
    }
  } catch (const TResultLimit& e) {
    Fail(context, e.what());
  } catch (const std::bad_alloc&) {
    Fail(context, "out of memory");
  }
  return dataSets_.Store(name, std::move(data));
}

}  // namespace kelvor
