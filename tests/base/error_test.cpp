/*
 * Checks how errors build their message and how their category is found again. An Error may carry
 * an ErrorKind and a cause; Wrap() puts text in front and keeps the wrapped error as the cause,
 * and Is() searches that chain for a kind. Fail() and Failf() turn an error into the failing side
 * of a result, as validate() does.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace vostrel {
namespace {

const ErrorKind kInvalid{"参数无效"};
const ErrorKind kNotFound{"节点不存在"};
const ErrorKind kSameText{"参数无效"};  // another kind with the same words

Status validate(bool ok) {
  if (!ok) return Fail(Error::WrapKind(kInvalid, "端口 0 无效"));
  return {};
}

TEST(Errors, CategoryIsFoundThroughEveryLevelOfWrapping) {
  Error inner = Error::WrapKind(kInvalid, "端口 0 无效");
  // The kind's text and the detail are joined on a single level: WrapKind() adds a kind, not a
  // cause, which is why the chain followed below ends at this error.
  EXPECT_EQ(inner.message(), "参数无效: 端口 0 无效");
  EXPECT_EQ(inner.kind(), &kInvalid);

  Error mid = Error::Wrap("保存节点", inner);
  Error outer = Error::Wrap("导入", mid);
  EXPECT_EQ(outer.message(), "导入: 保存节点: 参数无效: 端口 0 无效");
  EXPECT_TRUE(Is(outer, kInvalid));
  EXPECT_TRUE(Is(mid, kInvalid));
  EXPECT_FALSE(Is(outer, kNotFound));
  EXPECT_FALSE(Is(outer, kSameText)) << "kinds compare by identity, not by text";
  ASSERT_NE(outer.cause(), nullptr);
  ASSERT_NE(outer.cause()->cause(), nullptr);
  EXPECT_EQ(outer.cause()->cause()->message(), inner.message());
  EXPECT_EQ(outer.cause()->cause()->cause(), nullptr);

  // A copy keeps the chain after the original is gone.
  Error copy = [&] {
    Error tmp = Error::Wrap("a", Error::Wrap("b", Error(kNotFound)));
    return tmp;
  }();
  EXPECT_EQ(copy.message(), "a: b: 节点不存在");
  EXPECT_TRUE(Is(copy, kNotFound));

  auto st = validate(false);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kInvalid));
  EXPECT_TRUE(validate(true));
}

TEST(Errors, PlainErrorsAndTheirMessages) {
  Error byKind(kNotFound);
  EXPECT_EQ(byKind.message(), "节点不存在");
  EXPECT_TRUE(Is(byKind, kNotFound));

  // Unlike WrapKind(), this form replaces the kind's text with its own words.
  Error own(kNotFound, "节点 x 不存在");
  EXPECT_EQ(own.message(), "节点 x 不存在");
  EXPECT_TRUE(Is(own, kNotFound));

  // Re-filed under another kind with its own words, the cause stays findable.
  Error refiled(kInvalid, "refused", own);
  EXPECT_EQ(refiled.message(), "refused");
  EXPECT_TRUE(Is(refiled, kInvalid));
  EXPECT_TRUE(Is(refiled, kNotFound));
  ASSERT_NE(refiled.cause(), nullptr);
  EXPECT_EQ(refiled.cause()->message(), "节点 x 不存在");

  Error plain("something broke");
  EXPECT_EQ(plain.kind(), nullptr);
  EXPECT_FALSE(Is(plain, kNotFound));
  // Wrapping adds context but no kind, so an error without one stays without.
  EXPECT_FALSE(Is(Error::Wrap("context", plain), kNotFound));

  auto f = Failf("端口 {} 已被其他实例占用", 1080);
  EXPECT_EQ(f.error().message(), "端口 1080 已被其他实例占用");
  EXPECT_EQ(Fail(kInvalid).error().kind(), &kInvalid);

  EXPECT_EQ(ErrnoError("open", "/x/y", ENOENT).message(), "open /x/y: No such file or directory");
  // An empty path is left out along with its space.
  EXPECT_EQ(ErrnoError("getrandom", "", EINTR).message(), "getrandom: Interrupted system call");
}

}  // namespace
}  // namespace vostrel
