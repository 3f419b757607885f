#pragma once
// A large file of pseudo-random bytes for the benchmarks, made once in a fresh temporary
// directory and removed with it.

#include <fcntl.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/file.hpp"

namespace ostrem_bench {

class RandomFile {
 public:
  // `patch`, when given, may change each 1 MiB chunk (given its file offset) before it is
  // written. Aborts when the file cannot be made.
  RandomFile(const std::string& name, uint64_t bytes,
             const std::function<void(std::vector<uint8_t>&, uint64_t)>& patch = {}) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ostrem-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir_ = tmpl;
    path_ = dir_ + "/" + name;
    auto fd = ostrem_platform::open_fd(path_, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!fd) std::abort();
    std::vector<uint8_t> chunk(1 << 20);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (uint64_t done = 0; done < bytes; done += chunk.size()) {
      for (auto& b : chunk) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = static_cast<uint8_t>(x);
      }
      if (patch) patch(chunk, done);
      if (!ostrem_platform::write_all(fd->get(), chunk)) std::abort();
    }
  }
  ~RandomFile() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  RandomFile(const RandomFile&) = delete;
  RandomFile& operator=(const RandomFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

}  // namespace ostrem_bench
