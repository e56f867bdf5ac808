// The login cookie's cipher: RC2 against RFC 2268, the cookie's own parameters against a
// golden vector, and the key file and settings checks.
#include "cookie_cipher.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/provider.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../support/temp_dir.h"
#include "home.h"
#include "registry.h"

namespace fs = std::filesystem;
using namespace lda::model;

namespace {

std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

std::string to_hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// RFC 2268, section 5: key, effective bits, plaintext, ciphertext (one block, so CBC with
// a zero IV is ECB).
TEST(CookieCipher, Rfc2268Vectors) {
  struct Vector {
    const char* key;
    int bits;
    const char *plain, *cipher;
  } vectors[] = {
      {"0000000000000000", 63, "0000000000000000", "ebb773f993278eff"},
      {"ffffffffffffffff", 64, "ffffffffffffffff", "278b27e42e2f0d49"},
      {"3000000000000000", 64, "1000000000000001", "30649edf9be7d2c2"},
      {"88", 64, "0000000000000000", "61a8a244adacccf0"},
      {"88bca90e90875a", 64, "0000000000000000", "6ccf4308974c267f"},
      {"88bca90e90875a7f0f79c384627bafb2", 64, "0000000000000000", "1a807d272bbe5db1"},
      {"88bca90e90875a7f0f79c384627bafb2", 128, "0000000000000000", "2269552ab0f85ca6"},
      {"88bca90e90875a7f0f79c384627bafb216f80a6f85920584c42fceb0be255daf1e", 129,
       "0000000000000000", "5b78d3a43dfff1f1"},
  };
  const std::string zero_iv(8, '\0');
  for (const auto& v : vectors) {
    auto out = rc2_cbc_unpadded(true, from_hex(v.key), v.bits, zero_iv, from_hex(v.plain));
    ASSERT_TRUE(out) << v.key;
    EXPECT_EQ(to_hex(*out), v.cipher) << v.key << " / " << v.bits;
    auto back = rc2_cbc_unpadded(false, from_hex(v.key), v.bits, zero_iv, *out);
    ASSERT_TRUE(back);
    EXPECT_EQ(to_hex(*back), v.plain);
  }
}

// The cookie's parameters (built-in key and IV, 48 effective bits, PKCS#5 padding): a
// fixed plain text gives this cipher text in every reader and writer.
TEST(CookieCipher, GoldenCookieVector) {
  const std::string key = from_hex(kWebKeyBuiltIn);
  const std::string iv = from_hex(kCookieIvBuiltIn);
  auto out = rc2_cbc(true, key, kCookieEffectiveKeyBits, iv, "LDAP$cn=root$secret");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), 24u);  // 19 bytes padded to three blocks
  EXPECT_EQ(to_hex(*out), "864b17570a4b8c43980188952440034c2d740bbafad0eac8");
  auto back = rc2_cbc(false, key, kCookieEffectiveKeyBits, iv, *out);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "LDAP$cn=root$secret");
  // Cipher text that is not whole blocks, or whose padding is wrong, is refused.
  EXPECT_FALSE(rc2_cbc(false, key, kCookieEffectiveKeyBits, iv, out->substr(0, 20)));
  EXPECT_FALSE(rc2_cbc(false, key, kCookieEffectiveKeyBits, iv, std::string(8, 'x')) &&
               rc2_cbc(false, key, kCookieEffectiveKeyBits, iv, std::string(16, 'y')));
}

