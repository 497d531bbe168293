// Client packages in a folder: version order, the choice of the package to
// offer, and the listing's problems and verification cache.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/release/packages.h"
#include "tests/harness/release_key.h"

namespace velko::testing {
namespace {

namespace fs = std::filesystem;
using release::Package;

// Parts compare by value, not as text, so 1.10.0 beats 1.9.9. A part that is missing or not a
// number counts as 0 here: 1.0 and 1.x.0 both equal 1.0.0.
TEST(Packages, VersionsCompareAsNumbers) {
  struct Case {
    const char *a, *b;
    int order;
  } cases[] = {
      {"1.10.0", "1.9.9", 1}, {"1.0.9", "1.0.10", -1}, {"2.0.0", "2.0.0", 0},
      {"1.x.0", "1.0.0", 0},  {"1.0", "1.0.0", 0},     {"1.0.1", "1.0", 1},
  };
  for (const Case& c : cases) {
    int got = release::Compare(c.a, c.b);
    // Folds the result to its sign, so Compare may return a number of any size: 7 becomes 1, -3
    // becomes -1.
    EXPECT_EQ((got > 0) - (got < 0), c.order) << c.a << " vs " << c.b;
  }
  EXPECT_TRUE(release::Valid("12345678.0.1"));
  // Valid is stricter than Compare: "1.0" compares equal to 1.0.0 above but is refused here. The
  // first part may have 8 digits and not 9.
  for (const char* v : {"1.0", "1.0.0.0", "123456789.0.0", "1.0.a", "", "1..0"}) EXPECT_FALSE(release::Valid(v)) << v;
}

TEST(Packages, BestOffer) {
  auto pkg = [](std::string version, std::string platform, std::string problem = "", int64_t protocol = 1) {
    Package p;
    // The name is built first, since the next two lines move version and platform away.
    p.Name = version + "-" + platform;
    p.Version = std::move(version);
    p.Platform = std::move(platform);
    p.Problem = std::move(problem);
    p.Protocol = protocol;
    return p;
  };
  // For linux-amd64, 3.0.0 drops out for protocol 2 and 2.0.0 for its problem; 1.0.10 then beats
  // 1.0.9 as a number, where text order would pick 1.0.9.
  std::vector<Package> listing = {
      pkg("1.0.2", "android-universal"), pkg("1.0.2", "android"),   pkg("1.0.1", "android"),
      pkg("1.0.9", "linux-amd64"),       pkg("1.0.10", "linux-amd64"), pkg("2.0.0", "linux-amd64", "Нет действительной подписи"),
      pkg("3.0.0", "linux-amd64", "", 2), pkg("1.0.3", "windows-x64"), pkg("1.0.3", "windows-x64"),
  };
  // Both windows-x64 entries got the same name from the helper; names of their own let the tie
  // between equal versions show which one was picked.
  listing[7].Name = "exe";
  listing[8].Name = "msi";
  struct Case {
    const char* platform;
    const char* name;  // "" for no offer
  } cases[] = {
      {"android-arm64", "1.0.2-android"},  // the plain package wins its version
      {"android", "1.0.2-android"},
      {"android-universal", "1.0.2-android-universal"},
      {"linux-amd64", "1.0.10-linux-amd64"},  // a problem or another protocol is never offered
      {"windows-x64", "exe"},                  // the first in name order among equals
      {"macos", ""},
  };
  for (const Case& c : cases) {
    // Nothing is listed for android-arm64 itself, and the universal 1.0.2 stands before the plain
    // one, so taking the first match would give the wrong name.
    auto best = release::Best(listing, c.platform, 1);
    EXPECT_EQ(best ? best->Name : "", c.name) << c.platform;
  }
}

class PackageFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("velko-packages-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that ended before TearDown may have left a folder of this name, and its files would
    // turn up in the listing.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The default key is the one that writePackage's signatures verify under; passing another makes
  // the same files fail.
  release::Info identity(std::string key = "aRhYKwMf1Dl0gmVY0vN5heo9LHR0YR3YSySne/cn2cg=") {
    return {.Server = "1.0.5", .Protocol = 1, .PublicKey = std::move(key)};
  }
  // Scans anew on each call, so it shows the folder as it now stands, through the cache of the
  // given object. A missing package gives "(not listed)", which keeps it apart from "", a package
  // without a problem.
  std::string problem(release::Packages& p, const std::string& name) {
    for (const Package& pkg : p.Scan())
      if (pkg.Name == name) return pkg.Problem;
    return "(not listed)";
  }
  fs::path dir_;
};

TEST_F(PackageFolder, ListingAndProblems) {
  const std::string d = dir_.string();
  writePackage(d, "talvoro-1.0.1-p1-linux-amd64.deb", "deb bytes");
  writePackage(d, "talvoro-1.0.1-p2-android.apk", "apk bytes");
  writePackage(d, "talvoro-1.0.1-p1-windows-x64.exe", "exe bytes", "-");
  // The signature is made for the .exe name, which shows that a signature covers the file's name
  // and not its bytes alone.
  writePackage(d, "talvoro-1.0.1-p1-windows-x64.msi", "msi bytes", "talvoro-1.0.1-p1-windows-x64.exe");
  writePackage(d, "talvoro-1.0.1-p1-android-universal.apk", "");
  writePackage(d, "talvoro-1.0-p1-linux-amd64.deb", "not a package name");
  writePackage(d, "other.deb", "no");
  // The link and the directory below have well-formed names and higher versions, yet neither may
  // be listed: a package has to be a regular file.
  fs::create_symlink(dir_ / "talvoro-1.0.1-p1-linux-amd64.deb", dir_ / "talvoro-1.0.2-p1-linux-amd64.deb");
  fs::create_directory(dir_ / "talvoro-1.0.3-p1-linux-amd64.deb");

  release::Packages packages(d, identity());
  std::vector<Package> listed = packages.Scan();
  std::vector<std::string> names;
  for (const Package& p : listed) names.push_back(p.Name + ": " + p.Problem);
  // The expected order is that of the names, not of the writes above. The misnamed files are left
  // out altogether instead of being listed with a problem.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "talvoro-1.0.1-p1-android-universal.apk: Нет действительной подписи",  // empty file
                       "talvoro-1.0.1-p1-linux-amd64.deb: ",
                       "talvoro-1.0.1-p1-windows-x64.exe: Нет действительной подписи",  // no .sig
                       "talvoro-1.0.1-p1-windows-x64.msi: Нет действительной подписи",  // signed as another name
                       "talvoro-1.0.1-p2-android.apk: Другой протокол",
                   }));
  const Package& deb = listed[1];
  EXPECT_EQ(deb.Version, "1.0.1");
  EXPECT_EQ(deb.Platform, "linux-amd64");
  EXPECT_EQ(deb.Protocol, 1);
  // "deb bytes" is 9 bytes long.
  EXPECT_EQ(deb.Size, 9);
  EXPECT_FALSE(deb.Signature.empty());
  EXPECT_EQ(json::encode(release::packageJSON(deb)).substr(0, 9), "{\"Name\":\"");

  // The file that passed above is judged again under other identities; a missing key gives a
  // message of its own, apart from that of a bad signature.
  release::Packages keyless(d, identity(""));
  EXPECT_EQ(problem(keyless, "talvoro-1.0.1-p1-linux-amd64.deb"), "Не настроен ключ выпуска");
  release::Packages otherKey(d, identity("UwDLVR+WuEdyVVuwLiMZGxstm8iCCYcKHylBUjSKlPI="));
  EXPECT_EQ(problem(otherKey, "talvoro-1.0.1-p1-linux-amd64.deb"), "Нет действительной подписи");
}

