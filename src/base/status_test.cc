/*
 * Pins down the contract callers of Status and Result rely on: the code decides success, and the
 * message is only text that travels with it. Failures are built through the factories, Wrap and
 * Errno, then read back through ok(), code() and message(). The table-driven tests put a trace
 * around each row, so a failed expectation names the case it came from. Result is checked in both
 * of its states, as a value and as an error.
 */
#include "base/status.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>

namespace lumra {

// Failed expectations print the code's name rather than a number.
void PrintTo(StatusCode code, std::ostream* os) { *os << StatusCodeName(code); }

namespace {

// Expected text for an errno value, taken from the C library itself. The returned pointer is used
// rather than buf because the GNU strerror_r may return a string of its own and leave buf
// unwritten. The conversion to std::string copies the text before buf goes out of scope.
std::string StrError(int err) {
  char buf[256];
  return strerror_r(err, buf, sizeof(buf));
}

TEST(Status, DefaultAndOkAreOkWithEmptyMessage) {
  for (const Status& st : {Status(), Status::Ok()}) {
    EXPECT_TRUE(st.ok());
    EXPECT_EQ(st.code(), StatusCode::kOk);
    EXPECT_EQ(st.message(), "");
  }
}

TEST(Status, NamedConstructorsSetCodeAndKeepMessage) {
  struct Case {
    Status status;
    StatusCode code;
  };
  const Case cases[] = {
      {Status::Error("a"), StatusCode::kInternal},
      {Status::Internal("a"), StatusCode::kInternal},
      {Status::NotFound("a"), StatusCode::kNotFound},
      {Status::InvalidArgument("a"), StatusCode::kInvalidArgument},
      {Status::AlreadyExists("a"), StatusCode::kAlreadyExists},
      {Status::PermissionDenied("a"), StatusCode::kPermissionDenied},
      {Status::Unavailable("a"), StatusCode::kUnavailable},
      {Status::Cancelled("a"), StatusCode::kCancelled},
      {Status::DeadlineExceeded("a"), StatusCode::kDeadlineExceeded},
      {Status::FromCode(StatusCode::kUnavailable, "a"), StatusCode::kUnavailable},
      // A failure built from kOk must still be a failure.
      {Status::FromCode(StatusCode::kOk, "a"), StatusCode::kInternal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(StatusCodeName(c.code));
    EXPECT_FALSE(c.status.ok());
    EXPECT_EQ(c.status.code(), c.code);
    EXPECT_EQ(c.status.message(), "a");
  }
  // An empty message does not make a failure ok.
  EXPECT_FALSE(Status::Error("").ok());
  EXPECT_FALSE(Status::NotFound("").ok());
}

TEST(Status, WrapComposesTextAndKeepsTheCauseCodeThroughLayers) {
  // The inner call yields "open: gone" and the outer one puts "load settings: " in front, so the
  // outermost context reads first.
  const Status st = Status::Wrap("load settings", Status::Wrap("open", Status::NotFound("gone")));
  EXPECT_EQ(st.message(), "load settings: open: gone");
  EXPECT_EQ(st.code(), StatusCode::kNotFound);

  const Status denied = Status::Wrap("ctx", Status::PermissionDenied("no"));
  EXPECT_EQ(denied.code(), StatusCode::kPermissionDenied);
  EXPECT_EQ(denied.message(), "ctx: no");

  // An ok cause is returned as it is and the context is dropped, which is why the message stays
  // empty.
  const Status ok = Status::Wrap("ctx", Status::Ok());
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.message(), "");
}

TEST(Status, ErrnoKeepsTheLibraryTextAndMapsTheCode) {
  struct Case {
    int err;
    StatusCode code;
  };
  // EIO, ENOSPC and ENOTEMPTY have no mapping of their own and exercise the fallback to kInternal.
  // The 0 row shows that Errno builds a failure even when errno holds no error.
  const Case cases[] = {
      {ENOENT, StatusCode::kNotFound},
      {ENOTDIR, StatusCode::kNotFound},
      {EEXIST, StatusCode::kAlreadyExists},
      {EACCES, StatusCode::kPermissionDenied},
      {EPERM, StatusCode::kPermissionDenied},
      {EINVAL, StatusCode::kInvalidArgument},
      {ETIMEDOUT, StatusCode::kDeadlineExceeded},
      {ECANCELED, StatusCode::kCancelled},
      {EIO, StatusCode::kInternal},
      {ENOSPC, StatusCode::kInternal},
      {ENOTEMPTY, StatusCode::kInternal},
      {0, StatusCode::kInternal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    const Status bare = Status::Errno(c.err);
    EXPECT_FALSE(bare.ok());
    EXPECT_EQ(bare.code(), c.code);
    EXPECT_EQ(bare.message(), StrError(c.err));

    // The form with a context must agree with Wrap: same code, and the text joined by ": ".
    const Status wrapped = Status::Errno("open /x", c.err);
    EXPECT_EQ(wrapped.code(), c.code);
    EXPECT_EQ(wrapped.message(), "open /x: " + StrError(c.err));
  }
  // The texts are the C library's own, byte for byte.
  EXPECT_EQ(Status::Errno(ENOENT).message(), "No such file or directory");
  EXPECT_EQ(Status::Errno("mkdir", EEXIST).message(), "mkdir: File exists");
}

TEST(Result, ErrorKeepsItsCode) {
  // The Status converts implicitly, as in a function that returns Result; that constructor asserts
  // that the Status is a failure.
  const Result<int> missing = Status::NotFound("no such recording");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), StatusCode::kNotFound);
  EXPECT_EQ(missing.status().code(), StatusCode::kNotFound);

  const Result<int> value = 7;
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, 7);
  // status() can be asked in either state, whereas error() needs the Status alternative and would
  // throw on a value.
  EXPECT_EQ(value.status().code(), StatusCode::kOk);
}

}  // namespace
}  // namespace lumra
