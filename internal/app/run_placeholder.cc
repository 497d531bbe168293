/*
 * Makes Run fail at once, without prompting or reading the configuration.
 */
#include "internal/app/run.h"

namespace velko::app {

Error Run(AdminPrompt, config::Config) { return Error("server mode is not available yet"); }

}  // namespace velko::app
