#include "internal/release/packages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "internal/platform/crypto.h"
#include "internal/platform/file.h"
#include "internal/platform/log.h"
#include "internal/platform/text.h"

namespace velko::release {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOtherProtocol = "Другой протокол";
constexpr const char* kNoReleaseKey = "Не настроен ключ выпуска";
constexpr const char* kNoValidSignature = "Нет действительной подписи";

// A signature file is a few dozen bytes; anything far larger is no signature.
constexpr size_t kMaxSignatureFile = 64 * 1024;

// The listing that finds a changed package waits for its verdict when the
// file is small (hashing it takes milliseconds); for a larger one it shows
// the last verdict at once, so verifying a large package never holds up
// update checks and "/ws" admissions.
constexpr uint64_t kSmallPackage = 16 << 20;

const RE2& fileNamePattern() {
  static const RE2 re(
      R"(^talvoro-([0-9]{1,8}\.[0-9]{1,8}\.[0-9]{1,8})-p([1-9][0-9]{0,5})-(windows-x64\.(exe|msi)|linux-amd64\.deb|android(-universal)?\.apk)$)");
  return re;
}

// What identifies the state of a package file: a verdict holds while all of
// it stays the same.
struct FileState {
  uint64_t size = 0;
  int64_t mtimeNanos = 0;
  uint64_t device = 0, inode = 0;
  std::string signature;
  bool operator==(const FileState&) const = default;
};

FileState fileState(const struct stat& st, std::string signature) {
  return {static_cast<uint64_t>(st.st_size),
          int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
          static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), std::move(signature)};
}

// The signature text of a package: the trimmed content of its ".sig" file.
std::optional<std::string> readSignature(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) break;
    if (n < 0 || text.size() + static_cast<size_t>(n) > kMaxSignatureFile) {
      ok = false;
      break;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return trimSpace(text);
}

// Whether the open package file, read from its start, carries a valid
// signature by the release key: the signed message is the file name, a line
// feed and the lowercase hexadecimal SHA-256 of the content.
bool verify(int fd, const std::string& name, const std::string& signature, const Info& identity) {
  auto key = decodeBase64(identity.PublicKey);
  if (!key || key->size() != 32) return false;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || st.st_size <= 0) return false;
  auto sig = decodeBase64(signature);
  if (!sig) return false;
  if (::lseek(fd, 0, SEEK_SET) != 0) return false;
  auto digest = crypto::sha256FileHex(fd);
  if (!digest.ok()) return false;
  return crypto::ed25519Verify(*key, name + "\n" + *digest, *sig);
}

int openPackage(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW); }

}  // namespace

json::object packageJSON(const Package& p) {
  json::object o;
  o["Name"] = p.Name;
  o["Version"] = p.Version;
  o["Platform"] = p.Platform;
  o["Signature"] = p.Signature;
  o["Problem"] = p.Problem;
  o["Protocol"] = p.Protocol;
  o["Size"] = p.Size;
  return o;
}

bool Valid(std::string_view version) {
  static const RE2 re(R"(^[0-9]{1,8}\.[0-9]{1,8}\.[0-9]{1,8}$)");
  return RE2::FullMatch(re2::StringPiece(version.data(), version.size()), re);
}

int Compare(std::string_view a, std::string_view b) {
  auto parts = [](std::string_view v) {
    std::vector<int64_t> out;
    for (size_t start = 0; start <= v.size();) {
      size_t dot = std::min(v.find('.', start), v.size());
      std::string_view part = v.substr(start, dot - start);
      start = dot + 1;
      int64_t n = 0;
      auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
      out.push_back(ec == std::errc() && end == part.data() + part.size() ? n : 0);
    }
    return out;
  };
  std::vector<int64_t> x = parts(a), y = parts(b);
  for (size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
    int64_t l = i < x.size() ? x[i] : 0, r = i < y.size() ? y[i] : 0;
    if (l != r) return l < r ? -1 : 1;
  }
  return 0;
}

std::optional<Package> Best(const std::vector<Package>& packages, std::string_view platform, int64_t protocol) {
  auto compatible = [&](const std::string& p) {
    if (platform == "android-arm64") return p == "android" || p == "android-universal";
    return p == platform;
  };
  std::optional<Package> best;
  for (const Package& p : packages) {
    if (!compatible(p.Platform) || !p.Problem.empty() || p.Protocol != protocol) continue;
    if (!best) {
      best = p;
      continue;
    }
    int order = Compare(p.Version, best->Version);
    // The plain Android package wins over the universal one of its version.
    if (order > 0 || (p.Version == best->Version && p.Platform == "android")) best = p;
  }
  return best;
}

