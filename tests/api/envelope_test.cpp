// Error replies: the status comes from the fault of the error's kind, found
// through any depth of wrapping; the message is the whole text.
#include "api/envelope.h"

#include <gtest/gtest.h>

namespace vostrel::api {
namespace {

const ErrorKind kMissing{"记录不存在", Fault::kNotFound};
const ErrorKind kBad{"参数无效", Fault::kInvalid};
const ErrorKind kWho{"用户名或密码错误", Fault::kUnauthorized};
const ErrorKind kHeld{"仍被引用", Fault::kConflict};
const ErrorKind kLater{"请稍后再试", Fault::kBusy};
// Names no fault, so an error of this kind gets the status its caller passes in.
const ErrorKind kPlain{"写入失败"};

TEST(Envelope, StatusFollowsTheFaultThroughWrapping) {
  struct Case {
    const char* name;
    Error err;
    // The fallback status, used when the chain holds no fault. Where a fault is expected to
    // decide, it differs from want, so returning the fallback by mistake fails the case.
    int otherwise;
    int want;
  };
  const Case cases[] = {
      {"not found", Error(kMissing), 500, 404},
      {"invalid, wrapped twice", Error::Wrap("a", Error::Wrap("b", Error::WrapKind(kBad, "x"))), 500, 400},
      {"unauthorized", Error(kWho), 500, 401},
      {"still referenced, own message", Error(kHeld, "节点被 X 引用"), 500, 409},
      {"busy", Error(kLater), 401, 429},
      {"a kind without a fault", Error(kPlain), 500, 500},
      {"no kind at all", Error("disk full"), 401, 401},
      {"the first fault in the chain wins", Error::Wrap("ctx", Error::Wrap("inner", Error(kMissing))), 400, 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(statusFor(c.err, c.otherwise), c.want);
    http::Response res;
    // The reply must agree with statusFor, and its message must be the full text of the wrapped
    // error. The body is compared exactly, including key order and the final line feed.
    writeFailure(res, c.err, c.otherwise);
    EXPECT_EQ(res.status, c.want);
    EXPECT_EQ(res.body, json::Obj().set("error", c.err.message()).set("ok", false).str() + "\n");
  }
}

}  // namespace
}  // namespace vostrel::api
