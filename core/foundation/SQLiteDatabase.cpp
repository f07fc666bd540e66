/*
 * Runs SQL on one SQLite connection and turns its rows into typed values. A query leases a
 * compiled statement by its text, binds the arguments, steps it and copies each row out; the lease
 * gives the statement back when it ends, also on an exception. The statement list and the map that
 * indexes it change together, and an entry in use is not evicted, so a row callback may run
 * further statements. Scripts and transaction commands bypass that cache and go through execute.
 */
#include "core/foundation/SQLiteDatabase.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/foundation/CheckedArithmetic.h"
#include "core/foundation/FileSystem.h"

namespace tw {
namespace {

constexpr int kReadOnlyFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX;  // 0x10001
constexpr int kReadWriteFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;  // 0x10006
static_assert(kReadOnlyFlags == 0x10001 && kReadWriteFlags == 0x10006);

// Creates a missing database file 0600 whatever the umask: databases hold file names, hashes
// and wrapped keys. SQLite gives the journal, WAL and shared-memory files it creates beside it
// the database file's mode. An existing file keeps its mode; a failure shows up when SQLite
// opens the file.
void createPrivateFile(const std::filesystem::path& path) {
  // Neither an empty path nor an in-memory database names a file to create.
  if (path.empty() || path == ":memory:") return;
  // O_EXCL makes the open fail when the file exists, so the fchmod below only touches a file
  // created here.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  (void)::fchmod(fd, 0600);
  ::close(fd);
}

// A real truncated toward zero, when it has an integer reading.
std::optional<std::int64_t> truncated(double value) {
  // NaN and the infinities have no integer reading; -2.9 becomes -2, and 2^63 itself is refused
  // because the largest int64 is one less.
  if (!std::isfinite(value)) return std::nullopt;
  const double t = std::trunc(value);
  // 2^63 is exactly representable; every double below it in magnitude converts safely.
  if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) return std::nullopt;
  return static_cast<std::int64_t>(t);
}

}  // namespace

// A compiled statement kept for reuse, with the column names its rows share. The names are
// read again when SQLite has recompiled the statement (after a schema change, say).
struct SQLiteDatabase::CachedStatement {
  std::string sql;
  sqlite3_stmt* statement = nullptr;
  bool inUse = false;
  std::shared_ptr<const std::vector<std::string>> names;
  // SQLite's recompile counter starts at 0, so -1 marks names that were not read yet.
  int namesReadAtRecompile = -1;
};

SQLiteError::SQLiteError(int code, std::string message)
    : Error("SQLite error " + std::to_string(code) + ": " + message),
      code_(code),
      message_(std::move(message)) {}

SQLRow::SQLRow(std::vector<Column> columns) {
  auto names = std::make_shared<std::vector<std::string>>();
  names->reserve(columns.size());
  values_.reserve(columns.size());
  for (auto& [name, value] : columns) {
    names->push_back(std::move(name));
    values_.push_back(std::move(value));
  }
  names_ = std::move(names);
}

SQLRow::SQLRow(std::shared_ptr<const std::vector<std::string>> names, std::vector<SQLValue> values)
    : names_(std::move(names)), values_(std::move(values)) {
  // Lookups index both vectors with one position, so unequal lengths would read out of bounds. A
  // default row has no names at all, which works because it has no values to loop over.
  if (!names_ || names_->size() != values_.size()) {
    throw std::invalid_argument("SQLRow: one value per column name");
  }
}

const SQLValue& SQLRow::operator[](std::string_view name) const {
  // Static, so that the reference returned for a missing column stays valid after the call.
  static const SQLValue kNull;
  // From the last column back, so that of two columns with one name the later wins.
  for (std::size_t i = values_.size(); i-- > 0;) {
    if ((*names_)[i] == name) return values_[i];
  }
  return kNull;
}

