#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/foundation/Bytes.h"
#include "core/foundation/Date.h"
#include "core/foundation/Error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tw {

// The only error of the SQLite layer: SQLite's primary result code (or 0 where SQLite reported
// success without a result) and SQLite's own message.
class SQLiteError : public Error {
 public:
  SQLiteError(int code, std::string message);
  int code() const { return code_; }
  const std::string& message() const { return message_; }
  bool operator==(const SQLiteError& other) const {
    return code_ == other.code_ && message_ == other.message_;
  }

 private:
  int code_;
  std::string message_;
};

// One value of a result column or a bound parameter. Equality compares the case and the
// payload; reals compare as numbers, so a NaN equals nothing.
class SQLValue {
 public:
  using Null = std::monostate;
  using Storage = std::variant<Null, std::int64_t, double, std::string, Bytes>;

  SQLValue() = default;
  static SQLValue null() { return SQLValue(); }
  static SQLValue integer(std::int64_t v) { return SQLValue(Storage(std::in_place_index<1>, v)); }
  static SQLValue real(double v) { return SQLValue(Storage(std::in_place_index<2>, v)); }
  static SQLValue text(std::string v) {
    return SQLValue(Storage(std::in_place_index<3>, std::move(v)));
  }
  static SQLValue blob(Bytes v) { return SQLValue(Storage(std::in_place_index<4>, std::move(v))); }

  bool isNull() const { return std::holds_alternative<Null>(storage_); }
  const std::int64_t* asInt() const { return std::get_if<std::int64_t>(&storage_); }
  const double* asDouble() const { return std::get_if<double>(&storage_); }
  const std::string* asText() const { return std::get_if<std::string>(&storage_); }
  const Bytes* asBlob() const { return std::get_if<Bytes>(&storage_); }
  const Storage& storage() const { return storage_; }

  bool operator==(const SQLValue&) const = default;

 private:
  explicit SQLValue(Storage storage) : storage_(std::move(storage)) {}
  Storage storage_;
};

// The conversions of parameter types to SQLValue. A type is bindable when `sqlValue(v)` is
// found for it.
inline SQLValue sqlValue(const SQLValue& v) { return v; }
inline SQLValue sqlValue(bool v) { return SQLValue::integer(v ? 1 : 0); }
template <std::integral T>
requires(!std::same_as<T, bool>) SQLValue sqlValue(T v) {
  return SQLValue::integer(static_cast<std::int64_t>(v));
}
inline SQLValue sqlValue(double v) { return SQLValue::real(v); }
inline SQLValue sqlValue(std::string_view v) { return SQLValue::text(std::string(v)); }
inline SQLValue sqlValue(const std::string& v) { return SQLValue::text(v); }
inline SQLValue sqlValue(const char* v) { return SQLValue::text(v); }
inline SQLValue sqlValue(const Bytes& v) { return SQLValue::blob(v); }
inline SQLValue sqlValue(Date v) { return SQLValue::real(v.secondsSince1970); }
template <class T>
SQLValue sqlValue(const std::optional<T>& v) {
  return v ? sqlValue(*v) : SQLValue::null();
}

template <class T>
concept SQLBindable = requires(const T& v) {
  { sqlValue(v) } -> std::same_as<SQLValue>;
};

// One result row: column name to value. Column order is not kept; of two columns with one
// name the later wins. The rows of one statement share their column names.
class SQLRow {
 public:
  using Column = std::pair<std::string, SQLValue>;

  SQLRow() = default;
  explicit SQLRow(std::vector<Column> columns);
  SQLRow(std::shared_ptr<const std::vector<std::string>> names, std::vector<SQLValue> values);

  // The column's value, or null when there is no such column.
  const SQLValue& operator[](std::string_view name) const;
  // The number of distinct column names.
  std::size_t size() const;

  std::optional<std::string> string(std::string_view name) const;
  std::optional<std::int64_t> integer(std::string_view name) const;
  std::optional<double> real(std::string_view name) const;
  bool boolean(std::string_view name) const;
  std::optional<Date> date(std::string_view name) const;
  std::optional<Bytes> data(std::string_view name) const;

  // Rows are equal when they hold the same names with equal values.
  bool operator==(const SQLRow& other) const;

