// The connection pool shared by every task: at most 16 connections, handed
// out one statement or one transaction at a time.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "internal/database/driver.h"

namespace velko::db {
namespace {

using detail::Link;

constexpr int kMaxOpen = 16;

Error closedError() { return Error("sql: database is closed", ErrorKind::Closed); }

// A link seen as a Queryer, for bodies run on it.
class LinkQueryer : public Queryer {
 public:
  explicit LinkQueryer(Link& link) : link_(link) {}
  Driver driver() const override { return link_.driver(); }
  Result<Rows> fetch(std::string_view sql, const Args& args) override {
    Rows rows;
    if (Error err = link_.run(sql, args, &rows, nullptr)) return err;
    return rows;
  }
  Result<int64_t> exec(std::string_view sql, const Args& args) override {
    int64_t n = 0;
    if (Error err = link_.run(sql, args, nullptr, &n)) return err;
    return n;
  }

 private:
  Link& link_;
};

// The checkpoints of SQLite's write-ahead log, on a connection and a thread
// of their own. Left to SQLite, a checkpoint runs inside the commit that
// takes the log past its limit: that commit copies the log into the database
// file and syncs it while every writer behind it waits. Here a commit only
// wakes this thread, and commits go on while it copies.
//
// Under a steady stream of writes it copies a little at a time: a pass once
// `kPassFrames` frames have come since the last one, at most one each
// `kPass`, each syncing the database file after it. SQLite itself syncs
// that file only after a checkpoint that copied all of the log, so the pages
// of every pass before would stay dirty in the system's cache and go to the
// disk at once, in one sync of thousands of scattered pages that the syncs
// of the log queue behind. Below `kStartFrames` a pass is only for a log
// that grows fast (`kPassFrames` within `kBusy`): under light writes each
// pass would copy all of a small log, and the log would start afresh over
// and over, each time with syncs of both files that the rest of the system
// waits behind, for nothing.
//
// The log starts afresh at the first write after a checkpoint that copied
// all of it, which a checkpoint beside busy commits seldom does: commits
// add to the log while it copies. So once the log holds `kStartFrames` and
// this thread has copied all but a few of them, the writer's next commit
// copies the rest itself, which is quick. Should the log grow on anyway (a
// checkpoint skips what a reader may still need), the writer checkpoints in
// its commits past `kWriterFrames`.
struct Checkpointer {
  // Lengths of the log in frames, a page each.
  static constexpr int kPassFrames = 128;
  static constexpr int kStartFrames = 4000;
  static constexpr int kRestFrames = 256;  // left for the writer to copy
  static constexpr int kWriterFrames = 16000;
  static constexpr std::chrono::milliseconds kPass{2};
  static constexpr std::chrono::milliseconds kBusy{50};

  std::function<Result<std::unique_ptr<Link>>()> open;

  std::mutex m;
  std::condition_variable cv;
  bool wanted = false;
  bool closed = false;
  bool nearlyDone = false;  // the last checkpoint left at most kRestFrames
  bool copying = false;     // a pass of this thread runs
  bool writerCopies = false;  // the writer copies the rest
  // Frames in the log at the last pass, or when counting began anew, and when.
  int64_t markFrames = 0;
  std::chrono::steady_clock::time_point markTime;
  std::thread thread;

  // Whether the writer should copy the rest of the log now; asks once.
  // Not while a pass runs: a checkpoint finds the other one busy and copies
  // nothing. When it answers yes, no pass begins until restCopied.
  bool takeRest() {
    std::lock_guard lock(m);
    if (!nearlyDone || copying) return false;
    nearlyDone = false;
    writerCopies = true;
    return true;
  }
  void restCopied() {
    {
      std::lock_guard lock(m);
      writerCopies = false;
    }
    cv.notify_one();
  }

  // After a commit that left `frames` in the log.
  void committed(int frames) {
    auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(m);
    if (frames < markFrames) {  // the log started afresh
      markFrames = 0;
      markTime = now;
    }
    if (frames - markFrames < kPassFrames || closed) return;
    if (frames < kStartFrames && now - markTime > kBusy) {
      // A log that grows slowly: count again from here.
      markFrames = frames;
      markTime = now;
      return;
    }
    wanted = true;
    if (!thread.joinable()) thread = std::thread([this] { run(); });
    cv.notify_one();
  }

