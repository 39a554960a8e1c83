// The readers of the identity actions' answers, as tables: the user id candidates in their order
// and under their rule, the user information and session token errors, the refresh credential, the
// V3 answer's shape and the credentials a V3 sign-in must bring.
#include "client/secure_storage/auth_answer.h"

#include <gtest/gtest.h>

#include "client/foundation/errors/platform_exceptions.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

// Turns the outcome of a call into text, so that tables can compare messages. Only FormatException
// is caught; an exception of another type leaves this function and fails the test. A call that
// returns normally gives "no failure", which V3AnswerShape also uses as an expected value.
std::string formatFailure(const std::function<void()>& read) {
  try {
    read();
  } catch (const FormatException& e) {
    return e.message();
  }
  return "no failure";
}

// Each row gives one user value and the id expected from it. Rows with two usable members prove
// the order, and rows with an unusable earlier member prove that the search goes on past it.
TEST(AuthAnswer, UserIdIsTheFirstUsableCandidate) {
  struct Case {
    const char* name;
    json user;
    std::optional<std::string> id;
  };
  // Exactly kMaxUserIdBytes long, so it is still accepted; one more byte makes the search fall
  // through to "uid".
  const std::string longest(512, 'a');
  // The members are written out of order in some rows, because the candidate list decides and not
  // the order in the object: "v2b_user_id" wins although "email" comes first. Literals such as
  // "\x01" "c" are split because a hex escape would otherwise swallow the following letter as
  // another digit.
  const Case cases[] = {
      {"an id of 0 gives way to a uid with blanks", {{"id", 0}, {"uid", " 42 "}}, "42"},
      {"an integer in decimal", {{"id", 1234567890123}}, "1234567890123"},
      {"the order of the candidates", {{"email", "e@x.test"}, {"uuid", "u-1"}, {"v2b_user_id", "v2b"}}, "v2b"},
      {"auth_data before email", {{"auth_data", "ad"}, {"email", "e@x.test"}}, "ad"},
      {"only an email of \"null\"", {{"email", "null"}}, std::nullopt},
      {"placeholders in any case", {{"id", "NONE"}, {"uid", "False"}, {"uuid", " 0 "}, {"email", "Null"}}, std::nullopt},
      {"blank text", {{"id", " \t"}, {"uid", "\xC2\xA0"}}, std::nullopt},
      {"other types", {{"id", true}, {"uid", 4.5}, {"uuid", json::array({1})}, {"email", json::object()}}, std::nullopt},
      {"a control character", {{"id", "ab\x01" "c"}, {"uid", "x\x7fy"}}, std::nullopt},
      {"a C1 control character", {{"id", "a\xC2\x85" "b"}, {"uid", "ok"}}, "ok"},
      {"512 bytes", {{"id", longest}}, longest},
      {"513 bytes", {{"id", longest + "b"}, {"uid", "7"}}, "7"},
      {"not a map", json::array({{"id", 1}}), std::nullopt},
  };
  for (const Case& c : cases) {
    // Names the failing row in the output, since all rows share one assertion.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extractUserId(c.user), c.id);
  }
}