// The keys view the shared names and the pointers lead into values_, so the map must not outlive
// the row. Overwriting on a repeated name keeps the later column, as operator[] does.
std::map<std::string_view, const SQLValue*> SQLRow::byName() const {
  std::map<std::string_view, const SQLValue*> columns;
  for (std::size_t i = 0; i < values_.size(); ++i) {
    columns.insert_or_assign((*names_)[i], &values_[i]);
  }
  return columns;
}

// Counts names, not values: columns a, b, a give 2.
std::size_t SQLRow::size() const { return byName().size(); }

bool SQLRow::operator==(const SQLRow& other) const {
  const auto mine = byName();
  const auto theirs = other.byName();
  // Both maps are sorted by name, so a=1, b=2 equals b=2, a=1. Passing both end iterators makes
  // rows of different sizes unequal instead of reading past the shorter one.
  return std::equal(
      mine.begin(), mine.end(), theirs.begin(), theirs.end(),
      [](const auto& a, const auto& b) { return a.first == b.first && *a.second == *b.second; });
}

// Integers are written in decimal, so 42 reads as "42"; reals, blobs and nulls give no value.
std::optional<std::string> SQLRow::string(std::string_view name) const {
  const auto& v = (*this)[name];
  if (const auto* i = v.asInt()) return std::to_string(*i);
  if (const auto* t = v.asText()) return *t;
  return std::nullopt;
}

std::optional<std::int64_t> SQLRow::integer(std::string_view name) const {
  const auto& v = (*this)[name];
  if (const auto* i = v.asInt()) return *i;
  if (const auto* d = v.asDouble()) return truncated(*d);
  if (const auto* t = v.asText()) return parseDecimal(*t);
  return std::nullopt;
}

std::optional<double> SQLRow::real(std::string_view name) const {
  const auto& v = (*this)[name];
  if (const auto* i = v.asInt()) return static_cast<double>(*i);
  if (const auto* d = v.asDouble()) return *d;
  return std::nullopt;
}

// Goes through integer(), so a real of 0.5 truncates to 0 and reads as false, as do null, a
// missing column and a blob.
bool SQLRow::boolean(std::string_view name) const {
  const auto value = integer(name);
  return value && *value != 0;
}

// Accepts what real() accepts, an integer or a real; a date stored as text gives no value.
std::optional<Date> SQLRow::date(std::string_view name) const {
  const auto seconds = real(name);
  if (!seconds) return std::nullopt;
  return Date{*seconds};
}

// Text is handed out as its bytes, while numbers give no value.
std::optional<Bytes> SQLRow::data(std::string_view name) const {
  const auto& v = (*this)[name];
  if (const auto* t = v.asText()) return bytesOf(*t);
  if (const auto* b = v.asBlob()) return *b;
  return std::nullopt;
}

SQLiteDatabase::SQLiteDatabase(std::filesystem::path url, bool readOnly) : url_(std::move(url)) {
  // A failure here shows up when SQLite tries to open the file.
  (void)createDirectories(url_.parent_path());
  // Must come before the open below, which would otherwise create the file itself with a mode that
  // depends on the umask.
  if (!readOnly) createPrivateFile(url_);

  sqlite3* db = nullptr;
  const int rc =
      sqlite3_open_v2(url_.c_str(), &db, readOnly ? kReadOnlyFlags : kReadWriteFlags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually returns a handle even when the open fails. The message belongs to that
    // handle, so it is copied before the close.
    const char* message = db ? sqlite3_errmsg(db) : nullptr;
    std::string text = message ? message : "open failed";
    sqlite3_close_v2(db);
    throw SQLiteError(rc, std::move(text));
  }
  if (db == nullptr) throw SQLiteError(0, "open failed");
  handle_ = db;
  sqlite3_busy_timeout(handle_, 5000);
  if (!readOnly) {
    try {
      execute("PRAGMA journal_mode=WAL");
      execute("PRAGMA synchronous=NORMAL");
      execute("PRAGMA foreign_keys=ON");
    } catch (...) {
      // The destructor does not run when a constructor throws, so the connection has to be closed
      // here.
      sqlite3_close_v2(handle_);
      handle_ = nullptr;
      throw;
    }
  }
}