  void run() {
    std::unique_ptr<Link> link;
    int64_t synced = 0;  // frames of the log copied and synced
    std::unique_lock lock(m);
    for (;;) {
      cv.wait(lock, [&] { return (wanted && !writerCopies) || closed; });
      if (closed) return;
      wanted = false;
      copying = true;
      lock.unlock();
      auto began = std::chrono::steady_clock::now();
      if (!link) {
        auto opened = open();
        if (opened.ok()) link = std::move(*opened);
      }
      // A failed checkpoint is tried again after the next commit.
      Rows result;
      bool near = false;
      int64_t at = -1;  // frames in the log, when the pass ran
      if (link && !link->run("PRAGMA wal_checkpoint(PASSIVE)", {}, &result, nullptr) && result.rows.size() == 1) {
        // The row: busy, frames in the log, frames copied.
        const Row& r = result.rows[0];
        int64_t frames = r[1].toInt(), copied = r[2].toInt();
        at = frames;
        near = r[0].toInt() == 0 && frames >= kStartFrames && frames - copied <= kRestFrames;
        if (copied < synced) synced = 0;  // the log started afresh
        // A failed sync is made good by the next one, or by SQLite's own
        // before the log starts afresh.
        if (copied > synced && !link->syncDatabase()) synced = copied;
      }
      lock.lock();
      copying = false;
      nearlyDone = near;
      if (at >= 0) {
        markFrames = at;
        markTime = std::chrono::steady_clock::now();
      }
      cv.wait_until(lock, began + kPass, [&] { return closed; });
    }
  }

  void close() {
    {
      std::lock_guard lock(m);
      closed = true;
    }
    cv.notify_all();
    if (thread.joinable()) thread.join();
  }
  ~Checkpointer() { close(); }
};

// SQLite lets one connection write at a time. Rather than have writers on
// many connections race for the file lock (the loser sleeps in the busy
// handler and retries), every write goes through one connection, one
// transaction body at a time. Bodies that queue up behind each other share
// one COMMIT, so one sync of the log makes the whole batch durable; each body
// runs in a savepoint of the batch, so a body that fails or rolls back undoes
// only its own work. A body's commit returns once the batch's COMMIT and the
// sync of the log after it have finished, with its outcome: nothing is
// reported done before it is durable.
//
// That sync is not the writer's: once a COMMIT has written its frames, the
// link goes on to the next batch while a thread of its own syncs the log,
// and the members of the committed batch are told their outcome only after
// a sync that began after their COMMIT. Other connections may read the
// batch from its COMMIT on, before that sync has ended. A sync takes
// longer than most bodies, so syncing beside the next batch roughly halves
// what each write holds the link; a slow sync delays the answers of the
// batches it covers but no longer every write behind it.
//
// Bodies handed over whole (DB::transact, and single statements outside a
// transaction) go further: whoever finds the link free runs every such body
// queued so far, back to back in one batch, while their callers sleep until
// theirs is done. Passing the link from thread to thread once per body costs
// more than a short body itself.
struct Writer {
  using Body = std::function<Error(Queryer&)>;
  // A batch's outcome, shared by its members.
  struct Batch {
    bool finished = false;
    Error err;
  };
  static constexpr int kMaxBatch = 64;

  std::function<Result<std::unique_ptr<Link>>()> open;
  std::unique_ptr<Link> link;  // opened on first use
  Checkpointer checkpoints;

  std::mutex m;
  std::condition_variable linkFree;   // the link may be taken by a body
  std::condition_variable committed;  // a batch has finished
  bool busy = false;                  // a body or a COMMIT uses the link
  int waiting = 0;                    // bodies waiting for the link
  bool closed = false;
  std::shared_ptr<Batch> current;     // the open batch, or null
  int members = 0;                    // bodies that joined the open batch

  struct Job {
    const Body* body;
    Error result;
    bool done = false;
  };
  std::vector<Job*> jobs;            // bodies handed over, not yet taken
  std::condition_variable jobsMoved;  // a job is done or the link came free

  // The log's sync, apart from the commits: on while `logFd` is open.
  int logFd = -1;                 // set and read by the link's holder
  bool syncTried = false;         // the holder asked the link for it once
  std::thread syncer;
  bool stopSyncing = false;
  std::condition_variable syncWanted;
  std::vector<Job*> unsyncedJobs;  // committed, waiting for the sync
  std::vector<std::shared_ptr<Batch>> unsyncedBatches;