struct Packages::State {
  std::string folder;
  Info identity;

  // Guards the cache and the set of packages being verified.
  std::mutex mu;
  std::condition_variable verified;
  struct Verdict {
    FileState file;
    Package package;
  };
  // Package file name to its last verdict; entries are overwritten, never
  // removed.
  std::map<std::string, Verdict> cache;
  // File names whose verification runs.
  std::set<std::string> running;
};

// The verdict on a listed package whose signature file was read: the cached
// one while the file stays as it was, else a fresh verification.
namespace {

Package verdict(const std::shared_ptr<Packages::State>& state, const Package& listed, const FileState& file) {
  Packages::State& s = *state;
  std::unique_lock lock(s.mu);
  auto cached = [&]() -> const Packages::State::Verdict* {
    auto it = s.cache.find(listed.Name);
    return it == s.cache.end() ? nullptr : &it->second;
  };
  if (const auto* v = cached(); v && v->file == file) return v->package;
  if (!s.running.count(listed.Name)) {
    s.running.insert(listed.Name);
    // The hash runs on a thread of its own, holding no lock; it keeps the
    // state alive for as long as it runs.
    std::thread([state, listed, file] {
      const std::string path = state->folder + "/" + listed.Name;
      Package checked = listed;
      std::optional<FileState> opened;
      if (int fd = openPackage(path); fd >= 0) {
        struct stat st{};
        if (::fstat(fd, &st) == 0) {
          opened = fileState(st, file.signature);
          if (verify(fd, listed.Name, file.signature, state->identity)) checked.Problem.clear();
        }
        ::close(fd);
      }
      std::lock_guard done(state->mu);
      // A package that cannot be opened is not cached: the next listing
      // tries again.
      if (opened) state->cache[listed.Name] = {*opened, checked};
      state->running.erase(listed.Name);
      state->verified.notify_all();
    }).detach();
    if (file.size <= kSmallPackage) s.verified.wait(lock, [&] { return !s.running.count(listed.Name); });
    if (const auto* v = cached(); v && v->file == file) return v->package;
  }
  // Still being verified: what was last verified under this name, or not
  // usable yet.
  if (const auto* v = cached()) return v->package;
  return listed;
}

}  // namespace

Packages::Packages(std::string folder, Info identity) : state_(std::make_shared<State>()) {
  state_->folder = std::move(folder);
  state_->identity = std::move(identity);
}

Packages::~Packages() = default;

const Info& Packages::identity() const { return state_->identity; }

std::vector<Package> Packages::Scan() {
  State& s = *state_;
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(s.folder, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());

  std::vector<Package> out;
  for (const std::string& name : names) {
    std::string version, protocol, platform;
    if (!RE2::FullMatch(name, fileNamePattern(), &version, &protocol, &platform)) continue;
    const std::string path = s.folder + "/" + name;
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;

    Package p;
    p.Name = name;
    p.Version = version;
    p.Protocol = std::stoll(protocol);
    p.Platform = platform.substr(0, platform.find('.'));
    p.Size = static_cast<int64_t>(st.st_size);
    if (p.Protocol != s.identity.Protocol) {
      p.Problem = kOtherProtocol;
    } else if (s.identity.PublicKey.empty()) {
      p.Problem = kNoReleaseKey;
    } else {
      p.Problem = kNoValidSignature;
      if (auto sig = readSignature(path + ".sig")) {
        p.Signature = *sig;
        p = verdict(state_, p, fileState(st, *sig));
      }
    }
    out.push_back(std::move(p));
  }
  return out;
}

Result<int> Packages::Open(std::string_view name) {
  const Error notExist("open: file does not exist", ErrorKind::FileNotFound);
  std::optional<Package> listed;
  for (Package& p : Scan())
    if (p.Name == name && p.Problem.empty()) listed = std::move(p);
  if (!listed) return notExist;
  int fd = openPackage(state_->folder + "/" + listed->Name);
  if (fd < 0) return notExist;
  if (!verify(fd, listed->Name, listed->Signature, state_->identity) || ::lseek(fd, 0, SEEK_SET) != 0) {
    ::close(fd);
    return notExist;
  }
  return fd;
}

}  // namespace velko::release