// The tag against OpenSSL's own HMAC(), and the cipher against its EVP RC2-CBC from the
// legacy provider, on seeded random keys and texts of every length around the block size.
TEST(CookieCipher, MatchesOpenSslsHmacAndEvpCipher) {
  OSSL_LIB_CTX* context = OSSL_LIB_CTX_new();
  OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(context, "legacy");
  OSSL_PROVIDER* base = OSSL_PROVIDER_load(context, "default");
  EVP_CIPHER* rc2 = EVP_CIPHER_fetch(context, "RC2-CBC", nullptr);
  ASSERT_NE(rc2, nullptr);
  std::mt19937 random(30);
  auto bytes = [&](std::size_t n) {
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(random());
    return out;
  };
  for (std::size_t length = 0; length < 40; ++length) {
    WebKey key{};
    const std::string key_text = bytes(key.size());
    std::copy(key_text.begin(), key_text.end(), key.begin());
    const std::string iv = bytes(8), text = bytes(length);

    unsigned char tag_key[32], tag[32];
    unsigned int size = 0;
    static const char kLabel[] = "ldapweb cookie integrity key";
    HMAC(EVP_sha256(), key.data(), 24, reinterpret_cast<const unsigned char*>(kLabel),
         sizeof kLabel - 1, tag_key, &size);
    HMAC(EVP_sha256(), tag_key, 32, reinterpret_cast<const unsigned char*>(text.data()),
         text.size(), tag, &size);
    EXPECT_EQ(cookie_tag(key, text), std::string(reinterpret_cast<char*>(tag), 32)) << length;
    EXPECT_TRUE(cookie_tag_matches(key, text, std::string(reinterpret_cast<char*>(tag), 32)));

    EVP_CIPHER_CTX* evp = EVP_CIPHER_CTX_new();
    unsigned int bits = kCookieEffectiveKeyBits;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_uint("keybits", &bits), OSSL_PARAM_construct_end()};
    ASSERT_EQ(EVP_CipherInit_ex2(evp, rc2, nullptr, nullptr, 1, nullptr), 1);
    ASSERT_EQ(EVP_CIPHER_CTX_set_key_length(evp, 24), 1);
    ASSERT_EQ(EVP_CIPHER_CTX_set_params(evp, params), 1);
    ASSERT_EQ(EVP_CipherInit_ex2(evp, nullptr, key.data(),
                                 reinterpret_cast<const unsigned char*>(iv.data()), 1, nullptr), 1);
    std::string expected(length + 8, '\0');
    int written = 0, last = 0;
    auto* out = reinterpret_cast<unsigned char*>(expected.data());
    EVP_CipherUpdate(evp, out, &written, reinterpret_cast<const unsigned char*>(text.data()),
                     static_cast<int>(length));
    EVP_CipherFinal_ex(evp, out + written, &last);
    expected.resize(static_cast<std::size_t>(written + last));
    EVP_CIPHER_CTX_free(evp);
    auto ours = rc2_cbc(true, key_text, kCookieEffectiveKeyBits, iv, text);
    ASSERT_TRUE(ours);
    EXPECT_EQ(to_hex(*ours), to_hex(expected)) << length;
    auto back = rc2_cbc(false, key_text, kCookieEffectiveKeyBits, iv, *ours);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, text);
  }
  EVP_CIPHER_free(rc2);
  OSSL_PROVIDER_unload(base);
  OSSL_PROVIDER_unload(legacy);
  OSSL_LIB_CTX_free(context);
}

// Padding that is not 1 to 8 equal bytes is refused, as the EVP cipher refuses it.
TEST(CookieCipher, RefusesMalformedPadding) {
  const std::string key = from_hex(kWebKeyBuiltIn), iv = from_hex(kCookieIvBuiltIn);
  for (const std::string& plain : {std::string(8, '\0'), std::string(7, 'a') + "\x09",
                                   std::string(6, 'a') + "\x01\x02"}) {
    auto sealed = rc2_cbc_unpadded(true, key, kCookieEffectiveKeyBits, iv, plain);
    ASSERT_TRUE(sealed);
    EXPECT_FALSE(rc2_cbc(false, key, kCookieEffectiveKeyBits, iv, *sealed)) << to_hex(plain);
  }
  EXPECT_FALSE(rc2_cbc(false, key, kCookieEffectiveKeyBits, iv, ""));
  EXPECT_FALSE(rc2_cbc_unpadded(true, key, kCookieEffectiveKeyBits, iv, "odd"));
}

class KeyFile : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (dir_ / "webk").string();
    registry_ = (dir_ / "registry").string();
    ::setenv("LDAPREGISTRY", registry_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("LDAPREGISTRY");
  }
  void write(const std::string& text, mode_t mode) {
    std::ofstream(path_) << text;
    ::chmod(path_.c_str(), mode);
  }
  TempDir scratch_{"lda_webk_"};
  fs::path dir_ = scratch_.path();
  std::string path_, registry_;
};

const char* kKeyLines =
    " 0x01 0x02 0x03 0x04 0x05 0x06 0x07 0x08\n"
    " 0x09 0x0a 0x0b 0x0c 0x0d 0x0e 0x0f 0x10\n"
    " 0x11 0x12 0x13 0x14 0x15 0x16 0x17 0x1ff\n";

