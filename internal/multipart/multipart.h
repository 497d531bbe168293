// multipart/form-data bodies, read as they arrive: text fields are kept in
// memory, files too while the form stays under its memory budget, and
// larger files are spooled to temporary files that go with the form.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/result.h"

namespace velko::multipart {

struct Limits {
  size_t maxMemory = 1 << 20;       // bytes of fields and files held in memory
  uint64_t maxBody = UINT64_MAX;    // bytes of the whole body
  size_t maxParts = 100;            // parts of the form
  size_t maxHeaderBytes = 16 << 10; // the header block of one part
  std::string spoolFolder = "/tmp"; // where files over the budget go
};

struct Part {
  std::string field;        // the "name" of its Content-Disposition
  std::string fileName;     // its "filename" as sent; empty for a text field
  std::string contentType;  // as sent; may be empty
  bool file = false;        // a file (it named a file), else a text field
  std::string data;         // the content, unless spooled
  std::string spoolPath;    // the temporary file holding the content, if any
  uint64_t size = 0;
};

// A parsed form. Its temporary files are removed when it goes.
class Form {
 public:
  Form() = default;
  ~Form();
  Form(Form&& other) noexcept;
  Form& operator=(Form&& other) noexcept;
  Form(const Form&) = delete;
  Form& operator=(const Form&) = delete;

  // The first text field of that name.
  std::optional<std::string> value(std::string_view field) const;
  // Every file part of that name, in body order.
  std::vector<const Part*> files(std::string_view field) const;
  // Every file part, whatever its name.
  size_t fileCount() const;

  std::vector<Part> parts;
};

// Reads the next bytes of a body into the buffer; 0 at its end.
using Reader = std::function<Result<size_t>(char* buf, size_t size)>;

// The boundary of a "multipart/form-data" Content-Type; an error for any
// other type or without a usable boundary.
Result<std::string> boundaryOf(std::string_view contentType);

// Reads a whole form. Refused: a body without its closing boundary, over
// `maxBody`, with more than `maxParts` parts, a part header block over
// `maxHeaderBytes`, a part without a form-data name, a nested multipart
// part, text fields over the memory budget, and a spool that cannot be
// written.
Result<Form> parse(std::string_view boundary, const Reader& read, const Limits& limits = {});

// Hands a part's content to `sink` in pieces, from memory or its spool
// file, so that a spooled file never sits in memory whole. The first error
// of the sink, or of reading the spool (also one that ends early), ends it.
Error stream(const Part& part, const std::function<Error(std::string_view)>& sink);

// At most `max` bytes of a part's content, from memory or its spool file;
// nullopt when there are more or the spool cannot be read.
std::optional<std::string> content(const Part& part, size_t max);

}  // namespace velko::multipart
