// What every engine shares: the single-row query and the transaction wrapper.
#include "common/propagate.h"
#include "common/text.h"
#include "db/sql.h"

namespace rerev::db {

// Reads the whole result through query() and keeps only its first row, so a statement that may
// match many rows should limit itself. A failure of query() passes through unchanged, distinct
// from kNoRows.
Result<Row> Queryer::queryRow(const Context& ctx, std::string_view sql, const Params& params) {
  REREV_ASSIGN_OR_RETURN(auto rows, query(ctx, sql, params));
  if (rows.rows.empty()) return fail(kNoRowsText, ErrorKind::kNoRows);
  return std::move(rows.rows.front());
}

Error columnReadError(size_t index, std::string_view name, std::string_view found, std::string_view wanted) {
  std::string column = "column " + std::to_string(index);
  if (!name.empty()) column += " (" + quote(name) + ")";
  return Error(column + ": cannot read " + std::string(found) + " as " + std::string(wanted));
}

namespace {

// A row already read whole.
class ReadRow final : public RowReader {
 public:
  explicit ReadRow(const Row& row) : row_(row) {}
  Value column(std::string_view name) const override { return row_[name]; }
  Row whole() const override { return row_; }

 private:
  // Held by reference, so the Row must outlive the reader; in queryEach it lives in `rows` for the
  // whole loop.
  const Row& row_;
};

}  // namespace

// This fallback has every row in memory before the first call of `fn`, so a failing `fn` skips the
// remaining calls but saves no reading.
Status Queryer::queryEach(const Context& ctx, std::string_view sql, const Params& params,
                          const std::function<Status(const RowReader&)>& fn) {
  REREV_ASSIGN_OR_RETURN(auto rows, query(ctx, sql, params));
  for (const Row& row : rows) REREV_RETURN_IF_ERROR(fn(ReadRow(row)));
  return ok();
}

Result<std::vector<Rows>> Queryer::queryAll(const Context& ctx, const std::vector<Statement>& statements) {
  std::vector<Rows> out;
  out.reserve(statements.size());
  for (const Statement& st : statements) {
    // A failure here also drops the rows already collected in `out`.
    REREV_ASSIGN_OR_RETURN(auto rows, query(ctx, st.sql, st.params));
    out.push_back(std::move(rows));
  }
  return out;
}

Result<std::vector<Rows>> Database::queryAll(const Context& ctx, const std::vector<Statement>& statements) {
  std::vector<Rows> out;
  // `out` is filled before the commit, but a failed commit returns its error instead of those
  // rows.
  REREV_RETURN_IF_ERROR(transact(ctx, [&](Tx& tx) -> Status {
    REREV_ASSIGN_OR_RETURN(out, tx.queryAll(ctx, statements));
    return ok();
  }));
  return out;
}

Tx::~Tx() = default;

Status Database::transact(const Context& ctx, const std::function<Status(Tx&)>& fn) {
  REREV_ASSIGN_OR_RETURN(auto tx, begin(ctx));
  Status st = fn(*tx);
  if (!st) {
    // The rollback's own failure is dropped so that the caller gets the error of `fn`.
    ignoreFailure((tx)->rollback());
    return st;
  }
  return (tx)->commit();
}

}  // namespace rerev::db
