#include "core/foundation/SQLiteDatabase.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <limits>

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
  if (path.empty() || path == ":memory:") return;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  (void)::fchmod(fd, 0600);
  ::close(fd);
}

// Finalises the statement on every path out of a query or run.
class Statement {
 public:
  Statement() = default;
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt** out() { return &stmt_; }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// A real truncated toward zero, when it has an integer reading.
std::optional<std::int64_t> truncated(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  const double t = std::trunc(value);
  // 2^63 is exactly representable; every double below it in magnitude converts safely.
  if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) return std::nullopt;
  return static_cast<std::int64_t>(t);
}

}  // namespace

SQLiteError::SQLiteError(int code, std::string message)
    : Error("SQLite error " + std::to_string(code) + ": " + message),
      code_(code),
      message_(std::move(message)) {}

const SQLValue& SQLRow::operator[](std::string_view name) const {
  static const SQLValue kNull;
  const auto it = columns.find(name);
  return it == columns.end() ? kNull : it->second;
}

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

bool SQLRow::boolean(std::string_view name) const {
  const auto value = integer(name);
  return value && *value != 0;
}

std::optional<Date> SQLRow::date(std::string_view name) const {
  const auto seconds = real(name);
  if (!seconds) return std::nullopt;
  return Date{*seconds};
}

std::optional<Bytes> SQLRow::data(std::string_view name) const {
  const auto& v = (*this)[name];
  if (const auto* t = v.asText()) return bytesOf(*t);
  if (const auto* b = v.asBlob()) return *b;
  return std::nullopt;
}

SQLiteDatabase::SQLiteDatabase(std::filesystem::path url, bool readOnly) : url_(std::move(url)) {
  // A failure here shows up when SQLite tries to open the file.
  (void)createDirectories(url_.parent_path());
  if (!readOnly) createPrivateFile(url_);

  sqlite3* db = nullptr;
  const int rc =
      sqlite3_open_v2(url_.c_str(), &db, readOnly ? kReadOnlyFlags : kReadWriteFlags, nullptr);
  if (rc != SQLITE_OK) {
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
      sqlite3_close_v2(handle_);
      handle_ = nullptr;
      throw;
    }
  }
}

SQLiteDatabase::~SQLiteDatabase() { sqlite3_close_v2(handle_); }

std::string SQLiteDatabase::connectionMessage() const {
  if (handle_ == nullptr) return "closed";
  const char* message = sqlite3_errmsg(handle_);
  return message ? message : "";
}

void SQLiteDatabase::execute(std::string_view sql) {
  const std::string script(sql);
  char* error = nullptr;
  const int rc = sqlite3_exec(handle_, script.c_str(), nullptr, nullptr, &error);
  if (rc != SQLITE_OK) {
    std::string message = error ? error : "exec failed";
    sqlite3_free(error);
    throw SQLiteError(rc, std::move(message));
  }
}

namespace {

// Compiles the first statement of `sql` and binds `args` to ?1, ?2, ...
void prepare(sqlite3* db, std::string_view sql, const std::vector<SQLValue>& args,
             Statement& statement, const std::function<std::string()>& message) {
  const int rc = db ? sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()),
                                         statement.out(), nullptr)
                    : SQLITE_MISUSE;
  if (rc != SQLITE_OK || statement.get() == nullptr) throw SQLiteError(rc, message());
  int index = 1;
  for (const auto& arg : args) {
    int bound = SQLITE_OK;
    sqlite3_stmt* s = statement.get();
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

std::vector<SQLRow> SQLiteDatabase::query(std::string_view sql, const std::vector<SQLValue>& args) {
  Statement statement;
  const auto message = [this] { return connectionMessage(); };
  prepare(handle_, sql, args, statement, message);
  sqlite3_stmt* s = statement.get();
  const int count = sqlite3_column_count(s);
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const char* name = sqlite3_column_name(s, i);
    names.emplace_back(name ? name : "");
  }
  std::vector<SQLRow> rows;
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    SQLRow row;
    for (int i = 0; i < count; ++i) row.columns.insert_or_assign(names[i], columnValue(s, i));
    rows.push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) throw SQLiteError(rc, message());
  return rows;
}

std::int64_t SQLiteDatabase::run(std::string_view sql, const std::vector<SQLValue>& args) {
  Statement statement;
  const auto message = [this] { return connectionMessage(); };
  prepare(handle_, sql, args, statement, message);
  int rc;
  while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) throw SQLiteError(rc, message());
  return sqlite3_changes64(handle_);
}

void SQLiteDatabase::commit() {
  try {
    execute("COMMIT");
  } catch (const SQLiteError&) {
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