  // Takes the link for one body and joins (or opens) the batch.
  Result<std::shared_ptr<Batch>> enter() {
    std::unique_lock lock(m);
    ++waiting;
    linkFree.wait(lock, [&] { return !busy || closed; });
    --waiting;
    if (closed) return closedError();
    busy = true;
    lock.unlock();
    Error err = openLink();
    lock.lock();
    if (!err && current && !link->inTransaction()) {
      // A failure rolled the whole batch back under its members.
      finishLocked(Error("sql: the transaction was rolled back"));
    }
    if (!err && !current) {
      lock.unlock();
      err = link->run("BEGIN IMMEDIATE", {}, nullptr, nullptr);
      lock.lock();
      if (!err) {
        current = std::make_shared<Batch>();
        members = 0;
      }
    }
    if (!err) {
      lock.unlock();
      err = link->run("SAVEPOINT velko_body", {}, nullptr, nullptr);
      lock.lock();
      if (!err) {
        ++members;
        return current;
      }
    }
    release();
    return err;
  }

  // Holding the link: opens it on first use.
  Error openLink() {
    if (link) return Error();
    auto opened = open();
    if (!opened.ok()) return opened.error();
    link = std::move(*opened);
    // Every write of the server passes through this one connection: its
    // cache keeps the pages that the writes touch again and again (the
    // ends of the indexes), instead of reading them anew for each body.
    if (Error err = link->run("PRAGMA cache_size=-8192", {}, nullptr, nullptr)) {
      link.reset();
      return err;
    }
    link->ownCheckpoints();
    checkpoints.open = open;
    return Error();
  }

  // Holding the link, after a COMMIT: from the first one on (the log is open
  // then), the link's commits leave the sync to `syncLoop`. A commit made
  // before the switch synced itself.
  void syncApart() {
    if (syncTried) return;
    syncTried = true;
    int fd = link->logDescriptor();
    if (fd < 0) return;
    if (link->run("PRAGMA synchronous=NORMAL", {}, nullptr, nullptr)) {
      ::close(fd);
      return;
    }
    logFd = fd;
    syncer = std::thread([this] { syncLoop(); });
  }

  // The syncer: each sync covers every COMMIT that returned before it
  // began, and then tells their members.
  void syncLoop() {
    std::unique_lock lock(m);
    for (;;) {
      syncWanted.wait(lock, [&] { return !unsyncedJobs.empty() || !unsyncedBatches.empty() || stopSyncing; });
      if (unsyncedJobs.empty() && unsyncedBatches.empty()) return;
      std::vector<Job*> jobsNow = std::move(unsyncedJobs);
      std::vector<std::shared_ptr<Batch>> batchesNow = std::move(unsyncedBatches);
      unsyncedJobs.clear();
      unsyncedBatches.clear();
      lock.unlock();
      Error err;
      if (::fdatasync(logFd) != 0) err = Error(std::string("sql: syncing the log: ") + std::strerror(errno));
      lock.lock();
      for (Job* j : jobsNow) {
        j->result = err;
        j->done = true;
      }
      for (auto& b : batchesNow) {
        b->err = err;
        b->finished = true;
      }
      jobsMoved.notify_all();
      committed.notify_all();
    }
  }

  // Holding the link, after a COMMIT.
  void checkpointAfterCommit() {
    int frames = link->walFrames();
    checkpoints.committed(frames);
    if (frames < Checkpointer::kStartFrames) return;
    bool rest = checkpoints.takeRest();
    if (rest || frames >= Checkpointer::kWriterFrames) {
      Rows result;
      link->run("PRAGMA wal_checkpoint(PASSIVE)", {}, &result, nullptr);
    }
    if (rest) checkpoints.restCopied();
  }

  // Holding the link: undoes the body of the open savepoint.
  void undoBody() {
    link->run("ROLLBACK TO velko_body", {}, nullptr, nullptr);
    link->run("RELEASE velko_body", {}, nullptr, nullptr);
  }

  // Frees the link (with `m` held) for whoever waits first.
  void release() {
    busy = false;
    linkFree.notify_one();
    jobsMoved.notify_all();
  }

