#pragma once
// For tests that cross-check our bytes with Python libraries: Debian's interpreter and whether
// it has the modules a check needs, so such a test can skip with the reason instead of failing
// on an import error.

#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>

namespace ostrem_testing {

// Debian's interpreter, where python3-cbor2, python3-nacl and the like install.
inline constexpr const char* kPython = "/usr/bin/python3";

// Empty when kPython imports every module (top-level names such as "cbor2", "nacl"); otherwise
// the reason to skip, naming the Debian packages that provide them.
inline std::string python_lacks(std::initializer_list<std::string_view> modules) {
  std::string imports, packages;
  for (std::string_view m : modules) {
    imports += std::string(imports.empty() ? "" : ", ") + std::string(m);
    packages += std::string(packages.empty() ? "" : " ") + "python3-" + std::string(m);
  }
  const std::string cmd =
      std::string(kPython) + " -c 'import " + imports + "' >/dev/null 2>&1 </dev/null";
  if (std::system(cmd.c_str()) == 0) return "";
  return std::string("needs ") + kPython + " with the modules " + imports + " (Debian packages " +
         packages + ", installed by tools/setup)";
}

}  // namespace ostrem_testing
