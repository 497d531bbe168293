// What a bot sends to the HTTP interface: the first line is its
// Authorization header, the rest its JSON body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/app/bot_api.h"
#include "internal/platform/text.h"

using namespace velko;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t nl = text.find('\n');
  std::string_view authorization = text.substr(0, nl);
  std::string_view token = app::bearerToken(authorization);
  if (!token.empty() && !token.starts_with(app::kBotTokenPrefix)) std::abort();
  if (nl == std::string_view::npos) return 0;
  auto body = app::readBotBody(text.substr(nl + 1), {"chat_id", "text", "reply_markup"});
  if (body.ok())
    for (const auto& member : *body)
      if (!equalFoldASCII(member.key(), "chat_id") && !equalFoldASCII(member.key(), "text") &&
          !equalFoldASCII(member.key(), "reply_markup"))
        std::abort();
  return 0;
}
