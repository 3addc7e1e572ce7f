/*
 * Compares digests with known values, then feeds one text in pieces of several sizes, and last
 * reads a file through sha256_of_file. The first two work on the class alone, so a failure only in
 * the file test points to the reading.
 */
#include "nicmaint/sha256.h"

#include <string>

#include "gtest/gtest.h"
#include "tests/support/process.h"

namespace {

std::string digest_of(const std::string& text) {
  sha256 hash;
  hash.add(reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return hash.hex_digest();
}

// The examples of the standard, and lengths around the block's padding boundary.
TEST(Sha256, KnownVectors) {
  struct vector {
    std::string text;
    const char* digest;
  };
  // 55 bytes are the most that fit in one block with their padding, 56 force a second block, and
  // 64 leave the buffer empty before the padding starts.
  const vector vectors[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmn"
       "opqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
  };
  for (const vector& v : vectors)
    EXPECT_EQ(digest_of(v.text), v.digest) << "length " << v.text.size();
}

// Added in pieces that cut the blocks anywhere, the digest is the same.
TEST(Sha256, PiecesGiveTheSameDigest) {
  std::string text;
  // 7 is odd, so the bytes run through all 256 values before they repeat, and a misplaced piece
  // changes the digest.
  for (int i = 0; i < 1000; ++i)
    text += static_cast<char>(i * 7);
  const std::string whole = digest_of(text);
  // 63 and 65 shift the cuts along the blocks, 64 meets them exactly, and 200 fills several blocks
  // in one call.
  for (const size_t piece : {1u, 3u, 63u, 64u, 65u, 200u}) {
    sha256 hash;
    for (size_t at = 0; at < text.size(); at += piece) {
      // The last piece may be shorter: in pieces of 63, the final one has 55 bytes.
      const size_t n = text.size() - at < piece ? text.size() - at : piece;
      hash.add(reinterpret_cast<const unsigned char*>(text.data()) + at, n);
    }
    EXPECT_EQ(hash.hex_digest(), whole) << "pieces of " << piece;
  }
}

TEST(Sha256, FileDigestAndLength) {
  testing_support::temp_dir dir;
  testing_support::write_file(dir.file("f"), "abc");
  std::string digest;
  uint64_t length = 0;
  ASSERT_TRUE(sha256_of_file(dir.file("f").c_str(), digest, length));
  EXPECT_EQ(digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(length, 3u);
  // A file that cannot be opened gives false.
  EXPECT_FALSE(sha256_of_file(dir.file("missing").c_str(), digest, length));
}

}  // namespace