SQLiteDatabase::~SQLiteDatabase() {
  // Statements go first, because sqlite3_close_v2 keeps a connection alive while it still has
  // unfinalised statements.
  for (const auto& cached : statements_) sqlite3_finalize(cached.statement);
  sqlite3_close_v2(handle_);
}

std::string SQLiteDatabase::connectionMessage() const {
  if (handle_ == nullptr) return "closed";
  const char* message = sqlite3_errmsg(handle_);
  return message ? message : "";
}

void SQLiteDatabase::execute(std::string_view sql) {
  // sqlite3_exec needs a terminating NUL, which a string_view does not promise.
  const std::string script(sql);
  char* error = nullptr;
  const int rc = sqlite3_exec(handle_, script.c_str(), nullptr, nullptr, &error);
  if (rc != SQLITE_OK) {
    std::string message = error ? error : "exec failed";
    // SQLite allocated this message, so it is freed once copied.
    sqlite3_free(error);
    throw SQLiteError(rc, std::move(message));
  }
}

namespace {

constexpr std::size_t kCachedStatements = 64;

// Binds `args` to ?1, ?2, ...
void bindArguments(sqlite3_stmt* s, const std::vector<SQLValue>& args,
                   const std::function<std::string()>& message) {
  // SQLite numbers parameters from 1. A surplus argument fails with a range error and is thrown; a
  // parameter without an argument stays unbound and reads as NULL.
  int index = 1;
  for (const auto& arg : args) {
    int bound = SQLITE_OK;
    if (const auto* i = arg.asInt()) {
      bound = sqlite3_bind_int64(s, index, *i);
    } else if (const auto* d = arg.asDouble()) {
      bound = sqlite3_bind_double(s, index, *d);
    } else if (const auto* t = arg.asText()) {
      // The whole text, embedded NULs included: binding "up to the first NUL" would silently
      // store a shorter text than the caller gave.
      bound = sqlite3_bind_text64(s, index, t->data(), t->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else if (const auto* b = arg.asBlob()) {
      // Empty bytes are a zero-length blob, never NULL.
      bound = b->empty() ? sqlite3_bind_zeroblob(s, index, 0)
                         : sqlite3_bind_blob64(s, index, b->data(), b->size(), SQLITE_TRANSIENT);
    } else {
      bound = sqlite3_bind_null(s, index);
    }
    if (bound != SQLITE_OK) throw SQLiteError(bound, message());
    ++index;
  }
}

SQLValue columnValue(sqlite3_stmt* s, int column) {
  switch (sqlite3_column_type(s, column)) {
    case SQLITE_INTEGER:
      return SQLValue::integer(sqlite3_column_int64(s, column));
    case SQLITE_FLOAT:
      return SQLValue::real(sqlite3_column_double(s, column));
    case SQLITE_TEXT: {
      // The text is fetched before its size, because this call may convert the value and the byte
      // count has to describe the converted form. The size also keeps embedded NULs.
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, column));
      const int size = sqlite3_column_bytes(s, column);
      return SQLValue::text(text ? std::string(text, static_cast<std::size_t>(size)) : "");
    }
    case SQLITE_BLOB: {
      const auto* blob = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, column));
      const int size = sqlite3_column_bytes(s, column);
      return SQLValue::blob(blob && size > 0 ? Bytes(blob, blob + size) : Bytes());
    }
    default:
      return SQLValue::null();
  }
}

}  // namespace