  // Runs `body` as a write transaction of its own; see above.
  Error run(const Body& body) {
    std::unique_lock lock(m);
    Job job{&body};
    jobs.push_back(&job);
    while (!job.done) {
      if (closed) {
        // Only a job nobody has taken may leave: a taken one is being run.
        if (auto it = std::find(jobs.begin(), jobs.end(), &job); it != jobs.end()) {
          jobs.erase(it);
          return closedError();
        }
      }
      // A job no longer queued is being run, or waits for the log's sync.
      if (!busy && !jobs.empty()) {
        busy = true;
        combine(lock);
        continue;
      }
      jobsMoved.wait(lock);
    }
    return std::move(job.result);
  }

  // Holding the link (and `m`): runs the queued jobs, batch after batch,
  // until none is left or an interactive body waits for the link.
  void combine(std::unique_lock<std::mutex>& lock) {
    // An interactive batch left open for a body that has not come yet (or
    // never will): its members wait for its commit.
    if (current) commitBatch(lock);
    while (!jobs.empty() && !closed) {
      size_t n = std::min<size_t>(jobs.size(), kMaxBatch);
      std::vector<Job*> batch(jobs.begin(), jobs.begin() + std::ptrdiff_t(n));
      jobs.erase(jobs.begin(), jobs.begin() + std::ptrdiff_t(n));
      lock.unlock();
      runBatch(batch);
      lock.lock();
      for (Job* j : batch) j->done = true;
      jobsMoved.notify_all();
      if (waiting > 0) break;
    }
    release();
  }

  // Without `m`, holding the link: the jobs in savepoints of as few
  // transactions as their failures allow, each told its own outcome. The
  // jobs of a commit whose sync is left to the syncer are its own from
  // then on; `batch` keeps the others, for the caller to mark done.
  void runBatch(std::vector<Job*>& batch) {
    if (Error err = openLink()) {
      for (Job* j : batch) j->result = err;
      return;
    }
    const Error rolledBack("sql: the transaction was rolled back");
    LinkQueryer q(*link);
    std::vector<Job*> told;  // outcome known here
    size_t i = 0;
    while (i < batch.size()) {
      if (Error err = link->run("BEGIN IMMEDIATE", {}, nullptr, nullptr)) {
        for (; i < batch.size(); ++i) {
          batch[i]->result = err;
          told.push_back(batch[i]);
        }
        break;
      }
      std::vector<Job*> kept;
      bool lost = false;  // a failure rolled the whole transaction back
      do {
        for (; i < batch.size() && !lost; ++i) {
          Job* j = batch[i];
          Error err = link->run("SAVEPOINT velko_body", {}, nullptr, nullptr);
          if (!err) err = (*j->body)(q);
          if (!link->inTransaction()) {
            j->result = err ? err : rolledBack;
            told.push_back(j);
            for (Job* k : kept) k->result = rolledBack;
            told.insert(told.end(), kept.begin(), kept.end());
            lost = true;
            continue;
          }
          if (!err) err = link->run("RELEASE velko_body", {}, nullptr, nullptr);
          if (err) {
            undoBody();
            j->result = err;
            told.push_back(j);
          } else {
            kept.push_back(j);
          }
        }
      } while (!lost && joinLate(batch));
      if (lost) continue;
      if (Error err = link->run("COMMIT", {}, nullptr, nullptr)) {
        link->reset();
        for (Job* k : kept) k->result = err;
        told.insert(told.end(), kept.begin(), kept.end());
        continue;
      }
      syncApart();
      if (logFd < 0) {
        told.insert(told.end(), kept.begin(), kept.end());
      } else if (!kept.empty()) {
        std::lock_guard lock(m);
        unsyncedJobs.insert(unsyncedJobs.end(), kept.begin(), kept.end());
        syncWanted.notify_one();
      }
      checkpointAfterCommit();
    }
    batch = std::move(told);
  }

  // Without `m`, before a batch's COMMIT: the bodies handed over while it
  // ran join it, and share its COMMIT instead of waiting for it and then
  // for one of their own. A batch grows so to kMaxBatch at most.
  bool joinLate(std::vector<Job*>& batch) {
    std::lock_guard lock(m);
    if (closed || jobs.empty() || batch.size() >= kMaxBatch) return false;
    size_t n = std::min<size_t>(jobs.size(), kMaxBatch - batch.size());
    batch.insert(batch.end(), jobs.begin(), jobs.begin() + std::ptrdiff_t(n));
    jobs.erase(jobs.begin(), jobs.begin() + std::ptrdiff_t(n));
    return true;
  }