// Covers both throwing readers in one table: each row wraps a call in a function, so that the call
// runs inside formatFailure and not while the table is built.
TEST(AuthAnswer, UserInformationAndSessionTokenErrors) {
  struct Case {
    const char* name;
    std::function<void()> read;
    const char* message;
  };
  // A default json() is null, so it stands for a member that was absent. The "no stable identity"
  // row has a "name", which is not a candidate, and an "email" that is only a placeholder.
  const Case cases[] = {
      {"user information that is not a map", [] { parseAuthUserInfo(json("ada")); },
       "authentication response did not contain user information"},
      {"no user information", [] { parseAuthUserInfo(json()); },
       "authentication response did not contain user information"},
      {"no stable identity", [] { parseAuthUserInfo(json{{"email", "null"}, {"name", "Ada"}}); },
       "authentication response did not contain a stable user identity"},
      {"no token", [] { parseAuthSessionToken(json::object()); },
       "authentication response did not contain a session token"},
      {"a blank token", [] { parseAuthSessionToken(json{{"s", "  "}}); },
       "authentication response did not contain a session token"},
      {"a token that is not text", [] { parseAuthSessionToken(json{{"s", 7}}); },
       "authentication response did not contain a session token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(formatFailure(c.read), c.message);
  }
  // The successful paths: the user object comes back unchanged, with its numeric id, while the
  // token loses the blanks around it.
  const json user{{"id", 7}, {"email", "ada@example.test"}};
  EXPECT_EQ(parseAuthUserInfo(user), user);
  EXPECT_EQ(parseAuthSessionToken(json{{"s", " token "}}), "token");
}

// Unlike the session token, a missing, blank or non-text credential is an ordinary result here and
// not an error. The prefix is not tested by this reader.
TEST(AuthAnswer, RefreshCredentialIsTrimmedTextOrNone) {
  EXPECT_EQ(readRefreshCredential(json{{"refresh_credential", " rcr_a "}}), "rcr_a");
  EXPECT_EQ(readRefreshCredential(json{{"refresh_credential", " "}}), std::nullopt);
  EXPECT_EQ(readRefreshCredential(json{{"refresh_credential", 5}}), std::nullopt);
  EXPECT_EQ(readRefreshCredential(json::object()), std::nullopt);
}

TEST(AuthAnswer, V3AnswerShape) {
  struct Case {
    const char* text;
    bool valid;
  };
  // The first two rows show what is allowed: an empty "m", a nonzero "c" and additional members.
  // The others each break one rule, such as a "v" given as text, a fractional "c" or an object
  // wrapped in an array.
  const Case cases[] = {
      {R"({"v":2,"c":0,"d":{},"m":""})", true},
      {R"({"v":2,"c":2001,"d":{},"m":"wrong e-mail or password","reason":"x"})", true},
      {R"({"v":4,"c":0,"d":{},"m":""})", false},
      {R"({"v":"2","c":0,"d":{},"m":""})", false},
      {R"({"v":2,"c":0.5,"d":{},"m":""})", false},
      {R"({"v":2,"c":0,"d":[],"m":""})", false},
      {R"({"v":2,"c":0,"d":{}})", false},
      {R"([{"v":2,"c":0,"d":{},"m":""}])", false},
      {"not json", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string failure = formatFailure([&c] { checkV3AuthAnswer(c.text); });
    EXPECT_EQ(failure, c.valid ? "no failure" : "invalid V3 authentication response");
  }
}

TEST(AuthAnswer, V3SignInCredentials) {
  const json user{{"id", 42}, {"email", "ada@example.test"}};
  // Builds the "d" object with a usable "u". A null argument leaves its member out altogether, so
  // nullptr in a row tests absence and not a JSON null.
  const auto answer = [&user](json token, json credential) {
    json data{{"u", user}};
    if (!token.is_null()) data["s"] = std::move(token);
    if (!credential.is_null()) data["refresh_credential"] = std::move(credential);
    return data;
  };
  // The limit includes the prefix: 4 + 124 = 128 characters, the longest credential accepted. One
  // more "c" gives the 129 of the failing row.
  const std::string credential = "rcr_" + std::string(124, 'c');
  const V3SignInCredentials read = readV3SignInCredentials(answer(std::string(4096, 's'), credential));
  EXPECT_EQ(read.sessionToken, std::string(4096, 's'));
  EXPECT_EQ(read.refreshCredential, credential);
  EXPECT_EQ(read.userId, "42");
  // Characters count as UTF-16 units: 4096 of U+00E9 are 8192 bytes and still fit.
  std::string accented;
  for (int i = 0; i < 4096; ++i) accented += "\xC3\xA9";
  EXPECT_EQ(readV3SignInCredentials(answer(accented, credential)).sessionToken, accented);

  struct Case {
    const char* name;
    json data;
  };
  // One of the two values is wrong in each row while the other and the user stay valid, so the
  // shared message can only come from that value.
  const Case incomplete[] = {
      {"a token of 4097 characters", answer(std::string(4097, 's'), credential)},
      {"an empty token", answer("", credential)},
      {"no token", answer(nullptr, credential)},
      {"a token that is not text", answer(17, credential)},
      {"a credential without the prefix", answer("token", "xyz_" + std::string(10, 'c'))},
      {"a credential of 129 characters", answer("token", credential + "c")},
      {"no credential", answer("token", nullptr)},
  };
  for (const Case& c : incomplete) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(formatFailure([&c] { readV3SignInCredentials(c.data); }), "incomplete V3 authentication credentials");
  }
  // Token and credential are valid here, so the check passes and the error comes from
  // parseAuthUserInfo.
  json noUser = answer("token", credential);
  noUser.erase("u");
  EXPECT_EQ(formatFailure([&noUser] { readV3SignInCredentials(noUser); }),
            "authentication response did not contain user information");
}

}  // namespace
}  // namespace kq
