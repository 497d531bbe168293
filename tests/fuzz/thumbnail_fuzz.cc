// Pictures downloaded for link preview cards: the header probes, the icon
// frame pick, the decoders and the thumbnail built from them. The first byte
// says whether the bytes come from an icon reference.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/thumbnail/thumbnail.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  bool icon = data[0] & 1;
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  if (auto image = velko::thumbnail::decodeImage(bytes)) {
    uint64_t pixels = uint64_t{image->width} * image->height;
    if (pixels == 0 || pixels > velko::thumbnail::kMaxPixels || image->rgba.size() != pixels * 4) std::abort();
  }
  velko::thumbnail::Thumbnail t = velko::thumbnail::linkThumbnail(bytes, icon);
  if (!t.dataURL.empty() && t.dataURL.rfind("data:image/jpeg;base64,", 0) != 0) std::abort();
  return 0;
}
