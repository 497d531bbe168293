// The connection pool shared by every task: at most 16 connections, handed
// out one statement or one transaction at a time.
#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "internal/database/driver.h"

namespace velko::db {
namespace {

using detail::Link;

constexpr int kMaxOpen = 16;

Error closedError() { return Error("sql: database is closed", ErrorKind::Closed); }

struct PoolState {
  Driver driver;
  std::function<Result<std::unique_ptr<Link>>()> open;

  std::mutex mu;
  std::condition_variable freed;
  std::vector<std::unique_ptr<Link>> idle;  // guarded by mu
  int opened = 0;                           // leased + idle; guarded by mu
  bool closed = false;                      // guarded by mu

  Result<std::unique_ptr<Link>> take() {
    {
      std::unique_lock lock(mu);
      freed.wait(lock, [&] { return closed || !idle.empty() || opened < kMaxOpen; });
      if (closed) return closedError();
      if (!idle.empty()) {
        auto link = std::move(idle.back());
        idle.pop_back();
        return link;
      }
      ++opened;  // reserve the slot before connecting outside the lock
    }
    auto link = open();
    if (!link.ok()) {
      std::lock_guard lock(mu);
      --opened;
      freed.notify_one();
    }
    return link;
  }

  void give(std::unique_ptr<Link> link) {
    bool usable = link->reset();
    std::unique_lock lock(mu);
    if (closed || !usable) {
      --opened;
      lock.unlock();
      link.reset();
    } else {
      idle.push_back(std::move(link));
      lock.unlock();
    }
    freed.notify_one();
  }

  void close() {
    std::vector<std::unique_ptr<Link>> drop;
    {
      std::lock_guard lock(mu);
      closed = true;
      opened -= static_cast<int>(idle.size());
      drop.swap(idle);
    }
    freed.notify_all();
  }
};

// A leased link that goes back to the pool when the lease ends.
struct Lease {
  std::shared_ptr<PoolState> pool;
  std::unique_ptr<Link> link;
  Lease(std::shared_ptr<PoolState> p, std::unique_ptr<Link> l) : pool(std::move(p)), link(std::move(l)) {}
  Lease(Lease&&) = default;
  ~Lease() {
    if (link) pool->give(std::move(link));
  }
};

class TxImpl : public Tx {
 public:
  TxImpl(Link* link, std::unique_ptr<Conn> owner) : link_(link), owner_(std::move(owner)) {}
  ~TxImpl() override {
    if (open_) rollback();
  }
  Driver driver() const override { return link_->driver(); }
  Result<Rows> fetch(std::string_view sql, const Args& args) override {
    if (!open_) return doneError();
    Rows rows;
    if (Error err = link_->run(sql, args, &rows, nullptr)) return err;
    return rows;
  }
  Result<int64_t> exec(std::string_view sql, const Args& args) override {
    if (!open_) return doneError();
    int64_t n = 0;
    if (Error err = link_->run(sql, args, nullptr, &n)) return err;
    return n;
  }
  Error commit() override {
    if (!open_) return doneError();
    open_ = false;
    // A failed COMMIT leaves the transaction to the link's reset, which
    // rolls it back before the connection is reused.
    return link_->run("COMMIT", {}, nullptr, nullptr);
  }
  Error rollback() override {
    if (!open_) return doneError();
    open_ = false;
    return link_->run("ROLLBACK", {}, nullptr, nullptr);
  }

 private:
  static Error doneError() { return Error("sql: transaction has already been committed or rolled back"); }
  Link* link_;
  std::unique_ptr<Conn> owner_;  // set when the transaction owns its lease
  bool open_ = true;
};

class ConnImpl : public Conn {
 public:
  explicit ConnImpl(Lease lease) : lease_(std::move(lease)) {}
  Driver driver() const override { return lease_.pool->driver; }
  Result<Rows> fetch(std::string_view sql, const Args& args) override {
    Rows rows;
    if (Error err = lease_.link->run(sql, args, &rows, nullptr)) return err;
    return rows;
  }
  Result<int64_t> exec(std::string_view sql, const Args& args) override {
    int64_t n = 0;
    if (Error err = lease_.link->run(sql, args, nullptr, &n)) return err;
    return n;
  }
  Result<std::unique_ptr<Tx>> begin() override { return start(false, nullptr); }
  Result<std::unique_ptr<Tx>> beginSnapshot() override { return start(true, nullptr); }

