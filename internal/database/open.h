#pragma once
#include <memory>
#include "internal/config/config.h"
#include "internal/database/db.h"
namespace velko::database { Result<std::unique_ptr<db::DB>> Open(const config::Config& cfg); }
