/*
 * Exercises the stash encoding through its C interface. Clear texts go through encode, whose
 * result must be framed by '>' and '<', pass stash_is_encoded and decode back unchanged. Text that
 * only looks framed, or was altered, must yield STASH_OK with a null result, so callers tell it by
 * the pointer and not by the status.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stashutil.h"

namespace {
std::string encode(const std::string& clear) {
  char* out = nullptr;
  EXPECT_EQ(_slapd_utils_encode_buffer(clear.c_str(), &out), STASH_OK);
  std::string s = out;
  _slapd_utils_free_buffer(out);
  return s;
}
}  // namespace

TEST(Stashutil, RoundTripsAndIsFramed) {
  for (std::string clear : std::vector<std::string>{"", "secret", "p@ss w0rd", "\xC3\xA9t\xE9",
                                                     ">looks<", std::string(300, 'x')}) {
    std::string enc = encode(clear);
    ASSERT_GE(enc.size(), 2u);
    EXPECT_EQ(enc.front(), '>');
    EXPECT_EQ(enc.back(), '<');
    // An empty string would be found at position 0, so a byte that must not occur is searched for
    // instead.
    EXPECT_EQ(enc.find(clear.empty() ? "\x01" : clear), std::string::npos) << "clear text visible";
    EXPECT_TRUE(stash_is_encoded(enc.c_str()));
    char* back = nullptr;
    ASSERT_EQ(_slapd_utils_decode_buffer(enc.c_str(), &back), STASH_OK);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::string(back), clear);
    _slapd_utils_free_buffer(back);
  }
  EXPECT_EQ(encode("same"), encode("same"));  // stored values are stable
}

TEST(Stashutil, ClearTextsThatLookFramedAreNotDecoded) {
  std::string tampered = encode("secret");
  // Picks whichever letter differs, so the text really changes while its frame stays.
  tampered[3] = tampered[3] == 'A' ? 'B' : 'A';
  for (std::string text : {std::string(">secret<"), std::string("><"), std::string(">AAAAAAAA<"),
                           std::string("plain"), tampered}) {
    EXPECT_FALSE(stash_is_encoded(text.c_str())) << text;
    // Starts non-null to prove that the decoder itself stores the null.
    char* out = reinterpret_cast<char*>(1);
    EXPECT_EQ(_slapd_utils_decode_buffer(text.c_str(), &out), STASH_OK);
    EXPECT_EQ(out, nullptr) << text;
  }
}

TEST(Stashutil, NullArgumentsAreRefused) {
  char* out = nullptr;
  EXPECT_EQ(_slapd_utils_encode_buffer(nullptr, &out), STASH_PARAM_ERROR);
  EXPECT_EQ(_slapd_utils_decode_buffer(nullptr, &out), STASH_PARAM_ERROR);
  EXPECT_EQ(_slapd_utils_encode_buffer("x", nullptr), STASH_PARAM_ERROR);
  _slapd_utils_free_buffer(nullptr);
}