 private:
  std::map<std::string_view, const SQLValue*> byName() const;

  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<SQLValue> values_;
};

// One SQLite connection, owned for the object's life and closed with sqlite3_close_v2.
// Read-write connections run in WAL mode with synchronous=NORMAL and foreign keys on, and every
// connection waits up to 5 s for another connection's lock. A database file that a read-write
// connection creates is 0600 whatever the umask, and so are the journal, WAL and shared-memory
// files beside it; an existing file keeps its mode.
//
// Compiled statements are kept for reuse, keyed by their text (the 64 most recently used), so a
// statement run once per row is compiled once.
//
// Thread safety: none of its own. The owner serialises every call (an actor or a mutex); a
// statement or a transaction must not interleave with another thread's use.
class SQLiteDatabase {
 public:
  explicit SQLiteDatabase(std::filesystem::path url, bool readOnly = false);
  ~SQLiteDatabase();
  SQLiteDatabase(const SQLiteDatabase&) = delete;
  SQLiteDatabase& operator=(const SQLiteDatabase&) = delete;

  const std::filesystem::path& url() const { return url_; }

  // Runs a script of one or more statements separated by ";".
  void execute(std::string_view sql);

  // Compile only the first statement of `sql` and bind the arguments to ?1, ?2, ...
  std::vector<SQLRow> query(std::string_view sql, const std::vector<SQLValue>& args);
  template <SQLBindable... Args>
  std::vector<SQLRow> query(std::string_view sql, const Args&... args) {
    return query(sql, std::vector<SQLValue>{sqlValue(args)...});
  }

  // As query, handing each row to `each` as it is read instead of collecting them. `each` may
  // run other statements on this connection, the same one included.
  void forEachRow(std::string_view sql, const std::vector<SQLValue>& args,
                  const std::function<void(SQLRow)>& each);
  template <SQLBindable... Args>
  void forEachRow(std::string_view sql, const std::function<void(SQLRow)>& each,
                  const Args&... args) {
    forEachRow(sql, std::vector<SQLValue>{sqlValue(args)...}, each);
  }

  // Runs one statement and returns sqlite3_changes() after it completes.
  std::int64_t run(std::string_view sql, const std::vector<SQLValue>& args);
  template <SQLBindable... Args>
  std::int64_t run(std::string_view sql, const Args&... args) {
    return run(sql, std::vector<SQLValue>{sqlValue(args)...});
  }

  // Runs `body` inside BEGIN IMMEDIATE ... COMMIT; rolls back and rethrows when the body or the
  // commit throws. Transactions do not nest.
  template <class F>
  auto transaction(F&& body) -> std::invoke_result_t<F&> {
    using Result = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<Result>) {
      inTransaction("BEGIN IMMEDIATE", [&] { body(); });
    } else {
      std::optional<Result> result;
      inTransaction("BEGIN IMMEDIATE", [&] { result.emplace(body()); });
      return std::move(*result);
    }
  }

  // Runs `body` inside a deferred transaction, so that its reads see one snapshot and take the
  // database's read lock once; inside an open transaction, runs it there. Rolls back and
  // rethrows when the body throws.
  void readTransaction(const std::function<void()>& body);

  // The schema version in the database header; 0 when it cannot be read.
  std::int64_t userVersion();
  void setUserVersion(std::int64_t version);

 private:
  struct CachedStatement;
  class StatementLease;

  // Keeps a newly compiled statement, dropping the least recently used one beyond the limit.
  CachedStatement& cache(std::string_view sql, sqlite3_stmt* statement);
  // Runs `body` between `begin` and COMMIT; rolls back and rethrows when the body or the commit
  // throws.
  void inTransaction(std::string_view begin, const std::function<void()>& body);
  // COMMIT; when it fails, ROLLBACK and throw the commit's error.
  void commit();
  void rollBackQuietly();
  std::string connectionMessage() const;

  const std::filesystem::path url_;
  sqlite3* handle_ = nullptr;
  // Most recently used first; the map's keys view the entries' texts.
  std::list<CachedStatement> statements_;
  std::unordered_map<std::string_view, std::list<CachedStatement>::iterator> statementBySQL_;
};

}  // namespace tw
