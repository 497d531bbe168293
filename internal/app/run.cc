// `Run`: from a loaded configuration to a serving server.
#include "internal/app/run.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include "internal/app/bot_api.h"
#include "internal/app/server.h"
#include "internal/backup/backup.h"
#include "internal/database/db.h"
#include "internal/platform/http.h"
#include "internal/platform/log.h"

namespace velko::app {

namespace {

// One I/O thread per core this process may run on (two to eight): writing
// each event frame to each receiver is the busiest work of the server.
int ioThreadCount() {
  cpu_set_t set;
  int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set)
                                                           : static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(cores, 2, 8);
}

// SIGTERM and SIGINT stop the server in order once it serves: serving ends,
// the handlers in flight finish, the database closes and Run returns (so that
// a build with leak checking checks at exit). Before that (the first-start
// dialogue) they end the process as they always do. The signals are blocked
// on every thread and taken by one waiting thread, which ends with Run.
class StopOnSignal {
 public:
  explicit StopOnSignal(std::shared_ptr<http::ServeControl> control) {
    sigemptyset(&set_);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    waiter_ = std::thread([this, control] {
      int sig = 0;
      sigwait(&set_, &sig);
      if (over_) return;
      if (!serving_) {
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        ::signal(sig, SIG_DFL);
        pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        ::raise(sig);
      }
      signalled_ = true;
      control->stop();
    });
  }
  ~StopOnSignal() {
    over_ = true;
    pthread_kill(waiter_.native_handle(), SIGTERM);
    waiter_.join();
  }
  // From here on a signal stops serving instead of ending the process.
  void serving() { serving_ = true; }
  bool signalled() const { return signalled_; }

 private:
  sigset_t set_;
  std::atomic<bool> over_{false}, serving_{false}, signalled_{false};
  std::thread waiter_;
};

}  // namespace

Error Run(AdminPrompt prompt, config::Config cfg) {
  if (cfg.webPush.VAPIDPublicKey.empty() && cfg.webPush.VAPIDPrivateKey.empty()) {
    auto keys = generateVAPIDKeys();
    if (!keys.ok()) return wrap(keys.error(), "generate VAPID keys");
    cfg.webPush.VAPIDPrivateKey = keys->first;
    cfg.webPush.VAPIDPublicKey = keys->second;
    if (cfg.webPush.VAPIDSubject.empty()) cfg.webPush.VAPIDSubject = config::kDefaultVAPIDSubject;
    if (Error err = config::SaveWebPush(cfg)) return wrap(err, "save VAPID keys");
    logLine("Generated VAPID keys and saved them to server configuration");
  }

  // Before any thread starts, so that all of them inherit the blocked signals.
  auto control = std::make_shared<http::ServeControl>();
  StopOnSignal stopper(control);

  auto database = backup::Open(cfg);
  if (!database.ok()) return database.error();
  Server s(cfg, std::move(database.value()));
  auto closeDB = [&] { s.db->close(); };

  if (Error err = s.initAdminWithPrompt(prompt)) {
    closeDB();
    return err;
  }
  if (Error err = s.initBotMaster()) {
    closeDB();
    return err;
  }
  s.clearPendingLinks();

  http::Router router;
  s.addRoutes(router);

  // The listening line is written once the socket is bound, so whoever reads
  // it can connect at once; a bind that fails still shows it first, followed
  // by the error.
  backup::StopSignal stopScheduler, stopCleaner;
  std::thread scheduler, cleaner;
  bool announced = false;
  auto announce = [&] {
    announced = true;
    logLine("Talvoro · сервер слушает " + cfg.Listen);
    if (cfg.Listen == "127.0.0.1:7474") logLine("Адрес для клиента: ws://127.0.0.1:7474/ws");
    scheduler = std::thread([&] { backup::Schedule(*s.db, stopScheduler, s.cfg); });
    cleaner = std::thread([&] { s.cleanBotQueue(stopCleaner); });
  };

  http::ServerOptions opts;
  opts.listen = cfg.Listen;
  opts.maxWorkerThreads = 128;
  // Writing events to many connections is the busiest I/O; spread it over
  // every core the process may run on.
  opts.ioThreads = ioThreadCount();
  // Uploads stream into their files instead of being read into memory.
  opts.streamBody = [](const http::Request& head) {
    return head.path == "/media/upload" || (head.method == "POST" && botUploadPath(head.path));
  };
  opts.control = control;
  stopper.serving();
  Error err = http::serve(opts, [&](http::Exchange& ex) { s.serveHTTP(ex, router); },
                          [&](uint16_t) { announce(); });
  if (!announced) announce();
  stopScheduler.stop();
  stopCleaner.stop();
  if (scheduler.joinable()) scheduler.join();
  if (cleaner.joinable()) cleaner.join();
  closeDB();
  if (stopper.signalled() && err.is(ErrorKind::Closed)) return {};
  return err;
}

}  // namespace velko::app
