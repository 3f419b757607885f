// The Authenticode digests on arbitrary bytes: the header read, the page hashes and the
// streaming pass, then the same bytes as a file, read through a descriptor and found by the
// bounded directory walk. The pass is fed in chunks whose sizes come from the input and must
// agree with one whole feed, so excluded ranges that cross chunk boundaries are checked too.
// Inputs may be larger than the 64 KiB header window, so the full pass reads past the head.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "fuzz/scratch_dir.hpp"
#include "ident/authenticode.hpp"
#include "platform/error.hpp"

namespace {

namespace ac = ostrem_ident::authenticode;

// Inputs up to four header windows long, unless the command line says otherwise.
constexpr const char* kMaxLen = "-max_len=262144";

// A small tree that holds the input as sub/input.exe beside a symbolic link to it (never
// followed) and a file that is no PE; made once per process, removed at exit.
struct Tree {
  std::filesystem::path root;
  std::string file;
  int fd = -1;
};

const Tree& tree() {
  static const Tree t = [] {
    Tree made;
    made.root = ostrem_fuzz::make_scratch_dir(std::filesystem::temp_directory_path(),
                                              "fuzz-authenticode");
    std::filesystem::create_directory(made.root / "sub");
    made.file = (made.root / "sub" / "input.exe").string();
    made.fd = ::open(made.file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    OSTREM_CHECK(made.fd >= 0);
    std::filesystem::create_symlink(made.file, made.root / "link.exe");
    const int other =
        ::open((made.root / "notes.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    OSTREM_CHECK(other >= 0 && ::write(other, "MZ, but no PE\n", 14) == 14);
    ::close(other);
    return made;
  }();
  return t;
}

void replace_file(int fd, std::span<const uint8_t> bytes) {
  OSTREM_CHECK(::ftruncate(fd, 0) == 0);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, done);
    OSTREM_CHECK(n > 0);
    done += static_cast<size_t>(n);
  }
  OSTREM_CHECK(::lseek(fd, 0, SEEK_SET) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  for (int i = 1; i < *argc; ++i) {
    if (std::strncmp((*argv)[i], "-max_len=", 9) == 0) return 0;
  }
  // libFuzzer reads the flags after this returns; the array lives for the whole run.
  static std::vector<char*> args;
  args.assign(*argv, *argv + *argc);
  args.insert(args.begin() + 1, const_cast<char*>(kMaxLen));
  args.push_back(nullptr);
  *argv = args.data();
  ++*argc;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  const auto head = bytes.first(std::min(size, ac::HEAD_BYTES));
  const auto layout = ac::pe_layout(head, size);

  ac::Authenticode whole;
  if (layout) ac::page_hashes(head, *layout, whole);
  ac::Pass one(layout);
  one.feed(bytes);
  const auto plain = one.finish(whole);

  ac::Authenticode chunked;
  ac::Pass many(layout);
  size_t step = size ? data[size - 1] % 61 + 1 : 1;
  for (size_t at = 0; at < size; at += step)
    many.feed(bytes.subspan(at, std::min(step, size - at)));
  OSTREM_CHECK(many.finish(chunked) == plain);
  OSTREM_CHECK(chunked.sha256 == whole.sha256 && chunked.sha1 == whole.sha1);

  // The same bytes as a file: through its descriptor, then found by the walk.
  const Tree& t = tree();
  replace_file(t.fd, bytes);
  auto read = ac::digests(t.fd);
  OSTREM_CHECK(read.has_value());
  OSTREM_CHECK(read->sha256 == plain);
  OSTREM_CHECK(read->authenticode.has_value() == layout.has_value());
  if (layout) OSTREM_CHECK(*read->authenticode == whole);

  const auto found = ac::resolve({t.root.string()}, {plain});
  OSTREM_CHECK(found.size() == (layout ? 1u : 0u));
  if (layout) OSTREM_CHECK(found.at(plain) == whole);
  return 0;
}