  // Ends a body: `keep` releases its savepoint, else it is rolled back.
  // Returns the outcome of the body's batch (always success for a body that
  // rolled back, which waits for nobody).
  Error leave(const std::shared_ptr<Batch>& batch, bool keep) {
    Error bodyErr;
    if (keep) {
      bodyErr = link->run("RELEASE velko_body", {}, nullptr, nullptr);
      if (bodyErr) keep = false;
    }
    if (!keep && link->inTransaction()) undoBody();
    std::unique_lock lock(m);
    if (waiting == 0 || members >= kMaxBatch || batch != current) {
      // Nobody else is about to join: this body commits the batch.
      if (batch == current) commitBatch(lock);
    }
    release();
    if (keep) committed.wait(lock, [&] { return batch->finished; });
    if (bodyErr) return bodyErr;
    return keep ? batch->err : Error();
  }

  // Holding the link (and `m`): commits the open batch and tells its
  // members, or leaves that to the syncer.
  void commitBatch(std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    Error err = link && link->inTransaction() ? link->run("COMMIT", {}, nullptr, nullptr)
                                              : Error("sql: the transaction was rolled back");
    if (err && link) link->reset();
    if (!err) syncApart();
    lock.lock();
    if (err || logFd < 0) {
      finishLocked(err);
    } else {
      unsyncedBatches.push_back(std::move(current));
      current.reset();
      syncWanted.notify_one();
    }
    if (err) return;
    lock.unlock();
    checkpointAfterCommit();
    lock.lock();
  }

  void finishLocked(Error err) {
    current->err = std::move(err);
    current->finished = true;
    current.reset();
    committed.notify_all();
  }

  void close() {
    std::unique_ptr<Link> drop;
    {
      std::unique_lock lock(m);
      closed = true;
      linkFree.notify_all();
      jobsMoved.notify_all();
      // A body in progress keeps the link until it leaves.
      linkFree.wait(lock, [&] { return !busy; });
      drop = std::move(link);
      stopSyncing = true;
      syncWanted.notify_all();
    }
    // The syncer tells the last batches before it ends.
    if (syncer.joinable()) syncer.join();
    if (logFd >= 0) ::close(std::exchange(logFd, -1));
    checkpoints.close();
  }
  ~Writer() { close(); }
};

struct PoolState {
  Driver driver;
  std::shared_ptr<Writer> writer;  // SQLite only
  std::function<Result<std::unique_ptr<Link>>()> open;

  // A single statement handed over instead of waiting for a link of its
  // own: whoever gives a link back first runs the statements queued
  // meanwhile on it, so under load a link goes from statement to statement
  // without waiting for a thread to wake between them.
  struct Job {
    const std::function<Error(Link&)>* fn;
    Error result;
    bool taken = false;  // a link holder runs it
    bool done = false;
    std::condition_variable moved;  // done, or a link may be free
  };
  static constexpr int kServeAtOnce = 16;

  std::mutex mu;
  std::condition_variable freed;
  std::vector<std::unique_ptr<Link>> idle;  // guarded by mu
  int opened = 0;                           // leased + idle; guarded by mu
  bool closed = false;                      // guarded by mu
  std::deque<Job*> jobs;                    // guarded by mu

  int limit() const {
    // With SQLite's writer connection the pool keeps one place for it.
    return writer ? kMaxOpen - 1 : kMaxOpen;
  }

  Result<std::unique_ptr<Link>> take() {
    std::unique_lock lock(mu);
    freed.wait(lock, [&] { return closed || !idle.empty() || opened < limit(); });
    return takeLocked(lock);
  }

  // With `mu` held and a link idle or room for one.
  Result<std::unique_ptr<Link>> takeLocked(std::unique_lock<std::mutex>& lock) {
    if (closed) return closedError();
    if (!idle.empty()) {
      auto link = std::move(idle.back());
      idle.pop_back();
      return link;
    }
    ++opened;  // reserve the slot before connecting outside the lock
    lock.unlock();
    auto link = open();
    lock.lock();
    if (!link.ok()) {
      --opened;
      freed.notify_one();
      if (!jobs.empty()) jobs.front()->moved.notify_one();
    }
    return link;
  }