// One use of a compiled statement: the cached one when it is free, else one compiled for this
// use alone. Leaving the use resets the statement and clears its bindings, or finalises it.
class SQLiteDatabase::StatementLease {
 public:
  StatementLease(SQLiteDatabase& db, std::string_view sql) {
    if (db.handle_ == nullptr) throw SQLiteError(SQLITE_MISUSE, db.connectionMessage());
    const auto found = db.statementBySQL_.find(sql);
    if (found != db.statementBySQL_.end() && !found->second->inUse) {
      // Moves the entry to the front as the most recently used. Splicing keeps list iterators
      // valid, so the map needs no update.
      db.statements_.splice(db.statements_.begin(), db.statements_, found->second);
      cached_ = &*found->second;
    } else {
      sqlite3_stmt* compiled = nullptr;
      const int rc = sqlite3_prepare_v2(db.handle_, sql.data(), static_cast<int>(sql.size()),
                                        &compiled, nullptr);
      // Text without a statement, such as a lone comment, compiles to null with SQLITE_OK; the
      // error then carries code 0.
      if (rc != SQLITE_OK || compiled == nullptr) {
        sqlite3_finalize(compiled);
        throw SQLiteError(rc, db.connectionMessage());
      }
      if (found == db.statementBySQL_.end()) {
        cached_ = &db.cache(sql, compiled);
      } else {
        // The cached statement for this text is in the middle of another run, for example when a
        // row callback issues the same query. Stepping it here would disturb that run, so this
        // lease keeps its own copy and the cache is unchanged.
        own_.statement = compiled;
        cached_ = &own_;
      }
    }
    // Stops cache() from finalising the entry and makes a nested lease of the same text compile
    // its own.
    cached_->inUse = true;
  }
  ~StatementLease() {
    if (cached_ == &own_) {
      sqlite3_finalize(own_.statement);
    } else {
      // A statement must be reset before it can be bound again, and the reset also ends a read
      // that stopped halfway. Clearing the bindings keeps old arguments out of a later run that
      // passes fewer.
      sqlite3_reset(cached_->statement);
      sqlite3_clear_bindings(cached_->statement);
      cached_->inUse = false;
    }
  }
  StatementLease(const StatementLease&) = delete;
  StatementLease& operator=(const StatementLease&) = delete;

  sqlite3_stmt* get() const { return cached_->statement; }

  // The statement's column names, once it has produced a row.
  const std::shared_ptr<const std::vector<std::string>>& names() {
    sqlite3_stmt* s = cached_->statement;
    // The last argument, 0, reads the counter without resetting it, so a later difference means
    // SQLite has recompiled the statement and its columns may have changed.
    const int recompiles = sqlite3_stmt_status(s, SQLITE_STMTSTATUS_REPREPARE, 0);
    if (!cached_->names || cached_->namesReadAtRecompile != recompiles) {
      const int count = sqlite3_column_count(s);
      auto names = std::make_shared<std::vector<std::string>>();
      names->reserve(static_cast<std::size_t>(count));
      for (int i = 0; i < count; ++i) {
        const char* name = sqlite3_column_name(s, i);
        names->emplace_back(name ? name : "");
      }
      // Replaces the vector instead of editing it, since rows handed out earlier may still share
      // the old one.
      cached_->names = std::move(names);
      cached_->namesReadAtRecompile = recompiles;
    }
    return cached_->names;
  }

 private:
  // Points into the list or at own_. List nodes do not move, so it stays valid while nested calls
  // add or evict other entries.
  CachedStatement* cached_ = nullptr;
  CachedStatement own_;
};

SQLiteDatabase::CachedStatement& SQLiteDatabase::cache(std::string_view sql,
                                                       sqlite3_stmt* statement) {
  // Make room by dropping the least recently used statement that is not running.
  if (statements_.size() >= kCachedStatements) {
    // Walks from the least recently used end. When every entry is in use nothing is dropped and
    // the cache grows past its limit.
    for (auto it = statements_.end(); it != statements_.begin();) {
      --it;
      if (it->inUse) continue;
      // The map entry goes first, because its key views the text that the list entry owns.
      statementBySQL_.erase(it->sql);
      sqlite3_finalize(it->statement);
      statements_.erase(it);
      break;
    }
  }
  CachedStatement entry;
  entry.sql = std::string(sql);
  entry.statement = statement;
  statements_.push_front(std::move(entry));
  // The key views the text at its final place in the list. A view taken before the move could
  // dangle, as short strings are stored inside the string object.
  statementBySQL_.emplace(statements_.front().sql, statements_.begin());
  return statements_.front();
}