  // Starts a transaction; with `self` the transaction takes over this
  // connection and gives it back when it ends.
  Result<std::unique_ptr<Tx>> start(bool snapshot, std::unique_ptr<Conn> self) {
    Link* link = lease_.link.get();
    std::string_view sql;
    if (lease_.pool->driver == Driver::SQLite) {
      // IMMEDIATE takes the write lock up front: a deferred transaction that
      // reads first and writes later can meet another writer and fail at once
      // instead of waiting.
      sql = snapshot ? "BEGIN" : "BEGIN IMMEDIATE";
    } else {
      sql = snapshot ? "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY" : "BEGIN";
    }
    if (Error err = link->run(sql, {}, nullptr, nullptr)) return err;
    if (snapshot && lease_.pool->driver == Driver::SQLite) {
      // The snapshot of a deferred transaction begins with its first read.
      if (Error err = link->run("SELECT 1 FROM sqlite_master LIMIT 1", {}, nullptr, nullptr)) {
        link->run("ROLLBACK", {}, nullptr, nullptr);
        return err;
      }
    }
    return std::unique_ptr<Tx>(new TxImpl(link, std::move(self)));
  }

 private:
  Lease lease_;
};

class PoolDB : public DB {
 public:
  explicit PoolDB(std::shared_ptr<PoolState> st) : st_(std::move(st)) {}
  ~PoolDB() override { st_->close(); }
  Driver driver() const override { return st_->driver; }
  Result<Rows> fetch(std::string_view sql, const Args& args) override {
    auto link = st_->take();
    if (!link.ok()) return link.error();
    Lease lease(st_, std::move(*link));
    Rows rows;
    if (Error err = lease.link->run(sql, args, &rows, nullptr)) return err;
    return rows;
  }
  Result<int64_t> exec(std::string_view sql, const Args& args) override {
    auto link = st_->take();
    if (!link.ok()) return link.error();
    Lease lease(st_, std::move(*link));
    int64_t n = 0;
    if (Error err = lease.link->run(sql, args, nullptr, &n)) return err;
    return n;
  }
  Result<std::unique_ptr<Conn>> acquire() override {
    auto link = st_->take();
    if (!link.ok()) return link.error();
    return std::unique_ptr<Conn>(new ConnImpl(Lease(st_, std::move(*link))));
  }
  void close() override { st_->close(); }

 private:
  std::shared_ptr<PoolState> st_;
};

Result<std::unique_ptr<Tx>> beginOwned(DB& db, bool snapshot) {
  auto conn = db.acquire();
  if (!conn.ok()) return conn.error();
  // Every handle of this module hands out ConnImpl.
  auto* impl = static_cast<ConnImpl*>(conn->get());
  return impl->start(snapshot, std::move(*conn));
}

// Creates the folder and its missing parents, each with mode 0755.
Error makeFolders(const std::string& file) {
  auto slash = file.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return {};
  std::string dir = file.substr(0, slash);
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i != dir.size() && dir[i] != '/') continue;
    std::string part = dir.substr(0, i);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
      return Error("mkdir " + part + ": " + std::strerror(errno));
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Error("mkdir " + dir + ": not a directory");
  return {};
}

}  // namespace

Result<std::unique_ptr<Tx>> DB::begin() { return beginOwned(*this, false); }
Result<std::unique_ptr<Tx>> DB::beginSnapshot() { return beginOwned(*this, true); }

Result<std::unique_ptr<DB>> Raw(const Config& cfg) {
  auto driver = parseDriver(cfg.Driver);
  if (!driver.ok()) return driver.error();
  auto st = std::make_shared<PoolState>();
  st->driver = *driver;
  if (*driver == Driver::SQLite) {
    if (Error err = makeFolders(cfg.SQLitePath)) return err;
    std::string path = cfg.SQLitePath;
    st->open = [path] { return detail::openSQLite(path); };
  } else {
    std::string dsn = cfg.PostgresDSN;
    st->open = [dsn] { return detail::openPostgres(dsn); };
  }
  auto db = std::make_unique<PoolDB>(st);
  // The first connection is the ping: it creates the SQLite file, or proves
  // that the server accepts the connection string.
  auto first = st->take();
  if (!first.ok()) {
    db->close();
    return first.error();
  }
  st->give(std::move(*first));
  return std::unique_ptr<DB>(std::move(db));
}

}  // namespace velko::db