  // Runs `fn` on a link: its own when one is free, else as a job for the
  // next thread that gives one back.
  Error runJob(const std::function<Error(Link&)>& fn) {
    std::unique_lock lock(mu);
    Job job{&fn};
    bool queued = false;
    for (;;) {
      if (job.done) return std::move(job.result);
      if (!job.taken) {
        if (closed || !idle.empty() || opened < limit()) {
          if (queued) jobs.erase(std::find(jobs.begin(), jobs.end(), &job));
          auto link = takeLocked(lock);
          if (!link.ok()) return link.error();
          lock.unlock();
          Error err = fn(**link);
          give(std::move(*link), true);
          return err;
        }
        if (!queued) {
          jobs.push_back(&job);
          queued = true;
        }
      }
      job.moved.wait(lock);
    }
  }

  // Puts the link back; with `serveJobs` first runs the queued jobs on it (a
  // bounded number, so threads waiting for a whole link are not starved).
  // Leases do not serve: a lease may end while its holder holds a lock of
  // the application, which must not wait for other people's statements.
  void give(std::unique_ptr<Link> link, bool serveJobs = false) {
    bool usable = link->reset();
    std::unique_lock lock(mu);
    for (int served = 0; usable && serveJobs && !closed && !jobs.empty() && served < kServeAtOnce;) {
      std::vector<Job*> batch;
      for (; !jobs.empty() && served < kServeAtOnce; ++served) {
        batch.push_back(jobs.front());
        jobs.pop_front();
        batch.back()->taken = true;
      }
      lock.unlock();
      for (Job* j : batch) {
        j->result = (*j->fn)(*link);
        usable = link->reset();
      }
      lock.lock();
      for (Job* j : batch) {
        j->done = true;
        // Under the lock: the owner may return (and its Job end) as soon
        // as it sees `done`.
        j->moved.notify_one();
      }
    }
    std::unique_ptr<Link> drop;
    if (closed || !usable) {
      --opened;
      drop = std::move(link);
    } else {
      idle.push_back(std::move(link));
    }
    freed.notify_one();
    if (!jobs.empty()) jobs.front()->moved.notify_one();
    lock.unlock();
  }

