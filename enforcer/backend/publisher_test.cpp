#include "enforcer/backend/publisher.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "platform/file.hpp"

namespace ostrem_enforcer::backend {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using P = Facts::Publisher;

constexpr uint32_t kSignedValid = 0x20000001;
const std::string kTeam = "ABCDE12345";

std::string read_file(const fs::path& p) {
  auto fd = ostrem_platform::open_fd(p.string(), O_RDONLY);
  if (!fd) return {};
  return ostrem_platform::read_all(fd->get(), 1 << 20).value_or("");
}

FileIdentity identity_of(int fd) {
  struct stat st{};
  EXPECT_EQ(fstat(fd, &st), 0);
  return {st.st_dev, st.st_ino, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

std::string hash(int i) { return fmt::format("{:040X}", i + 1); }

class Publisher : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "ostrem-publisher-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    image_ = write("image", "\xcf\xfa\xed\xfe image", 0755);
    auto fd = ostrem_platform::open_fd(image_.string(), O_RDONLY | O_NOFOLLOW);
    ASSERT_TRUE(fd);
    fd_ = std::move(*fd);
    id_ = identity_of(fd_.get());
    tool(0);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(const std::string& name, std::string_view content, mode_t mode = 0644) {
    fs::path p = dir_ / name;
    fs::remove(p);
    auto fd = ostrem_platform::open_fd(p.string(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    EXPECT_TRUE(fd);
    EXPECT_TRUE(ostrem_platform::write_all(fd->get(), content));
    return p;
  }
  // A fake code-signing tool that appends its arguments, one run per line, then runs `extra`
  // and exits with `status`.
  void tool(int status, std::string_view extra = "") {
    write("codesign",
          fmt::format("#!/bin/sh\necho \"$*\" >> {}\n{}\nexit {}\n", (dir_ / "calls").string(),
                      extra, status),
          0755);
  }
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    std::string all = read_file(dir_ / "calls");
    for (size_t at = 0; at < all.size();) {
      size_t nl = all.find('\n', at);
      out.push_back(all.substr(at, nl - at));
      at = nl + 1;
    }
    return out;
  }

  Codesign codesign() {
    CodesignOptions o;
    o.tool = (dir_ / "codesign").string();
    o.uptime = [this] { return now_; };
    o.own_execs = &own_;
    return Codesign(o);
  }

  Facts runtime_facts(std::string cdhash) {
    Facts f;
    f.team_id = kTeam;
    f.codesigning_flags = kSignedValid | 0x10000;
    f.cdhash = std::move(cdhash);
    f.arch = "arm64";
    return f;
  }

  fs::path dir_, image_;
  ostrem_platform::UniqueFd fd_;
  FileIdentity id_;
  std::chrono::nanoseconds now_{1'000'000'000'000};
  eslogger::OwnExecs own_;
};

TEST_F(Publisher, DecidedFromTheReportedFactsWithoutTheTool) {
  auto cs = codesign();
  struct Case {
    std::optional<std::string> team;
    uint32_t flags;
    std::optional<int64_t> category;
    std::optional<P> expected;
  };
  const Case cases[] = {
      {std::nullopt, kSignedValid | 0x300, 6, std::nullopt},
      {"", kSignedValid | 0x300, 6, std::nullopt},
      {kTeam, 0x20000003 | 0x300, 6, P{kTeam, false}},   // ad hoc
      {kTeam, 0x00000001 | 0x300, 6, P{kTeam, false}},   // not signed
      {kTeam, 0x20000000 | 0x300, 6, P{kTeam, false}},   // not valid
      {kTeam, kSignedValid | 0x300, 6, P{kTeam, true}},
      {kTeam, kSignedValid | 0x100, 1, P{kTeam, true}},
      {kTeam, kSignedValid | 0x200, 4, P{kTeam, true}},
      {kTeam, kSignedValid | 0x300, 2, P{kTeam, false}},
      {kTeam, kSignedValid | 0x300, 5, P{kTeam, false}},
      {kTeam, kSignedValid, 6, P{kTeam, false}},
      {kTeam, kSignedValid | 0x10000, 6, P{kTeam, false}},  // runtime alone is not hard or kill
  };
  for (const auto& c : cases) {
    Facts f;
    f.team_id = c.team;
    f.codesigning_flags = c.flags;
    f.cs_validation_category = c.category;
    f.cdhash = hash(0);
    f.arch = "arm64";
    EXPECT_EQ(f.publisher(image_.string(), fd_.get(), id_, cs), c.expected)
        << c.flags << " " << c.category.value_or(-1);
  }
  // Without a category, missing pieces give false without a run.
  Facts no_flags = runtime_facts(hash(0));
  no_flags.codesigning_flags = kSignedValid;
  Facts no_hash = runtime_facts(hash(0));
  no_hash.cdhash.reset();
  Facts no_arch = runtime_facts(hash(0));
  no_arch.arch.reset();
  for (const Facts& f : {no_flags, no_hash, no_arch})
    EXPECT_EQ(f.publisher(image_.string(), fd_.get(), id_, cs), (P{kTeam, false}));
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(cs.cache_size(), 0u);
}

TEST_F(Publisher, ToolRunsOncePerFileAndHash) {
  auto cs = codesign();
  for (uint32_t flag : {0x100u, 0x200u, 0x10000u}) {
    Facts f = runtime_facts(hash(0));
    f.codesigning_flags = kSignedValid | flag;
    EXPECT_EQ(f.publisher(image_.string(), fd_.get(), id_, cs), (P{kTeam, true}));
  }
  auto c = calls();
  ASSERT_EQ(c.size(), 1u);
  std::string lower = hash(0);
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(ch));
  EXPECT_EQ(c[0], "--verify --ignore-resources --arch arm64 -R=cdhash H\"" + lower +
                      "\" and (anchor apple or (anchor apple generic and (certificate "
                      "leaf[field.1.2.840.113635.100.6.1.9] or (certificate leaf[subject.OU] = \"" +
                      kTeam + "\" and certificate leaf[field.1.2.840.113635.100.6.1.13])))) -- " +
                      image_.string());
  EXPECT_EQ(own_.size(), 1u);
  // Another hash of the same file is another key; the team and architecture are not.
  Facts other = runtime_facts(hash(1));
  other.arch = "x86_64";
  EXPECT_EQ(other.publisher(image_.string(), fd_.get(), id_, cs), (P{kTeam, true}));
  other.team_id = "ZZZZZ99999";
  EXPECT_EQ(other.publisher(image_.string(), fd_.get(), id_, cs), (P{"ZZZZZ99999", true}));
  EXPECT_EQ(calls().size(), 2u);
  EXPECT_EQ(own_.size(), 2u);
}

TEST_F(Publisher, FailuresAreCached) {
  tool(1);
  auto cs = codesign();
  EXPECT_EQ(runtime_facts(hash(0)).publisher(image_.string(), fd_.get(), id_, cs), (P{kTeam, false}));
  EXPECT_EQ(runtime_facts(hash(0)).publisher(image_.string(), fd_.get(), id_, cs), (P{kTeam, false}));
  EXPECT_EQ(calls().size(), 1u);

  // A malformed hash builds no requirement: false, cached, the tool never starts.
  EXPECT_FALSE(runtime_facts("xyz").publisher(image_.string(), fd_.get(), id_, cs)->verified);
  EXPECT_EQ(calls().size(), 1u);
  EXPECT_EQ(cs.cache_size(), 2u);
  EXPECT_EQ(own_.size(), 1u);
}

TEST_F(Publisher, AtMostFourEvaluationsPerSecond) {
  auto cs = codesign();
  now_ += 2s;  // a fresh window
  for (int i = 0; i < 5; ++i) {
    now_ += 100ms;
    bool verified = runtime_facts(hash(i)).publisher(image_.string(), fd_.get(), id_, cs)->verified;
    EXPECT_EQ(verified, i < 4) << i;
  }
  EXPECT_EQ(calls().size(), 4u);
  EXPECT_EQ(cs.cache_size(), 4u);
  // Cached results still answer inside the full window.
  EXPECT_TRUE(runtime_facts(hash(0)).publisher(image_.string(), fd_.get(), id_, cs)->verified);
  // One second after the window began, the refused one is evaluated.
  now_ += 600ms;
  EXPECT_TRUE(runtime_facts(hash(4)).publisher(image_.string(), fd_.get(), id_, cs)->verified);
  EXPECT_EQ(calls().size(), 5u);
  // A clock that went backwards keeps the window.
  now_ -= 10s;
  for (int i = 5; i < 9; ++i)
    EXPECT_EQ(runtime_facts(hash(i)).publisher(image_.string(), fd_.get(), id_, cs)->verified, i < 8)
        << i;
}

TEST_F(Publisher, FileChangesAreCaught) {
  // The path now names a link to the same file: its own status differs. No tool run.
  auto cs = codesign();
  fs::create_symlink(image_, dir_ / "link");
  EXPECT_FALSE(runtime_facts(hash(0)).publisher((dir_ / "link").string(), fd_.get(), id_, cs)->verified);
  EXPECT_TRUE(calls().empty());

  // The tool succeeds but the file's change time moves during the run: false, remembered for
  // the old identity.
  tool(0, fmt::format("/bin/sleep 0.01; /bin/chmod 0700 {}", image_.string()));
  EXPECT_FALSE(runtime_facts(hash(1)).publisher(image_.string(), fd_.get(), id_, cs)->verified);
  EXPECT_EQ(calls().size(), 1u);
  EXPECT_FALSE(runtime_facts(hash(1)).publisher(image_.string(), fd_.get(), id_, cs)->verified);
  EXPECT_EQ(calls().size(), 1u);
  // The new identity is a new key.
  FileIdentity now_id = identity_of(fd_.get());
  ASSERT_NE(now_id, id_);
  tool(0);
  now_ += 2s;
  EXPECT_TRUE(runtime_facts(hash(1)).publisher(image_.string(), fd_.get(), now_id, cs)->verified);
}

TEST_F(Publisher, CacheOf4096IsEmptiedWhenFull) {
  auto cs = codesign();
  // Identities that do not match the file fail before the tool and are cached.
  FileIdentity stale = id_;
  stale.ino += 1;
  for (int i = 0; i < 4096; ++i) {
    now_ += 1s;
    ASSERT_FALSE(runtime_facts(hash(i)).publisher(image_.string(), fd_.get(), stale, cs)->verified);
  }
  EXPECT_EQ(cs.cache_size(), 4096u);
  EXPECT_TRUE(calls().empty());
  // A hit changes nothing; the next evaluated miss empties the cache first.
  EXPECT_FALSE(runtime_facts(hash(7)).publisher(image_.string(), fd_.get(), stale, cs)->verified);
  EXPECT_EQ(cs.cache_size(), 4096u);
  now_ += 1s;
  EXPECT_TRUE(runtime_facts(hash(5000)).publisher(image_.string(), fd_.get(), id_, cs)->verified);
  EXPECT_EQ(cs.cache_size(), 1u);
}

}  // namespace
}  // namespace ostrem_enforcer::backend