// With no key file the first program to need the key writes a fresh random one, and every
// program racing it ends with that same key; the built-in key is never used.
TEST_F(KeyFile, AbsentFileGetsOneFreshKey) {
  EXPECT_FALSE(read_web_key_file(path_));
  std::vector<WebKey> keys(8);
  std::vector<std::thread> racers;
  for (WebKey& key : keys) racers.emplace_back([&key, this] { key = cookie_key(path_); });
  for (std::thread& racer : racers) racer.join();
  for (const WebKey& key : keys) EXPECT_EQ(key, keys[0]);
  const auto stored = read_web_key_file(path_);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, keys[0]);
  EXPECT_NE(to_hex(std::string(reinterpret_cast<const char*>(keys[0].data()), 24)), kWebKeyBuiltIn);
  struct stat info {};
  ASSERT_EQ(::stat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  // Three lines of eight " 0x.." items, as the configuration tool writes it.
  std::ifstream in(path_);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.size(), 3u * (8 * 5 + 1)) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
  // Nothing left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
  EXPECT_EQ(cookie_key(path_), keys[0]);
}

TEST_F(KeyFile, AKeyThatCannotBeMadeIsAnErrorNamingTheFile) {
  std::ofstream((dir_ / "plain").string()) << "a file, not a folder\n";
  const std::string path = (dir_ / "plain" / "webk").string();
  try {
    cookie_key(path);
    FAIL() << "a key was used without a key file";
  } catch (const KeyMaterialError& e) {
    EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
  }
}

// The sign-off generation: 0 without its file, else the number the home keeps.
TEST_F(KeyFile, SignOffGenerationIsTheHomesNumber) {
  const std::string file = (dir_ / "signoff").string();
  EXPECT_EQ(sign_off_generation(file), 0u);
  std::ofstream(file) << "2\n";
  EXPECT_EQ(sign_off_generation(file), 2u);
  std::ofstream(file) << "garbage\n";
  EXPECT_THROW(sign_off_generation(file), KeyMaterialError);
}

TEST_F(KeyFile, CookieLifetimeComesFromTheRegistry) {
  EXPECT_EQ(cookie_lifetime(), 8 * 60 * 60);
  std::ofstream(registry_) << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Zorvex\\LDAP\\Server]\n";
  registry::Registry::open_default().set_number(lda::kServerKey, kCookieLifetimeSetting, 90);
  EXPECT_EQ(cookie_lifetime(), 90);
  registry::Registry::open_default().set_number(lda::kServerKey, kCookieLifetimeSetting, -5);
  EXPECT_EQ(cookie_lifetime(), 8 * 60 * 60);
}

TEST_F(KeyFile, ReadsTwentyFourNumbersTakingTheLowByte) {
  write(kKeyLines, 0600);
  auto key = read_web_key_file(path_);
  ASSERT_TRUE(key);
  EXPECT_EQ((*key)[0], 0x01);
  EXPECT_EQ((*key)[23], 0xff);  // 0x1ff: the low 8 bits
  write(kKeyLines, 0640);
  EXPECT_TRUE(read_web_key_file(path_));
}

TEST_F(KeyFile, RefusesAFileThatFailsTheCheckInsteadOfFallingBack) {
  struct Case {
    const char* intent;
    std::string contents;
    mode_t mode;
    int error;
  } cases[] = {
      {"readable by others", kKeyLines, 0644, EACCES},
      {"writable by the group", kKeyLines, 0660, EACCES},
      {"executable", kKeyLines, 0700, EACCES},
      {"too few numbers", " 0x01 0x02\n", 0600, EINVAL},
      {"too many numbers", std::string(kKeyLines) + " 0x01\n", 0600, EINVAL},
      {"not hexadecimal", std::string(kKeyLines).replace(1, 4, "zz"), 0600, EINVAL},
      {"empty", "", 0600, EINVAL},
  };
  for (const auto& c : cases) {
    write(c.contents, c.mode);
    try {
      cookie_key(path_);
      ADD_FAILURE() << c.intent << ": accepted";
    } catch (const KeyMaterialError& e) {
      EXPECT_EQ(e.error_code(), c.error) << c.intent;
      EXPECT_EQ(std::string(e.what()).find("0x"), std::string::npos) << "key in text";
    }
  }
  fs::remove(path_);
  fs::create_directory(path_);
  EXPECT_THROW(read_web_key_file(path_), KeyMaterialError);  // a directory
}

TEST_F(KeyFile, KeyAndIvSettingsComeFromTheRegistry) {
  std::ofstream(registry_) << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Zorvex\\LDAP\\Server]\n"
                           << "WebKeyDefault=000102030405060708090a0b0c0d0e0f1011121314151617\n"
                           << "WebCookieIV=0011223344556677\n";
  EXPECT_EQ(default_web_key()[23], 0x17);
  EXPECT_EQ(cookie_iv()[1], 0x11);
  std::ofstream(registry_) << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Zorvex\\LDAP\\Server]\n"
                           << "WebCookieIV=00112233\n";
  EXPECT_THROW(cookie_iv(), KeyMaterialError);
}

}  // namespace
