/*
 * Checks UserProfile's JSON form and displayName on their own, without a store. encoded() writes
 * id and email and writes a name only when it holds a value, even an empty one. decode() returns
 * none for anything the table rejects. displayName() prefers firstName and otherwise falls back to
 * part of the email.
 */
#include <gtest/gtest.h>

#include "app/core/stores/user_profile_store.h"

namespace vorlane {
namespace {

TEST(UserProfileJSON, WithoutNamesHoldsOnlyIdAndEmail) {
  const UserProfile profile{42, "ada@example.com", std::nullopt, std::nullopt};
  const auto json = nlohmann::json::parse(profile.encoded());
  EXPECT_EQ(json, (nlohmann::json{{"id", 42}, {"email", "ada@example.com"}}));
  // Decoding the encoded text yields an equal profile, so absent names stay absent.
  EXPECT_EQ(UserProfile::decode(profile.encoded()), profile);
}

// An empty lastName is kept as "" rather than dropped, and it decodes back as a present empty
// string.
TEST(UserProfileJSON, RoundTripsNamesIncludingEmptyOnes) {
  const UserProfile profile{7, "grace@example.com", "Grace", ""};
  const auto json = nlohmann::json::parse(profile.encoded());
  EXPECT_EQ(
      json,
      (nlohmann::json{
          {"id", 7}, {"email", "grace@example.com"}, {"firstName", "Grace"}, {"lastName", ""}}));
  EXPECT_EQ(UserProfile::decode(profile.encoded()), profile);
}

TEST(UserProfileJSON, Decoding) {
  struct Case {
    const char* text;
    std::optional<UserProfile> expected;
  };
  const Case cases[] = {
      {R"({"id":1,"email":"a@b"})", UserProfile{1, "a@b", std::nullopt, std::nullopt}},
      {R"({"id":1,"email":"a@b","firstName":null,"lastName":null})",
       UserProfile{1, "a@b", std::nullopt, std::nullopt}},
      {R"({"id":1,"email":"a@b","firstName":"A","lastName":"B","plan":"pro"})",
       UserProfile{1, "a@b", "A", "B"}},
      {R"({"id":3.0,"email":"a@b"})", UserProfile{3, "a@b", std::nullopt, std::nullopt}},
      {R"({"id":-9,"email":""})", UserProfile{-9, "", std::nullopt, std::nullopt}},
      {R"({"id":1})", std::nullopt},
      {R"({"email":"a@b"})", std::nullopt},
      {R"({"id":"1","email":"a@b"})", std::nullopt},
      {R"({"id":1.5,"email":"a@b"})", std::nullopt},
      {R"({"id":18446744073709551615,"email":"a@b"})", std::nullopt},
      {R"({"id":1,"email":null})", std::nullopt},
      {R"({"id":1,"email":"a@b","firstName":5})", std::nullopt},
      {R"([1,"a@b"])", std::nullopt},
      {R"({"id":1,"email":"a@b")", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UserProfile::decode(c.text), c.expected) << c.text;
  }
}

TEST(UserProfileDisplayName, Table) {
  struct Case {
    std::optional<std::string> firstName;
    std::string email;
    std::string expected;
  };
  const Case cases[] = {
      {"Ada", "ada@example.com", "Ada"},
      {" ", "ada@example.com", " "},  // not trimmed
      {"", "ada@example.com", "ada"},
      {std::nullopt, "ada@example.com", "ada"},
      {std::nullopt, "@@ada@example.com", "ada"},
      {std::nullopt, "@ada", "ada"},
      {std::nullopt, "ada", "ada"},
      {std::nullopt, "ada@", "ada"},
      {std::nullopt, "@", "@"},
      {std::nullopt, "@@@", "@@@"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    const UserProfile profile{1, c.email, c.firstName, std::nullopt};
    EXPECT_EQ(profile.displayName(), c.expected)
        << "firstName=" << c.firstName.value_or("(none)") << " email=" << c.email;
  }
}

}  // namespace
}  // namespace vorlane