  void close() {
    std::vector<std::unique_ptr<Link>> drop;
    {
      std::lock_guard lock(mu);
      closed = true;
      opened -= static_cast<int>(idle.size());
      drop.swap(idle);
      for (Job* j : jobs) j->moved.notify_one();
    }
    freed.notify_all();
    if (writer) writer->close();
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
  Error scan(std::string_view sql, const Args& args, Rows& head, const RowSink& sink) override {
    if (!open_) return doneError();
    return link_->stream(sql, args, head, sink);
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

// A write transaction of SQLite: one body of the writer's batch.
class WriterTx : public Tx {
 public:
  WriterTx(std::shared_ptr<Writer> w, std::shared_ptr<Writer::Batch> batch, std::unique_ptr<Conn> owner)
      : w_(std::move(w)), batch_(std::move(batch)), owner_(std::move(owner)) {}
  ~WriterTx() override {
    if (open_) rollback();
  }
  Driver driver() const override { return Driver::SQLite; }
  Result<Rows> fetch(std::string_view sql, const Args& args) override {
    if (!open_) return doneError();
    Rows rows;
    if (Error err = w_->link->run(sql, args, &rows, nullptr)) return err;
    return rows;
  }
  Result<int64_t> exec(std::string_view sql, const Args& args) override {
    if (!open_) return doneError();
    int64_t n = 0;
    if (Error err = w_->link->run(sql, args, nullptr, &n)) return err;
    return n;
  }
  Error scan(std::string_view sql, const Args& args, Rows& head, const RowSink& sink) override {
    if (!open_) return doneError();
    return w_->link->stream(sql, args, head, sink);
  }
  Error commit() override {
    if (!open_) return doneError();
    open_ = false;
    return w_->leave(batch_, true);
  }
  Error rollback() override {
    if (!open_) return doneError();
    open_ = false;
    return w_->leave(batch_, false);
  }

 private:
  static Error doneError() { return Error("sql: transaction has already been committed or rolled back"); }
  std::shared_ptr<Writer> w_;
  std::shared_ptr<Writer::Batch> batch_;
  std::unique_ptr<Conn> owner_;
  bool open_ = true;
};

// Runs one statement that writes as a transaction of its own on the writer.
Error writeAlone(const std::shared_ptr<Writer>& w, std::string_view sql, const Args& args, Rows* rows,
                 int64_t* affected) {
  return w->run([&](Queryer&) { return w->link->run(sql, args, rows, affected); });
}

// Runs a statement on a leased link, or on the writer when it writes.
Error runOn(PoolState& pool, Link& link, std::string_view sql, const Args& args, Rows* rows, int64_t* affected) {
  if (pool.writer && !link.inTransaction() && link.writes(sql))
    return writeAlone(pool.writer, sql, args, rows, affected);
  return link.run(sql, args, rows, affected);
}

class ConnImpl : public Conn {
 public:
  explicit ConnImpl(Lease lease) : lease_(std::move(lease)) {}
  Driver driver() const override { return lease_.pool->driver; }
  Result<Rows> fetch(std::string_view sql, const Args& args) override {
    Rows rows;
    if (Error err = runOn(*lease_.pool, *lease_.link, sql, args, &rows, nullptr)) return err;
    return rows;
  }
  Result<int64_t> exec(std::string_view sql, const Args& args) override {
    int64_t n = 0;
    if (Error err = runOn(*lease_.pool, *lease_.link, sql, args, nullptr, &n)) return err;
    return n;
  }
  Result<std::unique_ptr<Tx>> begin() override { return start(false, nullptr); }
  Result<std::unique_ptr<Tx>> beginSnapshot() override { return start(true, nullptr); }

  // Starts a transaction; with `self` the transaction takes over this
  // connection and gives it back when it ends.
  Result<std::unique_ptr<Tx>> start(bool snapshot, std::unique_ptr<Conn> self) {
    Link* link = lease_.link.get();
    if (!snapshot && lease_.pool->writer) {
      auto batch = lease_.pool->writer->enter();
      if (!batch.ok()) return batch.error();
      return std::unique_ptr<Tx>(new WriterTx(lease_.pool->writer, std::move(*batch), std::move(self)));
    }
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
    Rows rows;
    if (Error err = runAlone(sql, args, &rows, nullptr)) return err;
    return rows;
  }
  Result<int64_t> exec(std::string_view sql, const Args& args) override {
    int64_t n = 0;
    if (Error err = runAlone(sql, args, nullptr, &n)) return err;
    return n;
  }
  Result<std::unique_ptr<Conn>> acquire() override {
    auto link = st_->take();
    if (!link.ok()) return link.error();
    return std::unique_ptr<Conn>(new ConnImpl(Lease(st_, std::move(*link))));
  }
  void close() override { st_->close(); }
  const std::shared_ptr<PoolState>& state() const { return st_; }

 private:
  // One statement outside a transaction: on a reader, or on SQLite's writer
  // when it writes. The reader is given back before waiting for the writer:
  // a transaction in progress on the writer may need a reader to finish.
  Error runAlone(std::string_view sql, const Args& args, Rows* rows, int64_t* affected) {
    bool forWriter = false;
    Error err = st_->runJob([&](Link& link) {
      if (st_->writer && link.writes(sql)) {
        forWriter = true;
        return Error();
      }
      return link.run(sql, args, rows, affected);
    });
    if (forWriter) return writeAlone(st_->writer, sql, args, rows, affected);
    return err;
  }

  std::shared_ptr<PoolState> st_;
};

Result<std::unique_ptr<Tx>> beginOwned(DB& db, bool snapshot) {
  // A write transaction of SQLite needs no reader; holding one while waiting
  // for the writer could starve the transaction that holds the writer.
  auto* pool = static_cast<PoolDB*>(&db);
  if (!snapshot && pool->state()->writer) {
    auto& w = pool->state()->writer;
    auto batch = w->enter();
    if (!batch.ok()) return batch.error();
    return std::unique_ptr<Tx>(new WriterTx(w, std::move(*batch), nullptr));
  }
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

Error DB::transact(const std::function<Error(Queryer& tx)>& body) {
  auto* pool = static_cast<PoolDB*>(this);
  if (const auto& w = pool->state()->writer) return w->run(body);
  auto tx = begin();
  if (!tx.ok()) return tx.error();
  if (Error err = body(**tx)) return err;  // the dropped transaction rolls back
  return (*tx)->commit();
}

Result<std::unique_ptr<DB>> Raw(const Config& cfg) {
  auto driver = parseDriver(cfg.Driver);
  if (!driver.ok()) return driver.error();
  auto st = std::make_shared<PoolState>();
  st->driver = *driver;
  if (*driver == Driver::SQLite) {
    if (Error err = makeFolders(cfg.SQLitePath)) return err;
    std::string path = cfg.SQLitePath;
    st->open = [path] { return detail::openSQLite(path); };
    st->writer = std::make_shared<Writer>();
    st->writer->open = st->open;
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
