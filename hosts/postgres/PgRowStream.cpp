// THostRowStream: a result handed over a row at a time, none of it kept.
//
// The statement takes OpenQuery's path (its name's prepared statement, the
// pending BEGIN, the queued transactions waited for, a lost connection
// handled alike); only its rows are read in libpq's single-row mode, each
// into the same one-row dataset.

#include <new>
#include <stdexcept>

#include "PgValues.h"
#include "PostgresDatabase.h"

namespace kelvor {

using hostdb::Quoted;
using hostdb::TResult;
using hostdb::TResultLimit;

void TPostgresDatabase::StreamQuery(const std::string& name, const std::string& sql,
                                    TRowSink& sink) {
  const std::string context = "StreamQuery " + Quoted(name);
  hostdb::TResultDataSet dataset(name, &LastError);
  std::vector<Oid> types;
  std::string bytes, scratch;
  bool described = false;
  const TRows rows = [&](const PGresult& result, int row) {
    try {
      if (!described) {
        TResult columns;
        pghost::AddColumns(columns, &result, types);
        dataset.Replace(std::move(columns));
        described = true;
      }
      dataset.Result().ClearRows();
      if (!pghost::AddRow(dataset.Result(), &result, row, types, bytes, scratch))
        Fail(context, pghost::kUnreadableBinary);
    } catch (const TResultLimit& e) {
      Fail(context, e.what());
    } catch (const std::bad_alloc&) {
      Fail(context, "out of memory");
    }
    dataset.First();
    sink.Row(dataset);
  };
  RunStatement(context, name, sql, nullptr, &rows);
}

TPostgresDatabase::TPgResult TPostgresDatabase::ReadRows(const TRows& rows, bool mayCancel,
                                                         std::exception_ptr& failed) {
  // Without single-row mode the rows come in one result, handed over alike.
  PQsetSingleRowMode(conn_);
  TPgResult last;
  while (PGresult* next = PQgetResult(conn_)) {
    TPgResult result(next);
    const ExecStatusType status = PQresultStatus(next);
    const bool tuples = status == PGRES_SINGLE_TUPLE || status == PGRES_TUPLES_OK;
    for (int row = 0; tuples && !failed && row < PQntuples(next); ++row) {
      try {
        rows(*next, row);
      } catch (...) {
        failed = std::current_exception();
        // A million rows would otherwise be sent to be dropped. Inside the
        // caller's transaction a cancel would abort it, so the rest is read.
        if (mayCancel) CancelStatement();
      }
    }
    if (status != PGRES_SINGLE_TUPLE && !last) last = std::move(result);
  }
  return last;
}

void TPostgresDatabase::CancelStatement() {
  PGcancel* cancel = PQgetCancel(conn_);
  if (!cancel) return;
  // A cancel that does not arrive leaves the rest to be read and dropped.
  char error[256];
  PQcancel(cancel, error, sizeof error);
  PQfreeCancel(cancel);
}

}  // namespace kelvor
