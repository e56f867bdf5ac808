// The sessions' cipher: AES-256-GCM and HMAC-SHA-256 against OpenSSL's EVP and HMAC on
// seeded random inputs and against a NIST vector, and the key file checks.
#include "cookie_cipher.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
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

// The published AES-GCM test vector with a 256-bit zero key, a zero IV and
// one zero block ("Test Case 14"), in the form seal writes: IV, cipher text, tag.
TEST(SessionCipher, PublishedGcmVector) {
  const SealKey key{};
  const std::string sealed = std::string(12, '\0') + from_hex("cea7403d4d606b6e074ec5d3baf39d18") +
                             from_hex("d0d1c8a799996bf0265b98b5d48ab919");
  EXPECT_EQ(aes_gcm_open(key, "", sealed).value_or("<refused>"), std::string(16, '\0'));
}

// HMAC against OpenSSL's own HMAC(), and the seal against its EVP AES-256-GCM, on seeded
// random keys, additional data and texts of every length around the block size; any
// changed byte, other additional data or another key is refused.
TEST(SessionCipher, MatchesOpenSslsHmacAndEvpCipher) {
  std::mt19937 random(30);
  auto bytes = [&](std::size_t n) {
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(random());
    return out;
  };
  for (std::size_t length = 0; length < 40; ++length) {
    const std::string hmac_key = bytes(24), text = bytes(length), aad = bytes(length % 7);
    unsigned char tag[32];
    unsigned int size = 0;
    HMAC(EVP_sha256(), hmac_key.data(), 24, reinterpret_cast<const unsigned char*>(text.data()),
         text.size(), tag, &size);
    const Digest ours = hmac_sha256(reinterpret_cast<const unsigned char*>(hmac_key.data()), 24,
                                    text);
    EXPECT_EQ(to_hex(std::string(reinterpret_cast<const char*>(ours.data()), 32)),
              to_hex(std::string(reinterpret_cast<char*>(tag), 32)))
        << length;

    SealKey key{};
    const std::string key_text = bytes(key.size());
    std::copy(key_text.begin(), key_text.end(), key.begin());
    const std::string sealed = aes_gcm_seal(key, aad, text);
    ASSERT_EQ(sealed.size(), kSealIvSize + length + kSealTagSize);
    // EVP decrypts what we sealed.
    EVP_CIPHER_CTX* evp = EVP_CIPHER_CTX_new();
    const auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
    ASSERT_EQ(EVP_DecryptInit_ex(evp, EVP_aes_256_gcm(), nullptr, key.data(), in), 1);
    int written = 0;
    if (!aad.empty())
      EVP_DecryptUpdate(evp, nullptr, &written, reinterpret_cast<const unsigned char*>(aad.data()),
                        static_cast<int>(aad.size()));
    std::string plain(length + 16, '\0');
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    EVP_DecryptUpdate(evp, out, &written, in + kSealIvSize, static_cast<int>(length));
    EVP_CIPHER_CTX_ctrl(evp, EVP_CTRL_GCM_SET_TAG, 16,
                        const_cast<unsigned char*>(in + kSealIvSize + length));
    int last = 0;
    EXPECT_EQ(EVP_DecryptFinal_ex(evp, out + written, &last), 1) << length;
    EVP_CIPHER_CTX_free(evp);
    plain.resize(static_cast<std::size_t>(written + last));
    EXPECT_EQ(to_hex(plain), to_hex(text)) << length;
    EXPECT_EQ(aes_gcm_open(key, aad, sealed).value_or("<refused>"), text) << length;

    for (std::size_t at = 0; at < sealed.size(); at += 5) {
      std::string changed = sealed;
      changed[at] = static_cast<char>(changed[at] ^ 0x10);
      EXPECT_FALSE(aes_gcm_open(key, aad, changed)) << length << " byte " << at;
    }
    EXPECT_FALSE(aes_gcm_open(key, aad + "x", sealed)) << length;
    SealKey other = key;
    other[length % other.size()] ^= 1;
    EXPECT_FALSE(aes_gcm_open(other, aad, sealed)) << length;
    EXPECT_FALSE(aes_gcm_open(key, aad, sealed.substr(0, kSealIvSize + kSealTagSize - 1)));
  }
  // Two seals of one text never look alike: the IV is fresh each time.
  const SealKey key{};
  EXPECT_NE(aes_gcm_seal(key, "", "same"), aes_gcm_seal(key, "", "same"));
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
// program racing it ends with that same key.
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
  // Not the key every installation once had built in.
  EXPECT_NE(to_hex(std::string(reinterpret_cast<const char*>(keys[0].data()), 24)),
            "3b6e0f91c7d2a458e1907b3fc26d5a80e94b17f2063dc8a5");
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

}  // namespace