void SQLiteDatabase::forEachRow(std::string_view sql, const std::vector<SQLValue>& args,
                                const std::function<void(SQLRow)>& each) {
  const auto message = [this] { return connectionMessage(); };
  StatementLease statement(*this, sql);
  sqlite3_stmt* s = statement.get();
  bindArguments(s, args, message);
  int rc;
  // Stepping goes on until SQLite reports something other than a row. If the callback throws, the
  // lease's destructor still resets the statement.
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    const auto& names = statement.names();
    std::vector<SQLValue> values;
    values.reserve(names->size());
    for (int i = 0; i < static_cast<int>(names->size()); ++i) values.push_back(columnValue(s, i));
    each(SQLRow(names, std::move(values)));
  }
  // The message is read while the lease is still held, before its reset can touch the connection's
  // error state.
  if (rc != SQLITE_DONE) throw SQLiteError(rc, message());
}

std::vector<SQLRow> SQLiteDatabase::query(std::string_view sql, const std::vector<SQLValue>& args) {
  std::vector<SQLRow> rows;
  forEachRow(sql, args, [&](SQLRow row) { rows.push_back(std::move(row)); });
  return rows;
}

std::int64_t SQLiteDatabase::run(std::string_view sql, const std::vector<SQLValue>& args) {
  const auto message = [this] { return connectionMessage(); };
  StatementLease statement(*this, sql);
  bindArguments(statement.get(), args, message);
  int rc;
  // Rows are discarded, but the statement has to be stepped to its end to complete.
  while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) throw SQLiteError(rc, message());
  // Counts the rows of the latest completed INSERT, UPDATE or DELETE, so after another kind of
  // statement it still shows the earlier count.
  return sqlite3_changes64(handle_);
}

void SQLiteDatabase::readTransaction(const std::function<void()>& body) {
  // Autocommit is off while a transaction is open, and SQLite refuses a second BEGIN. If the body
  // throws here, the rollback is left to whoever opened the transaction.
  if (handle_ != nullptr && sqlite3_get_autocommit(handle_) == 0) {
    body();
    return;
  }
  inTransaction("BEGIN", body);
}

void SQLiteDatabase::inTransaction(std::string_view begin, const std::function<void()>& body) {
  // Outside the try, so that a BEGIN refused because a transaction is already open does not roll
  // that one back.
  execute(begin);
  try {
    body();
  } catch (...) {
    rollBackQuietly();
    throw;
  }
  // Also outside the try, since commit() does its own rollback.
  commit();
}

void SQLiteDatabase::commit() {
  try {
    execute("COMMIT");
  } catch (const SQLiteError&) {
    // A failed COMMIT, on a busy database for instance, can leave the transaction open, and the
    // next BEGIN would then fail. The rollback swallows its own SQLite error, so the rethrow below
    // still carries the commit's.
    rollBackQuietly();
    throw;
  }
}

void SQLiteDatabase::rollBackQuietly() {
  try {
    execute("ROLLBACK");
  } catch (const SQLiteError&) {
    // The transaction may already be gone (SQLite rolls back by itself on some errors).
  }
}

// A new database also has version 0, so the caller cannot tell it from a failed read.
std::int64_t SQLiteDatabase::userVersion() {
  try {
    const auto rows = query("PRAGMA user_version");
    if (rows.empty()) return 0;
    return rows.front().integer("user_version").value_or(0);
  } catch (const SQLiteError&) {
    return 0;
  }
}

void SQLiteDatabase::setUserVersion(std::int64_t version) {
  execute("PRAGMA user_version=" + std::to_string(version));
}

}  // namespace tw
