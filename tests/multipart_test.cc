// multipart/form-data parsing: fields and files, bodies split anywhere,
// spooling past the memory budget, and the refusals.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "internal/multipart/multipart.h"

namespace velko::multipart {
namespace {

// A reader over a text, handing out at most `step` bytes per read.
Reader over(const std::string& body, size_t step = SIZE_MAX) {
  // The position is shared and not held in the lambda itself, which could not change it without
  // being mutable. Copies of the reader therefore go on from the same place. The body is captured
  // by value, so a temporary string may be passed in.
  auto pos = std::make_shared<size_t>(0);
  return [body, step, pos](char* buf, size_t size) -> Result<size_t> {
    // At the end of the body this gives 0, which tells the parser that nothing more will come.
    size_t n = std::min({size, step, body.size() - *pos});
    body.copy(buf, n, *pos);
    *pos += n;
    return n;
  };
}

// The extra header lines must bring their own line breaks, since the empty line that ends the
// headers follows them directly. The last line break belongs to the next boundary and not to the
// content. No closing boundary is written, so a caller adds "--XyZ--" itself.
std::string part(const std::string& disposition, const std::string& content, const std::string& extra = "") {
  return "--XyZ\r\nContent-Disposition: form-data; " + disposition + "\r\n" + extra + "\r\n" + content + "\r\n";
}

// The caption holds two near-boundaries that must stay content: "--XyZa" starts a line but goes on
// with a letter, and the later "--XyZ" is in the middle of a line. The file's seven bytes include
// a zero and end in a line break just before the real one. Spaces after the closing boundary and
// the text around the form are skipped.
const std::string kForm = "preamble to skip\r\n" + part("name=\"chat_id\"", "42") +
                          part("name=caption", "line one\r\n--XyZa not yet --XyZ line two") +
                          part("name=\"file\"; filename=\"C:\\\\dir\\\\a \\\"b\\\".png\"", std::string("\x89PNG\0\r\n", 7),
                               "Content-Type: image/png\r\n") +
                          "--XyZ--  \r\nepilogue";

TEST(Multipart, FieldsAndFilesInAnyChunking) {
  // Reads of one byte split each boundary and header at every possible place, reads of seven split
  // them unevenly, and the last size hands over the form in one go.
  for (size_t step : {size_t(1), size_t(7), size_t(64 << 10)}) {
    auto form = parse("XyZ", over(kForm, step));
    ASSERT_TRUE(form.ok()) << step << ": " << form.error().message();
    EXPECT_EQ(form->value("chat_id"), "42");
    EXPECT_EQ(form->value("caption"), "line one\r\n--XyZa not yet --XyZ line two");
    // A part with a file name is no field, so value() does not find it; files() does.
    EXPECT_EQ(form->value("file"), std::nullopt);
    auto files = form->files("file");
    ASSERT_EQ(files.size(), 1u);
    // In the form the name is quoted, with backslashes and quotes escaped by a backslash. One
    // level of escaping is removed, and the folders in the name are left for the caller to deal
    // with.
    EXPECT_EQ(files[0]->fileName, "C:\\dir\\a \"b\".png");
    EXPECT_EQ(files[0]->contentType, "image/png");
    EXPECT_EQ(content(*files[0], 100), std::string("\x89PNG\0\r\n", 7));
    // A limit below the size gives nothing at all, not the first six bytes.
    EXPECT_EQ(content(*files[0], 6), std::nullopt);
    EXPECT_EQ(form->fileCount(), 1u);
  }
  // An extended file name wins over the plain one.
  auto form = parse("XyZ", over(part("name=f; filename=\"x.txt\"; filename*=UTF-8''%D0%B6.txt", "ж") + "--XyZ--"));
  ASSERT_TRUE(form.ok()) << form.error().message();
  EXPECT_EQ(form->files("f").at(0)->fileName, "ж.txt");
}

TEST(Multipart, LargeFilesGoToTemporaryFiles) {
  const std::string big(300000, 'b');
  Limits limits;
  // The file of 300000 bytes is three times this budget and has to be spooled, while the small
  // field stays in memory.
  limits.maxMemory = 100000;
  limits.spoolFolder = ::testing::TempDir();
  std::string spool;
  {
    auto form = parse("XyZ", over(part("name=small", "s") + part("name=file; filename=big.bin", big) + "--XyZ--", 4096),
                      limits);
    ASSERT_TRUE(form.ok()) << form.error().message();
    const Part* p = form->files("file").at(0);
    // Copied out because the part belongs to the form, and the path is needed after the form is
    // gone.
    spool = p->spoolPath;
    ASSERT_FALSE(spool.empty());
    EXPECT_TRUE(p->data.empty());
    EXPECT_EQ(p->size, big.size());
    EXPECT_EQ(content(*p, big.size()), big);
    EXPECT_EQ(form->value("small"), "s");
    // Streamed, a spooled file comes in pieces, never whole.
    std::string streamed;
    size_t largest = 0;
    ASSERT_FALSE(stream(*p, [&](std::string_view bytes) {
      streamed.append(bytes);
      largest = std::max(largest, bytes.size());
      return Error();
    }));
    EXPECT_EQ(streamed, big);
    EXPECT_LT(largest, big.size());
    // An error from the receiver is passed back to the caller of stream. An Error counts as true
    // when it holds a failure, hence the opposite check above.
    EXPECT_TRUE(stream(*p, [](std::string_view) { return Error("sink refused"); }));
  }
  EXPECT_FALSE(std::filesystem::exists(spool));  // gone with the form
}

TEST(Multipart, Refusals) {
  // Kept small so that a short body can pass each one: three parts against 2, a header over 200
  // bytes, a field of 1001 bytes against 1000. The file of 6000 bytes passes the memory budget
  // before it reaches the body limit of 5000, so that case is refused after spooling may have
  // begun.
  Limits small;
  small.maxParts = 2;
  small.maxHeaderBytes = 200;
  small.maxMemory = 1000;
  small.maxBody = 5000;
  // A folder of its own: other tests spool their uploads into the shared
  // temporary folder meanwhile.
  std::string folder = ::testing::TempDir() + "velko-refusals-XXXXXX";
  // mkdtemp replaces the six X in place, so the string holds the real folder name afterwards and
  // has to be read after this call.
  ASSERT_NE(::mkdtemp(folder.data()), nullptr);
  small.spoolFolder = folder;
  struct Case {
    const char* what;
    std::string body;
  } cases[] = {
      {"no closing boundary", part("name=a", "1")},
      {"no boundary at all", "just text"},
      {"cut inside a part", "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\n12"},
      {"too many parts", part("name=a", "1") + part("name=b", "2") + part("name=c", "3") + "--XyZ--"},
      {"oversized part header", part("name=a", "1", "X-Long: " + std::string(300, 'x') + "\r\n") + "--XyZ--"},
      {"header never ends", "--XyZ\r\nContent-Disposition: form-data; name=a\r\nX: " + std::string(4000, 'x')},
      {"nested multipart", part("name=a", "--in--", "Content-Type: Multipart/Mixed; boundary=in\r\n") + "--XyZ--"},
      {"fields over the budget", part("name=a", std::string(1001, 'a')) + "--XyZ--"},
      {"body over its limit", part("name=f; filename=f", std::string(6000, 'f')) + "--XyZ--"},
      {"part without a name", part("filename=x", "1") + "--XyZ--"},
      {"not form-data", "--XyZ\r\nContent-Disposition: attachment; name=a\r\n\r\n1\r\n--XyZ--"},
      {"no disposition", "--XyZ\r\nContent-Type: text/plain\r\n\r\n1\r\n--XyZ--"},
      {"header line without a colon", "--XyZ\r\nnonsense\r\n\r\n1\r\n--XyZ--"},
      {"junk after a boundary", "--XyZ  junk\r\n" + part("name=a", "1") + "--XyZ--"},
  };
  for (const Case& c : cases) {
    auto form = parse("XyZ", over(c.body, 13), small);
    EXPECT_FALSE(form.ok()) << c.what;
  }
  // A spool left by a refused form is removed with it.
  for (const auto& e : std::filesystem::directory_iterator(folder))
    EXPECT_EQ(e.path().filename().string().rfind("velko-form-", 0), std::string::npos) << e.path();
  std::filesystem::remove_all(folder);
}

TEST(Multipart, Boundaries) {
  EXPECT_EQ(boundaryOf("multipart/form-data; boundary=XyZ").value(), "XyZ");
  // The media type is matched without regard to case, and a quoted boundary may hold spaces and
  // colons.
  EXPECT_EQ(boundaryOf("Multipart/Form-Data ; charset=utf-8; boundary=\"a b:c\"").value(), "a b:c");
  for (const char* bad : {"text/plain; boundary=a", "multipart/form-data", "multipart/form-data; boundary=",
                          "multipart/form-data; boundary=\"unterminated", "multipart/mixed; boundary=a",
                          "multipart/form-data; boundary=a; boundary=b"})
    EXPECT_FALSE(boundaryOf(bad).ok()) << bad;
  // One character more than the 70 that the MIME standard allows for a boundary.
  EXPECT_FALSE(boundaryOf("multipart/form-data; boundary=" + std::string(71, 'b')).ok());
}

}  // namespace
}  // namespace velko::multipart
