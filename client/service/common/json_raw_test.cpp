#include "client/service/common/json_raw.h"

#include <gtest/gtest.h>

namespace zelto::common {
namespace {

TEST(RawObjectMember, GivesTheValueAsWritten) {
  const struct {
    std::string_view object, found;
  } cases[] = {
      {R"({"code":0,"data":{"zeta":1,"alpha":[2,{"b":3}]},"message":"ok"})",
       R"({"zeta":1,"alpha":[2,{"b":3}]})"},
      {R"({"data":123456789012345678901})", "123456789012345678901"},
      {R"({"data":1.50e+3 , "x":1})", "1.50e+3"},
      {" {\n \"data\" :\t\"a \\\" } ] \\\\\" \r\n}", R"("a \" } ] \\")"},
      {R"({"text":"\"data\":1","data":null})", "null"},
      {R"({"other":{"data":1},"data":[]})", "[]"},
      {R"({"d\u0061ta":true})", "true"},
      {R"({"data":1,"data":"last"})", R"("last")"},
  };
  for (const auto& c : cases) {
    const auto found = RawObjectMember(c.object, "data");
    ASSERT_TRUE(found.has_value()) << c.object;
    EXPECT_EQ(*found, c.found) << c.object;
  }
}

TEST(RawObjectMember, NothingWithoutTheMember) {
  for (std::string_view object : {R"({})", R"({"other":{"data":1}})", R"(["data",1])", R"("data")", ""}) {
    EXPECT_FALSE(RawObjectMember(object, "data").has_value()) << object;
  }
}

}  // namespace
}  // namespace zelto::common