TEST_F(PackageFolder, VerdictsFollowTheFile) {
  const std::string d = dir_.string(), name = "talvoro-1.0.1-p1-linux-amd64.deb", path = d + "/" + name;
  writePackage(d, name, "good bytes");
  release::Packages packages(d, identity());
  ASSERT_EQ(problem(packages, name), "");
  auto fd = packages.Open(name);
  ASSERT_TRUE(fd.ok());
  char buf[16] = {};
  // The buffer is larger than the 10 bytes of the file, so a result of 10 means that the
  // descriptor stands at the start and the content ends there. The caller closes it.
  EXPECT_EQ(::read(*fd, buf, sizeof buf), 10);
  ::close(*fd);

  // Another file of the same size and modification time under the name: a
  // new identity, so it is verified again and refused.
  struct stat before{};
  ::stat(path.c_str(), &before);
  // Written beside the package and renamed over it, since opening the old path for writing would
  // keep the same inode. "evil bytes" has 10 bytes, as "good bytes" has.
  std::ofstream(path + ".new", std::ios::binary) << "evil bytes";
  struct utimbuf t{before.st_atime, before.st_mtime};
  ::utime((path + ".new").c_str(), &t);
  fs::rename(path + ".new", path);
  EXPECT_EQ(problem(packages, name), "Нет действительной подписи");
  EXPECT_FALSE(packages.Open(name).ok());

  // The good file back, then changed in place with its size and time kept:
  // the listing trusts its cache, a download verifies once more.
  writePackage(d, name, "good bytes");
  // This scan also stores the passing verdict that the scan after the change in place must still
  // give.
  ASSERT_EQ(problem(packages, name), "");
  struct stat good{};
  ::stat(path.c_str(), &good);
  {
    // Opening for both reading and writing keeps the content, so four bytes are overwritten and
    // the size stays 10. The block closes the stream before the times are set; a later flush would
    // move them again.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f << "evil";
  }
  struct timespec times[2] = {good.st_atim, good.st_mtim};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
  EXPECT_EQ(problem(packages, name), "");
  EXPECT_FALSE(packages.Open(name).ok());
  EXPECT_FALSE(packages.Open("talvoro-9.9.9-p1-linux-amd64.deb").ok());
}

}  // namespace
}  // namespace velko::testing
