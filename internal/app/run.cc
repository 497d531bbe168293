// `Run`: from a loaded configuration to a serving server.
#include "internal/app/run.h"

#include "internal/app/server.h"
#include "internal/database/db.h"
#include "internal/platform/http.h"
#include "internal/platform/log.h"

namespace velko::app {

Error Run(AdminPrompt prompt, config::Config cfg) {
  // The Web Push key pair is generated here, before the database opens,
  // once Web Push lands.

  auto database = db::Open(cfg);
  if (!database.ok()) return database.error();
  Server s(cfg, std::move(database.value()));
  auto closeDB = [&] { s.db->close(); };

  if (Error err = s.initAdminWithPrompt(prompt)) {
    closeDB();
    return err;
  }
  // The master bot's account is created here once the bot platform lands.

  http::Router router;
  s.addRoutes(router);

  // The listening line is written once the socket is bound, so whoever reads
  // it can connect at once; a bind that fails still shows it first, followed
  // by the error.
  bool announced = false;
  auto announce = [&] {
    announced = true;
    logLine("Talvoro · сервер слушает " + cfg.Listen);
    if (cfg.Listen == "127.0.0.1:7474") logLine("Адрес для клиента: ws://127.0.0.1:7474/ws");
    // The bot-queue cleaner and the backup scheduler start here once they land.
  };

  http::ServerOptions opts;
  opts.listen = cfg.Listen;
  opts.maxWorkerThreads = 128;
  Error err = http::serve(opts, [&](http::Exchange& ex) { s.serveHTTP(ex, router); },
                          [&](uint16_t) { announce(); });
  if (!announced) announce();
  closeDB();
  return err;
}

}  // namespace velko::app
