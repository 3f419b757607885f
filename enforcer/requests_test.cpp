/*
 * Covers request parsing in its accepted and refused forms, then the host id against real files in
 * a temporary directory, since link handling and missing files need a file system to show.
 */
#include "enforcer/requests.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace ostrem_enforcer {
namespace {

TEST(RequestLine, ObjectAndArrayForms) {
  struct Case {
    std::string_view line;
    RequestLine want;
  };
  // Members may come in any order and unknown ones are skipped. Values stay as written: "WRITE"
  // and "AB" are neither lower-cased nor decoded at this stage. A null and a missing optional
  // member give the same empty result.
  const Case cases[] = {
      {R"({"surface":"exec","path":"/bin/ls"})", {"exec", "/bin/ls", std::nullopt, std::nullopt}},
      {R"({"path":"p","surface":"WRITE","sha256_hex":"AB","publisher":"P","extra":[1]})",
       {"WRITE", "p", "AB", "P"}},
      {R"({"surface":"exec","path":"p","sha256_hex":null,"publisher":null})",
       {"exec", "p", std::nullopt, std::nullopt}},
      {R"(["exec","p"])", {"exec", "p", std::nullopt, std::nullopt}},
      {R"(["exec","p",null,"P"])", {"exec", "p", std::nullopt, "P"}},
  };
  for (const Case& c : cases) {
    auto r = parse_request_line(c.line);
    ASSERT_TRUE(r) << c.line << ": " << r.error().one_line();
    EXPECT_EQ(r->surface, c.want.surface);
    EXPECT_EQ(r->path, c.want.path);
    EXPECT_EQ(r->sha256_hex, c.want.sha256_hex);
    EXPECT_EQ(r->publisher, c.want.publisher);
  }
}

// The faults are a missing member, a repeated one, arrays too short and too long, wrong types, a
// bare string, text after the value and plain non-JSON.
TEST(RequestLine, MalformedLinesNameTheFault) {
  for (std::string_view line :
       {R"({"surface":"exec"})", R"({"surface":"exec","path":"p","path":"q"})", R"(["exec"])",
        R"(["exec","p",null,null,1])", R"({"surface":1,"path":"p"})", R"("exec")",
        R"({"surface":"exec","path":"p"} x)", R"({"surface":"exec","path":"p","publisher":7})",
        "not json"}) {
    auto r = parse_request_line(line);
    ASSERT_FALSE(r) << line;
    EXPECT_EQ(r.error().message(), "parse spool line") << line;
    // The fixed context sits on top of exactly one reader message, whichever step failed.
    EXPECT_EQ(r.error().chain().size(), 2u) << line;
  }
  // The reader's message must name the missing member, so that a bad spool line can be corrected.
  EXPECT_NE(parse_request_line(R"({"surface":"exec"})").error().one_line().find("missing field `path`"),
            std::string::npos);
}

TEST(HostId, TrimmedFilteredOrStandalone) {
  char tmpl[] = "/tmp/ostrem-hostid-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::filesystem::path dir(tmpl);
  struct Case {
    std::optional<std::string> content;
    std::string want;
  };
  // "a b/c" shows that refused characters are dropped, not replaced. The byte 0xff discards the
  // whole text instead of leaving "ok", and 100 letters are cut to 64.
  const Case cases[] = {
      {std::nullopt, "standalone"},
      {"  web-01.example_x \n", "web-01.example_x"},
      {"a b/c", "abc"},
      {" /// \n", "standalone"},
      {std::string("ok\xff"), "standalone"},
      {std::string(100, 'h'), std::string(64, 'h')},
  };
  for (const Case& c : cases) {
    // Removing a file that does not exist is no error, so the first case really runs without one.
    std::filesystem::remove(dir / "host_id");
    // The temporary stream closes at the end of the statement, so the content is on file before
    // the read.
    if (c.content) std::ofstream(dir / "host_id") << *c.content;
    EXPECT_EQ(read_host_id(dir.string()), c.want);
  }
  // A symbolic link is not followed.
  std::filesystem::remove(dir / "host_id");
  std::ofstream(dir / "real") << "linked";
  std::filesystem::create_symlink(dir / "real", dir / "host_id");
  // The target holds a usable id, "linked", so only the refusal to follow the link can give the
  // default.
  EXPECT_EQ(read_host_id(dir.string()), "standalone");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ostrem_enforcer
